// InputModel: forwards to the core input model; set_tensor_value copies the array into a tensor
// first, so the core checks its element type and count against the place.
#include "quorvix/frontend/input_model.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/tensor_conversion.hpp"
#include "frontend/frontend_classes.hpp"
#include "quorvix/base/tensor.hpp"

namespace {

using qx::frontend::InputModel;
using PlacePtr = std::shared_ptr<qx::frontend::Place>;

}  // namespace

// Every method except set_tensor_value forwards straight to the core member of the same name, so
// argument checks and failures come from the core, and a failure of one of the five registered
// front-end types surfaces as the matching Python exception.
void regclass_frontend_InputModel(py::module m) {
    using Common::docs::lines;
    // The shared_ptr holder matches the std::shared_ptr<InputModel> that FrontEnd.load returns, so
    // the same object can be passed back into FrontEnd.convert without a copy; unlike FrontEnd,
    // this binding is not module_local.
    py::class_<InputModel, std::shared_ptr<InputModel>> im(m, "InputModel", py::dynamic_attr());
    im.doc() = "quorvix.frontend.InputModel wraps qx::frontend::InputModel";

    // A null place from any of the get_place_by_* lookups reaches Python as None, so callers
    // should test the result before passing it to the setters below.
    im.def("get_place_by_tensor_name", &InputModel::get_place_by_tensor_name, py::arg("tensor_name"),
           lines({"Returns a tensor place by a tensor name following framework conventions, or",
                  "nullptr if a tensor with this name doesn't exist.", "",
                  ":param tensor_name: Name of tensor.", ":type tensor_name: str",
                  ":return: Tensor place corresponding to specified tensor name.",
                  ":rtype: quorvix.frontend.Place"}).c_str());
    // Lookup is by input position; like a name lookup, a miss comes back as None.
    im.def("get_place_by_input_index", &InputModel::get_place_by_input_index, py::arg("input_idx"),
           lines({"Returns a tensor place by an input index.", "", ":param input_idx: Index of model input.",
                  ":type input_idx: int", ":return: Tensor place corresponding to specified input index or nullptr.",
                  ":rtype: quorvix.frontend.Place"}).c_str());
    im.def("get_place_by_operation_name", &InputModel::get_place_by_operation_name, py::arg("operation_name"),
           lines({"Returns an operation place by an operation name following framework conventions, or",
                  "nullptr if an operation with this name doesn't exist.", "",
                  ":param operation_name: Name of operation.", ":type operation_name: str",
                  ":return: Place representing operation.", ":rtype: quorvix.frontend.Place"}).c_str());
    // The input-port and output-port lookups are separate methods that map to separate core
    // members, and each takes the operation name plus a port index.
    im.def("get_place_by_operation_name_and_input_port", &InputModel::get_place_by_operation_name_and_input_port,
           py::arg("operation_name"), py::arg("input_port_index"),
           lines({"Returns an input port place by operation name and appropriate port index.", "",
                  ":param operation_name: Name of operation.", ":type operation_name: str",
                  ":param input_port_index: Index of input port for this operation.", ":type input_port_index: int",
                  ":return: Place representing input port of operation.", ":rtype: quorvix.frontend.Place"}).c_str());
    im.def("get_place_by_operation_name_and_output_port", &InputModel::get_place_by_operation_name_and_output_port,
           py::arg("operation_name"), py::arg("output_port_index"),
           lines({"Returns an output port place by operation name and appropriate port index.", "",
                  ":param operation_name: Name of operation.", ":type operation_name: str",
                  ":param output_port_index: Index of output port for this operation.", ":type output_port_index: int",
                  ":return: Place representing output port of operation.", ":rtype: quorvix.frontend.Place"}).c_str());
    // set_name_for_tensor replaces all existing names of the place, while add_name_for_tensor
    // below keeps them; for example, a place named a ends up with only b after set with b, but
    // with both a and b after add with b.
    im.def("set_name_for_tensor", &InputModel::set_name_for_tensor, py::arg("tensor"), py::arg("new_name"),
           lines({"Sets name for tensor. Overwrites existing names of this place.", "",
                  ":param tensor: Tensor place.", ":type tensor: quorvix.frontend.Place",
                  ":param new_name: New name for this tensor.", ":type new_name: str"}).c_str());
    im.def("add_name_for_tensor", &InputModel::add_name_for_tensor, py::arg("tensor"), py::arg("new_name"),
           lines({"Adds new name for tensor", "", ":param tensor: Tensor place.", ":type tensor: quorvix.frontend.Place",
                  ":param new_name: New name to be added to this place.", ":type new_name: str"}).c_str());
    im.def("set_name_for_operation", &InputModel::set_name_for_operation, py::arg("operation"), py::arg("new_name"),
           lines({"Sets name for operation. Overwrites existing names of this place.", "", ":param operation: Operation place.",
                  ":type operation: quorvix.frontend.Place", ":param new_name: New name for this operation.",
                  ":type new_name: str"}).c_str());
    // The free_name_* methods take only a name, because the name alone selects the place or places
    // it is removed from.
    im.def("free_name_for_tensor", &InputModel::free_name_for_tensor, py::arg("name"),
           lines({"Unassign specified name from tensor place(s).", "", ":param name: Name of tensor.",
                  ":type name: str"}).c_str());
    im.def("free_name_for_operation", &InputModel::free_name_for_operation, py::arg("name"),
           lines({"Unassign specified name from operation place(s).", "", ":param name: Name of operation.",
                  ":type name: str"}).c_str());
    im.def("set_name_for_dimension", &InputModel::set_name_for_dimension, py::arg("place"), py::arg("dim_index"),
           py::arg("dim_name"),
           lines({"Set name for a particular dimension of a place (e.g. batch dimension).", "",
                  ":param place: Model's place.", ":type place: quorvix.frontend.Place",
                  ":param dim_index: Dimension index.", ":type dim_index: int",
                  ":param dim_name: Name to assign on this dimension.", ":type dim_name: str"}).c_str());
    // new_name defaults to an empty std::string, so a call with only place passes an empty name to
    // the core, which decides how to treat it.
    im.def("cut_and_add_new_input", &InputModel::cut_and_add_new_input, py::arg("place"), py::arg("new_name") = std::string(),
           lines({"Cut immediately before this place and assign this place as new input; prune",
                  "all nodes that don't contribute to any output.", "",
                  ":param place: New place to be assigned as input.", ":type place: quorvix.frontend.Place",
                  ":param new_name: Optional new name assigned to this input place.", ":type new_name: str"}).c_str());
    // Takes the same defaulted new_name as cut_and_add_new_input, passed through unchanged.
    im.def("cut_and_add_new_output", &InputModel::cut_and_add_new_output, py::arg("place"),
           py::arg("new_name") = std::string(),
           lines({"Cut immediately before this place and assign this place as new output; prune",
                  "all nodes that don't contribute to any output.", "",
                  ":param place: New place to be assigned as output.", ":type place: quorvix.frontend.Place",
                  ":param new_name: Optional new name assigned to this output place.", ":type new_name: str"}).c_str());
    im.def("add_output", &InputModel::add_output, py::arg("place"),
           lines({"Assign this place as new output or add necessary nodes to represent a new output.", "",
                  ":param place: Anchor point to add an output.", ":type place: quorvix.frontend.Place"}).c_str());
    im.def("remove_output", &InputModel::remove_output, py::arg("place"),
           lines({"Removes any sinks directly attached to this place with all inbound data flow",
                  "if it is not required by any other output.", "", ":param place: Model place.",
                  ":type place: quorvix.frontend.Place"}).c_str());
    // The shape set here is what get_partial_shape reports for the same place until it is changed
    // again.
    im.def("set_partial_shape", &InputModel::set_partial_shape, py::arg("place"), py::arg("shape"),
           lines({"Defines all possible shape that may be used for this place; place should be",
                  "uniquely refer to some data. This partial shape will be converted to corresponding",
                  "shape of results meshtra nodes and will define shape inference when the model is",
                  "converted to meshtra.", "", ":param place: Model place.", ":type place: quorvix.frontend.Place",
                  ":param shape: Partial shape for this place.", ":type shape: quorvix.PartialShape"}).c_str());
    im.def("get_partial_shape", &InputModel::get_partial_shape, py::arg("place"),
           lines({"Returns current partial shape used for this place.", "", ":param place: Model place.",
                  ":type place: quorvix.frontend.Place", ":return: Partial shape for this place.",
                  ":rtype: quorvix.PartialShape"}).c_str());
    // get_inputs and get_outputs convert the core's vectors of place pointers through
    // pybind11/stl.h, so each call builds a fresh Python list.
    im.def("get_inputs", &InputModel::get_inputs,
           lines({"Returns all inputs for a model.", "", ":return: A list of input places.",
                  ":rtype: list[quorvix.frontend.Place]"}).c_str());
    im.def("get_outputs", &InputModel::get_outputs,
           lines({"Returns all outputs for a model. An output is a terminal place in a graph where data escapes the flow.",
                  "", ":return: A list of output places.", ":rtype: list[quorvix.frontend.Place]"}).c_str());
    // extract_subgraph and the two override_all_* methods receive their places through the
    // pybind11/stl.h list caster, which accepts any Python sequence of places, such as a list or a
    // tuple.
    im.def("extract_subgraph", &InputModel::extract_subgraph, py::arg("inputs"), py::arg("outputs"),
           lines({"Leaves only subgraph that are defined by new inputs and new outputs.", "",
                  ":param inputs: Array of new input places.", ":type inputs: list[quorvix.frontend.Place]",
                  ":param outputs: Array of new output places.", ":type outputs: list[quorvix.frontend.Place]"}).c_str());
    im.def("override_all_inputs", &InputModel::override_all_inputs, py::arg("inputs"),
           lines({"Modifies the graph to use new inputs instead of existing ones. New inputs",
                  "should completely satisfy all existing outputs.", "",
                  ":param inputs: Array of new input places.", ":type inputs: list[quorvix.frontend.Place]"}).c_str());
    im.def("override_all_outputs", &InputModel::override_all_outputs, py::arg("outputs"),
           lines({"Replaces all existing outputs with new ones removing all data flow that",
                  "is not required for new outputs.", "",
                  ":param outputs: Vector with places that will become new outputs; may intersect existing outputs.",
                  ":type outputs: list[quorvix.frontend.Place]"}).c_str());
    // The type set here is what get_element_type reports for the same place.
    im.def("set_element_type", &InputModel::set_element_type, py::arg("place"), py::arg("type"),
           lines({"Sets new element type for a place.", "", ":param place: Model place.",
                  ":type place: quorvix.frontend.Place", ":param type: New element type.",
                  ":type type: quorvix.Type"}).c_str());
    im.def("get_element_type", &InputModel::get_element_type, py::arg("place"),
           lines({"Returns current element type used for this place.", "", ":param place: Model place.",
                  ":type place: quorvix.frontend.Place", ":return: Element type for this place.",
                  ":rtype: quorvix.Type"}).c_str());
    // The docstring of this method is built with an indent of 12 instead of the default 16, so
    // each non-empty line starts with 12 blanks, for example "\n" + 12 blanks + "Sets new value
    // for a place.\n".
    im.def(
        "set_tensor_value",
        [](InputModel& self, const PlacePtr& place, py::array& value) {
            // Copying first gives the tensor its own data, separate from the numpy array, so
            // changing or freeing the array after the call does not affect the stored value.
            const qx::Tensor tensor = Common::copy_array_into_new_tensor(value);
            self.set_tensor_value(place, tensor);
        },
        py::arg("place"), py::arg("value"),
        lines({"Sets new value for a place.", "", ":param place: Model place.",
               ":type place: quorvix.frontend.Place", ":param value: New value to assign.",
               ":type value: numpy.ndarray"}, 12).c_str());
}
