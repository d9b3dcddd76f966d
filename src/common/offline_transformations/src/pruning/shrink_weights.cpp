// Weight shrinking and the pruning driver (see pruning.hpp). ShrinkWeights visits the nodes in
// their order before it starts, cuts the masked indices out of each masked constant with one
// folded chain of Gathers, lowers the target values of masked Reshape shape constants, and
// revalidates every node so later shapes follow the shrunk constants.
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/offline/pruning.hpp"
#include "quorvix/offline/pruning_mask.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/gather.hpp"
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

}  // namespace

bool ShrinkWeights::run_on_model(const std::shared_ptr<Model>& model) {
    for (const auto& node : model->get_ordered_ops()) {
        const auto mask = node->get_output_size() > 0 ? read_mask_attribute(node->output(0)) : nullptr;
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
