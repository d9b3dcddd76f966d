/*
 * Exposes the core result operation as Result, a Node built only from an Output. It offers
 * index-based shape and type getters, and a layout available both as methods and as a property
 * that share the same core accessors.
 */
#include "graph/ops/result.hpp"

#include <memory>

#include "core/common.hpp"
#include "quorvix/core/layout.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/op/result.hpp"

void regclass_graph_op_Result(py::module m) {
    using Result = qx::op::v0::Result;
    py::class_<Result, std::shared_ptr<Result>, qx::Node> result(m, "Result");
    result.doc() = "quorvix.op.Result wraps qx::op::v0::Result";

    result.def(py::init<const qx::Output<qx::Node>&>());
    // The index is a size_t, so pybind11's conversion refuses a negative Python int before the
    // core is called.
    result.def(
        "get_output_partial_shape",
        [](const Result& self, size_t index) { return self.get_output_partial_shape(index); },
        py::arg("index"));
    result.def(
        "get_output_element_type",
        [](const Result& self, size_t index) { return self.get_output_element_type(index); },
        py::arg("index"));
    result.def("get_layout", &Result::get_layout);
    result.def("set_layout", &Result::set_layout, py::arg("layout"));
    result.def_property("layout", &Result::get_layout, &Result::set_layout);
    result.def("__repr__", [](const Result& self) { return Common::outputs_repr(self); });
}
