/*
 * Model owns the lists of results, sinks, parameters and variables that define a graph and derives
 * the rest from them. Every constructor goes through init, which fills the lists, sorts the graph
 * and checks that each Parameter and variable the operations use is declared. Changes to the
 * parameter, result and sink lists bump a version counter; get_ordered_ops keeps a cached
 * topological order and sorts again once the counter has moved. Port lookups, add_output, clone
 * and reshape all work on that order, reshape putting shapes and tensor state back when validation
 * fails. The rest reads and writes nested runtime info and names the tensors of the model's inputs
 * and outputs.
 */
#include "quorvix/core/model.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "quorvix/core/graph_util.hpp"

namespace qx {

namespace {

// Shared by every Model; the atomic increment gives each one a distinct unique name, Model0,
// Model1 and so on, even when models are built on several threads.
std::atomic<size_t> next_model_id{0};

template <class T>
int64_t index_of(const std::vector<std::shared_ptr<T>>& items, const void* item) {
    // Compares raw pointers, so it finds an item by identity; -1 when absent.
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].get() == item)
            return static_cast<int64_t>(i);
    return -1;
}

template <class T>
void check_items(const std::vector<std::shared_ptr<T>>& items, const char* what) {
    for (size_t i = 0; i < items.size(); ++i)
        QX_ASSERT(items[i], "The ", what, " at index ", i, " is empty.");
}

template <class T>
void add_items(std::vector<std::shared_ptr<T>>& list, const std::vector<std::shared_ptr<T>>& items, const char* what) {
    // Every entry is checked before any is inserted, so a failing call leaves the list unchanged.
    check_items(items, what);
    for (size_t i = 0; i < items.size(); ++i)
        QX_ASSERT(index_of(list, items[i].get()) < 0 &&
                      std::find(items.begin(), items.begin() + i, items[i]) == items.begin() + i,
                  "The ", what, " at index ", i, " is already in the model.");
    list.insert(list.end(), items.begin(), items.end());
}

template <class T>
void remove_item(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item, const char* what) {
    QX_ASSERT(item, "Cannot remove an empty ", what, " from a model.");
    // Removes every copy of the item; an item not in the list is a no-op.
    std::erase(list, item);
}

ResultVector as_results(const OutputVector& values) {
    ResultVector results;
    for (size_t i = 0; i < values.size(); ++i) {
        QX_ASSERT(values[i].get_node(), "The result value at index ", i, " is empty.");
        // A value that is already a Result's output reuses that Result; any other value gets a new
        // Result reading it.
        auto result = std::dynamic_pointer_cast<op::v0::Result>(values[i].get_node_shared_ptr());
        results.push_back(result ? result : std::make_shared<op::v0::Result>(values[i]));
    }
    return results;
}

op::util::VariableExtension* variable_user(const std::shared_ptr<Node>& node) {
    // Null when the node is not a VariableExtension.
    return dynamic_cast<op::util::VariableExtension*>(node.get());
}

// What reshape restores when it fails: every value that validation may change.
struct ModelState {
    // One output tensor's descriptor fields, copied so they can be written back unchanged.
    struct TensorState {
        element::Type element_type;
        PartialShape partial_shape;
        std::shared_ptr<Tensor> lower;
        std::shared_ptr<Tensor> upper;
        TensorSymbol value_symbol;
    };
    // Each parameter with its shape, each variable with its info, and each output tensor of the
    // ordered operations with its state.
    std::vector<std::pair<std::shared_ptr<op::v0::Parameter>, PartialShape>> parameter_shapes;
    std::vector<std::pair<std::shared_ptr<op::util::Variable>, op::util::VariableInfo>> variables;
    std::vector<std::pair<std::shared_ptr<descriptor::Tensor>, TensorState>> tensors;
};

}  // namespace

// --- construction ------------------------------------------------------------------------------

Model::Model(const ResultVector& results, const ParameterVector& parameters, const std::string& name) {
    // Constructors without a variable list pass nullptr, so init gathers the variables from the
    // graph instead.
    init(results, {}, parameters, nullptr, name);
}

