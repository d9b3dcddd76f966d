#pragma once
// Conversion of a GraphState into a core model, and the framework node that keeps an ONNX node
// which was not converted.

#include <memory>

#include "graph_state.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/frontend/framework_fallback.hpp"
#include "quorvix/frontend/framework_node.hpp"

namespace qx::frontend {
class ExtensionHolder;
}

namespace qx::onnx_fe {

class OnnxFrameworkNode : public frontend::FrameworkNode {
public:
    QX_OP("ONNXFrameworkNode", "util", frontend::FrameworkNode);
    OnnxFrameworkNode(const OutputVector& inputs,
                      std::shared_ptr<const GraphState> graph,
                      const qx_onnx::NodeProto& node,
                      int64_t opset);
    ~OnnxFrameworkNode() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    const std::shared_ptr<const GraphState>& graph() const { return m_graph; }
    const qx_onnx::NodeProto& onnx_node() const { return m_node; }
    int64_t opset() const { return m_opset; }
    // The positions of the ONNX inputs that were given (empty names leave gaps).
    std::vector<bool> given_inputs;

private:
    std::shared_ptr<const GraphState> m_graph;
    qx_onnx::NodeProto m_node;
    int64_t m_opset;
};

// full: every node translated, OpConversionFailure names those that cannot be; partial: what
// cannot be translated stays a framework node; decode: every node stays a framework node.
using Mode = frontend::ConversionMode;

// `extensions` (optional) are consulted before the translators, and hear of the progress.
std::shared_ptr<Model> convert_graph(const std::shared_ptr<const GraphState>& graph,
                                     Mode mode,
                                     const frontend::ExtensionHolder* extensions = nullptr);
// Translates the framework nodes left in a model; OpConversionFailure names those that remain.
void convert_framework_nodes(const std::shared_ptr<Model>& model,
                             const frontend::ExtensionHolder* extensions = nullptr);

}  // namespace qx::onnx_fe
