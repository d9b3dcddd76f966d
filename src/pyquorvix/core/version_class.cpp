/*
 * Exposes qx::Version to Python as a read-only class. Build number and description are read from
 * the wrapped record. Major, minor and patch are constants that ignore the instance, and the repr
 * joins the two strings as "<ClassName: build description>".
 */
#include "core/version_class.hpp"

#include <string>

#include "core/common.hpp"
#include "quorvix/core/version.hpp"

// Adds the Version class to `m`; instances come from other bindings, since no constructor is
// defined.
void regclass_Version(py::module m) {
    py::class_<qx::Version> cls(
        m, "Version", "quorvix.Version represents version information that describes plugins and the Quorvix library.");
    cls.def("__repr__", [](const py::object& self) {
        const auto& version = self.cast<const qx::Version&>();
        // buildNumber and description are C string pointers; a null one becomes "" so the
        // concatenation below never builds a std::string from a null pointer.
        const std::string build_number = version.buildNumber ? version.buildNumber : "";
        const std::string description = version.description ? version.description : "";
        // Example: build "1.2-abc" and a null description give "<Version: 1.2-abc >", keeping the
        // separating space.
        return "<" + Common::py_class_name(self) + ": " + build_number + " " + description + ">";
    });
    cls.def_property_readonly(
        "build_number", [](const qx::Version& self) { return self.buildNumber; }, R"(
            :return: String with build number.
            :rtype: str
        )");
    cls.def_property_readonly(
        "description", [](const qx::Version& self) { return self.description; }, R"(
            :return: Description string.
            :rtype: str
        )");
    // The release numbers of this build, whichever record they are read from.
    cls.def_property_readonly(
        "major", [](const qx::Version&) { return 2026; }, R"(
            :return: Quorvix's major version.
            :rtype: int
        )");
    cls.def_property_readonly(
        "minor", [](const qx::Version&) { return 5; }, R"(
            :return: Quorvix's minor version.
            :rtype: int
        )");
    cls.def_property_readonly(
        "patch", [](const qx::Version&) { return 0; }, R"(
            :return: Quorvix's version patch.
            :rtype: int
        )");
}
