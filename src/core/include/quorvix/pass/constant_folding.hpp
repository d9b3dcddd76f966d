#pragma once
// ConstantFolding: every node whose values do not depend on the model's inputs or on state
// becomes a Constant, so no request computes them again. The CPU device folds through this pass
// when it compiles a model.

#include <memory>
#include <string>
#include <vector>

#include "quorvix/pass/pass.hpp"

namespace qx {
class Node;
template <class NodeType>
class Output;
namespace op::v0 {
class Constant;
}
}  // namespace qx

namespace qx::pass {

// The runtime-information key that keeps a node from being folded.
inline constexpr const char* disable_constant_folding_key = "disable_constant_folding";
void disable_constant_folding(const std::shared_ptr<Node>& node);
void enable_constant_folding(const std::shared_ptr<Node>& node);
bool constant_folding_is_disabled(const Node& node);

class ConstantFolding : public ModelPass {
public:
    QX_PASS_RTTI("ConstantFolding", ModelPass)

    // A node that folding replaced.
    struct Folded {
        std::string name;  // friendly name
        std::string type;  // operation type name
    };

    // Replaces every foldable node whose inputs are all Constants (and every ShapeOf of a static
    // shape) by Constants holding its values, in topological order so that whole constant
    // sub-graphs fold. Not folded: Parameters, Results, sinks, state, random operations, nodes
    // without evaluate and nodes marked with disable_constant_folding. A Constant takes the
    // node's friendly name (with ".<index>" for a node of several outputs), its runtime
    // information and its output's tensor names. A node whose evaluation fails is kept (a
    // request that runs it reports the failure). Revalidates the model when anything changed.
    bool run_on_model(const std::shared_ptr<Model>& model) override;

    // The nodes the last run folded, in the order it folded them.
    const std::vector<Folded>& folded() const { return m_folded; }

private:
    std::vector<Folded> m_folded;
};

}  // namespace qx::pass

namespace qx::util {

// The value of `output` as a Constant, computed from the constants above it by the nodes'
// evaluate under ConstantFolding's rules (what the pass would not fold, this does not either): the
// Constant itself when `output` is one, else a new Constant; null when a Parameter, state, a
// random operation or a failing evaluation stands in the way. The graph is not changed.
std::shared_ptr<op::v0::Constant> constantfold_subgraph(const Output<Node>& output);

}  // namespace qx::util
