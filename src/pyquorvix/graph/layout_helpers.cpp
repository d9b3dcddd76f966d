/*
 * Adds a layout_helpers submodule that exposes free qx::layout functions. For each of batch,
 * channels, depth, height and width it offers a has_ test and an _idx lookup on a Layout, and it
 * also reads and writes the layout of a port.
 */
#include "graph/layout_helpers.hpp"

#include "quorvix/core/layout.hpp"
#include "quorvix/core/port_layout.hpp"

void regmodule_graph_layout_helpers(py::module m) {
    namespace layout = qx::layout;
    py::module helpers = m.def_submodule("layout_helpers", "quorvix.layout_helpers");

    helpers.def("has_batch", &layout::has_batch, py::arg("layout"));
    helpers.def("batch_idx", &layout::batch_idx, py::arg("layout"));
    helpers.def("has_channels", &layout::has_channels, py::arg("layout"));
    helpers.def("channels_idx", &layout::channels_idx, py::arg("layout"));
    helpers.def("has_depth", &layout::has_depth, py::arg("layout"));
    helpers.def("depth_idx", &layout::depth_idx, py::arg("layout"));
    helpers.def("has_height", &layout::has_height, py::arg("layout"));
    helpers.def("height_idx", &layout::height_idx, py::arg("layout"));
    helpers.def("has_width", &layout::has_width, py::arg("layout"));
    helpers.def("width_idx", &layout::width_idx, py::arg("layout"));
    // The two get_layout overloads share one Python name; pybind11 tries the mutable-port form
    // first and falls back to the const-port form.
    helpers.def("get_layout", py::overload_cast<const qx::Output<qx::Node>&>(&layout::get_layout),
                py::arg("port"));
    helpers.def("get_layout", py::overload_cast<const qx::Output<const qx::Node>&>(&layout::get_layout),
                py::arg("port"));
    helpers.def("set_layout", &layout::set_layout, py::arg("port"), py::arg("layout"));
}
