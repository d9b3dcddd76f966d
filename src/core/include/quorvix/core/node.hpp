#pragma once
// qx::Node: one operation of a graph, with numbered input and output ports.
//
// Ports. Input i consumes one output of another node (its source). Output j refers to a shared
// descriptor::Tensor (element type, shape, names, bounds) and keeps the exact list of inputs that
// consume it; every edit (set_argument, Input::replace_source_output, Output::replace,
// replace_node, destruction of a consumer) updates both ends.
//
// Ownership (who keeps whom alive):
//   - an input holds a shared pointer to the node of its source output, so a graph is kept
//     alive from its results and sinks backwards; a Model holds its parameters, results, sinks
//     and variables;
//   - an output's consumer list names its consumers without owning them; a node takes itself
//     off its producers' lists when it is destroyed;
//   - Output/Input handles hold a shared pointer to their node;
//   - nodes are created with std::make_shared: handles to a node (output(i), input(i), users)
//     need its shared ownership;
//   - a long chain of nodes is released iteratively, without one stack frame per node.
//
// Threads. Reading a graph from several threads at once is safe; editing is not (one editor,
// no concurrent readers). No lock of the core is held while a node's virtual functions run
// (validate_and_infer_types, evaluate, visit_attributes, clone_with_new_inputs, ...), so these
// may block on other locks, the Python GIL included.
//
// Names. get_name() is unique in the process: the type name, "_" and the instance id (a global
// counter), made on first use. The friendly name is the user's; it reads as the unique name
// until it is set.
//
// Operation classes derive from qx::op::Op (quorvix/op/op.hpp) and declare their type with
// QX_OP / QX_RTTI; see there.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/descriptor_tensor.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/core/node_input.hpp"
#include "quorvix/core/node_output.hpp"
#include "quorvix/core/node_validation.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/base/rtti.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/type_info.hpp"

namespace qx {

class AttributeVisitor;
class Model;
class Node;
namespace pass::pattern {
class Matcher;
}

// The runtime tensor is only declared here; evaluation code includes quorvix/base/tensor.hpp.
using TensorVector = std::vector<Tensor>;
// Settings shared by the nodes of one evaluation.
using EvaluationContext = AnyMap;

using NodeVector = std::vector<std::shared_ptr<Node>>;
using OutputVector = std::vector<Output<Node>>;

// What an operation declares about how it computes (Node::get_traits), for passes and devices
// to ask (node.has_trait(...)) instead of keeping lists of operation types. A derived operation
// inherits its base's traits; one that computes otherwise overrides get_traits.
enum class OpTrait : uint32_t {
    // Each output element is computed from the input elements at its own position only (after
    // broadcasting), which are read before it is written: the output may be written over an
    // input of its shape and element type.
    in_place = 1u << 0,
    // The output is the first input's elements in their order, in another shape: it may be that
    // input's memory.
    view = 1u << 1,
    // The outputs depend on the shapes of the inputs, never on their values or element types.
    shape_only = 1u << 2,
    // The outputs are not a function of the inputs alone (random values): never folded.
    nondeterministic = 1u << 3,
};

// A set of traits, e.g. OpTrait::in_place | OpTrait::view.
class OpTraits {
public:
    constexpr OpTraits() = default;
    constexpr OpTraits(OpTrait trait) : m_bits(static_cast<uint32_t>(trait)) {}
    constexpr bool contains(OpTrait trait) const { return (m_bits & static_cast<uint32_t>(trait)) != 0; }
    constexpr OpTraits operator|(OpTraits other) const {
        OpTraits both;
        both.m_bits = m_bits | other.m_bits;
        return both;
    }

private:
    uint32_t m_bits = 0;
};
constexpr OpTraits operator|(OpTrait a, OpTrait b) {
    return OpTraits(a) | b;
}

namespace detail {
// The edit counter of one model (see Model::get_ordered_ops).
struct GraphVersion {
    std::atomic<uint64_t> value{0};
};
}  // namespace detail

class Node : public std::enable_shared_from_this<Node> {
public:
    using RTMap = AnyMap;

