/*
 * Registers the Python class Strides over qx::Strides, held by std::shared_ptr. It can be built
 * from a list of sizes or copied from another Strides. Item reads and writes first pass the key
 * and the current size through checked_index. Equality with a tuple or list goes through
 * items_equal, which compares each entry with the item cast to size_t.
 */
#include "graph/strides.hpp"

#include <memory>
#include <vector>

#include <pybind11/stl.h>

#include "graph/shape_helpers.hpp"
#include "quorvix/base/strides.hpp"

void regclass_graph_Strides(py::module m) {
    py::class_<qx::Strides, std::shared_ptr<qx::Strides>> strides(
        m, "Strides", "quorvix.Strides wraps qx::Strides");

    // pybind11 tries constructor overloads in the order they are registered, so a Python sequence
    // is matched against the vector form first.
    strides.def(py::init<const std::vector<size_t>&>(), py::arg("axis_strides"));
    strides.def(py::init<const qx::Strides&>(), py::arg("axis_strides"));

    // "4, 1": the entries without brackets.
    strides.def("__str__", &qx::Strides::to_string);
    // The repr is derived from the object's str form by repr_from_str, with the given opening and
    // closing text around it.
    strides.def("__repr__", [](const py::object& self) {
        return Common::shape_helpers::repr_from_str(self, ": (", ")>");
    });

    // The key is a size_t, so a negative Python index fails argument conversion before
    // checked_index is reached.
    strides.def("__setitem__", [](qx::Strides& self, size_t key, size_t value) {
        self[Common::shape_helpers::checked_index(key, self.size())] = value;
    });
    strides.def("__getitem__", [](const qx::Strides& self, size_t key) {
        return self[Common::shape_helpers::checked_index(key, self.size())];
    });
    strides.def("__len__", [](const qx::Strides& self) { return self.size(); });

    strides.def(
        "__eq__",
        [](const qx::Strides& self, const qx::Strides& other) { return self == other; },
        py::is_operator());
    // The tuple and list overloads of __eq__ share this one comparison.
    const auto equals_items = [](const qx::Strides& self, const py::sequence& items) {
        return Common::shape_helpers::items_equal(self, items, [](size_t entry, py::handle item) {
            // An item that cannot convert to size_t makes cast throw a pybind11 cast error rather
            // than compare unequal.
            return entry == item.cast<size_t>();
        });
    };
    strides.def(
        "__eq__",
        [equals_items](const qx::Strides& self, const py::tuple& other) { return equals_items(self, other); },
        py::is_operator());
    strides.def(
        "__eq__",
        [equals_items](const qx::Strides& self, const py::list& other) { return equals_items(self, other); },
        py::is_operator());

    // keep_alive<0, 1> ties the Strides to the returned iterator, whose begin/end point into its
    // storage.
    strides.def(
        "__iter__",
        [](const qx::Strides& self) { return py::make_iterator(self.begin(), self.end()); },
        py::keep_alive<0, 1>());
}
