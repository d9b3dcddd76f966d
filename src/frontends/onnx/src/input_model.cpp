// Places and graph editing of the ONNX input model.
#include "input_model.hpp"

#include <algorithm>

#include "quorvix/frontend/exception.hpp"

namespace qx::onnx_fe {
namespace {

using frontend::Place;
using PlacePtr = Place::Ptr;
using NodeProto = qx_onnx::NodeProto;

enum class PlaceKind { tensor, operation, input_port, output_port };

class OnnxPlace : public Place {
public:
    OnnxPlace(std::shared_ptr<GraphState> graph, PlaceKind kind, std::string tensor, NodeProto* node = nullptr, int port = 0)
        : m_graph(std::move(graph)), m_kind(kind), m_tensor(std::move(tensor)), m_node(node), m_port(port) {}

    PlaceKind kind() const { return m_kind; }
    NodeProto* node() const { return m_node; }
    // Only the tensor kind reads m_tensor, so this is called after the graph has renamed the
    // tensor, keeping the place pointed at the same tensor under its new name.
    void rename(const std::string& name) { m_tensor = name; }

    // The tensor this place denotes: a tensor, a port's tensor, or an operation's only output.
    std::string tensor() const {
        switch (m_kind) {
        case PlaceKind::tensor: return m_tensor;
        case PlaceKind::input_port: return m_node->input(m_port);
        case PlaceKind::output_port: return m_node->output(m_port);
        case PlaceKind::operation: break;
        }
        FRONT_END_GENERAL_CHECK(m_node->output_size() == 1, "The operation '", m_node->name(),
                                "' has several outputs; name one of its ports");
        return m_node->output(0);
    }

    // Only operations and tensors have names. A tensor lists its primary name first, then its
    // added names in the set's sorted order. An operation with an empty name gives an empty list.
    std::vector<std::string> get_names() const override {
        if (m_kind == PlaceKind::operation)
            return m_node->name().empty() ? std::vector<std::string>{} : std::vector<std::string>{m_node->name()};
        if (m_kind != PlaceKind::tensor)
            return {};
        std::vector<std::string> names{m_tensor};
        if (const auto it = m_graph->extra_names.find(m_tensor); it != m_graph->extra_names.end())
            names.insert(names.end(), it->second.begin(), it->second.end());
        return names;
    }

    // A port whose tensor is a graph input still reports false, because only tensor places are
    // checked against the lists.
    bool is_input() const override { return m_kind == PlaceKind::tensor && contains(m_graph->inputs, m_tensor); }
    bool is_output() const override { return m_kind == PlaceKind::tensor && contains(m_graph->outputs, m_tensor); }

    // Tensor places keep a null node and port 0, so for them only the name tells them apart. For
    // the other kinds the node and port decide, and m_tensor is ignored.
    bool is_equal(const PlacePtr& another) const override {
        const auto other = std::dynamic_pointer_cast<OnnxPlace>(another);
        return other && other->m_kind == m_kind && other->m_graph == m_graph && other->m_node == m_node &&
               other->m_port == m_port && (m_kind != PlaceKind::tensor || other->m_tensor == m_tensor);
    }

    // Compares the tensors the places denote, whatever their kinds. A node's output port, the
    // tensor, and a consumer's input port on that tensor are all equal data. An operation is never
    // equal data, not even to itself.
    bool is_equal_data(const PlacePtr& another) const override {
        const auto other = std::dynamic_pointer_cast<OnnxPlace>(another);
        return other && other->m_graph == m_graph && other->m_kind != PlaceKind::operation && m_kind != PlaceKind::operation &&
               other->tensor() == tensor();
    }

