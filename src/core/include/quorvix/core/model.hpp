#pragma once
// qx::Model: a graph with its inputs (parameters), outputs (results), sinks and variables.
//
// Ownership: the model holds shared pointers to its parameters, results, sinks and variables;
// the results and sinks keep every node they depend on alive through the nodes' inputs. Nodes
// do not refer back to models, so one node may belong to several models (two models built
// over the same results share their nodes; clone() shares nothing).
//
// Ordered operations. get_ordered_ops() lists every node reachable from the results, sinks and
// parameters, each after the nodes it consumes; the list is cached. Each model has an edit
// counter; computing the order registers the counter with every listed node, and a node bumps
// the counters registered with it whenever its inputs change (set_argument, replace_source_output,
// replace_node ...), as do the model's own list edits. A changed counter makes the next
// get_ordered_ops() sort again.
//
// Threads: reading a model (get_ordered_ops included) from several threads is safe; edits are
// not. The cache is guarded by a mutex of the model that is never held while a node's virtual
// functions run: validation, clone and reshape call them with no lock of ours held.
//
// Runtime information is a map of qx::Any values; a value may itself be an AnyMap or a
// std::shared_ptr<qx::Meta>, which the path forms of get_rt_info/has_rt_info/set_rt_info walk
// into (a Meta value is read as its map; writing below it replaces it by that map).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/sink.hpp"
#include "quorvix/op/util/variable.hpp"

namespace qx {

class Model : public std::enable_shared_from_this<Model> {
public:
    // Results given as outputs become the Result nodes they are (an output of a Result), or
    // new Results over them. Without a variables list, the variables of the operations are
    // collected in order (VariableExtension); with one, every variable used must be in it.
    // Every list item must be non-null, and every Parameter the results depend on must be
    // listed; qx::Exception otherwise.
    Model(const ResultVector& results, const ParameterVector& parameters, const std::string& name = "");
    Model(const OutputVector& results, const ParameterVector& parameters, const std::string& name = "");
    Model(const std::shared_ptr<Node>& result, const ParameterVector& parameters, const std::string& name = "");
    Model(const ResultVector& results,
          const SinkVector& sinks,
          const ParameterVector& parameters,
          const std::string& name = "");
    Model(const OutputVector& results,
          const SinkVector& sinks,
          const ParameterVector& parameters,
          const std::string& name = "");
    Model(const ResultVector& results,
          const SinkVector& sinks,
          const ParameterVector& parameters,
          const VariableVector& variables,
          const std::string& name = "");
    Model(const OutputVector& results,
          const SinkVector& sinks,
          const ParameterVector& parameters,
          const VariableVector& variables,
          const std::string& name = "");
    Model(const ResultVector& results,
          const ParameterVector& parameters,
          const VariableVector& variables,
          const std::string& name = "");
    Model(const OutputVector& results,
          const ParameterVector& parameters,
          const VariableVector& variables,
          const std::string& name = "");
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    virtual ~Model();

    // --- names ---------------------------------------------------------------------------------
    // "Model" and a number unique in the process.
    const std::string& get_name() const { return m_unique_name; }
    // The unique name until a friendly name is set.
    const std::string& get_friendly_name() const;
    void set_friendly_name(const std::string& name) { m_friendly_name = name; }

    // --- the four lists ------------------------------------------------------------------------
    const ParameterVector& get_parameters() const { return m_parameters; }
    const ResultVector& get_results() const { return m_results; }
    const SinkVector& get_sinks() const { return m_sinks; }
    const VariableVector& get_variables() const { return m_variables; }

    // Positions, -1 when absent. A result is found by its own output or by the value it
    // consumes.
    int64_t get_parameter_index(const std::shared_ptr<op::v0::Parameter>& parameter) const;
    int64_t get_result_index(const Output<Node>& value) const;
    int64_t get_result_index(const Output<const Node>& value) const;

