/*
 * Turns each model variable into a plain model input and output. Every ReadValue of a variable is
 * replaced by one new Parameter, and every Assign becomes a Result of the value it would store.
 * users_by_variable first groups reads and writes per variable, parameter_for then builds the
 * Parameter and rewires the reads, and run_on_model swaps writes for Results, drops the sinks and
 * variables, and appends the new inputs and outputs.
 */
#include "quorvix/pass/stateful_to_stateless.hpp"

#include <map>

#include "quorvix/core/model.hpp"
#include "quorvix/op/assign.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/read_value.hpp"
#include "quorvix/op/result.hpp"

namespace qx::pass {

namespace {

// The operations that use each variable, in topological order.
struct VariableUsers {
    std::vector<std::shared_ptr<op::util::ReadValueBase>> reads;
    std::vector<std::shared_ptr<op::util::AssignBase>> writes;
};

// Only variables with at least one read or write get an entry, so a lookup of any other variable
// yields empty lists.
std::map<const op::util::Variable*, VariableUsers> users_by_variable(const Model& model) {
    std::map<const op::util::Variable*, VariableUsers> users;
    for (const auto& node : model.get_ordered_ops()) {
        if (auto read = as_type_ptr<op::util::ReadValueBase>(node))
            users[read->get_variable().get()].reads.push_back(read);
        else if (auto write = as_type_ptr<op::util::AssignBase>(node))
            users[write->get_variable().get()].writes.push_back(write);
    }
    return users;
}

std::shared_ptr<op::v0::Parameter> parameter_for(const op::util::Variable& variable,
                                                 const std::vector<std::shared_ptr<op::util::ReadValueBase>>& reads) {
    const auto& info = variable.get_info();
    // A variable that is never read still gets a Parameter, typed and shaped from its declared
    // info.
    if (reads.empty())
        return std::make_shared<op::v0::Parameter>(info.data_type, info.data_shape);
    const auto& first = reads.front();
    auto parameter =
        std::make_shared<op::v0::Parameter>(first->get_output_element_type(0), first->get_output_partial_shape(0));
    parameter->set_friendly_name(first->get_friendly_name());
    // Names are captured before the loop because each read's names are cleared once it is rewired,
    // so the tensor name moves to the Parameter alone.
    const auto names = first->output(0).get_names();
    for (const auto& read : reads) {
        read->output(0).replace(parameter->output(0));
        read->output(0).set_names({});
    }
    // Unnamed reads fall back to the variable id as the input's name.
    parameter->output(0).set_names(names.empty() ? TensorNames{info.variable_id} : names);
    return parameter;
}

}  // namespace

bool StatefulToStateless::run_on_model(const std::shared_ptr<Model>& model) {
    const auto variables = model->get_variables();
    if (variables.empty())
        return false;
    auto users = users_by_variable(*model);
    ParameterVector parameters;
    ResultVector results;
    for (const auto& variable : variables) {
        const VariableUsers& used = users[variable.get()];
        parameters.push_back(parameter_for(*variable, used.reads));
        for (const auto& write : used.writes) {
            auto result = std::make_shared<op::v0::Result>(write->input_value(0));
            result->set_friendly_name(write->get_friendly_name());
            // A consumer of the Assign's pass-through output reads the stored value itself.
            write->output(0).replace(write->input_value(0));
            results.push_back(result);
            model->remove_sink(write);
        }
        model->remove_variable(variable);
    }
    // There is one new Parameter per variable, in get_variables order; Results follow the same
    // order, with each variable's writes in topological order.
    model->add_parameters(parameters);
    model->add_results(results);
    model->validate_nodes_and_infer_types();
    return true;
}

}  // namespace qx::pass