    // For an operation this goes through tensor(), so it needs exactly one output.
    std::vector<PlacePtr> get_consuming_operations() const override { return consumers_of(tensor()); }
    // The indexed forms accept only operation places; operation_output checks the kind and the
    // range.
    std::vector<PlacePtr> get_consuming_operations(int output_port_index) const override {
        return consumers_of(operation_output(output_port_index));
    }
    PlacePtr get_target_tensor() const override { return tensor_place(tensor()); }
    PlacePtr get_target_tensor(int output_port_index) const override {
        return tensor_place(operation_output(output_port_index));
    }
    // An operation needs exactly one input. Any other kind gives its own tensor, so an output port
    // gives the tensor it writes. An empty input name, meaning an omitted optional input, gives
    // nullptr.
    PlacePtr get_source_tensor() const override {
        FRONT_END_GENERAL_CHECK(m_kind != PlaceKind::operation || m_node->input_size() == 1, "The operation '",
                                m_node->name(), "' has several inputs; give a port index");
        return tensor_place(m_kind == PlaceKind::operation ? m_node->input(0) : tensor());
    }
    PlacePtr get_source_tensor(int input_port_index) const override {
        return tensor_place(operation_input(input_port_index));
    }
    // An operation uses its input 0, so it throws when it has no inputs. Other kinds look up the
    // producer of their own tensor; inputs, initializers and set values give nullptr.
    PlacePtr get_producing_operation() const override {
        return operation_place(m_graph->producer(m_kind == PlaceKind::operation ? operation_input(0) : tensor()));
    }
    PlacePtr get_producing_operation(int input_port_index) const override {
        return operation_place(m_graph->producer(operation_input(input_port_index)));
    }
    PlacePtr get_producing_port() const override {
        const auto name = tensor();
        auto* producer = m_graph->producer(name);
        if (!producer)
            return nullptr;
        const auto& outputs = producer->output();
        // The producer writes `name`, so the find stops inside the list and the index is a valid
        // output port.
        const int index = static_cast<int>(std::find(outputs.begin(), outputs.end(), name) - outputs.begin());
        return std::make_shared<OnnxPlace>(m_graph, PlaceKind::output_port, "", producer, index);
    }
    // The m_node test keeps tensor places from dereferencing null; single() then throws for them
    // on the kind check.
    PlacePtr get_input_port() const override { return get_input_port(single(m_node ? m_node->input_size() : 0)); }
    PlacePtr get_input_port(int input_port_index) const override {
        // Called only for its checks of kind and range; the name it returns is not used.
        operation_input(input_port_index);
        return std::make_shared<OnnxPlace>(m_graph, PlaceKind::input_port, "", m_node, input_port_index);
    }
    PlacePtr get_output_port() const override { return get_output_port(single(m_node ? m_node->output_size() : 0)); }
    PlacePtr get_output_port(int output_port_index) const override {
        operation_output(output_port_index);
        return std::make_shared<OnnxPlace>(m_graph, PlaceKind::output_port, "", m_node, output_port_index);
    }
    // Gives one port per (node, index) pair. For example, Mul(x, x) yields two ports on the same
    // node, for indices 0 and 1.
    std::vector<PlacePtr> get_consuming_ports() const override {
        std::vector<PlacePtr> ports;
        for (const auto& [node, index] : m_graph->consumers(tensor()))
            ports.push_back(std::make_shared<OnnxPlace>(m_graph, PlaceKind::input_port, "", node, index));
        return ports;
    }

private:
    static bool contains(const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    }

    // Returns 0, the index of the only port, once the place is known to be an operation with
    // exactly one port of the kind asked.
    int single(int count) const {
        FRONT_END_GENERAL_CHECK(m_kind == PlaceKind::operation, "Only an operation has ports");
        FRONT_END_GENERAL_CHECK(count == 1, "The operation '", m_node->name(), "' has ", count,
                                " ports of that kind; give a port index");
        return 0;
    }

    std::string operation_input(int index) const {
        FRONT_END_GENERAL_CHECK(m_kind == PlaceKind::operation, "Only an operation place takes a port index");
        FRONT_END_GENERAL_CHECK(index >= 0 && index < m_node->input_size(), "The operation '", m_node->name(),
                                "' has no input port ", index);
        return m_node->input(index);
    }

