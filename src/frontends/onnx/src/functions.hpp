#pragma once
// Operators defined by a function body: the model's local functions, and the standard operators
// whose schemas give a body (compiled in from the onnx package at build time). A call is
// expanded into the body's nodes, which the converter then translates one by one.

#include <map>
#include <string>
#include <vector>

#include "graph_state.hpp"

namespace qx::onnx_fe {

// The body `node` calls: the model's function of its domain, name and overload, else the body
// of the standard operator's schema in force at operator-set version `opset`; nullptr for none.
const qx_onnx::FunctionProto* find_function(const GraphState& graph, const qx_onnx::NodeProto& node, int64_t opset);

// The body's nodes for one call: the function's inputs and outputs renamed to the node's, its
// own values to `prefix` + "/" + name, attribute references replaced by the node's attributes
// (or the function's defaults; dropped when neither has them). Sub-graphs are renamed alike.
std::vector<qx_onnx::NodeProto> expand_call(const qx_onnx::FunctionProto& function,
                                            const qx_onnx::NodeProto& node,
                                            const std::string& prefix);

// The operator sets the body's nodes use: the function's imports over `outer`.
std::map<std::string, int64_t> function_opsets(const qx_onnx::FunctionProto& function,
                                               const std::map<std::string, int64_t>& outer);

}  // namespace qx::onnx_fe