Model::Model(const OutputVector& results, const ParameterVector& parameters, const std::string& name) {
    init(as_results(results), {}, parameters, nullptr, name);
}

Model::Model(const std::shared_ptr<Node>& result, const ParameterVector& parameters, const std::string& name) {
    QX_ASSERT(result, "The result node is empty.");
    init(as_results({Output<Node>(result)}), {}, parameters, nullptr, name);
}

Model::Model(const ResultVector& results,
             const SinkVector& sinks,
             const ParameterVector& parameters,
             const std::string& name) {
    init(results, sinks, parameters, nullptr, name);
}

Model::Model(const OutputVector& results,
             const SinkVector& sinks,
             const ParameterVector& parameters,
             const std::string& name) {
    init(as_results(results), sinks, parameters, nullptr, name);
}

Model::Model(const ResultVector& results,
             const SinkVector& sinks,
             const ParameterVector& parameters,
             const VariableVector& variables,
             const std::string& name) {
    // A given variable list, even an empty one, is taken as the full declaration and checked
    // against the graph.
    init(results, sinks, parameters, &variables, name);
}

Model::Model(const OutputVector& results,
             const SinkVector& sinks,
             const ParameterVector& parameters,
             const VariableVector& variables,
             const std::string& name) {
    init(as_results(results), sinks, parameters, &variables, name);
}

Model::Model(const ResultVector& results,
             const ParameterVector& parameters,
             const VariableVector& variables,
             const std::string& name) {
    init(results, {}, parameters, &variables, name);
}

Model::Model(const OutputVector& results,
             const ParameterVector& parameters,
             const VariableVector& variables,
             const std::string& name) {
    init(as_results(results), {}, parameters, &variables, name);
}

Model::~Model() = default;

void Model::init(const ResultVector& results,
                 const SinkVector& sinks,
                 const ParameterVector& parameters,
                 const VariableVector* variables,
                 const std::string& name) {
    m_unique_name = "Model" + std::to_string(next_model_id++);
    m_friendly_name = name;
    // A fresh counter per model; the add_* calls below bump it and get_ordered_ops hands it to
    // every sorted node.
    m_version = std::make_shared<detail::GraphVersion>();
    // Results, sinks and parameters come first because they are the roots get_ordered_ops sorts
    // from.
    add_results(results);
    add_sinks(sinks);
    add_parameters(parameters);
    const NodeVector ops = get_ordered_ops();
    if (variables) {
        add_variables(*variables);
    } else {
        // Without a list, variables are gathered in operation order, each at most once, so the
        // variable check below always passes.
        for (const auto& op : ops)
            if (auto* user = variable_user(op))
                if (auto variable = user->get_variable(); variable && index_of(m_variables, variable.get()) < 0)
                    m_variables.push_back(variable);
    }
    // A Parameter reached from the roots but missing from the parameter list fails here, as does
    // an undeclared variable.
    check_declared(ops);
}

void Model::check_declared(const NodeVector& ops) const {
    for (const auto& op : ops) {
        if (auto parameter = as_type_ptr<op::v0::Parameter>(op))
            QX_ASSERT(get_parameter_index(parameter) >= 0, "Model references undeclared parameter ",
                      op->get_friendly_name(), ".");
        // A node with no variable set passes; one whose variable is outside m_variables fails.
        if (auto* user = variable_user(op)) {
            auto variable = user->get_variable();
            QX_ASSERT(!variable || index_of(m_variables, variable.get()) >= 0,
                      "Model references undeclared variable '", user->get_variable_id(),
                      "' (used by ", op->get_friendly_name(), ").");
        }
    }
}

const std::string& Model::get_friendly_name() const {
    // Falls back to the generated Model<n> name when no friendly name was given.
    return m_friendly_name.empty() ? m_unique_name : m_friendly_name;
}

void Model::bump_version() const {
    // Called by every change to the parameter, result and sink lists; the cached operation order
    // goes stale on its next read.
    m_version->value.fetch_add(1, std::memory_order_acq_rel);
}

// --- lists -------------------------------------------------------------------------------------

