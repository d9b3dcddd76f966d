/*
 * Turns chosen Parameter/Result pairs into model variables. A ReadValue replaces each Parameter
 * and an Assign stores each Result's value, and both the Parameter and the Result leave the
 * model's interface. Pairs are either given directly or named and resolved when the pass runs. All
 * pairs are resolved and checked before anything changes, so a failed check throws with the model
 * left as it was. The model is revalidated once, and the pass reports a change whenever there was
 * at least one pair.
 */
#include "quorvix/pass/make_stateful.hpp"

#include <algorithm>
#include <set>

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/assign.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/read_value.hpp"
#include "quorvix/op/result.hpp"

namespace qx::pass {

namespace {

// A name matches either one of the output's tensor names or the node's friendly name.
bool has_name(const Output<Node>& value, const Node& node, const std::string& name) {
    return value.get_names().count(name) != 0 || node.get_friendly_name() == name;
}

std::string name_of(const Output<Node>& value, const Node& node) {
    // A tensor name is preferred; the friendly name is used only when the output has no tensor
    // names.
    return value.get_names().empty() ? node.get_friendly_name() : value.get_any_name();
}

MakeStateful::ParamResPairs pairs_from_names(const Model& model, const std::map<std::string, std::string>& names) {
    MakeStateful::ParamResPairs pairs;
    for (const auto& [param_name, result_name] : names) {
        const auto& params = model.get_parameters();
        // The first Parameter that matches is taken, even if several share the name.
        auto param = std::find_if(params.begin(), params.end(), [&](const auto& p) {
            return has_name(p->output(0), *p, param_name);
        });
        QX_ASSERT(param != params.end(), "MakeStateful: the model has no Parameter named '", param_name, "'");
        const auto& results = model.get_results();
        // Results are matched through the value they return, since the Result's input carries the
        // tensor names.
        auto result = std::find_if(results.begin(), results.end(), [&](const auto& r) {
            return has_name(r->input_value(0), *r, result_name);
        });
        QX_ASSERT(result != results.end(), "MakeStateful: the model has no Result named '", result_name, "'");
        pairs.emplace_back(*param, *result);
    }
    return pairs;
}

void check_pairs(const Model& model, const MakeStateful::ParamResPairs& pairs) {
    // Parameters and Results share one set, so any node that appears twice across all pairs fails
    // the check.
    std::set<const Node*> seen;
    for (const auto& [param, result] : pairs) {
        QX_ASSERT(param && result, "MakeStateful: a pair lacks its Parameter or its Result");
        QX_ASSERT(model.get_parameter_index(param) >= 0, "MakeStateful: the Parameter '", param->get_friendly_name(),
                  "' is not a parameter of the model");
        QX_ASSERT(model.get_result_index(result->output(0)) >= 0, "MakeStateful: the Result '",
                  result->get_friendly_name(), "' is not a result of the model");
        QX_ASSERT(seen.insert(param.get()).second && seen.insert(result.get()).second, "MakeStateful: '",
                  param->get_friendly_name(), "' or '", result->get_friendly_name(), "' is in more than one pair");
        const Output<Node> value = result->input_value(0);
        // The element types and the partial shapes must be equal, because the one variable is read
        // as the Parameter and written with the Result's value.
        QX_ASSERT(value.get_element_type() == param->get_element_type() &&
                      value.get_partial_shape() == param->get_partial_shape(),
                  "MakeStateful: the Parameter '", param->get_friendly_name(), "' (", param->get_element_type(), " ",
                  param->get_partial_shape(), ") and the Result '", result->get_friendly_name(), "' (",
                  value.get_element_type(), " ", value.get_partial_shape(), ") differ in element type or shape");
    }
}

}  // namespace

MakeStateful::MakeStateful(ParamResPairs pairs) : m_pairs(std::move(pairs)) {}

MakeStateful::MakeStateful(std::map<std::string, std::string> names) : m_names(std::move(names)) {}

bool MakeStateful::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "MakeStateful: no model to transform");
    // Names, when given, take precedence over the pairs.
    const ParamResPairs pairs = m_names.empty() ? m_pairs : pairs_from_names(*model, m_names);
    check_pairs(*model, pairs);
    for (const auto& [param, result] : pairs) {
        // A Parameter with tensor name "h_in" and a Result of a value named "h_out" give the
        // variable id "h_in_h_out".
        const std::string id = name_of(param->output(0), *param) + "_" + name_of(result->input_value(0), *result);
        auto variable = std::make_shared<op::util::Variable>(
            op::util::VariableInfo{param->get_partial_shape(), param->get_element_type(), id});
        auto read = std::make_shared<op::v6::ReadValue>(variable);
        read->set_friendly_name(param->get_friendly_name());
        // The ReadValue takes the Parameter's consumers and tensor names.
        param->output(0).replace(read->output(0));
        // Clearing the names leaves them only on the ReadValue's output.
        param->output(0).set_names({});
        // Read after the replacement: a Result of the Parameter itself now returns the ReadValue.
        auto assign = std::make_shared<op::v6::Assign>(result->input_value(0), variable);
        assign->set_friendly_name(result->get_friendly_name());
        // The Parameter and Result are removed only after the rewiring, since the steps above
        // still read their values.
        model->remove_parameter(param);
        model->remove_result(result);
        model->add_sinks({assign});
        model->add_variables({variable});
    }
    if (!pairs.empty())
        model->validate_nodes_and_infer_types();
    return !pairs.empty();
}

}  // namespace qx::pass
