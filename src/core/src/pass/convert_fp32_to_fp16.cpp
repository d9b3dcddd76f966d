/*
 * Lowers a model from f32 to f16 except where rounding could change shapes or body contents.
 * nodes_kept_f32 picks the nodes that stay f32, and convert_crossings puts Convert nodes on f32
 * edges between kept and lowered nodes. lower_node then retypes f32 Parameters, Constants and
 * Convert targets among the other nodes. Crossings are found first, while edge types still read
 * f32; f32 variables then become f16, and the model is re-inferred.
 */
#include "quorvix/pass/convert_fp32_to_fp16.hpp"

#include <unordered_set>

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/util/variable.hpp"
#include "serialize/bodies.hpp"

namespace qx::pass {

namespace {

// The nodes that stay f32: values computed from shape reads and constants alone (shape
// sub-graphs, whose rounding would change shapes), operations with bodies, and constants that
// only such nodes consume.
std::unordered_set<const Node*> nodes_kept_f32(const NodeVector& ops) {
    // Shapes holds the nodes whose value derives from shape reads. Kept adds nodes with bodies
    // and, later, constants.
    std::unordered_set<const Node*> shapes, kept;
    for (const auto& node : ops) {
        if (!node_bodies(*node).empty()) {
            kept.insert(node.get());
            continue;
        }
        // A shape-only node counts as a shape value at once, and its inputs are not inspected.
        const bool reads_shapes = node->has_trait(OpTrait::shape_only);
        bool from_shapes = reads_shapes, from_data = false;
        // Constants, nodes without inputs and variable nodes are not classified here; constants
        // get a second chance below.
        if (!from_shapes && (op::util::is_constant(node.get()) || node->get_input_size() == 0 ||
                             dynamic_cast<const op::util::VariableExtension*>(node.get())))
            continue;
        // A node is a shape value when some input is one and every other input is a constant. The
        // test only knows about sources classified earlier in ops.
        for (size_t i = 0; i < node->get_input_size() && !reads_shapes; ++i) {
            const Node* source = node->get_input_node_ptr(i);
            if (shapes.count(source))
                from_shapes = true;
            else if (!op::util::is_constant(source))
                from_data = true;
        }
        if (from_shapes && !from_data) {
            shapes.insert(node.get());
            kept.insert(node.get());
        }
    }
    for (const auto& node : ops) {
        if (!op::util::is_constant(node.get()))
            continue;
        const auto consumers = node->get_output_target_inputs(0);
        // A constant without consumers is not kept, so it is lowered.
        bool only_kept = !consumers.empty();
        for (const auto& input : consumers)
            only_kept = only_kept && kept.count(input.get_node());
        if (only_kept)
            kept.insert(node.get());
    }
    return kept;
}

// Where an f32 value crosses between a kept node and a converted one, a Convert gives the
// consumer the type it computes in. A shape read takes any type and needs none.
void convert_crossings(const NodeVector& ops, const std::unordered_set<const Node*>& kept) {
    for (const auto& node : ops) {
        if (node->has_trait(OpTrait::shape_only))
            continue;
        for (auto input : node->inputs()) {
            const Output<Node> source = input.get_source_output();
            // Only f32 edges whose two ends fall on different sides need a Convert.
            if (source.get_element_type() != element::f32 || kept.count(source.get_node()) == kept.count(node.get()))
                continue;
            // The Convert gives the consumer f32 when it is kept and f16 when it is lowered.
            const element::Type wanted = kept.count(node.get()) ? element::f32 : element::f16;
            input.replace_source_output(std::make_shared<op::v0::Convert>(source, wanted)->output(0));
        }
    }
}

void lower_node(const std::shared_ptr<Node>& node) {
    if (auto param = as_type_ptr<op::v0::Parameter>(node)) {
        if (param->get_element_type() == element::f32)
            param->set_element_type(element::f16);
    } else if (auto constant = as_type_ptr<op::v0::Constant>(node)) {
        if (constant->get_element_type() != element::f32)
            return;
        auto half = compress_constant_to_f16(*constant);
        half->set_friendly_name(constant->get_friendly_name());
        // Consumers move to the f16 constant, and then the old output's names are cleared so they
        // do not stay on the replaced constant.
        constant->output(0).replace(half->output(0));
        constant->output(0).set_names({});
    } else if (auto convert = as_type_ptr<op::v0::Convert>(node)) {
        // A Convert to f32 in lowered code now produces f16 instead.
        if (convert->get_destination_type() == element::f32)
            convert->set_destination_type(element::f16);
    }
}

}  // namespace

bool ConvertFP32ToFP16::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "ConvertFP32ToFP16: no model to transform");
    const NodeVector ops = model->get_ordered_ops();
    const auto kept = nodes_kept_f32(ops);
    convert_crossings(ops, kept);
    for (const auto& node : ops)
        if (!kept.count(node.get()))
            lower_node(node);
    // Declared f32 variable types follow the lowered data, so state reads and writes agree.
    for (const auto& variable : model->get_variables())
        if (variable->get_info().data_type == element::f32)
            variable->update_data_type(element::f16);
    model->validate_nodes_and_infer_types();
    // Reports a change even when nothing was lowered.
    return true;
}

}  // namespace qx::pass