int64_t Model::get_parameter_index(const std::shared_ptr<op::v0::Parameter>& parameter) const {
    return index_of(m_parameters, parameter.get());
}

int64_t Model::get_result_index(const Output<Node>& value) const {
    return get_result_index(Output<const Node>(value));
}

int64_t Model::get_result_index(const Output<const Node>& value) const {
    // A Result node is looked up by itself; any other output by the Result that reads exactly that
    // node and port.
    if (is_type<op::v0::Result>(value.get_node()))
        return index_of(m_results, value.get_node());
    // The first Result reading the value wins when several do; -1 when none does.
    for (size_t i = 0; i < m_results.size(); ++i) {
        const Output<Node> source = m_results[i]->input_value(0);
        if (source.get_node() == value.get_node() && source.get_index() == value.get_index())
            return static_cast<int64_t>(i);
    }
    return -1;
}

void Model::replace_parameter(size_t parameter_index, const std::shared_ptr<op::v0::Parameter>& parameter) {
    QX_ASSERT(parameter_index < m_parameters.size(), "Parameter index ", parameter_index,
              " is out of range: the model has ", m_parameters.size(), " parameters.");
    QX_ASSERT(parameter, "Cannot replace a parameter by an empty one.");
    // Every consumer of the old parameter is redirected to the new one before the list entry is
    // swapped, leaving the old parameter without consumers.
    m_parameters[parameter_index]->output(0).replace(parameter->output(0));
    m_parameters[parameter_index] = parameter;
    bump_version();
}

void Model::add_parameters(const ParameterVector& parameters) {
    add_items(m_parameters, parameters, "parameter");
    bump_version();
}

void Model::remove_parameter(const std::shared_ptr<op::v0::Parameter>& parameter) {
    remove_item(m_parameters, parameter, "parameter");
    bump_version();
}

void Model::add_results(const ResultVector& results) {
    add_items(m_results, results, "result");
    bump_version();
}

void Model::remove_result(const std::shared_ptr<op::v0::Result>& result) {
    remove_item(m_results, result, "result");
    bump_version();
}

void Model::add_sinks(const SinkVector& sinks) {
    add_items(m_sinks, sinks, "sink");
    bump_version();
}

void Model::remove_sink(const std::shared_ptr<op::Sink>& sink) {
    remove_item(m_sinks, sink, "sink");
    bump_version();
}

void Model::add_variables(const VariableVector& variables) {
    // Variables are not sort roots, so adding or removing one leaves the version, and the cached
    // order, untouched.
    add_items(m_variables, variables, "variable");
}

void Model::remove_variable(const std::shared_ptr<op::util::Variable>& variable) {
    remove_item(m_variables, variable, "variable");
}

std::shared_ptr<op::util::Variable> Model::get_variable_by_id(const std::string& variable_id) const {
    // Linear search by id: the first match is returned, nullptr when no variable has that id.
    for (const auto& variable : m_variables)
        if (variable->get_info().variable_id == variable_id)
            return variable;
    return nullptr;
}

// --- ports -------------------------------------------------------------------------------------

namespace {

template <class T>
const std::shared_ptr<T>& port_owner(const std::vector<std::shared_ptr<T>>& items, size_t index, const char* what) {
    // An index past the end throws instead of reading outside the list.
    QX_ASSERT(index < items.size(), "Model ", what, " index ", index, " is out of range: the model has ",
              items.size(), " ", what, "s.");
    return items[index];
}

template <class T>
const std::shared_ptr<T>& only_owner(const std::vector<std::shared_ptr<T>>& items, const char* call, const char* what) {
    // input(), output(), get_result() and the one-shape reshape need exactly one entry.
    QX_ASSERT(items.size() == 1, call, " must be called on a model with exactly one ", what, "; it has ",
              items.size(), ".");
    return items[0];
}

template <class T>
const std::shared_ptr<T>& named_owner(const std::vector<std::shared_ptr<T>>& items,
                                      const std::string& tensor_name,
                                      const char* what) {
    // Matches names on output tensor 0 of each item in list order; the first match wins and no
    // match throws.
    for (const auto& item : items)
        if (item->get_output_tensor(0).get_names().count(tensor_name))
            return item;
    QX_THROW(what, " for tensor name '", tensor_name, "' is not found.");
}

}  // namespace

