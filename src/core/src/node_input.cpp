/*
 * Input is a handle that names one input port of a node through a shared node pointer and an
 * index. Its getters forward to that node to read the port's tensor, its source output or its
 * runtime info map. Two handles are equal when they hold the same node object and the same index.
 * operator< orders by node address and then by index, so handles can be keys in ordered sets. Only
 * the Node and const Node forms are built here, and requires clauses limit the mutating members to
 * the non-const form.
 */
#include "quorvix/core/node_input.hpp"

#include "quorvix/core/node.hpp"

namespace qx {

// A raw node pointer gets shared ownership through shared_self, and a null pointer gives an empty
// handle.
template <class NodeType>
Input<NodeType>::Input(NodeType* node, size_t index)
    : Input(node ? std::shared_ptr<NodeType>(node->shared_self()) : nullptr, index) {}

template <class NodeType>
Input<NodeType>::Input(const std::shared_ptr<NodeType>& node, size_t index)
    : m_node(node),
      m_index(index) {
    if (m_node)
        m_node->input_port(index);  // checks the index
}

template <class NodeType>
Output<Node> Input<NodeType>::get_source_output() const {
    return m_node->input_value(m_index);
}

template <class NodeType>
descriptor::Tensor& Input<NodeType>::get_tensor() const {
    return m_node->get_input_tensor(m_index);
}

template <class NodeType>
std::shared_ptr<descriptor::Tensor> Input<NodeType>::get_tensor_ptr() const {
    // Goes through the source output, not through the node's own input tensor as get_tensor does.
    return get_source_output().get_tensor_ptr();
}

template <class NodeType>
const element::Type& Input<NodeType>::get_element_type() const {
    return get_tensor().get_element_type();
}

template <class NodeType>
const PartialShape& Input<NodeType>::get_partial_shape() const {
    return get_tensor().get_partial_shape();
}

template <class NodeType>
const Shape& Input<NodeType>::get_shape() const {
    return get_tensor().get_shape();
}

template <class NodeType>
const AnyMap& Input<NodeType>::get_rt_info() const {
    return m_node->input_port(m_index).rt_info;
}

template <class NodeType>
AnyMap& Input<NodeType>::get_rt_info()
    requires(!std::is_const_v<NodeType>)
{
    return m_node->input_port(m_index).rt_info;
}

template <class NodeType>
void Input<NodeType>::replace_source_output(const Output<Node>& new_source_output) const
    requires(!std::is_const_v<NodeType>)
{
    m_node->set_argument(m_index, new_source_output);
}

template <class NodeType>
bool Input<NodeType>::operator==(const Input& other) const {
    return m_node == other.m_node && m_index == other.m_index;
}

template <class NodeType>
bool Input<NodeType>::operator<(const Input& other) const {
    // std::less gives a total order on pointers even between unrelated objects, which the built-in
    // < on pointers does not promise.
    return m_node != other.m_node ? std::less<>()(m_node.get(), other.m_node.get())
                                  : m_index < other.m_index;
}

// The template members are defined only in this file, so these two instantiations are the only
// forms other files can link against.
template class Input<Node>;
template class Input<const Node>;

}  // namespace qx
