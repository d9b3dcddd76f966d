#pragma once
// The interpreter: computes values of a graph on host tensors by calling every node's evaluate
// in topological order. It serves Model::evaluate, constant folding and bound evaluation.
//
// For each node the interpreter hands evaluate() its input values and one output tensor per
// output: an owning tensor of the output's element type and shape when both are static; for a
// dynamic shape an owning tensor with the dynamic dimensions 0 (no elements); for a dynamic
// element type an empty handle. An operation makes each output right with prepare_output before
// writing it, so every case is served (and callers that pass their own tensors too).
//
// Constants are not copied: their values are views of their data, which operations must only
// read. Intermediate values are released as soon as their last consumer has run.
//
// A node whose evaluate returns false stops the evaluation with qx::Exception naming the node.
// No lock of the core is held while a node's evaluate runs.

#include <map>

#include "quorvix/core/node.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {

class Model;

// The model's results computed from `inputs` (one per parameter, in order; element types must
// match and shapes fit the parameters'). `outputs` holds one tensor per result, or is empty and
// receives them: an empty handle receives a new tensor, a given tensor takes the result's shape
// (prepare_output) and receives a copy. Model::evaluate calls this. Throws qx::Exception on
// any failure; returns true.
bool evaluate_model(const Model& model,
                    TensorVector& outputs,
                    const TensorVector& inputs,
                    EvaluationContext& evaluation_context);

// The values of `targets`, computed from the graph above them. `known` gives values of outputs
// that are not computed (Parameters must be given this way; qx::Exception for one that is not).
// The returned tensors may be views of constant data: copy them before writing.
TensorVector evaluate_outputs(const OutputVector& targets,
                              const std::map<Output<Node>, Tensor>& known = {},
                              const EvaluationContext& evaluation_context = {});

// The tensors the interpreter hands a node's evaluate (see above).
TensorVector make_output_tensors(const Node& node);

}  // namespace qx
