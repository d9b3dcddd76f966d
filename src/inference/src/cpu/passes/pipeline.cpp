#include "pipeline.hpp"

#include <string>
#include <unordered_set>

#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/pass/manager.hpp"
#include "quorvix/pass/move_transposes.hpp"

namespace qx::cpu::passes {

std::shared_ptr<Model> optimize_before_folding(const std::shared_ptr<Model>& model) {
    if (!FuseQuantizedSteps::finds_steps(*model))
        return nullptr;
    auto before = model->clone();
    pass::Manager manager;
    manager.register_pass<FuseQuantizedSteps>();
    return manager.run_passes(model) ? before : nullptr;
}

std::vector<pass::ConstantFolding::Folded> optimize(const std::shared_ptr<Model>& model) {
    // The operations' names, not the nodes: a node held here would outlive its rewrite and still
    // count among its inputs' readers, so later passes would find no value read by one node alone.
    std::vector<pass::ConstantFolding::Folded> before;
    for (const auto& node : model->get_ordered_ops())
        if (!op::util::is_constant(node) && !is_type<op::v0::Parameter>(node) && !is_type<op::v0::Result>(node))
            before.push_back({node->get_friendly_name(), node->get_type_name()});
    // The folds replace values by values of the same type and shape: one validation at the end
    // instead of one per pass (a model of thousands of nodes takes milliseconds for each).
    pass::Manager manager;
    manager.set_per_pass_validation(false);
    manager.register_pass<MergeEqualNodes>();
    manager.register_pass<SquareAsProduct>();
    manager.register_pass<MoveTransposeBeforePad>();
    manager.register_pass<MoveTransposeAfterConcat>();
    // Before attention chains are found (a traced softmax is one of their links) and before the
    // maximum against -inf of a traced softmax becomes a Clamp.
    manager.register_pass<FuseSoftmax>();
    manager.register_pass<FuseAttention>();
    // Before Reshapes merge: the Reshape a Gelu moves past meets the Reshape after it.
    manager.register_pass<FuseGelu>();
    manager.register_pass<MergeTransposes>();
    // After the Transposes that compose have merged (an operation moved between them would keep
    // them apart), then once more for those that now meet.
    manager.register_pass<pass::MoveTransposesAfterElementwise>();
    manager.register_pass<MoveTransposeIntoReduction>();
    manager.register_pass<MergeTransposes>();
    manager.register_pass<MergeReshapes>();
    manager.register_pass<FoldPadIntoConvolution>();
    manager.register_pass<FoldScaleShift>();
    manager.register_pass<BatchNormAsScaleShift>();
    manager.register_pass<FoldBoundsIntoClamp>();
    manager.register_pass<FuseSwish>();
    manager.register_pass<OwnRecurrentWeights>();
    if (!manager.run_passes(model))
        return {};
    model->validate_nodes_and_infer_types();
    // A node rebuilt under its own name (a convolution with other weights) was not removed.
    std::unordered_set<std::string> kept;
    for (const auto& node : model->get_ordered_ops())
        kept.insert(node->get_friendly_name());
    std::vector<pass::ConstantFolding::Folded> removed;
    for (auto& operation : before)
        if (!kept.count(operation.name))
            removed.push_back(std::move(operation));
    return removed;
}

}  // namespace qx::cpu::passes
