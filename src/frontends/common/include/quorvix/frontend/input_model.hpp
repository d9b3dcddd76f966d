#pragma once
// qx::frontend::InputModel: a framework model loaded by a front end and not yet converted.
// Places are found by name or index; the model is edited in place (names, cuts, shapes, element
// types, values) before conversion. Every operation of this base throws NotImplementedFailure.

#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/element_type.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/frontend/place.hpp"

namespace qx {
class Tensor;
}

namespace qx::frontend {

class InputModel : public std::enable_shared_from_this<InputModel> {
public:
    using Ptr = std::shared_ptr<InputModel>;
    InputModel() = default;
    InputModel(const InputModel&) = delete;
    InputModel& operator=(const InputModel&) = delete;
    virtual ~InputModel();

    virtual std::vector<Place::Ptr> get_inputs() const;
    virtual std::vector<Place::Ptr> get_outputs() const;

    virtual Place::Ptr get_place_by_tensor_name(const std::string& tensor_name) const;
    virtual Place::Ptr get_place_by_input_index(size_t input_idx) const;
    virtual Place::Ptr get_place_by_operation_name(const std::string& operation_name) const;
    virtual Place::Ptr get_place_by_operation_name_and_input_port(const std::string& operation_name,
                                                                  int input_port_index);
    virtual Place::Ptr get_place_by_operation_name_and_output_port(const std::string& operation_name,
                                                                   int output_port_index);

    virtual void set_name_for_tensor(const Place::Ptr& tensor, const std::string& new_name);
    virtual void add_name_for_tensor(const Place::Ptr& tensor, const std::string& new_name);
    virtual void set_name_for_operation(const Place::Ptr& operation, const std::string& new_name);
    virtual void free_name_for_tensor(const std::string& name);
    virtual void free_name_for_operation(const std::string& name);
    virtual void set_name_for_dimension(const Place::Ptr& place, size_t dim_index, const std::string& dim_name);

    virtual void cut_and_add_new_input(const Place::Ptr& place, const std::string& new_name_optional = "");
    virtual void cut_and_add_new_output(const Place::Ptr& place, const std::string& new_name_optional = "");
    virtual Place::Ptr add_output(const Place::Ptr& place);
    virtual void remove_output(const Place::Ptr& place);
    virtual void override_all_outputs(const std::vector<Place::Ptr>& outputs);
    virtual void override_all_inputs(const std::vector<Place::Ptr>& inputs);
    virtual void extract_subgraph(const std::vector<Place::Ptr>& inputs, const std::vector<Place::Ptr>& outputs);

    virtual void set_partial_shape(const Place::Ptr& place, const PartialShape& shape);
    virtual PartialShape get_partial_shape(const Place::Ptr& place) const;
    virtual void set_element_type(const Place::Ptr& place, const element::Type& type);
    virtual element::Type get_element_type(const Place::Ptr& place) const;

    // The raw form: `value` holds as many elements of the place's type as its shape has.
    virtual void set_tensor_value(const Place::Ptr& place, const void* value);
    virtual void set_tensor_partial_value(const Place::Ptr& place, const void* min_value, const void* max_value);
    // The checked form: the tensor's element type and element count must match what the place
    // declares (where it declares them), then the raw form runs. GeneralFailure otherwise.
    void set_tensor_value(const Place::Ptr& place, const Tensor& value);
};

}  // namespace qx::frontend