Output<Node> Model::input() {
    return only_owner(m_parameters, "input()", "parameter")->output(0);
}
Output<Node> Model::input(size_t index) {
    return port_owner(m_parameters, index, "input")->output(0);
}
Output<Node> Model::input(const std::string& tensor_name) {
    return named_owner(m_parameters, tensor_name, "Input")->output(0);
}
Output<const Node> Model::input() const {
    // The const overloads go through std::as_const so they yield Output<const Node> ports.
    return std::as_const(*only_owner(m_parameters, "input()", "parameter")).output(0);
}
Output<const Node> Model::input(size_t index) const {
    return std::as_const(*port_owner(m_parameters, index, "input")).output(0);
}
Output<const Node> Model::input(const std::string& tensor_name) const {
    return std::as_const(*named_owner(m_parameters, tensor_name, "Input")).output(0);
}
Output<Node> Model::output() {
    return only_owner(m_results, "output()", "result")->output(0);
}
Output<Node> Model::output(size_t index) {
    return port_owner(m_results, index, "output")->output(0);
}
Output<Node> Model::output(const std::string& tensor_name) {
    return named_owner(m_results, tensor_name, "Output")->output(0);
}
Output<const Node> Model::output() const {
    return std::as_const(*only_owner(m_results, "output()", "result")).output(0);
}
Output<const Node> Model::output(size_t index) const {
    return std::as_const(*port_owner(m_results, index, "output")).output(0);
}
Output<const Node> Model::output(const std::string& tensor_name) const {
    return std::as_const(*named_owner(m_results, tensor_name, "Output")).output(0);
}

std::vector<Output<Node>> Model::inputs() {
    // One port per parameter, in list order; outputs() likewise gives the Result nodes' own
    // outputs.
    std::vector<Output<Node>> result;
    for (const auto& parameter : m_parameters)
        result.push_back(parameter->output(0));
    return result;
}

std::vector<Output<const Node>> Model::inputs() const {
    std::vector<Output<const Node>> result;
    for (const auto& parameter : m_parameters)
        result.push_back(std::as_const(*parameter).output(0));
    return result;
}

std::vector<Output<Node>> Model::outputs() {
    std::vector<Output<Node>> result;
    for (const auto& r : m_results)
        result.push_back(r->output(0));
    return result;
}

std::vector<Output<const Node>> Model::outputs() const {
    std::vector<Output<const Node>> result;
    for (const auto& r : m_results)
        result.push_back(std::as_const(*r).output(0));
    return result;
}

std::shared_ptr<Node> Model::get_output_op(size_t index) const {
    // Returns the Result node itself, not the operation it reads.
    return port_owner(m_results, index, "output");
}

const element::Type& Model::get_output_element_type(size_t index) const {
    return port_owner(m_results, index, "output")->get_output_element_type(0);
}

const Shape& Model::get_output_shape(size_t index) const {
    return port_owner(m_results, index, "output")->get_output_shape(0);
}

const PartialShape& Model::get_output_partial_shape(size_t index) const {
    return port_owner(m_results, index, "output")->get_output_partial_shape(0);
}

std::shared_ptr<op::v0::Result> Model::get_result() const {
    return only_owner(m_results, "get_result()", "result");
}

Output<Node> Model::add_output(const Output<Node>& port) {
    QX_ASSERT(port.get_node(), "Cannot add an empty port as a model output.");
    // A Result port is added to the list if absent and returned as it is.
    if (auto result = std::dynamic_pointer_cast<op::v0::Result>(port.get_node_shared_ptr())) {
        if (index_of(m_results, result.get()) < 0)
            add_results({result});
        return port;
    }
    // If a listed Result already reads the port, its output is returned and nothing is added.
    for (const Input<Node>& input : port.get_target_inputs())
        if (index_of(m_results, input.get_node()) >= 0)
            return input.get_node()->output(0);
    // Otherwise the node must be reachable from the model's roots; only then is a new Result
    // added, which bumps the version.
    const NodeVector ops = get_ordered_ops();
    QX_ASSERT(std::find(ops.begin(), ops.end(), port.get_node_shared_ptr()) != ops.end(), "Cannot add output ",
              port.get_index(), " of ", port.get_node()->get_friendly_name(),
              " as a model output: the node is not in the model.");
    auto result = std::make_shared<op::v0::Result>(port);
    add_results({result});
    return result->output(0);
}

