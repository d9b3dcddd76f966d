/*
 * Simplifies a model after optional constant folding. It repeatedly drops Converts and Reshapes
 * that change nothing and bypasses inner Reshapes, until a sweep finds nothing to do. It then
 * merges equal Constants, recording the merged names, and revalidates once if anything changed.
 * The legacy variant always folds and lets Parameters not listed in m_params_with_custom_types
 * take the single type their Convert consumers ask for. It then runs the same cleanups.
 */
#include "quorvix/pass/moc_transformations.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/pass/constant_folding.hpp"
#include "quorvix/pass/fused_names_cleanup.hpp"

namespace qx::pass {

namespace {

// Significand bits of the float types that can hold integers exactly; 0 for other types.
size_t significand_bits(const element::Type& type) {
    // The counts include the implicit bit, so f32 holds every integer of magnitude up to 2^24
    // exactly.
    if (type == element::f64)
        return 53;
    if (type == element::f32)
        return 24;
    if (type == element::f16)
        return 11;
    return type == element::bf16 ? 8 : 0;
}

// Whether every value of `narrow` survives a conversion to `wide` and back.
bool holds_exactly(const element::Type& wide, const element::Type& narrow) {
    if (wide == narrow)
        return true;
    if (!wide.is_static() || !narrow.is_static() || narrow == element::boolean || wide == element::boolean)
        return false;
    if (narrow.is_integral_number()) {
        if (wide.is_integral_number()) {
            // Equal types returned earlier, so a strictly larger width is needed: i8 into i16
            // holds, u8 into i8 does not.
            if (wide.is_signed() == narrow.is_signed())
                return wide.bitwidth() > narrow.bitwidth();
            // Unsigned into signed needs a wider type: u8 into i16 holds, i8 into u16 does not.
            return wide.is_signed() && wide.bitwidth() > narrow.bitwidth();
        }
        // Magnitudes of up to bitwidth (unsigned) or bitwidth - 1 (signed) bits.
        return narrow.bitwidth() - (narrow.is_signed() ? 1 : 0) <= significand_bits(wide);
    }
    if (narrow == element::f16 || narrow == element::bf16)
        return wide == element::f32 || wide == element::f64;
    // Any other float is held only when f32 goes into f64; an integral wide type never holds a
    // float.
    return narrow == element::f32 && wide == element::f64;
}

// The value `node` gives to its consumers when it can go; an empty handle otherwise.
Output<Node> redundant_convert_source(Node& node) {
    auto* convert = as_type<op::v0::Convert>(&node);
    if (!convert)
        return {};
    const Output<Node> source = convert->input_value(0);
    // A Convert to the type it already has is an identity.
    if (source.get_element_type() == convert->get_destination_type())
        return source;
    auto* first = as_type<op::v0::Convert>(source.get_node());
    if (!first)
        return {};
    const Output<Node> origin = first->input_value(0);
    // Convert(Convert(x, T1), T0) with x of type T0 reads x when T1 holds T0: i32 to i64 to i32
    // goes, i64 to i32 to i64 stays.
    if (origin.get_element_type() == convert->get_destination_type() &&
        holds_exactly(first->get_destination_type(), origin.get_element_type()))
        return origin;
    return {};
}

Output<Node> redundant_reshape_source(Node& node) {
    if (!as_type<const op::v1::Reshape>(&node))
        return {};
    const PartialShape& in = node.get_input_partial_shape(0);
    // Only static, equal shapes count; a dynamic shape stays even when it matches.
    return in.is_static() && in == node.get_output_partial_shape(0) ? node.input_value(0) : Output<Node>{};
}

// Reshape(Reshape(x, a), b) reads x directly when b does not copy the intermediate's dimensions.
bool skip_inner_reshape(Node& node) {
    auto* reshape = as_type<op::v1::Reshape>(&node);
    if (!reshape || !as_type<const op::v1::Reshape>(reshape->get_input_node_ptr(0)))
        return false;
    const auto target = as_type_ptr<op::v0::Constant>(reshape->get_input_node_shared_ptr(1));
    if (!target)
        return false;
    const auto entries = target->cast_vector<int64_t>();
    // With special_zero a 0 entry copies a dimension of the inner Reshape's output, so a target
    // such as [0, -1] keeps the chain.
    if (reshape->get_special_zero() && std::count(entries.begin(), entries.end(), 0) != 0)
        return false;
    reshape->input(0).replace_source_output(reshape->get_input_node_ptr(0)->input_value(0));
    // The outer Reshape is revalidated at once, because later nodes in the same sweep read its
    // shapes.
    reshape->revalidate_and_infer_types();
    return true;
}

// Removes the redundant Converts and Reshapes once over the model; true when one went.
bool remove_redundant_nodes(const Model& model) {
    bool changed = false;
    for (const auto& node : model.get_ordered_ops()) {
        Output<Node> source = redundant_convert_source(*node);
        // A node is either a Convert or a Reshape, so the Reshape check only runs when the Convert
        // check found nothing.
        if (!source.get_node())
            source = redundant_reshape_source(*node);
        if (source.get_node())
            changed = replace_output_update_name(node->output(0), source) || changed;
        else
            changed = skip_inner_reshape(*node) || changed;
    }
    return changed;
}

// The runtime-information keys that tell constants apart (fused names do not).
std::vector<std::string> distinguishing_keys(const Node& node) {
    std::vector<std::string> keys;
    // Only the keys are collected, not the values stored under them.
    for (const auto& [key, value] : node.get_rt_info())
        if (key != fused_names_key)
            keys.push_back(key);
    return keys;
}

// Equal Constants (type, shape, bytes and runtime-information keys) become the first of them.
bool merge_equal_constants(const Model& model) {
    // Constants are bucketed by a hash of their raw bytes; within a bucket, tensors_equal decides.
    std::unordered_map<size_t, std::vector<std::shared_ptr<op::v0::Constant>>> seen;
    bool changed = false;
    for (const auto& node : model.get_ordered_ops()) {
        auto constant = as_type_ptr<op::v0::Constant>(node);
        // String constants are never merged.
        if (!constant || constant->get_element_type() == element::string)
            continue;
        const std::string_view bytes(static_cast<const char*>(constant->get_data_ptr()), constant->get_byte_size());
        // Two f32 [2] constants {1, 2} land in one bucket, and the later one is redirected to the
        // first.
        auto& candidates = seen[std::hash<std::string_view>{}(bytes)];
        const auto equal = std::find_if(candidates.begin(), candidates.end(), [&](const auto& kept) {
            return distinguishing_keys(*kept) == distinguishing_keys(*constant) &&
                   util::tensors_equal(kept->get_tensor_view(), constant->get_tensor_view());
        });
        // The first constant in topological order is kept, and later equal ones are redirected to
        // it.
        if (equal == candidates.end()) {
            candidates.push_back(constant);
        } else if (replace_output_update_name(constant->output(0), (*equal)->output(0))) {
            // The kept constant's fused names grow by the redirected constant's name.
            add_fused_names(**equal, *constant);
            changed = true;
        }
    }
    return changed;
}

bool run_cleanups(const std::shared_ptr<Model>& model) {
    bool changed = false;
    // Each round shortens chains of Converts and of Reshapes by one link.
    while (remove_redundant_nodes(*model))
        changed = true;
    // Constants are merged once, after the chains are shortened.
    changed = merge_equal_constants(*model) || changed;
    if (changed)
        model->validate_nodes_and_infer_types();
    return changed;
}

bool is_named(const op::v0::Parameter& parameter, const std::vector<std::string>& names) {
    const auto& tensor_names = parameter.output(0).get_names();
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        // A listed name may be either the friendly name or a tensor name.
        return name == parameter.get_friendly_name() || tensor_names.count(name) != 0;
    });
}

