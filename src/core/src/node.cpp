/*
 * Implements the base graph node. Each input port holds an owning Output handle to a producer's
 * output, and each output port lists its consumers as raw (node, input index) back-pointers, so
 * producers keep no ownership of consumers. All wiring changes go through connect and disconnect,
 * which keep both sides in step and bump every attached graph version counter. An output port can
 * forward to an input's producer tensor through shared_input, which port_tensor resolves
 * recursively. A per-node spin lock guards the lazily built unique name and the graph version
 * list, and the destructor unhooks the node from its producers before releasing them iteratively.
 */
#include "quorvix/core/node.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <unordered_set>

namespace qx {

namespace {

// Process-wide counter that gives each node a distinct id for its default name; a node of type T
// that gets id 7 is named T_7.
std::atomic<size_t> next_instance_id{0};

// Holds a node's spin lock for one short, non-virtual step.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag& flag) : m_flag(flag) {
        // test_and_set returns the previous value, so the loop runs until this thread is the one
        // that set the flag; wait blocks while the flag is still true instead of burning the CPU.
        // The acquire order pairs with the release in the destructor.
        while (m_flag.test_and_set(std::memory_order_acquire))
            m_flag.wait(true, std::memory_order_relaxed);
    }
    ~SpinGuard() {
        m_flag.clear(std::memory_order_release);
        // Wakes one thread blocked in the constructor's wait so it can retry test_and_set.
        m_flag.notify_one();
    }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic_flag& m_flag;
};

// Releases producers one at a time: dropping the last owner of a node destroys it, which drops
// its own producers; without this a chain of n nodes would need n nested destructor frames.
void release_producers(std::vector<std::shared_ptr<Node>>&& producers) {
    // Non-null only while an outermost call on this thread is draining its queue; nested calls
    // made from destructors see it and hand their producers to that queue instead of starting
    // their own loop.
    thread_local std::vector<std::shared_ptr<Node>>* pending = nullptr;
    if (pending) {
        for (auto& producer : producers)
            pending->push_back(std::move(producer));
        return;
    }
    // Example for a chain A <- B <- C: dropping C passes [B] here; resetting B runs B's
    // destructor, whose call sees `pending` and appends A; the loop then pops and drops A. Stack
    // depth stays constant whatever the chain length.
    std::vector<std::shared_ptr<Node>> queue = std::move(producers);
    pending = &queue;
    while (!queue.empty()) {
        std::shared_ptr<Node> producer = std::move(queue.back());
        queue.pop_back();
        producer.reset();  // may append this node's producers to `queue`
    }
    // Cleared so the next top-level call on this thread starts a fresh queue rather than appending
    // to a vector that no longer exists.
    pending = nullptr;
}

}  // namespace

NodeValidationFailure::~NodeValidationFailure() = default;

// Builds the context from a depth-1 description and the friendly name, then throws, so it never
// returns normally; `node` is dereferenced and must not be null.
void NodeValidationFailure::create(const char* file,
                                   int line,
                                   const char* check_string,
                                   const Node* node,
                                   const std::string& explanation) {
    std::ostringstream context;
    context << "While validating node '";
    node->write_description(context, 1);
    context << "' with friendly_name '" << node->get_friendly_name() << "'";
    throw NodeValidationFailure(make_what(file, line, check_string, context.str(), explanation));
}

Node::Node() : m_instance_id(next_instance_id++) {}

Node::Node(const OutputVector& arguments, size_t output_size) : Node() {
    // Checked here with messages that do not name this node: its type (a virtual function) is
    // not known while the base is being built.
    for (size_t i = 0; i < arguments.size(); ++i) {
        const Output<Node>& argument = arguments[i];
        QX_ASSERT(argument.get_node(), "Argument ", i, " of a new node is an empty output.");
        QX_ASSERT(argument.get_index() < argument.get_node()->get_output_size(), "Argument ", i,
                  " of a new node names output ", argument.get_index(), " of ",
                  argument.get_node()->get_friendly_name(), ", which has ",
                  argument.get_node()->get_output_size(), " outputs.");
    }
    // Inputs are wired before outputs are sized; both calls run before any subclass validation.
    set_arguments(arguments);
    set_output_size(output_size);
}