    std::string operation_output(int index) const {
        FRONT_END_GENERAL_CHECK(m_kind == PlaceKind::operation, "Only an operation place takes a port index");
        FRONT_END_GENERAL_CHECK(index >= 0 && index < m_node->output_size(), "The operation '", m_node->name(),
                                "' has no output port ", index);
        return m_node->output(index);
    }

    PlacePtr tensor_place(const std::string& name) const {
        // An empty name is an omitted optional input or output in ONNX, so there is no tensor to
        // point at.
        return name.empty() ? nullptr : std::make_shared<OnnxPlace>(m_graph, PlaceKind::tensor, name);
    }

    PlacePtr operation_place(NodeProto* node) const {
        return node ? std::make_shared<OnnxPlace>(m_graph, PlaceKind::operation, "", node) : nullptr;
    }

    // consumers lists pairs in node order, so the pairs of one node lie together. Keeping only the
    // first pair of each run gives each node once. For example, Add(x, x) gives (n,0),(n,1), which
    // becomes one operation place.
    std::vector<PlacePtr> consumers_of(const std::string& name) const {
        std::vector<PlacePtr> operations;
        NodeProto* last = nullptr;
        for (const auto& [node, index] : m_graph->consumers(name)) {
            if (node != last)
                operations.push_back(operation_place(node));
            last = node;
        }
        return operations;
    }

    std::shared_ptr<GraphState> m_graph;
    PlaceKind m_kind;
    std::string m_tensor;
    NodeProto* m_node;
    int m_port;
};

std::shared_ptr<OnnxPlace> as_onnx(const PlacePtr& place) {
    auto onnx = std::dynamic_pointer_cast<OnnxPlace>(place);
    // Throws for a place made by another frontend or a null place.
    FRONT_END_GENERAL_CHECK(onnx, "The place does not belong to an ONNX model");
    return onnx;
}

std::string tensor_of(const PlacePtr& place) { return as_onnx(place)->tensor(); }

// The tensors a list of places stands for; an operation stands for its inputs or its outputs.
std::vector<std::string> tensors_of(const std::vector<PlacePtr>& places, bool as_inputs) {
    std::vector<std::string> names;
    for (const auto& place : places) {
        const auto onnx = as_onnx(place);
        // An operation expands to all its non-empty input or output names, so cutting at it keeps
        // the operation in the graph. Duplicates are kept as given.
        if (onnx->kind() == PlaceKind::operation) {
            const auto& list = as_inputs ? onnx->node()->input() : onnx->node()->output();
            for (const auto& name : list)
                if (!name.empty())
                    names.push_back(name);
        } else {
            names.push_back(onnx->tensor());
        }
    }
    return names;
}

// Leaves the list unchanged when the name is already present, and keeps the existing order.
void add_unique(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end())
        list.push_back(name);
}

}  // namespace

// Places come in the order of the inputs list, so index i here matches
// get_place_by_input_index(i).
std::vector<PlacePtr> InputModel::get_inputs() const {
    std::vector<PlacePtr> places;
    for (const auto& name : m_graph->inputs)
        places.push_back(std::make_shared<OnnxPlace>(m_graph, PlaceKind::tensor, name));
    return places;
}

std::vector<PlacePtr> InputModel::get_outputs() const {
    std::vector<PlacePtr> places;
    for (const auto& name : m_graph->outputs)
        places.push_back(std::make_shared<OnnxPlace>(m_graph, PlaceKind::tensor, name));
    return places;
}

PlacePtr InputModel::get_place_by_tensor_name(const std::string& tensor_name) const {
    // An added name resolves to the primary name, so the place always holds the primary name.
    const auto name = m_graph->resolve(tensor_name);
    return name.empty() ? nullptr : std::make_shared<OnnxPlace>(m_graph, PlaceKind::tensor, name);
}

// An index out of range gives nullptr rather than throwing.
PlacePtr InputModel::get_place_by_input_index(size_t input_idx) const {
    if (input_idx >= m_graph->inputs.size())
        return nullptr;
    return std::make_shared<OnnxPlace>(m_graph, PlaceKind::tensor, m_graph->inputs[input_idx]);
}

