// FrontEndManager: lists, registers and selects front ends. Pickling keeps nothing: a manager
// restored from a pickle is a new default one.
#include "quorvix/frontend/manager.hpp"

#include <pybind11/stl.h>

#include "frontend/frontend_classes.hpp"
#include "utils/pickle_state.hpp"
#include "utils/utils.hpp"

namespace {

using qx::frontend::FrontEndManager;

// Only a pathlib.Path or a str counts as a path here; unlike FrontEnd.load, a bytes object goes
// through the general conversion and reaches the core as the single held value in a vector.
std::shared_ptr<qx::frontend::FrontEnd> load_by_model(FrontEndManager& self, const py::object& model) {
    const auto path_type = py::module_::import("pathlib").attr("Path");
    if (py::isinstance(model, path_type) || py::isinstance<py::str>(model))
        return self.load_by_model(Common::utils::fs_path_from_py_object(model));
    return self.load_by_model(std::vector<qx::Any>{Common::utils::any_from_py_object(model)});
}

}  // namespace

void regclass_frontend_FrontEndManager(py::module m) {
    using Common::docs::lines;
    py::class_<FrontEndManager, std::shared_ptr<FrontEndManager>> manager(m, "FrontEndManager", py::dynamic_attr());
    manager.doc() = "quorvix.frontend.FrontEndManager wraps qx::frontend::FrontEndManager";

    // Each Python FrontEndManager() call builds a new core manager.
    manager.def(py::init<>());
    // Pickling stores no state, so an unpickled manager knows only the front ends a fresh manager
    // finds and none of those added through register_front_end.
    Common::utils::def_default_pickling(manager);
    manager.def("get_available_front_ends", &FrontEndManager::get_available_front_ends,
                lines({"Gets list of registered frontends.", "", ":return: list of available frontend names.",
                       ":rtype: list[str]"}).c_str());
    manager.def(
        "register_front_end",
        [](FrontEndManager& self, const std::string& name, const py::object& library_path) {
            // library_path may be a str or a pathlib.Path; it is turned into a filesystem path and
            // passed on in string form, so pathlib.Path("libs/x") arrives as "libs/x".
            self.register_front_end(name, Common::utils::fs_path_from_py_object(library_path).string());
        },
        py::arg("name"), py::arg("library_path"),
        lines({"Register frontend with name and factory loaded from provided library.", "",
               ":param name: Name of front end.", ":type name: str", "",
               ":param library_path: Path (absolute or relative) or name of a frontend library. If name is",
               "provided, depending on platform, it will be wrapped with shared library suffix and prefix",
               "to identify library full name.", ":type library_path: Union[str, pathlib.Path]", "",
               ":return: None"}).c_str());
    manager.def("load_by_framework", &FrontEndManager::load_by_framework, py::arg("framework"),
                lines({"Loads frontend by name of framework and capabilities.", "",
                       ":param framework: Framework name. Throws exception if name is not in list of available frontends.",
                       ":type framework: str", ":return: Frontend interface for further loading of models.",
                       ":rtype: quorvix.frontend.FrontEnd"}).c_str());
    // A null result from the core arrives as None, so callers must test the result before calling
    // load on it.
    manager.def("load_by_model", &load_by_model, py::arg("model"),
                lines({"Selects and loads appropriate frontend depending on model type or model file extension and other file info (header).",
                       "", ":param model: A model object or path to a model file/directory.", ":type model: Any",
                       ":return: Frontend interface for further loading of models. 'None' if no suitable frontend is found.",
                       ":rtype: quorvix.frontend.FrontEnd"}).c_str());
    // The repr shows no state, in line with pickling, which keeps none either.
    manager.def("__repr__", [](const FrontEndManager&) { return std::string("<FrontEndManager>"); });
}