Node::~Node() {
    // For each connected input, the consumer entry on the producer is removed first, because after
    // this node is gone that entry would be a dangling raw pointer.
    std::vector<std::shared_ptr<Node>> producers;
    producers.reserve(m_inputs.size());
    for (size_t i = 0; i < m_inputs.size(); ++i) {
        Output<Node>& source = m_inputs[i].source;
        if (!source.get_node())
            continue;
        remove_consumer(source.get_node()->m_outputs[source.get_index()], this, i);
        // A strong handle is taken before the source is cleared, so the producer outlives this
        // loop and is dropped only by release_producers.
        producers.push_back(source.get_node_shared_ptr());
        source = Output<Node>();
    }
    release_producers(std::move(producers));
}

// --- virtual defaults --------------------------------------------------------------------------

void Node::validate_and_infer_types() {}

bool Node::visit_attributes(AttributeVisitor&) {
    return true;
}

bool Node::has_evaluate() const {
    return false;
}

bool Node::evaluate(TensorVector&, const TensorVector&) const {
    return false;
}

// The context is ignored by default and the call forwards to the two-argument overload.
bool Node::evaluate(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext&) const {
    return evaluate(outputs, inputs);
}

bool Node::evaluate_lower(TensorVector&) const {
    return false;
}

bool Node::evaluate_upper(TensorVector&) const {
    return false;
}

bool Node::evaluate_symbol(TensorSymbolVector&) const {
    return false;
}

void Node::revalidate_and_infer_types() {
    validate_and_infer_types();
}

std::string Node::description() const {
    return get_type_name();
}

// True when any input or output partial shape is dynamic; a node with no ports reports false.
bool Node::is_dynamic() const {
    for (size_t i = 0; i < get_input_size(); ++i)
        if (get_input_partial_shape(i).is_dynamic())
            return true;
    for (size_t i = 0; i < get_output_size(); ++i)
        if (get_output_partial_shape(i).is_dynamic())
            return true;
    return false;
}

std::ostream& Node::write_description(std::ostream& os, uint32_t depth) const {
    // Depth 0 prints only the friendly name; any other depth prints type, unique name, each input
    // as producer[index]:type shape, and each output type and shape. Every input must be
    // connected, because the producer node is dereferenced.
    if (depth == 0)
        return os << get_friendly_name();
    os << get_type_info() << " " << get_name() << " (";
    for (size_t i = 0; i < get_input_size(); ++i) {
        const Output<Node>& source = m_inputs[i].source;
        os << (i ? ", " : "") << source.get_node()->get_name() << "[" << source.get_index()
           << "]:" << source.get_element_type() << source.get_partial_shape();
    }
    os << ") -> (";
    for (size_t i = 0; i < get_output_size(); ++i)
        os << (i ? ", " : "") << get_output_element_type(i) << get_output_partial_shape(i);
    return os << ")";
}

size_t Node::get_default_output_index() const {
    return 0;
}

std::ostream& operator<<(std::ostream& os, const Node& node) {
    return node.write_description(os, 1);
}

// --- identity ----------------------------------------------------------------------------------

const std::string& Node::get_name() const {
    // Double-checked lazy init: the acquire load pairs with the release store below, so a thread
    // that sees true also sees the finished string.
    if (!m_has_unique_name.load(std::memory_order_acquire)) {
        // Built outside the lock: get_type_info is virtual.
        std::string name = std::string(get_type_name()) + "_" + std::to_string(m_instance_id);
        SpinGuard guard(m_lock);
        // Checked again under the lock because another thread may have stored a name after the
        // first check; in that case this thread's string is discarded.
        if (!m_has_unique_name.load(std::memory_order_relaxed)) {
            m_unique_name = std::move(name);
            m_has_unique_name.store(true, std::memory_order_release);
        }
    }
    // In this file the string is written only once, before the flag is set, so the returned
    // reference stays stable after the lock is released.
    return m_unique_name;
}

const std::string& Node::get_friendly_name() const {
    // An empty friendly name falls back to the generated unique name, so setting "" restores the
    // default.
    return m_friendly_name.empty() ? get_name() : m_friendly_name;
}

void Node::set_friendly_name(const std::string& name) {
    m_friendly_name = name;
}

void Node::constructor_validate_and_infer_types() {
    validate_and_infer_types();
}

// --- ports -------------------------------------------------------------------------------------

