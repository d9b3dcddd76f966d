/*
 * Exposes the core tensor-iterator operation as tensor_iterator, created empty. Its body is set
 * from any object model_from_py_object accepts and is read back wrapped as the package Model. The
 * invariant, sliced, merged and description methods come from helpers shared with loop.
 */
#include "graph/ops/tensor_iterator.hpp"

#include "graph/ops/util/sub_graph_defs.hpp"
#include "quorvix/op/tensor_iterator.hpp"

void regclass_graph_op_TensorIterator(py::module m) {
    using TensorIterator = qx::op::v0::TensorIterator;
    namespace subgraph = Common::subgraph;
    py::class_<TensorIterator, std::shared_ptr<TensorIterator>, qx::Node> cls(m, "tensor_iterator");
    cls.doc() = "quorvix.impl.op.TensorIterator wraps qx::op::v0::TensorIterator";

    cls.def(py::init<>());
    cls.def(
        "set_body",
        [](TensorIterator& self, const py::object& body) {
            self.set_body(Common::utils::model_from_py_object(body));
        },
        py::arg("body"));
    subgraph::def_set_invariant_input(cls);
    subgraph::def_set_sliced_and_merged(cls);
    cls.def("get_body", [](const TensorIterator& self) { return subgraph::wrap_body(self.get_body()); });
    subgraph::def_function_and_descriptions(cls);
}
