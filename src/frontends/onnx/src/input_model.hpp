/*
 * Declares the ONNX frontend's InputModel, which implements the generic frontend InputModel
 * interface over a single shared GraphState. Its only data is the pointer to that state. Each
 * declared method overrides the interface: lookups hand out places, and the editing methods take
 * places back to rename, cut, re-point outputs, extract subgraphs or set shapes, types and values.
 */
#pragma once
// The ONNX input model and its places. Places refer to the shared GraphState: a tensor by its
// name, an operation by its node, a port by its node and index. They stay valid while the
// input model or any place lives; renaming a tensor renames what its tensor places see.

#include "graph_state.hpp"
#include "quorvix/frontend/input_model.hpp"

namespace qx::onnx_fe {

class InputModel : public frontend::InputModel {
public:
    // Takes shared ownership by moving the by-value pointer into the member, so the state lives as
    // long as this model or any other holder keeps it.
    explicit InputModel(std::shared_ptr<GraphState> graph) : m_graph(std::move(graph)) {}
    // Returns a reference to the stored pointer rather than a copy, so no reference count changes;
    // the reference is valid only while this model lives.
    const std::shared_ptr<GraphState>& graph() const { return m_graph; }

    std::vector<frontend::Place::Ptr> get_inputs() const override;
    std::vector<frontend::Place::Ptr> get_outputs() const override;
    frontend::Place::Ptr get_place_by_tensor_name(const std::string& tensor_name) const override;
    frontend::Place::Ptr get_place_by_input_index(size_t input_idx) const override;
    frontend::Place::Ptr get_place_by_operation_name(const std::string& operation_name) const override;
    frontend::Place::Ptr get_place_by_operation_name_and_input_port(const std::string& operation_name,
                                                                    int input_port_index) override;
    frontend::Place::Ptr get_place_by_operation_name_and_output_port(const std::string& operation_name,
                                                                     int output_port_index) override;

    void set_name_for_tensor(const frontend::Place::Ptr& tensor, const std::string& new_name) override;
    void add_name_for_tensor(const frontend::Place::Ptr& tensor, const std::string& new_name) override;
    void set_name_for_operation(const frontend::Place::Ptr& operation, const std::string& new_name) override;
    void free_name_for_tensor(const std::string& name) override;
    void free_name_for_operation(const std::string& name) override;
    void set_name_for_dimension(const frontend::Place::Ptr& place, size_t dim_index, const std::string& dim_name) override;

    void cut_and_add_new_input(const frontend::Place::Ptr& place, const std::string& new_name) override;
    void cut_and_add_new_output(const frontend::Place::Ptr& place, const std::string& new_name) override;
    frontend::Place::Ptr add_output(const frontend::Place::Ptr& place) override;
    void remove_output(const frontend::Place::Ptr& place) override;
    void override_all_outputs(const std::vector<frontend::Place::Ptr>& outputs) override;
    void override_all_inputs(const std::vector<frontend::Place::Ptr>& inputs) override;
    void extract_subgraph(const std::vector<frontend::Place::Ptr>& inputs,
                          const std::vector<frontend::Place::Ptr>& outputs) override;

    void set_partial_shape(const frontend::Place::Ptr& place, const PartialShape& shape) override;
    PartialShape get_partial_shape(const frontend::Place::Ptr& place) const override;
    void set_element_type(const frontend::Place::Ptr& place, const element::Type& type) override;
    element::Type get_element_type(const frontend::Place::Ptr& place) const override;
    using frontend::InputModel::set_tensor_value;
    void set_tensor_value(const frontend::Place::Ptr& place, const void* value) override;

private:
    std::shared_ptr<GraphState> m_graph;
};

}  // namespace qx::onnx_fe