Output<Node> Model::add_output(const std::string& tensor_name) {
    // Operations are searched in topological order and outputs by index; the first output carrying
    // the name is used.
    for (const auto& op : get_ordered_ops())
        for (size_t i = 0; i < op->get_output_size(); ++i)
            if (op->get_output_tensor(i).get_names().count(tensor_name))
                return add_output(op->output(i));
    QX_THROW("Tensor name ", tensor_name, " was not found.");
}

Output<Node> Model::add_output(const std::string& op_name, size_t output_index) {
    for (const auto& op : get_ordered_ops()) {
        // Only the first operation with that friendly name is tried: a bad output_index throws
        // even if another operation shares the name.
        if (op->get_friendly_name() != op_name)
            continue;
        QX_ASSERT(output_index < op->get_output_size(), "Output index ", output_index,
                  " is out of range for operation ", op_name, " with ", op->get_output_size(), " outputs.");
        return add_output(op->output(output_index));
    }
    QX_THROW("Port ", output_index, " for operation with name ", op_name, " was not found.");
}

// --- operations --------------------------------------------------------------------------------

NodeVector Model::get_ordered_ops() const {
    // The version is read before sorting, so a change made during the sort leaves the cache tagged
    // with the older version and the next call sorts again.
    const uint64_t version = m_version->value.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> lock(m_ordered_ops_mutex);
        // Cache hit: a copy of the stored order is returned.
        if (m_ordered_ops_valid && version == m_ordered_ops_version)
            return m_ordered_ops;
    }
    // Sorted without the lock: its error message asks nodes for their names (a virtual call).
    NodeVector roots(m_results.begin(), m_results.end());
    roots.insert(roots.end(), m_sinks.begin(), m_sinks.end());
    // Parameters are roots too, so a parameter that nothing reads still appears in the order.
    roots.insert(roots.end(), m_parameters.begin(), m_parameters.end());
    NodeVector ops = topological_sort(roots);
    // Each sorted node is handed this model's version counter.
    for (const auto& op : ops)
        op->attach_graph_version(m_version);
    std::lock_guard<std::mutex> lock(m_ordered_ops_mutex);
    // The order and the version it was built from are stored together under the lock.
    m_ordered_ops = ops;
    m_ordered_ops_version = version;
    m_ordered_ops_valid = true;
    return ops;
}

bool Model::is_dynamic() const {
    const NodeVector ops = get_ordered_ops();
    // True when any operation reports itself dynamic; a model with no operations is not.
    return std::any_of(ops.begin(), ops.end(), [](const std::shared_ptr<Node>& op) { return op->is_dynamic(); });
}

void Model::validate_nodes_and_infer_types() const {
    const NodeVector ops = get_ordered_ops();
    // Declarations are checked first, then operations are revalidated producers first, so each
    // sees its inputs' updated types.
    check_declared(ops);
    for (const auto& op : ops)
        op->revalidate_and_infer_types();
}

