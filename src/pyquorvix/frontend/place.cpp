// Place: the walking methods pick one of four core overloads by which of the optional port-group
// name and port index were given.
#include "quorvix/frontend/place.hpp"

#include <pybind11/stl.h>

#include "frontend/frontend_classes.hpp"

namespace {

using Place = qx::frontend::Place;
using PlacePtr = std::shared_ptr<Place>;

// Calls `call` with (), (index), (name) or (name, index): None means not given.
template <class Result, class Call>
Result by_name_and_index(const py::object& name, const py::object& index, Call&& call) {
    // With neither argument given, the overload that takes nothing is chosen. The test is is_none,
    // so an index of 0 still counts as given and selects an index overload.
    if (name.is_none() && index.is_none())
        return call();
    // Only the index was given. For example, output_port_index=1 with no name becomes call(1).
    if (name.is_none())
        return call(index.cast<int>());
    // Only the name was given. For example, output_name="out" with no index becomes
    // call(std::string("out")).
    if (index.is_none())
        return call(name.cast<std::string>());
    // The index is converted into a local before the name. The order in which a single call's
    // arguments are evaluated is unspecified, so this fixes which bad argument raises its cast
    // error first when both are wrong.
    const int port = index.cast<int>();
    // Both were given, so the (name, index) overload is chosen.
    return call(name.cast<std::string>(), port);
}

// One binding routine per walking method, each forwarding its overload set.
#define QX_PLACE_WALK(Result, method)                                                              \
    [](const Place& self, const py::object& name, const py::object& index) {                      \
        return by_name_and_index<Result>(name, index, [&](auto&&... args) { return self.method(args...); }); \
    }

// Calls a const, argument-free bool member through a member pointer. is_input and is_output share
// this one route.
bool place_flag(const Place& self, bool (Place::*flag)() const) { return (self.*flag)(); }
// Calls a const comparison member with the other place through a member pointer. is_equal and
// is_equal_data share this one route.
bool place_compare(const Place& self, const PlacePtr& other, bool (Place::*compare)(const PlacePtr&) const) {
    // The other place is handed on as the shared pointer Python passed in.
    return (self.*compare)(other);
}

}  // namespace