    // --- virtual operations ------------------------------------------------------------------
    // Declared in a fixed order (bindings that override them rely on it); add new ones last.
    //
    // Checks inputs and attributes and sets the output types (set_output_type). May run any
    // number of times; throws NodeValidationFailure when the node is invalid. The default does
    // nothing.
    virtual void validate_and_infer_types();
    virtual ~Node();
    // Reports every attribute to the visitor (visitor.on_attribute(name, member)); the default
    // has none. Returns true.
    virtual bool visit_attributes(AttributeVisitor& visitor);
    virtual bool has_evaluate() const;
    // Computes outputs from inputs; false when the node cannot (the default).
    virtual bool evaluate(TensorVector& outputs, const TensorVector& inputs) const;
    virtual const DiscreteTypeInfo& get_type_info() const = 0;
    // A new node of the same type and attributes over `inputs`, validated. Names, rt_info and
    // port information are not copied (Model::clone does that).
    virtual std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const = 0;
    // The default ignores the context and calls evaluate(outputs, inputs).
    virtual bool evaluate(TensorVector& outputs,
                          const TensorVector& inputs,
                          const EvaluationContext& evaluation_context) const;
    // Bounds and symbols of the output values; false when unknown (the default).
    virtual bool evaluate_lower(TensorVector& output_values) const;
    virtual bool evaluate_upper(TensorVector& output_values) const;
    virtual bool evaluate_symbol(TensorSymbolVector& output_symbols) const;
    // Validation after the inputs may have changed; the default calls validate_and_infer_types.
    virtual void revalidate_and_infer_types();
    // The operation type's name.
    virtual std::string description() const;
    // Whether any input or output has a dynamic shape.
    virtual bool is_dynamic() const;
    // depth 0: the friendly name; depth 1 and more:
    //   "<type info> <unique name> (<source>:<type><shape>, ...) -> (<type><shape>, ...)"
    virtual std::ostream& write_description(std::ostream& os, uint32_t depth = 0) const;
    // The output that stands for the node where one value is wanted (Output(node)).
    virtual size_t get_default_output_index() const;
    // Pattern matching (quorvix/pass/pattern/matcher.hpp), with this node in the pattern. The
    // default matches a node of the same type, on the same output index, whose inputs match this
    // node's inputs, and records the match in the matcher.
    virtual bool match_value(pass::pattern::Matcher* matcher,
                             const Output<Node>& pattern_value,
                             const Output<Node>& graph_value);
    // Whether the node of graph_value has this node's type and matching inputs.
    virtual bool match_node(pass::pattern::Matcher* matcher, const Output<Node>& graph_value);
    // The traits the operation declares (see OpTrait); the default has none.
    virtual OpTraits get_traits() const { return {}; }

    // --- identity ------------------------------------------------------------------------------
    const char* get_type_name() const { return get_type_info().name; }
    const std::string& get_name() const;
    const std::string& get_friendly_name() const;
    void set_friendly_name(const std::string& name);
    // A number unique among the nodes of this process, in creation order.
    size_t get_instance_id() const { return m_instance_id; }
    // Whether the operation declares `trait` (get_traits).
    bool has_trait(OpTrait trait) const { return get_traits().contains(trait); }

    RTMap& get_rt_info() { return m_rt_info; }
    const RTMap& get_rt_info() const { return m_rt_info; }

    // Runs validate_and_infer_types; leaf operation constructors call it last.
    void constructor_validate_and_infer_types();

    // --- inputs --------------------------------------------------------------------------------
    size_t get_input_size() const { return m_inputs.size(); }
    Input<Node> input(size_t input_index);
    Input<const Node> input(size_t input_index) const;
    std::vector<Input<Node>> inputs();
    std::vector<Input<const Node>> inputs() const;
    // The outputs the inputs consume.
    Output<Node> input_value(size_t input_index) const;
    OutputVector input_values() const;
    Output<Node> get_input_source_output(size_t input_index) const { return input_value(input_index); }
    std::shared_ptr<Node> get_input_node_shared_ptr(size_t input_index) const;
    Node* get_input_node_ptr(size_t input_index) const;
    const element::Type& get_input_element_type(size_t input_index) const;
    const PartialShape& get_input_partial_shape(size_t input_index) const;
    const Shape& get_input_shape(size_t input_index) const;
    descriptor::Tensor& get_input_tensor(size_t input_index) const;

    // Connects input `position` to `argument`; `position` may be one past the last input, which
    // adds an input. Does not revalidate.
    void set_argument(size_t position, const Output<Node>& argument);
    // The inputs become exactly the given values (default outputs of the given nodes).
    void set_arguments(const OutputVector& arguments);
    void set_arguments(const NodeVector& arguments);

    // --- outputs -------------------------------------------------------------------------------
    size_t get_output_size() const { return m_outputs.size(); }
    // Grows with dynamic outputs, or shrinks; an output that has consumers cannot be dropped.
    void set_output_size(size_t output_size);
    // Sets the type of output `output_index`, adding outputs up to it when needed.
    void set_output_type(size_t output_index,
                         const element::Type& element_type,
                         const PartialShape& partial_shape);

