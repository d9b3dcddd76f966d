// Weight shrinking and the pruning driver (see pruning.hpp). ShrinkWeights visits the nodes in
// their order before it starts, cuts the masked indices out of each masked constant with one
// folded chain of Gathers, sets the lengths of splits to what their outputs keep, lowers the
// target values of masked Reshape shape constants (or subtracts the cut extents from a computed
// target), and revalidates every node so later shapes follow the shrunk constants.
#include <algorithm>
#include <functional>
#include <optional>

#include "propagation_util.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/offline/pruning.hpp"
#include "quorvix/offline/pruning_mask.hpp"
#include "quorvix/offline/pruning_reshape.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/variadic_split.hpp"
#include "quorvix/pass/constant_folding.hpp"
#include "quorvix/pass/manager.hpp"

namespace qx::pass {
namespace {

using op::v0::Constant;

// Shape values lowered by the number of indices each dimension loses; special entries (0, -1)
// and entries that would drop to zero or below keep their value.
void adjust_shape_values(const std::shared_ptr<Constant>& constant, const Mask& mask) {
    auto values = constant->cast_vector<int64_t>();
    if (values.size() < mask.size())
        return;
    for (size_t i = 0; i < mask.size(); ++i) {
        const int64_t lowered = values[i] - static_cast<int64_t>(mask[i].size());
        if (lowered > 0)
            values[i] = lowered;
    }
    const auto adjusted = std::make_shared<Constant>(constant->get_element_type(), constant->get_shape(), values);
    adjusted->set_friendly_name(constant->get_friendly_name());
    copy_runtime_info(constant, adjusted);
    replace_node(constant, adjusted);
}

void cut_constant(const std::shared_ptr<Constant>& constant, const Mask& mask) {
    const Shape& shape = constant->get_shape();
    const auto consumers = constant->output(0).get_target_inputs();
    Output<Node> current = constant->output(0);
    for (size_t i = 0; i < mask.size() && i < shape.size(); ++i) {
        const auto& removed = mask[i];
        if (removed.empty() || (shape[i] == 1 && removed.size() > 1))
            continue;
        std::vector<int64_t> keep;
        for (uint64_t j = 0; j < shape[i]; ++j)
            if (!removed.count(j))
                keep.push_back(static_cast<int64_t>(j));
        const auto indices = std::make_shared<Constant>(element::i64, Shape{keep.size()}, keep);
        const auto axis = std::make_shared<Constant>(element::i64, Shape{}, std::vector<int64_t>{int64_t(i)});
        current = std::make_shared<op::v1::Gather>(current, indices, axis)->output(0);
    }
    if (current == constant->output(0))
        return;
    if (const auto folded = util::constantfold_subgraph(current))
        current = folded->output(0);
    for (auto input : consumers)
        input.replace_source_output(current);
    copy_runtime_info(constant, current.get_node_shared_ptr());
}

// A Reshape whose data no longer has as many elements as its (foldable) target asks for.
bool reshape_target_mismatch(const std::shared_ptr<Node>& node) {
    if (!as_type_ptr<op::v1::Reshape>(node))
        return false;
    const Output<Node> data = node->input_value(0), target = node->input_value(1);
    if (data.get_partial_shape().is_dynamic() || target.get_partial_shape().is_dynamic())
        return false;
    const auto folded = util::get_constant_from_source(target);
    if (!folded)
        return false;
    int64_t data_size = 1, target_size = 1;
    for (const auto extent : data.get_shape())
        data_size *= static_cast<int64_t>(extent);
    for (const auto value : folded->cast_vector<int64_t>())
        target_size *= value;
    return data_size != target_size;
}

// A computed target (not a constant of its own) loses, on each positive entry, the indices the
// Reshape output's mask cuts there: target - deltas. False when the target cannot be adjusted
// (shared, not foldable, or with fewer values than the mask has dimensions).
bool shrink_reshape_target(const std::shared_ptr<Node>& reshape, const Mask& mask) {
    const Output<Node> target = reshape->input_value(1);
    const auto producer = target.get_node_shared_ptr();
    if (producer->get_output_size() != 1 || target.get_target_inputs().size() != 1)
        return false;
    const auto folded = util::get_constant_from_source(target);
    if (!folded)
        return false;
    const auto values = folded->cast_vector<int64_t>();
    if (values.size() < mask.size())
        return false;
    std::vector<int64_t> deltas(mask.size());
    for (size_t i = 0; i < mask.size(); ++i)
        deltas[i] = values[i] > 0 ? static_cast<int64_t>(mask[i].size()) : 0;
    if (std::all_of(deltas.begin(), deltas.end(), [](int64_t d) { return d == 0; }))
        return true;
    const auto delta = std::make_shared<Constant>(target.get_element_type(), Shape{deltas.size()}, deltas);
    const auto lowered = std::make_shared<op::v1::Subtract>(target, delta, op::AutoBroadcastType::NUMPY);
    reshape->input(1).replace_source_output(lowered);
    copy_runtime_info(producer, NodeVector{delta, lowered});
    return true;
}

// A Reshape whose target GroupConvolutionReshape computed from the old one, while no group was
// cut, gets the old target back.
void restore_uncut_group_target(const std::shared_ptr<Node>& reshape, const Mask::Ptr& mask) {
    if (!as_type_ptr<op::v1::Reshape>(reshape) || (mask && !mask->all_empty()))
        return;
    const auto target = reshape->get_input_node_shared_ptr(1);
    if (!target->get_rt_info().count(mask_propagation::group_target_key))
        return;
    // The target is Concat([-1, 1], Gather(old target, [2, 3, 4])).
    reshape->input(1).replace_source_output(target->get_input_node_shared_ptr(1)->input_value(0));
}

// The lengths a split's outputs keep along its axis once their masks' indices are cut; nothing
// when the axis is not a constant, the rank or the split extent is dynamic, or an output has no
// mask.
std::optional<std::vector<int64_t>> kept_split_lengths(const std::shared_ptr<Node>& split) {
    const auto axis_node = as_type_ptr<Constant>(split->get_input_node_shared_ptr(1));
    const PartialShape& data = split->get_input_partial_shape(0);
    if (!axis_node || data.rank().is_dynamic())
        return std::nullopt;
    int64_t axis = axis_node->cast_vector<int64_t>().at(0);
    if (axis < 0)
        axis += data.rank().get_length();
    if (axis < 0 || axis >= data.rank().get_length() || data[axis].is_dynamic())
        return std::nullopt;
    std::vector<int64_t> lengths;
    for (const auto& output : split->outputs()) {
        const auto mask = read_mask_attribute(output);
        if (!mask)
            return std::nullopt;
        const auto extent = output.get_partial_shape()[axis];
        if (extent.is_dynamic())
            return std::nullopt;
        int64_t removed = 0;
        for (const auto x : mask->dim(axis))
            removed += x < static_cast<uint64_t>(extent.get_length()) ? 1 : 0;
        lengths.push_back(extent.get_length() - removed);
    }
    return lengths;
}

// A VariadicSplit's lengths become what its outputs keep; false when they cannot be known.
bool shrink_variadic_split_lengths(const std::shared_ptr<Node>& split) {
    const auto lengths_node = as_type_ptr<Constant>(split->get_input_node_shared_ptr(2));
    const auto kept = kept_split_lengths(split);
    if (!lengths_node || !kept)
        return false;
    if (*kept == lengths_node->cast_vector<int64_t>())
        return true;
    const auto lengths = std::make_shared<Constant>(lengths_node->get_output_element_type(0),
                                                    lengths_node->get_shape(), *kept);
    copy_runtime_info(lengths_node, lengths);
    split->input(2).replace_source_output(lengths);
    return true;
}

// A Split stays itself when its parts shrink evenly, else becomes a VariadicSplit of the kept
// lengths with its name; empty when the lengths cannot be known.
std::shared_ptr<Node> convert_split_to_variadic_split(const std::shared_ptr<Node>& split) {
    const auto kept = kept_split_lengths(split);
    if (!kept)
        return nullptr;
    if (std::adjacent_find(kept->begin(), kept->end(), std::not_equal_to<>()) == kept->end())
        return split;
    const auto lengths = std::make_shared<Constant>(element::i64, Shape{kept->size()}, *kept);
    const auto variadic = std::make_shared<op::v1::VariadicSplit>(split->input_value(0), split->input_value(1), lengths);
    variadic->set_friendly_name(split->get_friendly_name());
    copy_runtime_info(split, variadic);
    replace_node(split, variadic);
    return variadic;
}

// The constant a chain of Converts starts from, when nothing else reads the chain's values; empty
// otherwise.
std::shared_ptr<Constant> converted_constant(std::shared_ptr<Node> node) {
    while (is_type<op::v0::Convert>(node)) {
        node = node->get_input_node_shared_ptr(0);
        if (node->get_output_size() != 1 || node->output(0).get_target_inputs().size() != 1)
            return nullptr;
    }
    return as_type_ptr<Constant>(node);
}

// Each marked constant sub-graph that loses indices becomes the constant it folds to, carrying its
// mask, before any constant is cut (a constant inside it may be cut for other consumers). A
// constant that only reaches its readers through Converts (weights stored as i8 or f16 and
// converted to f32) takes the mask itself instead: it is cut where it stands and stays narrow.
void fold_cut_constant_subgraphs(const std::shared_ptr<Model>& model) {
    for (const auto& node : model->get_ordered_ops()) {
        if (is_type<Constant>(node) || node->get_output_size() != 1 ||
            !node->output(0).get_rt_info().count(mask_propagation::constant_subgraph_key))
            continue;
        const auto mask = read_mask_attribute(node->output(0));
        if (!mask || mask->all_empty())
            continue;
        if (const auto stored = converted_constant(node)) {
            write_mask_attribute(stored->output(0), mask);
            continue;
        }
        const auto folded = util::get_constant_from_source(node->output(0));
        if (!folded)
            continue;
        folded->set_friendly_name(node->get_friendly_name());
        copy_runtime_info(node, folded);
        write_mask_attribute(folded->output(0), mask);
        replace_node(node, folded);
    }
}

}  // namespace

bool ShrinkWeights::run_on_model(const std::shared_ptr<Model>& model) {
    fold_cut_constant_subgraphs(model);
    for (const auto& node : model->get_ordered_ops()) {
        const auto mask = node->get_output_size() > 0 ? read_mask_attribute(node->output(0)) : nullptr;
        restore_uncut_group_target(node, mask);
        if (mask && !mask->all_empty() && reshape_target_mismatch(node) &&
            !op::util::is_constant(node->get_input_node_shared_ptr(1)) && !shrink_reshape_target(node, *mask))
            continue;
        if (is_type<op::v1::VariadicSplit>(node) && !shrink_variadic_split_lengths(node))
            continue;
        if (is_type<op::v1::Split>(node)) {
            if (const auto split = convert_split_to_variadic_split(node))
                split->revalidate_and_infer_types();
            continue;
        }
        node->revalidate_and_infer_types();
        const auto constant = as_type_ptr<Constant>(node);
        if (!mask || !constant)
            continue;
        if (mask->adjust_values()) {
            if (!mask->all_empty())
                adjust_shape_values(constant, *mask);
            continue;
        }
        cut_constant(constant, *mask);
    }
    return true;
}

bool Pruning::run_on_model(const std::shared_ptr<Model>& model) {
    Manager manager(get_pass_config(), "UnnamedManager");
    manager.register_pass<InitMasks>();
    manager.register_pass<PropagateMasks>();
    manager.register_pass<ShrinkWeights>();
    manager.run_passes(model);
    return true;
}

}  // namespace qx::pass
