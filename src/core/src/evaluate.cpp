/*
 * Runs a graph on concrete tensors. It can evaluate a whole model with one tensor per parameter,
 * or only the ports needed for chosen targets given some known values. Nodes are visited so that
 * each comes after its inputs. An Interpreter holds the value of each live port and counts the
 * consumers still due, dropping a value when its count reaches zero. Constants supply their own
 * data, parameters must be given, Results pass their input through, and other nodes call evaluate
 * on freshly made output tensors.
 */
#include "quorvix/core/evaluate.hpp"

#include <unordered_map>
#include <unordered_set>

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"

namespace qx {

namespace {

using PortKey = std::pair<const Node*, size_t>;

struct PortKeyHash {
    size_t operator()(const PortKey& key) const {
        // The output index is scaled by a large constant before mixing, so different ports of one
        // node hash apart.
        return std::hash<const void*>()(key.first) ^ (key.second * 0x9e3779b97f4a7c15ull);
    }
};

PortKey key_of(const Output<Node>& port) {
    return {port.get_node(), port.get_index()};
}

// "Add 'name'", for messages.
std::string node_text(const Node& node) {
    return std::string(node.get_type_name()) + " '" + node.get_friendly_name() + "'";
}

// Values of the ports of one evaluation. A value is dropped once its last consumer has run.
class Interpreter {
public:
    explicit Interpreter(const EvaluationContext& context) : m_context(context) {}

    // Counts one use per input edge. A port feeding two inputs of one node counts twice and is
    // released only after both.
    void count_uses(const NodeVector& ops) {
        for (const auto& op : ops)
            for (size_t i = 0; i < op->get_input_size(); ++i)
                ++m_uses[key_of(op->input_value(i))];
    }
    // The value stays until the end (a target of evaluate_outputs).
    void pin(const Output<Node>& port) { m_uses[key_of(port)] += 1 << 30; }

    void set(const PortKey& port, Tensor value) {
        // A port with no counted use is not stored, since nothing would ever read or release it.
        if (m_uses.count(port))
            m_values[port] = std::move(value);
    }
    const Tensor& get(const Output<Node>& port) const {
        const auto found = m_values.find(key_of(port));
        QX_ASSERT(found != m_values.end(), "No value for output ", port.get_index(), " of ",
                  node_text(*port.get_node()));
        return found->second;
    }

    // Computes the node's outputs from its inputs' values.
    void evaluate(const Node& node) {
        // A constant's output 0 is its own data, and nothing is evaluated.
        if (op::util::is_constant(&node)) {
            set({&node, 0}, static_cast<const op::v0::Constant&>(node).get_tensor_view());
            return;
        }
        if (is_type<op::v0::Parameter>(&node))
            QX_THROW("Cannot evaluate ", node_text(node), ": no value was given for it");
        TensorVector inputs;
        inputs.reserve(node.get_input_size());
        for (size_t i = 0; i < node.get_input_size(); ++i)
            inputs.push_back(get(node.input_value(i)));
        // A Result forwards its input value unchanged.
        if (is_type<op::v0::Result>(&node)) {
            set({&node, 0}, inputs[0]);
        } else {
            TensorVector outputs = make_output_tensors(node);
            if (!node.evaluate(outputs, inputs, m_context)) {
                // A false return is reported as missing evaluate when the node has none, and as a
                // failed evaluation otherwise.
                if (!node.has_evaluate())
                    QX_THROW("Cannot evaluate ", node_text(node), ": the operation has no evaluate");
                QX_THROW("Evaluation of ", node_text(node), " failed");
            }
            QX_ASSERT(outputs.size() >= node.get_output_size(), "Evaluation of ", node_text(node),
                      " gave ", outputs.size(), " outputs instead of ", node.get_output_size());
            for (size_t i = 0; i < node.get_output_size(); ++i) {
                QX_ASSERT(outputs[i], "Evaluation of ", node_text(node), " gave no value for output ", i);
                set({&node, i}, std::move(outputs[i]));
            }
        }
        release_inputs(node);
    }

