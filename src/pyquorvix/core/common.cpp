#include "core/common.hpp"

namespace Common {

std::string py_class_name(const py::handle& obj) {
    return py::str(py::type::handle_of(obj).attr("__name__"));
}

}  // namespace Common