const Node::InputPort& Node::input_port(size_t input_index) const {
    // Asserts rather than clamping, and the message names this node and its input count.
    QX_ASSERT(input_index < m_inputs.size(), "Input index ", input_index,
              " is out of range: node ", get_friendly_name(), " has ", m_inputs.size(),
              " inputs.");
    return m_inputs[input_index];
}

Node::InputPort& Node::input_port(size_t input_index) {
    // Delegates to the const overload so the range check lives in one place; the const_cast only
    // undoes the const added by as_const on this non-const object.
    return const_cast<InputPort&>(std::as_const(*this).input_port(input_index));
}

const Node::OutputPort& Node::output_port(size_t output_index) const {
    QX_ASSERT(output_index < m_outputs.size(), "Output index ", output_index,
              " is out of range: node ", get_friendly_name(), " has ", m_outputs.size(),
              " outputs.");
    return m_outputs[output_index];
}

Node::OutputPort& Node::output_port(size_t output_index) {
    return const_cast<OutputPort&>(std::as_const(*this).output_port(output_index));
}

const std::shared_ptr<descriptor::Tensor>& Node::port_tensor(const OutputPort& port) const {
    // When the output forwards to an in-range input, the tensor is the one behind that input's
    // producer output, followed recursively through any further forwarding. Example: output 0
    // shares input 1, which is fed by X's output 2, so X's output-2 tensor is returned. An
    // out-of-range shared_input falls back to the port's own tensor, and the forwarded input must
    // be connected.
    if (port.shared_input != OutputPort::no_input && port.shared_input < m_inputs.size()) {
        const Output<Node>& source = m_inputs[port.shared_input].source;
        return source.get_node()->port_tensor(source.get_node()->m_outputs[source.get_index()]);
    }
    return port.tensor;
}

std::shared_ptr<Node> Node::shared_self() const {
    // The lock yields null when no shared_ptr owns this object, such as a node on the stack or one
    // not made with make_shared, and the assert turns that into an error.
    std::shared_ptr<Node> self = std::const_pointer_cast<Node>(weak_from_this().lock());
    QX_ASSERT(self, "Node ", get_friendly_name(),
              " is not owned by a shared pointer: create nodes with std::make_shared before "
              "taking handles to them.");
    return self;
}

Input<Node> Node::input(size_t input_index) {
    // Called only for its range check, before a handle is built.
    input_port(input_index);
    return Input<Node>(shared_self(), input_index);
}

Input<const Node> Node::input(size_t input_index) const {
    input_port(input_index);
    return Input<const Node>(std::shared_ptr<const Node>(shared_self()), input_index);
}

std::vector<Input<Node>> Node::inputs() {
    std::vector<Input<Node>> result;
    for (size_t i = 0; i < get_input_size(); ++i)
        result.push_back(input(i));
    return result;
}

std::vector<Input<const Node>> Node::inputs() const {
    std::vector<Input<const Node>> result;
    for (size_t i = 0; i < get_input_size(); ++i)
        result.push_back(input(i));
    return result;
}

Output<Node> Node::input_value(size_t input_index) const {
    // Returns a copy of the stored handle, which is empty if the input is disconnected.
    return input_port(input_index).source;
}

OutputVector Node::input_values() const {
    OutputVector result;
    result.reserve(m_inputs.size());
    for (const InputPort& port : m_inputs)
        result.push_back(port.source);
    return result;
}

std::shared_ptr<Node> Node::get_input_node_shared_ptr(size_t input_index) const {
    return input_port(input_index).source.get_node_shared_ptr();
}

Node* Node::get_input_node_ptr(size_t input_index) const {
    return input_port(input_index).source.get_node();
}

const element::Type& Node::get_input_element_type(size_t input_index) const {
    return get_input_tensor(input_index).get_element_type();
}

const PartialShape& Node::get_input_partial_shape(size_t input_index) const {
    return get_input_tensor(input_index).get_partial_shape();
}

const Shape& Node::get_input_shape(size_t input_index) const {
    return get_input_tensor(input_index).get_shape();
}

descriptor::Tensor& Node::get_input_tensor(size_t input_index) const {
    return input_port(input_index).source.get_tensor();
}