std::shared_ptr<Model> Model::clone() const {
    std::unordered_map<const op::util::Variable*, std::shared_ptr<op::util::Variable>> variable_map;
    VariableVector variables;
    for (const auto& variable : m_variables) {
        // Variables are copied first with the same info; the map lets each copied user be pointed
        // at the copy of its old variable.
        variables.push_back(std::make_shared<op::util::Variable>(variable->get_info()));
        variable_map.emplace(variable.get(), variables.back());
    }

    std::unordered_map<const Node*, std::shared_ptr<Node>> node_map;
    for (const auto& op : get_ordered_ops()) {
        OutputVector inputs;
        // Topological order means every producer is already copied; at() throws if one is not.
        for (const Output<Node>& source : op->input_values())
            inputs.emplace_back(node_map.at(source.get_node()), source.get_index());
        std::shared_ptr<Node> copy = op->clone_with_new_inputs(inputs);
        QX_ASSERT(copy, "clone_with_new_inputs of ", op->get_friendly_name(), " returned no node.");

        copy->set_friendly_name(op->get_friendly_name());
        copy->get_rt_info() = op->get_rt_info();
        // Runtime info is copied only for ports both nodes have; extra ports on either side are
        // left alone.
        for (size_t i = 0; i < std::min(op->get_input_size(), copy->get_input_size()); ++i)
            copy->input(i).get_rt_info() = std::as_const(*op).input(i).get_rt_info();
        for (size_t i = 0; i < std::min(op->get_output_size(), copy->get_output_size()); ++i) {
            copy->output(i).get_rt_info() = std::as_const(*op).output(i).get_rt_info();
            descriptor::Tensor& tensor = copy->get_output_tensor(i);
            // Tensor names and tensor runtime info travel with each output, so lookups by tensor
            // name work on the copy.
            tensor.set_names(op->get_output_tensor(i).get_names());
            tensor.get_rt_info() = op->get_output_tensor(i).get_rt_info();
        }
        if (auto* user = variable_user(copy)) {
            if (auto variable = user->get_variable()) {
                auto [it, inserted] = variable_map.emplace(variable.get(), nullptr);
                if (inserted)  // not listed in the model: a copy all the same
                    it->second = std::make_shared<op::util::Variable>(variable->get_info());
                // Every user of one original variable is pointed at one shared copy.
                user->set_variable(it->second);
            }
        }
        node_map.emplace(op.get(), std::move(copy));
    }

    // Maps each listed node to its copy and casts it to the list's element type.
    auto mapped = [&node_map](const auto& items, auto cast) {
        std::vector<decltype(cast(std::shared_ptr<Node>()))> result;
        for (const auto& item : items)
            result.push_back(cast(node_map.at(item.get())));
        return result;
    };
    const ResultVector results =
        mapped(m_results, [](const std::shared_ptr<Node>& n) { return std::static_pointer_cast<op::v0::Result>(n); });
    const SinkVector sinks =
        mapped(m_sinks, [](const std::shared_ptr<Node>& n) { return std::dynamic_pointer_cast<op::Sink>(n); });
    const ParameterVector parameters = mapped(
        m_parameters, [](const std::shared_ptr<Node>& n) { return std::static_pointer_cast<op::v0::Parameter>(n); });
    // The copied variables are passed explicitly; the model's runtime info is assigned afterwards.
    auto model = std::make_shared<Model>(results, sinks, parameters, variables, m_friendly_name);
    model->m_rt_info = m_rt_info;
    return model;
}

// --- reshape -----------------------------------------------------------------------------------

void Model::reshape(const PartialShape& partial_shape,
                    const std::unordered_map<std::string, PartialShape>& variable_shapes) {
    // The one-shape form reshapes the model's only parameter.
    QX_ASSERT(m_parameters.size() == 1, "reshape with one shape must be called on a model with exactly one "
              "parameter; it has ", m_parameters.size(), ".");
    reshape(std::map<Output<Node>, PartialShape>{{input(), partial_shape}}, variable_shapes);
}