    // Consumers of the old parameter consume the new one, which takes its place in the list.
    void replace_parameter(size_t parameter_index, const std::shared_ptr<op::v0::Parameter>& parameter);
    // The add_ forms refuse null items and items already listed; the remove_ forms refuse a
    // null item and ignore one that is not listed. None of them changes or validates the graph.
    void add_parameters(const ParameterVector& parameters);
    void remove_parameter(const std::shared_ptr<op::v0::Parameter>& parameter);
    void add_results(const ResultVector& results);
    void remove_result(const std::shared_ptr<op::v0::Result>& result);
    void add_sinks(const SinkVector& sinks);
    void remove_sink(const std::shared_ptr<op::Sink>& sink);
    void add_variables(const VariableVector& variables);
    void remove_variable(const std::shared_ptr<op::util::Variable>& variable);
    // An empty pointer when no variable has the id.
    std::shared_ptr<op::util::Variable> get_variable_by_id(const std::string& variable_id) const;

    // --- ports ---------------------------------------------------------------------------------
    // input(): the only input (qx::Exception unless there is exactly one); input(i): the i-th
    // parameter's output; input(name): the input whose tensor carries that name. Likewise
    // output() over the results.
    Output<Node> input();
    Output<Node> input(size_t index);
    Output<Node> input(const std::string& tensor_name);
    Output<const Node> input() const;
    Output<const Node> input(size_t index) const;
    Output<const Node> input(const std::string& tensor_name) const;
    Output<Node> output();
    Output<Node> output(size_t index);
    Output<Node> output(const std::string& tensor_name);
    Output<const Node> output() const;
    Output<const Node> output(size_t index) const;
    Output<const Node> output(const std::string& tensor_name) const;
    std::vector<Output<Node>> inputs();
    std::vector<Output<const Node>> inputs() const;
    std::vector<Output<Node>> outputs();
    std::vector<Output<const Node>> outputs() const;

    size_t get_output_size() const { return m_results.size(); }
    std::shared_ptr<Node> get_output_op(size_t index) const;
    const element::Type& get_output_element_type(size_t index) const;
    const Shape& get_output_shape(size_t index) const;
    const PartialShape& get_output_partial_shape(size_t index) const;
    // The only result; qx::Exception unless there is exactly one.
    std::shared_ptr<op::v0::Result> get_result() const;

    // Makes a port a model output and returns the output that stands for it: the port itself
    // for a Result of this model, the output of a Result of this model that already consumes
    // it, else the output of a new Result appended to the results. The port's node must belong
    // to the model. The name forms find the port by tensor name, or by operation friendly name
    // and output index.
    Output<Node> add_output(const Output<Node>& port);
    Output<Node> add_output(const std::string& tensor_name);
    Output<Node> add_output(const std::string& op_name, size_t output_index);

    // --- operations ----------------------------------------------------------------------------
    NodeVector get_ordered_ops() const;
    // The same nodes (in topological order too).
    NodeVector get_ops() const { return get_ordered_ops(); }
    bool is_dynamic() const;

    // Checks that every Parameter and variable used is listed, then revalidates every node in
    // topological order.
    void validate_nodes_and_infer_types() const;

    // A deep copy: new nodes (cloned through clone_with_new_inputs), new variables with the same
    // information, the same friendly names, tensor names and runtime information (of nodes,
    // ports, tensors and the model). Runtime-information values are shared, not copied.
    std::shared_ptr<Model> clone() const;

    // New input shapes (and variable shapes, by variable id), then revalidation. Ports must be
    // outputs of this model's parameters and ids those of its variables. When anything fails
    // the model is left exactly as it was (parameter and variable shapes, every output's type,
    // shape, bounds and symbols) and the error is raised.
    void reshape(const PartialShape& partial_shape,
                 const std::unordered_map<std::string, PartialShape>& variable_shapes = {});
    void reshape(const std::map<Output<Node>, PartialShape>& partial_shapes,
                 const std::unordered_map<std::string, PartialShape>& variable_shapes = {});

    // --- evaluation ----------------------------------------------------------------------------
    // Computes the results from one input tensor per parameter into one output tensor per
    // result, through the interpreter (qx::evaluate_model in quorvix/core/evaluate.hpp, which
    // describes the rules). Throws qx::Exception naming the node that cannot be evaluated;
    // returns true.
    bool evaluate(TensorVector& output_tensors,
                  const TensorVector& input_tensors,
                  EvaluationContext& evaluation_context) const;
    bool evaluate(TensorVector& output_tensors, const TensorVector& input_tensors) const;