// The Parameter takes the type its consumers convert it to, when they all are Converts to one type.
bool take_converted_type(const std::shared_ptr<op::v0::Parameter>& parameter) {
    // An i64 Parameter whose only two consumers are Converts to i32 becomes i32, and both Converts
    // drop out.
    const auto consumers = parameter->output(0).get_target_inputs();
    std::vector<op::v0::Convert*> converts;
    for (const Input<Node>& input : consumers)
        if (auto* convert = as_type<op::v0::Convert>(input.get_node()))
            converts.push_back(convert);
    // A Parameter with no consumers, or with any consumer that is not a Convert, is left alone.
    if (converts.empty() || converts.size() != consumers.size())
        return false;
    const element::Type type = converts.front()->get_destination_type();
    if (type == parameter->get_element_type() ||
        std::any_of(converts.begin(), converts.end(), [&](auto* c) { return c->get_destination_type() != type; }))
        return false;
    parameter->set_element_type(type);
    // The Parameter is revalidated first, so its output carries the new type before it takes the
    // Converts' consumers.
    parameter->validate_and_infer_types();
    for (auto* convert : converts)
        convert->output(0).replace(parameter->output(0));
    return true;
}

}  // namespace

bool MOCTransformations::run_on_model(const std::shared_ptr<Model>& model) {
    // Folding runs only when m_constant_folding is set, because of the short-circuit.
    bool changed = m_constant_folding && ConstantFolding().run_on_model(model);
    if (m_cleanups)
        changed = run_cleanups(model) || changed;
    return changed;
}

bool MOCLegacyTransformations::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = ConstantFolding().run_on_model(model);
    for (const auto& parameter : model->get_parameters())
        if (!is_named(*parameter, m_params_with_custom_types))
            changed = take_converted_type(parameter) || changed;
    // Cleanups run after the type changes, so they can remove Converts left redundant.
    return run_cleanups(model) || changed;
}

}  // namespace qx::pass