void Model::reshape(const std::map<Output<Node>, PartialShape>& partial_shapes,
                    const std::unordered_map<std::string, PartialShape>& variable_shapes) {
    ModelState state;
    // Everything is checked before anything changes.
    for (const auto& [port, shape] : partial_shapes) {
        auto parameter = std::dynamic_pointer_cast<op::v0::Parameter>(port.get_node_shared_ptr());
        // Each port must be an output of a Parameter in this model's list.
        QX_ASSERT(parameter && get_parameter_index(parameter) >= 0, "Cannot reshape ",
                  port.get_node() ? port.get_node()->get_friendly_name() : std::string("an empty port"),
                  ": it is not an input of the model.");
    }
    // Every variable id must name a variable of the model.
    for (const auto& [id, shape] : variable_shapes)
        QX_ASSERT(get_variable_by_id(id), "Cannot reshape variable '", id, "': the model has no such variable.");

    // Snapshot of what validation may change: all parameter shapes, all variable infos and the
    // descriptor of every output tensor.
    for (const auto& parameter : m_parameters)
        state.parameter_shapes.emplace_back(parameter, parameter->get_partial_shape());
    for (const auto& variable : m_variables)
        state.variables.emplace_back(variable, variable->get_info());
    for (const auto& op : get_ordered_ops()) {
        for (size_t i = 0; i < op->get_output_size(); ++i) {
            auto tensor = op->get_output_tensor_ptr(i);
            state.tensors.emplace_back(tensor, ModelState::TensorState{tensor->m_element_type, tensor->m_partial_shape,
                                                                       tensor->m_lower_value, tensor->m_upper_value,
                                                                       tensor->m_value_symbol});
        }
    }

    try {
        // Every port was checked above to belong to a listed Parameter.
        for (const auto& [port, shape] : partial_shapes)
            std::static_pointer_cast<op::v0::Parameter>(port.get_node_shared_ptr())->set_partial_shape(shape);
        // update_data_shape changes the variable's info, which the snapshot puts back on failure.
        for (const auto& [id, shape] : variable_shapes)
            get_variable_by_id(id)->update_data_shape(shape);
        // An exception from any of these three steps leads to the restore below.
        validate_nodes_and_infer_types();
    } catch (...) {
        // Inputs and variables are restored first, so the revalidation below runs on the old
        // shapes.
        for (const auto& [parameter, shape] : state.parameter_shapes)
            parameter->set_partial_shape(shape);
        for (const auto& [variable, info] : state.variables)
            variable->update(info);
        // Bring the nodes' own state (bodies of sub-graph operations ...) back in step, then
        // restore the descriptors exactly as they were.
        try {
            // Its errors are ignored, so the exception rethrown below is the one that caused the
            // restore.
            validate_nodes_and_infer_types();
        } catch (...) {
        }
        for (auto& [tensor, saved] : state.tensors) {
            tensor->set_tensor_type(saved.element_type, saved.partial_shape);
            tensor->m_lower_value = saved.lower;
            tensor->m_upper_value = saved.upper;
            tensor->m_value_symbol = saved.value_symbol;
        }
        // Rethrows the exception caught above.
        throw;
    }
}

// --- runtime information -----------------------------------------------------------------------

Any Model::get_attr(const Any& value) {
    // A Meta value is read as its map, a null Meta as an empty map; any other value is returned
    // unchanged.
    if (value.is<std::shared_ptr<Meta>>()) {
        const auto& meta = value.as<std::shared_ptr<Meta>>();
        return meta ? Any(meta->as_map()) : Any(AnyMap{});
    }
    return value;
}

Any& Model::get_attr(Any& value) {
    // The mutable form replaces a Meta with its map in place, so writes along a path land in a
    // plain map held by this entry.
    if (value.is<std::shared_ptr<Meta>>())
        value = get_attr(std::as_const(value));
    else if (value.is<AnyMap>() && value.impl().use_count() > 1)
        value = Any(AnyMap(value.as<AnyMap>()));  // written below: stop sharing it
    return value;
}

Any Model::get_rt_info(const AnyMap& info, PathIterator begin, PathIterator end) const {
    // An empty path returns the whole map.
    if (begin == end)
        return Any(info);
    Any current;
    const AnyMap* map = &info;
    for (PathIterator it = begin; it != end; ++it) {
        if (it != begin) {
            // Each step after the first must follow a map, and each key must exist; otherwise the
            // assert fails.
            QX_ASSERT(current.is<AnyMap>(), "Cannot get runtime attribute. Path to runtime attribute is incorrect.");
            map = &current.as<AnyMap>();
        }
        const AnyMap& rt_info = *map;
        const std::string& name = *it;
        QX_ASSERT(rt_info.find(name) != rt_info.end(),
                  "Cannot get runtime attribute. Path to runtime attribute is incorrect.");
        // `current` may own the map `rt_info` refers to: read before replacing it.
        Any next = get_attr(rt_info.at(name));
        current = std::move(next);
    }
    return current;
}

