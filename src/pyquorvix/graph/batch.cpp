// get_batch and set_batch: the batch dimension of a model's inputs.

#include "graph/batch.hpp"

#include "quorvix/core/batch.hpp"
#include "quorvix/core/model.hpp"
#include "utils/utils.hpp"

void regmodule_graph_batch(py::module m) {
    using Common::utils::model_from_py_object;

    // One overload takes a bound Model directly; the other accepts any object that
    // model_from_py_object can turn into one.
    m.def("get_batch", [](const std::shared_ptr<qx::Model>& model) { return qx::get_batch(model); });
    m.def("get_batch", [](const py::object& model) { return qx::get_batch(model_from_py_object(model)); },
          py::arg("model"));

    m.def("set_batch",
          [](const py::object& model, const qx::Dimension& dimension) {
              qx::set_batch(model_from_py_object(model), dimension);
          },
          py::arg("model"), py::arg("dimension"));
    m.def("set_batch",
          [](const py::object& model, int64_t batch_size) {
              // An int batch size is wrapped as qx::Dimension(batch_size); when omitted, the value
              // -1 is passed on unchanged.
              qx::set_batch(model_from_py_object(model), qx::Dimension(batch_size));
          },
          py::arg("model"), py::arg("batch_size") = -1);
}
