#pragma once
// Output handles: one output port of a node, named by the node and the port's index.
//
// Output<Node> may edit the port (names, rt_info, consumers); Output<const Node> only reads it
// and is made from an Output<Node> implicitly. A handle holds a shared pointer to its node, so a
// handle keeps its node (and the graph above it) alive. Handles are ordered by node address,
// then index, and hash alike when they name the same port. An empty handle (no node) may only
// be compared, copied and asked for get_node().

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "quorvix/base/any.hpp"
#include "quorvix/core/descriptor_tensor.hpp"
#include "quorvix/core/node_input.hpp"

namespace qx {

class Node;

template <class NodeType>
class Output {
    static_assert(std::is_same_v<std::remove_const_t<NodeType>, Node>,
                  "handles exist for Node and const Node");

public:
    // An empty handle.
    Output() = default;
    // The node must be owned by a shared pointer (created with std::make_shared); index is
    // checked against the node's outputs.
    Output(NodeType* node, size_t index);
    Output(const std::shared_ptr<NodeType>& node, size_t index);
    // The node's default output; an empty handle for an empty pointer.
    template <class T>
        requires std::is_base_of_v<Node, std::remove_const_t<T>> &&
                 std::is_convertible_v<T*, NodeType*>
    Output(const std::shared_ptr<T>& node)
        : Output(node ? Output(node->get_default_output()) : Output()) {}
    // Output<Node> converts to Output<const Node>.
    template <class Other>
        requires(std::is_const_v<NodeType> && std::is_same_v<Other, Node>)
    Output(const Output<Other>& other) : m_node(other.get_node_shared_ptr()), m_index(other.get_index()) {}

    NodeType* get_node() const { return m_node.get(); }
    const std::shared_ptr<NodeType>& get_node_shared_ptr() const { return m_node; }
    size_t get_index() const { return m_index; }

    descriptor::Tensor& get_tensor() const;
    std::shared_ptr<descriptor::Tensor> get_tensor_ptr() const;
    const element::Type& get_element_type() const;
    const PartialShape& get_partial_shape() const;
    // qx::Exception when the shape is dynamic.
    const Shape& get_shape() const;

    // The port's own runtime information (not the tensor's).
    const AnyMap& get_rt_info() const;
    AnyMap& get_rt_info()
        requires(!std::is_const_v<NodeType>);

    // The tensor names of the value this port produces.
    const TensorNames& get_names() const;
    // The first name in lexicographical order; qx::Exception when there is none.
    std::string get_any_name() const;
    void set_names(const TensorNames& names) const
        requires(!std::is_const_v<NodeType>);
    void add_names(const TensorNames& names) const
        requires(!std::is_const_v<NodeType>);

    // Every input that consumes this output.
    std::set<Input<Node>> get_target_inputs() const;
    // Drops the input from this output's consumers without reconnecting it: the input still
    // names this output as its source, but this output no longer lists it.
    void remove_target_input(const Input<Node>& target_input) const
        requires(!std::is_const_v<NodeType>);
    // Every consumer of this output consumes `replacement` instead, except the replacement
    // node's own inputs (which would close a cycle). The tensor names of this output are added
    // to the replacement's; this output keeps them too.
    void replace(const Output<Node>& replacement) const
        requires(!std::is_const_v<NodeType>);

    bool operator==(const Output& other) const;
    bool operator!=(const Output& other) const { return !(*this == other); }
    bool operator<(const Output& other) const;
    bool operator>(const Output& other) const { return other < *this; }
    bool operator<=(const Output& other) const { return !(other < *this); }
    bool operator>=(const Output& other) const { return !(*this < other); }

private:
    std::shared_ptr<NodeType> m_node;
    size_t m_index = 0;
};

extern template class Output<Node>;
extern template class Output<const Node>;

}  // namespace qx

template <class NodeType>
struct std::hash<qx::Output<NodeType>> {
    size_t operator()(const qx::Output<NodeType>& output) const {
        return std::hash<const void*>()(output.get_node()) ^ (output.get_index() * 0x9e3779b97f4a7c15ull);
    }
};