    Output<Node> output(size_t output_index);
    Output<const Node> output(size_t output_index) const;
    OutputVector outputs();
    std::vector<Output<const Node>> outputs() const;
    Output<Node> get_default_output();
    Output<const Node> get_default_output() const;

    const element::Type& get_output_element_type(size_t output_index) const;
    const PartialShape& get_output_partial_shape(size_t output_index) const;
    const Shape& get_output_shape(size_t output_index) const;
    descriptor::Tensor& get_output_tensor(size_t output_index) const;
    std::shared_ptr<descriptor::Tensor> get_output_tensor_ptr(size_t output_index) const;
    std::set<Input<Node>> get_output_target_inputs(size_t output_index) const;

    // The element type and shape of the only output; qx::Exception unless there is exactly one.
    const element::Type& get_element_type() const;
    const Shape& get_shape() const;

    // The nodes consuming any output, each once, in the order they were connected.
    NodeVector get_users() const;

protected:
    Node();
    explicit Node(const OutputVector& arguments, size_t output_size = 1);

    // Output `output_index` shows the tensor of whatever input `input_index` consumes, now and
    // after later edits (a Result's output is the model output it marks).
    void share_input_tensor(size_t output_index, size_t input_index);

private:
    template <class>
    friend class Output;
    template <class>
    friend class Input;
    friend class Model;

    struct Consumer {
        Node* node;
        size_t input_index;
    };
    struct InputPort {
        Output<Node> source;
        AnyMap rt_info;
    };
    struct OutputPort {
        std::shared_ptr<descriptor::Tensor> tensor;
        // Exactly the inputs that consume this output, in connection order.
        std::vector<Consumer> consumers;
        AnyMap rt_info;
        // Set by share_input_tensor: the input whose source tensor this output shows.
        size_t shared_input = no_input;
        static constexpr size_t no_input = static_cast<size_t>(-1);
    };

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const InputPort& input_port(size_t input_index) const;
    InputPort& input_port(size_t input_index);
    const OutputPort& output_port(size_t output_index) const;
    OutputPort& output_port(size_t output_index);
    const std::shared_ptr<descriptor::Tensor>& port_tensor(const OutputPort& port) const;
    // The shared pointer that owns this node; qx::Exception when there is none.
    std::shared_ptr<Node> shared_self() const;

    // Moves input `input_index` from its current source to `source`.
    void connect(size_t input_index, const Output<Node>& source);
    void disconnect(size_t input_index);
    static void remove_consumer(OutputPort& port, const Node* node, size_t input_index);

    // Model edit counters: every model whose ordered ops hold this node; an edit of the node's
    // inputs bumps them all.
    void bump_graph_versions() const;
    void attach_graph_version(const std::shared_ptr<detail::GraphVersion>& version) const;

    std::vector<InputPort> m_inputs;
    std::vector<OutputPort> m_outputs;
    std::string m_friendly_name;
    size_t m_instance_id;
    AnyMap m_rt_info;
    // Guards m_unique_name (filled on first use) and m_graph_versions; a short spin lock, never
    // held while a virtual function runs.
    mutable std::atomic_flag m_lock;
    mutable std::atomic<bool> m_has_unique_name{false};
    mutable std::string m_unique_name;
    mutable std::vector<std::weak_ptr<detail::GraphVersion>> m_graph_versions;
};

// write_description at depth 1.
std::ostream& operator<<(std::ostream& os, const Node& node);

// Default outputs of the nodes, and the nodes of the outputs.
OutputVector as_output_vector(const NodeVector& nodes);
NodeVector as_node_vector(const OutputVector& values);

// The node's type is T or derives from it by type information (not C++ RTTI).
template <class T>
bool is_type(const Node* node) {
    return node && node->get_type_info().is_castable(T::get_type_info_static());
}
template <class T, class N>
bool is_type(const std::shared_ptr<N>& node) {
    return is_type<T>(static_cast<const Node*>(node.get()));
}
// The node as a T when is_type<T>; an empty pointer otherwise.
template <class T, class N>
std::shared_ptr<T> as_type_ptr(const std::shared_ptr<N>& node) {
    return is_type<T>(node) ? std::dynamic_pointer_cast<T>(node) : nullptr;
}
template <class T>
T* as_type(Node* node) {
    return is_type<T>(node) ? dynamic_cast<T*>(node) : nullptr;
}

}  // namespace qx