PlacePtr InputModel::get_place_by_operation_name(const std::string& operation_name) const {
    auto* node = m_graph->node_by_name(operation_name);
    return node ? std::make_shared<OnnxPlace>(m_graph, PlaceKind::operation, "", node) : nullptr;
}

// nullptr only when the operation is unknown; a bad port index still throws inside get_input_port.
PlacePtr InputModel::get_place_by_operation_name_and_input_port(const std::string& operation_name, int input_port_index) {
    const auto operation = get_place_by_operation_name(operation_name);
    return operation ? operation->get_input_port(input_port_index) : nullptr;
}

PlacePtr InputModel::get_place_by_operation_name_and_output_port(const std::string& operation_name,
                                                                 int output_port_index) {
    const auto operation = get_place_by_operation_name(operation_name);
    return operation ? operation->get_output_port(output_port_index) : nullptr;
}

void InputModel::set_name_for_tensor(const PlacePtr& tensor, const std::string& new_name) {
    const auto place = as_onnx(tensor);
    FRONT_END_GENERAL_CHECK(place->kind() == PlaceKind::tensor, "set_name_for_tensor needs a tensor place");
    FRONT_END_GENERAL_CHECK(!new_name.empty(), "A tensor name cannot be empty");
    const auto old_name = place->tensor();
    // The early return comes before the taken check, which would otherwise find new_name as this
    // tensor's own name and fail.
    if (old_name == new_name)
        return;
    // resolve covers added names too, so a name already added to any tensor counts as taken.
    FRONT_END_GENERAL_CHECK(m_graph->resolve(new_name).empty(), "The name '", new_name, "' is taken");
    m_graph->rename_tensor(old_name, new_name);
    place->rename(new_name);
}

// Any place with a tensor works, including ports and single-output operations.
void InputModel::add_name_for_tensor(const PlacePtr& tensor, const std::string& new_name) {
    FRONT_END_GENERAL_CHECK(!new_name.empty(), "A tensor name cannot be empty");
    const auto name = tensor_of(tensor);
    const auto owner = m_graph->resolve(new_name);
    FRONT_END_GENERAL_CHECK(owner.empty() || owner == name, "The name '", new_name, "' is taken");
    // Re-adding this tensor's primary name or one of its added names changes nothing.
    if (owner != name)
        m_graph->extra_names[name].insert(new_name);
}

void InputModel::set_name_for_operation(const PlacePtr& operation, const std::string& new_name) {
    const auto place = as_onnx(operation);
    FRONT_END_GENERAL_CHECK(place->kind() == PlaceKind::operation, "set_name_for_operation needs an operation place");
    // Writes the name straight into the node, so node_by_name finds the operation under the new
    // name.
    place->node()->set_name(new_name);
}

// Removes the name from the first tensor that has it as an added name. A primary name throws, and
// an unknown name is ignored.
void InputModel::free_name_for_tensor(const std::string& name) {
    for (auto& [tensor, names] : m_graph->extra_names)
        if (names.erase(name))
            return;
    FRONT_END_GENERAL_CHECK(m_graph->resolve(name).empty(), "The name '", name,
                            "' is the tensor's own name; rename the tensor instead");
}

void InputModel::free_name_for_operation(const std::string& name) {
    // Unknown names are ignored. A cleared node has an empty name, so its get_names is empty.
    if (auto* node = m_graph->node_by_name(name))
        node->clear_name();
}

void InputModel::set_name_for_dimension(const PlacePtr& place, size_t dim_index, const std::string&) {
    // Dimensions carry no names here; a named dimension is a dynamic one.
    auto shape = get_partial_shape(place);
    // Needs a static rank. A place with no recorded shape is fully dynamic and throws. For
    // example, [1,3,224,224] with dim_index 0 becomes [?,3,224,224].
    FRONT_END_GENERAL_CHECK(shape.rank().is_static() && dim_index < shape.size(), "The place has no dimension ", dim_index);
    shape[dim_index] = Dimension::dynamic();
    set_partial_shape(place, shape);
}