    void release_inputs(const Node& node) {
        for (size_t i = 0; i < node.get_input_size(); ++i) {
            const PortKey port = key_of(node.input_value(i));
            // Reaching zero drops the value, so an intermediate is freed right after its last
            // consumer runs.
            if (--m_uses[port] == 0)
                m_values.erase(port);
        }
    }

private:
    const EvaluationContext& m_context;
    std::unordered_map<PortKey, size_t, PortKeyHash> m_uses;
    std::unordered_map<PortKey, Tensor, PortKeyHash> m_values;
};

void check_input(const op::v0::Parameter& parameter, const Tensor& input, size_t index) {
    QX_ASSERT(input, "Input tensor ", index, " is empty");
    const element::Type& type = parameter.get_output_element_type(0);
    // A dynamic parameter element type accepts any input type.
    QX_ASSERT(type.is_dynamic() || input.get_element_type() == type, "Input tensor ", index,
              " has element type ", input.get_element_type(), ", but parameter '",
              parameter.get_friendly_name(), "' has element type ", type);
    const PartialShape& shape = parameter.get_output_partial_shape(0);
    // The input's static shape must fit the parameter's shape. For example, {2,3} fits {?,3} but
    // not {2,4}.
    QX_ASSERT(shape.compatible(PartialShape(input.get_shape())), "Input tensor ", index, " has shape ",
              input.get_shape(), ", which does not fit parameter '", parameter.get_friendly_name(),
              "' of shape ", shape);
}

// The nodes needed for `targets`, each after its inputs, not looking above `known` ports.
NodeVector nodes_above(const OutputVector& targets, const std::map<Output<Node>, Tensor>& known) {
    NodeVector order;
    std::unordered_set<const Node*> visited;
    std::vector<std::pair<std::shared_ptr<Node>, size_t>> stack;
    // Known ports and already visited nodes are not pushed, so the walk stops at given values.
    auto visit = [&](const Output<Node>& port) {
        if (!known.count(port) && visited.insert(port.get_node()).second)
            stack.emplace_back(port.get_node_shared_ptr(), 0);
    };
    for (const auto& target : targets) {
        visit(target);
        while (!stack.empty()) {
            // Each entry keeps the index of its next input. A node joins order only after all its
            // inputs, giving an inputs-first order.
            auto& [node, next] = stack.back();
            if (next < node->get_input_size()) {
                const Output<Node> source = node->input_value(next++);
                visit(source);
            } else {
                order.push_back(std::move(node));
                stack.pop_back();
            }
        }
    }
    return order;
}

}  // namespace

TensorVector make_output_tensors(const Node& node) {
    TensorVector outputs(node.get_output_size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        const element::Type& type = node.get_output_element_type(i);
        // An output of dynamic element type stays an empty tensor for the node to fill.
        if (type.is_dynamic())
            continue;
        const PartialShape& partial_shape = node.get_output_partial_shape(i);
        Shape shape;
        if (partial_shape.rank_is_static())
            for (const auto& dimension : partial_shape)
                shape.push_back(dimension.is_static() ? static_cast<size_t>(dimension.get_length()) : 0);
        else
            shape = Shape{0};
        outputs[i] = Tensor(type, shape);
    }
    return outputs;
}

bool evaluate_model(const Model& model,
                    TensorVector& outputs,
                    const TensorVector& inputs,
                    EvaluationContext& evaluation_context) {
    const auto& parameters = model.get_parameters();
    const auto& results = model.get_results();
    QX_ASSERT(inputs.size() == parameters.size(), "The model has ", parameters.size(),
              " parameters, but ", inputs.size(), " input tensors were given");
    // An empty outputs vector is sized to the results. Otherwise its size must already match.
    if (outputs.empty())
        outputs.resize(results.size());
    QX_ASSERT(outputs.size() == results.size(), "The model has ", results.size(), " results, but ",
              outputs.size(), " output tensors were given");

    const NodeVector ops = model.get_ordered_ops();
    Interpreter interpreter(evaluation_context);
    interpreter.count_uses(ops);
    for (size_t i = 0; i < parameters.size(); ++i) {
        check_input(*parameters[i], inputs[i], i);
        // Every input is checked against its parameter before any node runs.
        interpreter.set({parameters[i].get(), 0}, inputs[i]);
    }
    std::unordered_map<const Node*, size_t> result_index;
    for (size_t i = 0; i < results.size(); ++i)
        result_index.emplace(results[i].get(), i);

    // ops lists inputs before their consumers, so each value is set before it is read.
    for (const auto& node : ops) {
        if (is_type<op::v0::Parameter>(node))
            continue;
        const auto result = result_index.find(node.get());
        if (result == result_index.end()) {
            interpreter.evaluate(*node);
            continue;
        }
        // Model outputs are copies, so no caller can write into a constant or an input.
        const Tensor& value = interpreter.get(node->input_value(0));
        Tensor& out = outputs[result->second];
        // An empty slot gets a new tensor. A given tensor is prepared for the value's type and
        // shape before the copy.
        if (!out)
            out = Tensor(value.get_element_type(), value.get_shape());
        else
            qx::prepare_output(out, value.get_element_type(), value.get_shape());
        value.copy_to(out);
        // Results never reach Interpreter::evaluate, so their inputs are released here.
        interpreter.release_inputs(*node);
    }
    // Every failure above is reported by the checks and the interpreter, so a normal return is
    // always true.
    return true;
}

TensorVector evaluate_outputs(const OutputVector& targets,
                              const std::map<Output<Node>, Tensor>& known,
                              const EvaluationContext& evaluation_context) {
    // Only nodes above the targets and below the known ports are evaluated.
    const NodeVector ops = nodes_above(targets, known);
    Interpreter interpreter(evaluation_context);
    interpreter.count_uses(ops);
    // Targets are pinned before known values are set. A target that is itself known then has a
    // counted use, so set keeps its value.
    for (const auto& target : targets)
        interpreter.pin(target);
    for (const auto& [port, value] : known)
        interpreter.set(key_of(port), value);
    for (const auto& node : ops)
        interpreter.evaluate(*node);
    TensorVector values;
    values.reserve(targets.size());
    for (const auto& target : targets)
        values.push_back(interpreter.get(target));
    return values;
}

bool Model::evaluate(TensorVector& output_tensors,
                     const TensorVector& input_tensors,
                     EvaluationContext& evaluation_context) const {
    return evaluate_model(*this, output_tensors, input_tensors, evaluation_context);
}

// Runs with a default evaluation context.
bool Model::evaluate(TensorVector& output_tensors, const TensorVector& input_tensors) const {
    EvaluationContext evaluation_context;
    return evaluate_model(*this, output_tensors, input_tensors, evaluation_context);
}

}  // namespace qx
