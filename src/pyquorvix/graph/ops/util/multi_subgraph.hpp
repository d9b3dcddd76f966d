#pragma once
// The sub-graph input and output descriptions of op.util, and what the sub-graph operation
// bindings (if_op, loop, tensor_iterator) share: list conversions and body wrapping.

#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvix/op/util/multi_subgraph_base.hpp"

namespace py = pybind11;

void regclass_graph_op_util_MultiSubGraphOp(py::module m);

namespace Common {
namespace subgraph {

using MultiSubGraphOp = qx::op::util::MultiSubGraphOp;

// A list of the three concrete input description classes (Python subclasses included) as the
// descriptions themselves; TypeError for any other item.
MultiSubGraphOp::MultiSubgraphInputDescriptionVector convert_input_descriptions(const py::list& inputs);
// The same for the two concrete output description classes.
MultiSubGraphOp::MultiSubgraphOutputDescriptionVector convert_output_descriptions(const py::list& outputs);
// Descriptions as a list of their Python objects (shared, most derived class).
py::list input_descriptions_to_list(const MultiSubGraphOp::MultiSubgraphInputDescriptionVector& descriptions);
py::list output_descriptions_to_list(const MultiSubGraphOp::MultiSubgraphOutputDescriptionVector& descriptions);
// The body as an object of the package's Model class (made from None for no body).
py::object wrap_body(const std::shared_ptr<qx::Model>& body);
// The node's default output; TypeError for None (`argument` names it in the message).
qx::Output<qx::Node> default_output_of(const std::shared_ptr<qx::Node>& node, const char* argument);

// The node itself; TypeError for None, which the core must never receive as an empty pointer.
template <class T>
const std::shared_ptr<T>& required(const std::shared_ptr<T>& node, const char* argument) {
    if (!node)
        throw py::type_error(std::string("The argument `") + argument + "` must be a node, not None.");
    return node;
}

}  // namespace subgraph
}  // namespace Common