// Binds Place's queries and graph walks, each with a docstring built by lines from its list of
// text lines.
void regclass_frontend_Place(py::module m) {
    using Common::docs::lines;
    // PlacePtr is the holder, so places that the walks return as shared pointers share ownership
    // with their Python objects. dynamic_attr lets Python code set arbitrary attributes on them.
    py::class_<Place, PlacePtr> place(m, "Place", py::dynamic_attr());
    // Class docstring.
    place.doc() = "quorvix.frontend.Place wraps qx::frontend::Place";

    // Takes no arguments and returns the core is_input result through place_flag.
    place.def("is_input", [](const Place& self) { return place_flag(self, &Place::is_input); },
              lines({"Returns true if this place is input for a model.", "",
                     ":return: True if this place is input for a model", ":rtype: bool"}).c_str());
    // Same route as is_input, through place_flag with is_output.
    place.def("is_output", [](const Place& self) { return place_flag(self, &Place::is_output); },
              lines({"Returns true if this place is output for a model.", "",
                     ":return: True if this place is output for a model.", ":rtype: bool"}).c_str());
    // Bound straight to the member, since it has one form with no arguments.
    place.def("get_names", &Place::get_names,
              lines({"All associated names (synonyms) that identify this place in the graph in a framework specific way.",
                     "",
                     ":return: A vector of strings each representing a name that identifies this place in the graph.",
                     "         Can be empty if there are no names associated with this place or name cannot be attached.",
                     ":rtype: list[str]"}).c_str());
    // The other place goes to Place::is_equal through place_compare.
    place.def("is_equal",
              [](const Place& self, const PlacePtr& other) { return place_compare(self, other, &Place::is_equal); },
              py::arg("other"),
              lines({"Returns true if another place is the same as this place.", "",
                     ":param other: Another place object.", ":type other: quorvix.frontend.Place",
                     ":return: True if another place is the same as this place.", ":rtype: bool"}).c_str());
    // Same route as is_equal, but through Place::is_equal_data.
    place.def("is_equal_data",
              [](const Place& self, const PlacePtr& other) { return place_compare(self, other, &Place::is_equal_data); },
              py::arg("other"),
              lines({"Returns true if another place points to the same data.",
                     "Note: The same data means all places on path:",
                     "      output port -> output edge -> tensor -> input edge -> input port.", "",
                     ":param other: Another place object.", ":type other: quorvix.frontend.Place",
                     ":return: True if another place points to the same data.", ":rtype: bool"}).c_str());
    // Both keyword arguments default to None, and QX_PLACE_WALK picks the core overload from which
    // of them were set. For example, get_consuming_operations() calls the form with no arguments,
    // and get_consuming_operations("out", 0) calls the (name, index) form.
    place.def("get_consuming_operations", QX_PLACE_WALK(std::vector<PlacePtr>, get_consuming_operations),
              py::arg("output_name") = py::none(), py::arg("output_port_index") = py::none(),
              lines({"Returns references to all operation nodes that consume data from this place for specified output port.",
                     "Note: It can be called for any kind of graph place searching for the first consuming operations.",
                     "",
                     ":param output_name: Name of output port group. May not be set if node has one output port group.",
                     ":type output_name: str",
                     ":param output_port_index: If place is an operational node it specifies which output port should be considered",
                     "    May not be set if node has only one output port.",
                     ":type output_port_index: int",
                     ":return: A list with all operation node references that consumes data from this place",
                     ":rtype: list[quorvix.frontend.Place]"}).c_str());
    // Same dispatch as get_consuming_operations, returning a single place rather than a list.
    place.def("get_target_tensor", QX_PLACE_WALK(PlacePtr, get_target_tensor),
              py::arg("output_name") = py::none(), py::arg("output_port_index") = py::none(),
              lines({"Returns a tensor place that gets data from this place; applicable for operations,",
                     "output ports and output edges.", "",
                     ":param output_name: Name of output port group. May not be set if node has one output port group.",
                     ":type output_name: str",
                     ":param output_port_index: Output port index if the current place is an operation node and has multiple output ports.",
                     "    May not be set if place has only one output port.",
                     ":type output_port_index: int",
                     ":return: A tensor place which hold the resulting value for this place.",
                     ":rtype: quorvix.frontend.Place"}).c_str());
    // Uses the input-side keyword names, but goes through the same dispatch by name and index as
    // the output-side walks.
    place.def("get_producing_operation", QX_PLACE_WALK(PlacePtr, get_producing_operation),
              py::arg("input_name") = py::none(), py::arg("input_port_index") = py::none(),
              lines({"Get an operation node place that immediately produces data for this place.", "",
                     ":param input_name: Name of port group. May not be set if node has one input port group.",
                     ":type input_name: str",
                     ":param input_port_index: If a given place is itself an operation node, this specifies a port index.",
                     "    May not be set if place has only one input port.",
                     ":type input_port_index: int",
                     ":return: An operation place that produces data for this place.",
                     ":rtype: quorvix.frontend.Place"}).c_str());
    // Bound directly, with no port selection.
    place.def("get_producing_port", &Place::get_producing_port,
              lines({"Returns a port that produces data for this place.", "",
                     ":return: A port place that produces data for this place.",
                     ":rtype: quorvix.frontend.Place"}).c_str());
    // Same dispatch. For example, input_port_index=2 alone calls get_input_port(2).
    place.def("get_input_port", QX_PLACE_WALK(PlacePtr, get_input_port),
              py::arg("input_name") = py::none(), py::arg("input_port_index") = py::none(),
              lines({"For operation node returns reference to an input port with specified name and index.", "",
                     ":param input_name: Name of port group. May not be set if node has one input port group.",
                     ":type input_name: str",
                     ":param input_port_index: Input port index in a group. May not be set if node has one input port in a group.",
                     ":type input_port_index: int",
                     ":return: Appropriate input port place.",
                     ":rtype: quorvix.frontend.Place"}).c_str());
    // Same dispatch as get_input_port, on the output side.
    place.def("get_output_port", QX_PLACE_WALK(PlacePtr, get_output_port),
              py::arg("output_name") = py::none(), py::arg("output_port_index") = py::none(),
              lines({"For operation node returns reference to an output port with specified name and index.", "",
                     ":param output_name: Name of output port group. May not be set if node has one output port group.",
                     ":type output_name: str",
                     ":param output_port_index: Output port index. May not be set if node has one output port in a group.",
                     ":type output_port_index: int",
                     ":return: Appropriate output port place.",
                     ":rtype: quorvix.frontend.Place"}).c_str());
    // Bound directly, with no port selection.
    place.def("get_consuming_ports", &Place::get_consuming_ports,
              lines({"Returns all input ports that consume data flows through this place.", "",
                     ":return: Input ports that consume data flows through this place.",
                     ":rtype: list[quorvix.frontend.Place]"}).c_str());
    // Same dispatch as get_producing_operation. Input names and indices are chosen through the
    // same None rules.
    place.def("get_source_tensor", QX_PLACE_WALK(PlacePtr, get_source_tensor),
              py::arg("input_name") = py::none(), py::arg("input_port_index") = py::none(),
              lines({"Returns a tensor place that supplies data for this place; applicable for operations,",
                     "input ports and input edges.", "",
                     ":param input_name: Name of port group. May not be set if node has one input port group.",
                     ":type input_name: str",
                     ":param input_port_index: Input port index for operational node. May not be specified if place has only one input port.",
                     ":type input_port_index: int",
                     ":return: A tensor place which supplies data for this place.",
                     ":rtype: quorvix.frontend.Place"}).c_str());
}