    // --- runtime information -------------------------------------------------------------------
    AnyMap& get_rt_info() { return m_rt_info; }
    const AnyMap& get_rt_info() const { return m_rt_info; }

    // The value at a path of keys, outermost first: the held value itself for T = Any, else
    // the value read as T (Any::read_any_as). qx::AssertFailure "Cannot get runtime attribute.
    // Path to runtime attribute is incorrect." when a key is missing.
    template <class T = Any>
    T get_rt_info(const std::vector<std::string>& path) const {
        return read_value<T>(get_rt_info(m_rt_info, path.begin(), path.end()));
    }
    template <class T = Any, class... Keys>
        requires(sizeof...(Keys) > 0 && (std::is_convertible_v<const Keys&, std::string> && ...))
    T get_rt_info(const Keys&... keys) const {
        return get_rt_info<T>(std::vector<std::string>{std::string(keys)...});
    }

    // Whether the path exists (the empty path always does).
    bool has_rt_info(const std::vector<std::string>& path) const;
    template <class... Keys>
        requires(sizeof...(Keys) > 0 && (std::is_convertible_v<const Keys&, std::string> && ...))
    bool has_rt_info(const Keys&... keys) const {
        return has_rt_info(std::vector<std::string>{std::string(keys)...});
    }

    // Stores the value at the path, creating the maps on the way.
    template <class T>
    void set_rt_info(const T& value, const std::vector<std::string>& path) {
        get_rt_info(m_rt_info, path.begin(), path.end()) = Any(value);
    }
    template <class T, class... Keys>
        requires(sizeof...(Keys) > 0 && (std::is_convertible_v<const Keys&, std::string> && ...))
    void set_rt_info(const T& value, const Keys&... keys) {
        set_rt_info(value, std::vector<std::string>{std::string(keys)...});
    }

private:
    using PathIterator = std::vector<std::string>::const_iterator;

    void init(const ResultVector& results,
              const SinkVector& sinks,
              const ParameterVector& parameters,
              const VariableVector* variables,
              const std::string& name);
    void bump_version() const;
    void check_declared(const NodeVector& ops) const;

    // The value at a path, read (a copy, maps in Meta values resolved) or for writing.
    Any get_rt_info(const AnyMap& rt_info, PathIterator begin, PathIterator end) const;
    Any& get_rt_info(AnyMap& rt_info, PathIterator begin, PathIterator end);
    // An entry as a value to read (a Meta becomes its map), or to write into (a Meta is
    // replaced by its map, a map shared with other holders by a copy of its own).
    static Any get_attr(const Any& value);
    static Any& get_attr(Any& value);

    template <class T>
    static T read_value(const Any& value) {
        if constexpr (std::is_same_v<T, Any>)
            return value;
        else
            return value.read_any_as<T>();
    }

    std::string m_unique_name;
    std::string m_friendly_name;
    ParameterVector m_parameters;
    ResultVector m_results;
    SinkVector m_sinks;
    VariableVector m_variables;
    AnyMap m_rt_info;

    std::shared_ptr<detail::GraphVersion> m_version;
    mutable std::mutex m_ordered_ops_mutex;
    mutable uint64_t m_ordered_ops_version = 0;
    mutable bool m_ordered_ops_valid = false;
    mutable NodeVector m_ordered_ops;
};

struct AutoTag {};

namespace util {

// Tensor names by port index.
using TensorNamesMap = std::unordered_map<size_t, std::unordered_set<std::string>>;

// Gives the model's input i the names inputs_names[i] and output i the names outputs_names[i]
// (replacing the names they had).
void set_tensors_names(Model& model,
                       const TensorNamesMap& inputs_names = {},
                       const TensorNamesMap& outputs_names = {});
// The same, then names every input and output tensor still without a name: an input after its
// Parameter's friendly name; an output after the friendly name of the node producing it, with
// ":" and the output index when that node has several outputs. A name already carried by
// another tensor of the model gets "_1", "_2" ... appended.
void set_tensors_names(const AutoTag&,
                       Model& model,
                       const TensorNamesMap& inputs_names = {},
                       const TensorNamesMap& outputs_names = {});

}  // namespace util

}  // namespace qx
