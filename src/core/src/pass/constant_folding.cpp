#include "quorvix/pass/constant_folding.hpp"

#include <unordered_map>

#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/shape_of.hpp"

namespace qx::pass {

void disable_constant_folding(const std::shared_ptr<Node>& node) {
    node->get_rt_info()[disable_constant_folding_key] = true;
}

void enable_constant_folding(const std::shared_ptr<Node>& node) {
    node->get_rt_info().erase(disable_constant_folding_key);
}

bool constant_folding_is_disabled(const Node& node) {
    return node.get_rt_info().count(disable_constant_folding_key) != 0;
}

namespace {

// Operations whose outputs are not a function of their inputs alone: they are never folded.
bool is_foldable(const Node& node) {
    if (is_type<op::v0::Parameter>(&node) || is_type<op::v0::Result>(&node) || op::util::is_constant(&node) ||
        is_type<op::Sink>(&node) || dynamic_cast<const op::util::VariableExtension*>(&node) || !node.has_evaluate() ||
        constant_folding_is_disabled(node))
        return false;
    return !node.has_trait(OpTrait::nondeterministic);
}

bool inputs_are_constant(const Node& node) {
    for (size_t i = 0; i < node.get_input_size(); ++i)
        if (!op::util::is_constant(node.get_input_node_ptr(i)))
            return false;
    return true;
}

bool is_static_shape_of(const Node& node) {
    return (is_type<op::v0::ShapeOf>(&node) || is_type<op::v3::ShapeOf>(&node)) &&
           node.get_input_partial_shape(0).is_static();
}

// The node's output values computed from the values of its inputs (unused for a ShapeOf of a
// static shape); empty when that fails.
TensorVector evaluate_folded_node(const Node& node, const TensorVector& inputs) {
    if (is_static_shape_of(node)) {
        const Shape& shape = node.get_input_shape(0);
        const op::v0::Constant dims(node.get_output_element_type(0), Shape{shape.size()},
                                    std::vector<int64_t>(shape.begin(), shape.end()));
        return {dims.get_tensor_view()};
    }
    TensorVector outputs = make_output_tensors(node);
    try {
        if (!node.evaluate(outputs, inputs))
            return {};
    } catch (const std::exception&) {
        // Kept as it is: a request that runs it reports the failure.
        return {};
    }
    if (outputs.size() < node.get_output_size())
        return {};
    for (size_t i = 0; i < node.get_output_size(); ++i)
        if (!outputs[i])
            return {};
    return outputs;
}

// The same for a node whose inputs are Constants.
TensorVector evaluate_constant_node(const Node& node) {
    TensorVector inputs;
    if (!is_static_shape_of(node))
        for (size_t i = 0; i < node.get_input_size(); ++i)
            inputs.push_back(static_cast<const op::v0::Constant*>(node.get_input_node_ptr(i))->get_tensor_view());
    return evaluate_folded_node(node, inputs);
}

// The values of the node's outputs from those of its inputs in `folded` (every source node has
// an entry); empty when they are not known.
TensorVector fold_node(const Node& node, const std::unordered_map<const Node*, TensorVector>& folded) {
    if (op::util::is_constant(&node))
        return {static_cast<const op::v0::Constant&>(node).get_tensor_view()};
    if (!is_foldable(node))
        return {};
    TensorVector inputs;
    if (!is_static_shape_of(node)) {
        for (const Output<Node>& source : node.input_values()) {
            const TensorVector& above = folded.at(source.get_node());
            if (source.get_index() >= above.size())
                return {};
            inputs.push_back(above[source.get_index()]);
        }
    }
    return evaluate_folded_node(node, inputs);
}

}  // namespace

bool ConstantFolding::run_on_model(const std::shared_ptr<Model>& model) {
    m_folded.clear();
    for (const auto& node : model->get_ordered_ops()) {
        if (!is_foldable(*node) || !(inputs_are_constant(*node) || is_static_shape_of(*node)))
            continue;
        const TensorVector values = evaluate_constant_node(*node);
        if (values.empty())
            continue;
        for (size_t i = 0; i < node->get_output_size(); ++i) {
            auto constant = std::make_shared<op::v0::Constant>(values[i]);
            const std::string& name = node->get_friendly_name();
            constant->set_friendly_name(node->get_output_size() == 1 ? name : name + "." + std::to_string(i));
            constant->get_rt_info() = node->get_rt_info();
            // The constant's output takes the tensor names along with the consumers.
            node->output(i).replace(constant->output(0));
        }
        m_folded.push_back({node->get_friendly_name(), node->get_type_name()});
    }
    if (!m_folded.empty())
        model->validate_nodes_and_infer_types();
    return !m_folded.empty();
}

}  // namespace qx::pass

namespace qx::util {

std::shared_ptr<op::v0::Constant> constantfold_subgraph(const Output<Node>& output) {
    if (!output.get_node())
        return nullptr;
    if (auto constant = as_type_ptr<op::v0::Constant>(output.get_node_shared_ptr()))
        return constant;
    // Every node above in topological order: no recursion, however deep the sub-graph.
    std::unordered_map<const Node*, TensorVector> folded;
    for (const auto& node : topological_sort({output.get_node_shared_ptr()}))
        folded[node.get()] = pass::fold_node(*node, folded);
    const TensorVector& values = folded.at(output.get_node());
    if (output.get_index() >= values.size())
        return nullptr;
    return std::make_shared<op::v0::Constant>(values[output.get_index()]);
}

}  // namespace qx::util
