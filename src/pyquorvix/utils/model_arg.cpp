// Model arguments: the package's Model wraps the bound one, and the bindings take the core model
// out of it.

#include "quorvix/core/model.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace utils {

std::shared_ptr<qx::Model> model_from_py_object(const py::object& obj) {
    const py::object package_model = py::module_::import("quorvix").attr("Model");
    if (!py::isinstance(obj, package_model))
        throw py::type_error("Incompatible `model` argument. Please provide a valid quorvix.Model instance.");
    auto model = obj.attr("_Model__model").cast<std::shared_ptr<qx::Model>>();
    if (!model)
        throw py::attribute_error(
            "Invalid quorvix.Model instance. It cannot be None. Please make sure it is not used outside "
            "of its context.");
    return model;
}

}  // namespace utils
}  // namespace Common
