/*
 * Output is a handle that names one output port of a node, held as a shared node pointer and an
 * index. Every accessor goes through port_node, so an empty handle fails an assertion instead of
 * dereferencing null. Each accessor then reads the port's tensor, runtime info or consumer set
 * from the node. The mutating members are allowed only when NodeType is non-const. They rename the
 * port's tensor, detach one consumer, or send all consumers to another output through replace.
 * Equality and ordering work as in Input: same node object first, then index.
 */
#include "quorvix/core/node_output.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/core/node.hpp"

namespace qx {

namespace {

// An empty handle names no port: using it is an error, never a null dereference.
template <class NodeType>
NodeType& port_node(const std::shared_ptr<NodeType>& node) {
    QX_ASSERT(node, "The output handle is empty: it names no node.");
    return *node;
}

}  // namespace

// As in Input, a raw pointer is promoted through shared_self, and null gives an empty handle that
// port_node rejects on first use.
template <class NodeType>
Output<NodeType>::Output(NodeType* node, size_t index)
    : Output(node ? std::shared_ptr<NodeType>(node->shared_self()) : nullptr, index) {}

template <class NodeType>
Output<NodeType>::Output(const std::shared_ptr<NodeType>& node, size_t index)
    : m_node(node),
      m_index(index) {
    if (m_node)
        m_node->output_port(index);  // checks the index
}

template <class NodeType>
descriptor::Tensor& Output<NodeType>::get_tensor() const {
    return port_node(m_node).get_output_tensor(m_index);
}

template <class NodeType>
std::shared_ptr<descriptor::Tensor> Output<NodeType>::get_tensor_ptr() const {
    return port_node(m_node).get_output_tensor_ptr(m_index);
}

template <class NodeType>
const element::Type& Output<NodeType>::get_element_type() const {
    return get_tensor().get_element_type();
}

template <class NodeType>
const PartialShape& Output<NodeType>::get_partial_shape() const {
    return get_tensor().get_partial_shape();
}

template <class NodeType>
const Shape& Output<NodeType>::get_shape() const {
    return get_tensor().get_shape();
}

template <class NodeType>
const AnyMap& Output<NodeType>::get_rt_info() const {
    return port_node(m_node).output_port(m_index).rt_info;
}

template <class NodeType>
AnyMap& Output<NodeType>::get_rt_info()
    requires(!std::is_const_v<NodeType>)
{
    return port_node(m_node).output_port(m_index).rt_info;
}

template <class NodeType>
const TensorNames& Output<NodeType>::get_names() const {
    return get_tensor().get_names();
}

template <class NodeType>
std::string Output<NodeType>::get_any_name() const {
    return get_tensor().get_any_name();
}

template <class NodeType>
void Output<NodeType>::set_names(const TensorNames& names) const
    requires(!std::is_const_v<NodeType>)
{
    get_tensor().set_names(names);
}

template <class NodeType>
void Output<NodeType>::add_names(const TensorNames& names) const
    requires(!std::is_const_v<NodeType>)
{
    get_tensor().add_names(names);
}

template <class NodeType>
std::set<Input<Node>> Output<NodeType>::get_target_inputs() const {
    return port_node(m_node).get_output_target_inputs(m_index);
}

template <class NodeType>
void Output<NodeType>::remove_target_input(const Input<Node>& target_input) const
    requires(!std::is_const_v<NodeType>)
{
    // Removes the pair of the target's node and input index from this port's consumers through the
    // static Node::remove_consumer.
    Node::remove_consumer(port_node(m_node).output_port(m_index), target_input.get_node(),
                          target_input.get_index());
}

template <class NodeType>
void Output<NodeType>::replace(const Output<Node>& replacement) const
    requires(!std::is_const_v<NodeType>)
{
    // The empty-replacement check runs before anything else. Replacing an output with itself then
    // returns without touching any consumer or name.
    QX_ASSERT(replacement.get_node(), "Cannot replace output ", m_index, " of node ",
              port_node(m_node).get_friendly_name(), " by an empty output.");
    if (replacement == *this)
        return;
    // In connection order, so that edits are reproducible.
    const std::vector<Node::Consumer> consumers = port_node(m_node).output_port(m_index).consumers;
    // The loop walks a copy, so any change set_argument makes to this port's consumer list cannot
    // disturb the iteration. A consumer that is the replacement's own node is skipped, because
    // rewiring it would feed the replacement's output back into that same node.
    for (const Node::Consumer& consumer : consumers)
        if (consumer.node != replacement.get_node())
            consumer.node->set_argument(consumer.input_index, replacement);
    // Names move to the replacement only when it holds a different tensor. When both handles share
    // one tensor object, the names are already there and adding them again is skipped.
    if (replacement.get_tensor_ptr() != get_tensor_ptr())
        replacement.add_names(get_names());
}

template <class NodeType>
bool Output<NodeType>::operator==(const Output& other) const {
    return m_node == other.m_node && m_index == other.m_index;
}

template <class NodeType>
bool Output<NodeType>::operator<(const Output& other) const {
    return m_node != other.m_node ? std::less<>()(m_node.get(), other.m_node.get())
                                  : m_index < other.m_index;
}

template class Output<Node>;
template class Output<const Node>;

}  // namespace qx