void Node::set_argument(size_t position, const Output<Node>& argument) {
    QX_ASSERT(argument.get_node(), "Argument ", position, " of node ", get_friendly_name(),
              " is an empty output.");
    // Position may equal the current input count to append one new input; larger gaps are
    // rejected. With 2 inputs, position 2 appends and position 3 fails.
    QX_ASSERT(position <= m_inputs.size(), "Cannot connect input ", position, " of node ",
              get_friendly_name(), ": it has ", m_inputs.size(), " inputs.");
    QX_ASSERT(argument.get_index() < argument.get_node()->get_output_size(), "Output index ",
              argument.get_index(), " is out of range: node ",
              argument.get_node()->get_friendly_name(), " has ",
              argument.get_node()->get_output_size(), " outputs.");
    if (position == m_inputs.size())
        m_inputs.emplace_back();
    connect(position, argument);
}

void Node::set_arguments(const OutputVector& arguments) {
    // All arguments are checked for emptiness before any edit, so that failure leaves the wiring
    // untouched.
    for (size_t i = 0; i < arguments.size(); ++i)
        QX_ASSERT(arguments[i].get_node(), "Argument ", i, " of node ", get_friendly_name(),
                  " is an empty output.");
    // Extra inputs are dropped from the end, and each is disconnected first so its producer loses
    // the consumer entry.
    while (m_inputs.size() > arguments.size()) {
        disconnect(m_inputs.size() - 1);
        m_inputs.pop_back();
    }
    for (size_t i = 0; i < arguments.size(); ++i)
        set_argument(i, arguments[i]);
    // Counters also rise inside each connect, so one call raises every attached version several
    // times.
    bump_graph_versions();
}

void Node::set_arguments(const NodeVector& arguments) {
    set_arguments(as_output_vector(arguments));
}

// The caller has checked that `source` names an existing output.
void Node::connect(size_t input_index, const Output<Node>& source) {
    // Disconnecting first removes any old consumer entry. Reconnecting the same source to the same
    // input therefore still leaves exactly one entry.
    disconnect(input_index);
    source.get_node()->m_outputs[source.get_index()].consumers.push_back({this, input_index});
    m_inputs[input_index].source = source;
    bump_graph_versions();
}

void Node::disconnect(size_t input_index) {
    // The old handle is moved into a local so the reference to the producer is released only at
    // the end of the function, after its consumer entry is gone.
    Output<Node> old = std::move(m_inputs[input_index].source);
    m_inputs[input_index].source = Output<Node>();
    if (old.get_node())
        remove_consumer(old.get_node()->m_outputs[old.get_index()], this, input_index);
    // `old` may hold the last reference to its node; releasing it here is safe because this
    // node no longer refers to it.
}

void Node::remove_consumer(OutputPort& port, const Node* node, size_t input_index) {
    // Only the first entry matching both the node and the input index is erased.
    auto it = std::find_if(port.consumers.begin(), port.consumers.end(), [&](const Consumer& c) {
        return c.node == node && c.input_index == input_index;
    });
    // Absent after Output::remove_target_input.
    if (it != port.consumers.end())
        port.consumers.erase(it);
}

void Node::set_output_size(size_t output_size) {
    // Outputs that still have consumers cannot be dropped, because those consumers would keep
    // pointing at a removed port.
    for (size_t i = output_size; i < m_outputs.size(); ++i)
        QX_ASSERT(m_outputs[i].consumers.empty(), "Cannot drop output ", i, " of node ",
                  get_friendly_name(), ": it has consumers.");
    while (m_outputs.size() < output_size) {
        OutputPort port;
        // New ports start with their own tensor of dynamic element type and dynamic shape.
        port.tensor = std::make_shared<descriptor::Tensor>(element::dynamic, PartialShape::dynamic());
        m_outputs.push_back(std::move(port));
    }
    // Growth has already happened in the loop above, so this call can only shrink the vector.
    m_outputs.resize(output_size);
}

void Node::set_output_type(size_t output_index,
                           const element::Type& element_type,
                           const PartialShape& partial_shape) {
    // An index past the end grows the outputs. Setting index 3 on a node with one output gives
    // four outputs, and the new ones stay dynamic.
    if (output_index >= m_outputs.size())
        set_output_size(output_index + 1);
    // Writes through port_tensor, so on a forwarding output it changes the producer's tensor.
    port_tensor(m_outputs[output_index])->set_tensor_type(element_type, partial_shape);
}

void Node::share_input_tensor(size_t output_index, size_t input_index) {
    // The input index is not checked here; port_tensor ignores values that are out of range.
    output_port(output_index).shared_input = input_index;
}

