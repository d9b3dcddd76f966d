/*
 * Gives the base input model. Every editing and query method throws NotImplementedFailure unless a
 * front end overrides it. The exception is the Tensor overload of set_tensor_value, which checks
 * the tensor against the place's element type and shape where the front end reports them, then
 * passes the raw data to the pointer overload.
 */
#include "quorvix/frontend/input_model.hpp"

#include "quorvix/frontend/exception.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::frontend {

using PlacePtr = Place::Ptr;
InputModel::~InputModel() = default;

// Each stub throws NotImplementedFailure through a macro given the method's name.
std::vector<PlacePtr> InputModel::get_inputs() const { FRONT_END_NOT_IMPLEMENTED(get_inputs); }
std::vector<PlacePtr> InputModel::get_outputs() const { FRONT_END_NOT_IMPLEMENTED(get_outputs); }
PlacePtr InputModel::get_place_by_tensor_name(const std::string&) const {
    FRONT_END_NOT_IMPLEMENTED(get_place_by_tensor_name);
}
PlacePtr InputModel::get_place_by_input_index(size_t) const { FRONT_END_NOT_IMPLEMENTED(get_place_by_input_index); }
PlacePtr InputModel::get_place_by_operation_name(const std::string&) const {
    FRONT_END_NOT_IMPLEMENTED(get_place_by_operation_name);
}
PlacePtr InputModel::get_place_by_operation_name_and_input_port(const std::string&, int) {
    FRONT_END_NOT_IMPLEMENTED(get_place_by_operation_name_and_input_port);
}
PlacePtr InputModel::get_place_by_operation_name_and_output_port(const std::string&, int) {
    FRONT_END_NOT_IMPLEMENTED(get_place_by_operation_name_and_output_port);
}
void InputModel::set_name_for_tensor(const PlacePtr&, const std::string&) {
    FRONT_END_NOT_IMPLEMENTED(set_name_for_tensor);
}
void InputModel::add_name_for_tensor(const PlacePtr&, const std::string&) {
    FRONT_END_NOT_IMPLEMENTED(add_name_for_tensor);
}
void InputModel::set_name_for_operation(const PlacePtr&, const std::string&) {
    FRONT_END_NOT_IMPLEMENTED(set_name_for_operation);
}
void InputModel::free_name_for_tensor(const std::string&) { FRONT_END_NOT_IMPLEMENTED(free_name_for_tensor); }
void InputModel::free_name_for_operation(const std::string&) { FRONT_END_NOT_IMPLEMENTED(free_name_for_operation); }
void InputModel::set_name_for_dimension(const PlacePtr&, size_t, const std::string&) {
    FRONT_END_NOT_IMPLEMENTED(set_name_for_dimension);
}
void InputModel::cut_and_add_new_input(const PlacePtr&, const std::string&) {
    FRONT_END_NOT_IMPLEMENTED(cut_and_add_new_input);
}
void InputModel::cut_and_add_new_output(const PlacePtr&, const std::string&) {
    FRONT_END_NOT_IMPLEMENTED(cut_and_add_new_output);
}
PlacePtr InputModel::add_output(const PlacePtr&) { FRONT_END_NOT_IMPLEMENTED(add_output); }
void InputModel::remove_output(const PlacePtr&) { FRONT_END_NOT_IMPLEMENTED(remove_output); }
void InputModel::override_all_outputs(const std::vector<PlacePtr>&) { FRONT_END_NOT_IMPLEMENTED(override_all_outputs); }
void InputModel::override_all_inputs(const std::vector<PlacePtr>&) { FRONT_END_NOT_IMPLEMENTED(override_all_inputs); }
void InputModel::extract_subgraph(const std::vector<PlacePtr>&, const std::vector<PlacePtr>&) {
    FRONT_END_NOT_IMPLEMENTED(extract_subgraph);
}
void InputModel::set_partial_shape(const PlacePtr&, const PartialShape&) { FRONT_END_NOT_IMPLEMENTED(set_partial_shape); }
PartialShape InputModel::get_partial_shape(const PlacePtr&) const { FRONT_END_NOT_IMPLEMENTED(get_partial_shape); }
void InputModel::set_element_type(const PlacePtr&, const element::Type&) { FRONT_END_NOT_IMPLEMENTED(set_element_type); }
element::Type InputModel::get_element_type(const PlacePtr&) const { FRONT_END_NOT_IMPLEMENTED(get_element_type); }
// Both raw-pointer setters throw here, so a front end has to override them to accept values.
void InputModel::set_tensor_value(const PlacePtr&, const void*) { FRONT_END_NOT_IMPLEMENTED(set_tensor_value); }
void InputModel::set_tensor_partial_value(const PlacePtr&, const void*, const void*) {
    FRONT_END_NOT_IMPLEMENTED(set_tensor_partial_value);
}

// A front end that does not declare types or shapes of its places gets its raw form unchecked.
void InputModel::set_tensor_value(const PlacePtr& place, const Tensor& value) {
    // Type and shape start out dynamic, which means "accept anything".
    element::Type type = element::dynamic;
    PartialShape shape = PartialShape::dynamic();
    try {
        type = get_element_type(place);
        shape = get_partial_shape(place);
    } catch (const NotImplementedFailure&) {
    }
    // A dynamic place type accepts a value of any element type; otherwise the types must be equal.
    FRONT_END_GENERAL_CHECK(type.is_dynamic() || type == value.get_element_type(), "The value of element type ",
                            value.get_element_type(), " does not match the place's element type ", type);
    // Only a static shape is checked, and only by element count: shape {2,3} accepts any value
    // with 6 elements, including one shaped {6} or {3,2}.
    if (shape.is_static()) {
        FRONT_END_GENERAL_CHECK(shape_size(shape.to_shape()) == value.get_size(), "The value has ",
                                value.get_size(), " elements; the place's shape ", shape, " holds ",
                                shape_size(shape.to_shape()));
    }
    // Calls the raw-pointer overload, which in the base throws NotImplementedFailure.
    set_tensor_value(place, value.data());
}

}  // namespace qx::frontend
