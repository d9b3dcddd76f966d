/*
 * Turns the state carried by each top-level SubGraphOp's merged inputs into model variables, so
 * the state lasts from one inference to the next. Each merged input is fed by a ReadValue, started
 * from the loop's original initial value or a zero constant. An Assign stores the back-edge value
 * from the last iteration. Variables and their nodes are named after the loop, with a counter per
 * loop. The model is revalidated once, after all loops.
 */
#include "quorvix/pass/low_latency.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/assign.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/read_value.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/util/sub_graph_base.hpp"

namespace qx::pass {

namespace {

using MergedInput = op::util::MultiSubGraphOp::MergedInputDescription;

// The value a ReadValue starts from while its variable has none: zeros of the initial value's
// type and shape, or the initial value itself (also when its shape is not static).
Output<Node> start_value(const Output<Node>& initial, bool use_const_initializer) {
    // With the const initializer and a static f32 [1, 128] initial value, the start is an f32 [1,
    // 128] Constant of zeros; a dynamic shape keeps the initial value.
    if (!use_const_initializer || !initial.get_partial_shape().is_static())
        return initial;
    return std::make_shared<op::v0::Constant>(initial.get_element_type(), initial.get_shape(), 0)->output(0);
}

}  // namespace

bool LowLatency2::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "LowLatency2: no model to transform");
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        auto loop = as_type_ptr<op::util::SubGraphOp>(node);
        if (!loop)
            continue;
        const auto body = loop->get_function();
        const auto descriptions = loop->get_input_descriptions();
        // The counter restarts for each loop, so ids are unique only together with the loop's
        // friendly name.
        size_t count = 0;
        for (const auto& description : descriptions) {
            auto merged = std::dynamic_pointer_cast<MergedInput>(description);
            if (!merged)
                continue;
            const Output<Node> initial = loop->input_value(merged->m_input_index);
            const std::string id = loop->get_friendly_name() + "/variable_" + std::to_string(count++);
            auto variable = std::make_shared<op::util::Variable>(
                op::util::VariableInfo{initial.get_partial_shape(), initial.get_element_type(), id});
            auto read = std::make_shared<op::v6::ReadValue>(start_value(initial, m_use_const_initializer), variable);
            read->set_friendly_name(id + "/read");
            // The loop now reads the variable, and the ReadValue's own input is the start value.
            loop->input(merged->m_input_index).replace_source_output(read->output(0));
            // The value the back edge carries after the last iteration becomes the variable's.
            const Output<Node> last = loop->get_iter_value(body->get_results()[merged->m_body_value_index]->input_value(0));
            auto assign = std::make_shared<op::v6::Assign>(last, variable);
            assign->set_friendly_name(id + "/assign");
            // The Assign is registered as a sink and the variable with the model, because no node
            // consumes the Assign.
            model->add_sinks({assign});
            model->add_variables({variable});
            changed = true;
        }
    }
    if (changed)
        model->validate_nodes_and_infer_types();
    return changed;
}

}  // namespace qx::pass