Any& Model::get_rt_info(AnyMap& info, PathIterator begin, PathIterator end) {
    // Walks the path with operator[], creating missing keys: for {"a", "b"} on an empty map it
    // leaves a = {b: empty} and returns a reference to b's value.
    QX_ASSERT(begin != end, "Cannot set runtime attribute: the path is empty.");
    AnyMap* rt_info = &info;
    for (PathIterator it = begin;; ++it) {
        Any& value = (*rt_info)[*it];
        if (std::next(it) == end)
            return value;
        // Only empty entries are replaced by a map; a non-map value on the way fails the assert
        // below.
        if (value.empty())
            value = AnyMap{};
        Any& resolved = get_attr(value);
        QX_ASSERT(resolved.is<AnyMap>(), "Cannot set runtime attribute: '", *it, "' does not hold a map.");
        rt_info = &resolved.as<AnyMap>();
    }
}

bool Model::has_rt_info(const std::vector<std::string>& path) const {
    // Same walk as the const get_rt_info, but a missing key or a non-map step gives false instead
    // of failing; an empty path gives true.
    Any current;
    const AnyMap* rt_info = &m_rt_info;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) {
            if (!current.is<AnyMap>())
                return false;
            rt_info = &current.as<AnyMap>();
        }
        auto found = rt_info->find(path[i]);
        if (found == rt_info->end())
            return false;
        Any next = get_attr(found->second);
        current = std::move(next);
    }
    return true;
}

// --- tensor names ------------------------------------------------------------------------------

namespace util {

namespace {

// Names are keyed by port index; each listed port gets the given set, unlisted ports are
// untouched, and an index past the port count fails.
void set_port_names(const std::vector<Output<Node>>& ports, const TensorNamesMap& names) {
    for (const auto& [index, port_names] : names) {
        QX_ASSERT(index < ports.size(), "Cannot name port ", index, ": the model has ", ports.size(), ".");
        ports[index].set_names(TensorNames(port_names.begin(), port_names.end()));
    }
}

// A name no tensor of the model carries yet.
std::string free_name(const std::string& base, std::unordered_set<std::string>& taken) {
    // Tries the base, then base_1, base_2 and so on: with "relu" and "relu_1" taken the result is
    // "relu_2", which is then recorded as taken.
    std::string name = base;
    for (size_t n = 1; taken.count(name); ++n)
        name = base + "_" + std::to_string(n);
    taken.insert(name);
    return name;
}

}  // namespace

void set_tensors_names(Model& model, const TensorNamesMap& inputs_names, const TensorNamesMap& outputs_names) {
    // Inputs are named through the parameters' outputs, outputs through the Result nodes' outputs.
    set_port_names(model.inputs(), inputs_names);
    set_port_names(model.outputs(), outputs_names);
}

void set_tensors_names(const AutoTag&,
                       Model& model,
                       const TensorNamesMap& inputs_names,
                       const TensorNamesMap& outputs_names) {
    // Explicit names are applied first, so they count as taken before any name is generated.
    set_tensors_names(model, inputs_names, outputs_names);
    std::unordered_set<std::string> taken;
    for (const auto& op : model.get_ordered_ops())
        for (size_t i = 0; i < op->get_output_size(); ++i)
            for (const std::string& name : op->get_output_tensor(i).get_names())
                taken.insert(name);
    // An unnamed input takes its parameter's friendly name, made unique.
    for (const Output<Node>& input : model.inputs())
        if (input.get_names().empty())
            input.set_names({free_name(input.get_node()->get_friendly_name(), taken)});
    for (const Output<Node>& output : model.outputs()) {
        if (!output.get_names().empty())
            continue;
        // An unnamed output is named after the operation the Result reads.
        const Output<Node> source = output.get_node()->input_value(0);
        std::string base = source.get_node()->get_friendly_name();
        // With several outputs the port index is added, so port 1 of "split" gives "split:1".
        if (source.get_node()->get_output_size() > 1)
            base.append(1, ':').append(std::to_string(source.get_index()));
        output.set_names({free_name(base, taken)});
    }
}

}  // namespace util

}  // namespace qx