Output<Node> Node::output(size_t output_index) {
    output_port(output_index);
    return Output<Node>(shared_self(), output_index);
}

Output<const Node> Node::output(size_t output_index) const {
    output_port(output_index);
    return Output<const Node>(std::shared_ptr<const Node>(shared_self()), output_index);
}

OutputVector Node::outputs() {
    OutputVector result;
    for (size_t i = 0; i < get_output_size(); ++i)
        result.push_back(output(i));
    return result;
}

std::vector<Output<const Node>> Node::outputs() const {
    std::vector<Output<const Node>> result;
    for (size_t i = 0; i < get_output_size(); ++i)
        result.push_back(output(i));
    return result;
}

Output<Node> Node::get_default_output() {
    return output(get_default_output_index());
}

Output<const Node> Node::get_default_output() const {
    return output(get_default_output_index());
}

const element::Type& Node::get_output_element_type(size_t output_index) const {
    return get_output_tensor(output_index).get_element_type();
}

const PartialShape& Node::get_output_partial_shape(size_t output_index) const {
    return get_output_tensor(output_index).get_partial_shape();
}

const Shape& Node::get_output_shape(size_t output_index) const {
    return get_output_tensor(output_index).get_shape();
}

descriptor::Tensor& Node::get_output_tensor(size_t output_index) const {
    return *port_tensor(output_port(output_index));
}

std::shared_ptr<descriptor::Tensor> Node::get_output_tensor_ptr(size_t output_index) const {
    return port_tensor(output_port(output_index));
}

std::set<Input<Node>> Node::get_output_target_inputs(size_t output_index) const {
    // Each consumer must still be owned by a shared_ptr, because shared_self asserts otherwise.
    std::set<Input<Node>> result;
    for (const Consumer& consumer : output_port(output_index).consumers)
        result.emplace(consumer.node->shared_self(), consumer.input_index);
    return result;
}

const element::Type& Node::get_element_type() const {
    // Asserts exactly one output, because a single type would be ambiguous for several.
    QX_ASSERT(get_output_size() == 1, "get_element_type() must be called on a node with exactly "
              "one output; node ", get_friendly_name(), " has ", get_output_size(), ".");
    return get_output_element_type(0);
}

const Shape& Node::get_shape() const {
    QX_ASSERT(get_output_size() == 1, "get_shape() must be called on a node with exactly one "
              "output; node ", get_friendly_name(), " has ", get_output_size(), ".");
    return get_output_shape(0);
}

NodeVector Node::get_users() const {
    NodeVector users;
    // A node that consumes several outputs, or the same output on several inputs, is listed once,
    // in first-seen order.
    std::unordered_set<const Node*> seen;
    for (const OutputPort& port : m_outputs)
        for (const Consumer& consumer : port.consumers)
            if (seen.insert(consumer.node).second)
                users.push_back(consumer.node->shared_self());
    return users;
}

// --- model edit counters -----------------------------------------------------------------------

void Node::bump_graph_versions() const {
    SpinGuard guard(m_lock);
    // Versions that have expired are skipped but not removed here; attach_graph_version prunes
    // them.
    for (const auto& weak : m_graph_versions)
        if (auto version = weak.lock())
            version->value.fetch_add(1, std::memory_order_acq_rel);
}

void Node::attach_graph_version(const std::shared_ptr<detail::GraphVersion>& version) const {
    SpinGuard guard(m_lock);
    bool present = false;
    // One pass both prunes expired entries and detects whether `version` is already attached, so
    // each counter is stored at most once and rises once per bump.
    std::erase_if(m_graph_versions, [&](const std::weak_ptr<detail::GraphVersion>& weak) {
        auto held = weak.lock();
        present = present || held == version;
        return !held;
    });
    if (!present)
        m_graph_versions.push_back(version);
}

// --- free functions ----------------------------------------------------------------------------

OutputVector as_output_vector(const NodeVector& nodes) {
    OutputVector values;
    values.reserve(nodes.size());
    for (const auto& node : nodes)
        values.emplace_back(node);
    return values;
}

NodeVector as_node_vector(const OutputVector& values) {
    NodeVector nodes;
    nodes.reserve(values.size());
    // Output indices are dropped, so outputs of the same node give repeated entries.
    for (const auto& value : values)
        nodes.push_back(value.get_node_shared_ptr());
    return nodes;
}

}  // namespace qx
