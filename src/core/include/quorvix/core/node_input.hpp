#pragma once
// Input handles: one input port of a node, named by the node and the port's index.
//
// Like an output handle, an input handle holds a shared pointer to its node, so a handle kept
// after the graph dropped the node still refers to a live node. Handles are ordered by node
// address, then index, and hash alike when they name the same port.

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

#include "quorvix/base/any.hpp"
#include "quorvix/core/descriptor_tensor.hpp"

namespace qx {

class Node;
template <class NodeType>
class Output;

template <class NodeType>
class Input {
    static_assert(std::is_same_v<std::remove_const_t<NodeType>, Node>,
                  "handles exist for Node and const Node");

public:
    Input() = default;
    // The node must be owned by a shared pointer (created with std::make_shared); index is
    // checked against the node's inputs.
    Input(NodeType* node, size_t index);
    Input(const std::shared_ptr<NodeType>& node, size_t index);

    NodeType* get_node() const { return m_node.get(); }
    const std::shared_ptr<NodeType>& get_node_shared_ptr() const { return m_node; }
    size_t get_index() const { return m_index; }

    // The output this input consumes.
    Output<Node> get_source_output() const;
    // The tensor descriptor of that output.
    descriptor::Tensor& get_tensor() const;
    std::shared_ptr<descriptor::Tensor> get_tensor_ptr() const;
    const element::Type& get_element_type() const;
    const PartialShape& get_partial_shape() const;
    // qx::Exception when the shape is dynamic.
    const Shape& get_shape() const;

    // The port's own runtime information.
    const AnyMap& get_rt_info() const;
    AnyMap& get_rt_info()
        requires(!std::is_const_v<NodeType>);

    // Consumes `new_source_output` from now on; both outputs' consumer lists follow.
    void replace_source_output(const Output<Node>& new_source_output) const
        requires(!std::is_const_v<NodeType>);

    bool operator==(const Input& other) const;
    bool operator!=(const Input& other) const { return !(*this == other); }
    bool operator<(const Input& other) const;
    bool operator>(const Input& other) const { return other < *this; }
    bool operator<=(const Input& other) const { return !(other < *this); }
    bool operator>=(const Input& other) const { return !(*this < other); }

private:
    std::shared_ptr<NodeType> m_node;
    size_t m_index = 0;
};

extern template class Input<Node>;
extern template class Input<const Node>;

}  // namespace qx

template <class NodeType>
struct std::hash<qx::Input<NodeType>> {
    size_t operator()(const qx::Input<NodeType>& input) const {
        return std::hash<const void*>()(input.get_node()) ^ (input.get_index() * 0x9e3779b97f4a7c15ull);
    }
};