void InputModel::cut_and_add_new_input(const PlacePtr& place, const std::string& new_name) {
    const auto name = tensor_of(place);
    // The tensor is made an input before prune, so prune stops there. Nodes that only fed this
    // tensor drop out, and the rename afterwards applies to the remaining graph.
    add_unique(m_graph->inputs, name);
    m_graph->prune();
    if (!new_name.empty() && new_name != name)
        m_graph->rename_tensor(name, new_name);
}

void InputModel::cut_and_add_new_output(const PlacePtr& place, const std::string& new_name) {
    const auto name = tensor_of(place);
    // The new output is listed before prune, so the nodes it needs are kept.
    add_unique(m_graph->outputs, name);
    m_graph->prune();
    if (!new_name.empty() && new_name != name)
        m_graph->rename_tensor(name, new_name);
}

// No prune here, because adding an output makes no node unneeded. The returned place always has
// the tensor kind, even for a port place passed in.
PlacePtr InputModel::add_output(const PlacePtr& place) {
    const auto name = tensor_of(place);
    add_unique(m_graph->outputs, name);
    return std::make_shared<OnnxPlace>(m_graph, PlaceKind::tensor, name);
}

void InputModel::remove_output(const PlacePtr& place) {
    const auto name = tensor_of(place);
    // std::erase removes every copy of the name; prune then drops nodes and inputs that only this
    // output needed.
    std::erase(m_graph->outputs, name);
    m_graph->prune();
}

void InputModel::override_all_outputs(const std::vector<PlacePtr>& outputs) {
    // Replaces the whole list, so outputs left out no longer keep their nodes alive after prune.
    m_graph->outputs = tensors_of(outputs, false);
    m_graph->prune();
}

void InputModel::override_all_inputs(const std::vector<PlacePtr>& inputs) {
    // Inputs left out are dropped from the list. An operation place stands for its inputs, so it
    // stays inside the cut.
    m_graph->inputs = tensors_of(inputs, true);
    m_graph->prune();
}

void InputModel::extract_subgraph(const std::vector<PlacePtr>& inputs, const std::vector<PlacePtr>& outputs) {
    // Both lists are set before the single prune, so prune sees the new inputs and outputs
    // together.
    m_graph->inputs = tensors_of(inputs, true);
    m_graph->outputs = tensors_of(outputs, false);
    m_graph->prune();
}

void InputModel::set_partial_shape(const PlacePtr& place, const PartialShape& shape) {
    // Keyed by tensor name, so every place of one tensor shares the shape.
    m_graph->shapes[tensor_of(place)] = shape;
}

PartialShape InputModel::get_partial_shape(const PlacePtr& place) const {
    const auto it = m_graph->shapes.find(tensor_of(place));
    // No entry means nothing was declared or set, which gives a fully dynamic shape.
    return it == m_graph->shapes.end() ? PartialShape::dynamic() : it->second;
}

void InputModel::set_element_type(const PlacePtr& place, const element::Type& type) {
    m_graph->types[tensor_of(place)] = type;
}

element::Type InputModel::get_element_type(const PlacePtr& place) const {
    const auto it = m_graph->types.find(tensor_of(place));
    return it == m_graph->types.end() ? element::dynamic : it->second;
}

void InputModel::set_tensor_value(const PlacePtr& place, const void* value) {
    const auto name = tensor_of(place);
    const auto type = get_element_type(place);
    const auto shape = get_partial_shape(place);
    // The type and shape must already be declared or set. For example, f32 with [2,3] gives a 2x3
    // constant read from `value`.
    FRONT_END_GENERAL_CHECK(type.is_static() && shape.is_static(), "The tensor '", name,
                            "' needs a known element type and a static shape before it gets a value");
    m_graph->values[name] = std::make_shared<op::v0::Constant>(type, shape.to_shape(), value);
    // Removed from the inputs but recorded in values, so the tensor still counts as a source.
    std::erase(m_graph->inputs, name);
}

}  // namespace qx::onnx_fe
