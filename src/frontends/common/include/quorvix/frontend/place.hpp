/*
 * Lets a caller move through a framework graph from any place: from a tensor to the operations
 * that produce or consume it, from an operation to its ports and tensors, and back. Each query
 * comes as a family of overloads that narrow it by port name, port index or both.
 */
#pragma once
// qx::frontend::Place: one addressable point of a framework graph (a tensor, an operation, an
// input or output port). A front end derives its own places; every operation of this base throws
// NotImplementedFailure, so a front end implements only what its graphs have.

#include <memory>
#include <string>
#include <vector>

namespace qx::frontend {

// Deriving from std::enable_shared_from_this lets a place hand out a Ptr to itself, which works
// only for a place already owned by a std::shared_ptr.
class Place : public std::enable_shared_from_this<Place> {
public:
    using Ptr = std::shared_ptr<Place>;
    // Virtual, so a front end's derived place is destroyed whole when its last Ptr goes.
    virtual ~Place();

    virtual std::vector<std::string> get_names() const;

    virtual std::vector<Ptr> get_consuming_operations() const;
    // The overloads narrow the query by output port index, by output name, or by both.
    virtual std::vector<Ptr> get_consuming_operations(int output_port_index) const;
    virtual std::vector<Ptr> get_consuming_operations(const std::string& output_name) const;
    virtual std::vector<Ptr> get_consuming_operations(const std::string& output_name, int output_port_index) const;

    virtual Ptr get_target_tensor() const;
    virtual Ptr get_target_tensor(int output_port_index) const;
    virtual Ptr get_target_tensor(const std::string& output_name) const;
    virtual Ptr get_target_tensor(const std::string& output_name, int output_port_index) const;

    virtual Ptr get_producing_operation() const;
    // The overloads narrow the query by input port index, by input name, or by both.
    virtual Ptr get_producing_operation(int input_port_index) const;
    virtual Ptr get_producing_operation(const std::string& input_name) const;
    virtual Ptr get_producing_operation(const std::string& input_name, int input_port_index) const;

    virtual Ptr get_producing_port() const;

    virtual Ptr get_input_port() const;
    virtual Ptr get_input_port(int input_port_index) const;
    virtual Ptr get_input_port(const std::string& input_name) const;
    virtual Ptr get_input_port(const std::string& input_name, int input_port_index) const;

    virtual Ptr get_output_port() const;
    virtual Ptr get_output_port(int output_port_index) const;
    virtual Ptr get_output_port(const std::string& output_name) const;
    virtual Ptr get_output_port(const std::string& output_name, int output_port_index) const;

    virtual std::vector<Ptr> get_consuming_ports() const;

    virtual bool is_input() const;
    virtual bool is_output() const;
    virtual bool is_equal(const Ptr& another) const;
    virtual bool is_equal_data(const Ptr& another) const;

    virtual Ptr get_source_tensor() const;
    virtual Ptr get_source_tensor(int input_port_index) const;
    virtual Ptr get_source_tensor(const std::string& input_name) const;
    virtual Ptr get_source_tensor(const std::string& input_name, int input_port_index) const;
};

}  // namespace qx::frontend
