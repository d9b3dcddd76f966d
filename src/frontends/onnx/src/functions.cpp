// Function bodies: lookup of a call's body and its expansion into nodes.
//
// Bodies of standard operators come from the table gen_schema_functions.py writes at build time
// (a serialised ModelProto whose functions carry their version range in metadata_props). Bodies
// are closed: every name in them is an input, an output or a value of their own, so expansion
// renames every name, sub-graphs included.
#include "functions.hpp"

#include <functional>

#include "quorvix/base/except.hpp"
#include "quorvix/frontend/exception.hpp"

namespace qx::onnx_fe {

// The table is compiled in as raw bytes of a serialised ModelProto and parsed once by
// schema_functions.
extern const unsigned char schema_functions_data[];
extern const std::size_t schema_functions_size;

namespace {

// since and until bound the schema versions a body belongs to. body is the operator-set version
// the body was written for. Each is 0 when its metadata entry is missing.
struct SchemaFunction {
    int64_t since = 0, until = 0, body = 0;
    const qx_onnx::FunctionProto* function = nullptr;
};

// The value of the first entry with this key is returned; std::stoll throws on a value that is not
// a number.
int64_t metadata(const qx_onnx::FunctionProto& function, const std::string& key) {
    for (const auto& entry : function.metadata_props())
        if (entry.key() == key)
            return std::stoll(entry.value());
    return 0;
}

// The schema bodies by function_key (without overload), parsed once.
const std::multimap<std::string, SchemaFunction>& schema_functions() {
    // Kept static, so the FunctionProto pointers stored in the index stay valid for the life of
    // the library; an unreadable table trips the assertion.
    static const qx_onnx::ModelProto table = [] {
        qx_onnx::ModelProto model;
        QX_ASSERT(model.ParseFromArray(schema_functions_data, static_cast<int>(schema_functions_size)),
                  "The compiled-in ONNX function bodies cannot be read");
        return model;
    }();
    // A multimap, because one operator can have several bodies for different version ranges.
    static const std::multimap<std::string, SchemaFunction> index = [] {
        std::multimap<std::string, SchemaFunction> found;
        for (const auto& function : table.functions())
            found.emplace(function_key(function.domain(), function.name(), ""),
                          SchemaFunction{metadata(function, "since"), metadata(function, "until"),
                                         metadata(function, "body"), &function});
        return found;
    }();
    return index;
}

// The schema body in force at `opset`: of the bodies of the schema version in force, the newest
// written for `opset` or before, else the oldest (a body written later for the same operator
// version means the same).
const qx_onnx::FunctionProto* schema_function(const std::string& domain, const std::string& name, int64_t opset) {
    // A body written at or before opset beats one written after it. Among fitting bodies the
    // newest wins, and among bodies that do not fit the oldest wins. At opset 18, bodies 13, 15
    // and 20 give 15; at opset 11 with bodies 13 and 15 only, 13 is picked.
    const auto better = [opset](const SchemaFunction& a, const SchemaFunction& b) {
        const bool a_fits = a.body <= opset, b_fits = b.body <= opset;
        if (a_fits != b_fits)
            return a_fits;
        return a_fits ? a.body > b.body : a.body < b.body;
    };
    const SchemaFunction* best = nullptr;
    const auto [begin, end] = schema_functions().equal_range(function_key(domain, name, ""));
    // Only bodies whose schema range covers opset are weighed at all.
    for (auto it = begin; it != end; ++it)
        if (it->second.since <= opset && opset <= it->second.until && (!best || better(it->second, *best)))
            best = &it->second;
    return best ? best->function : nullptr;
}

using Rename = std::function<std::string(const std::string&)>;

void rename_graph(qx_onnx::GraphProto& graph, const Rename& rename);

void rename_node(qx_onnx::NodeProto& node, const Rename& rename) {
    // Inputs, outputs and every graph attribute are renamed with the same function, so names used
    // inside sub-graphs map like those outside.
    for (auto& name : *node.mutable_input())
        name = rename(name);
    for (auto& name : *node.mutable_output())
        name = rename(name);
    for (auto& attr : *node.mutable_attribute()) {
        if (attr.has_g())
            rename_graph(*attr.mutable_g(), rename);
        for (auto& graph : *attr.mutable_graphs())
            rename_graph(graph, rename);
    }
}

void rename_graph(qx_onnx::GraphProto& graph, const Rename& rename) {
    // Declared inputs, outputs and value_info are renamed along with initializers and nodes, so
    // the sub-graph stays consistent with itself.
    for (auto* infos : {graph.mutable_input(), graph.mutable_output(), graph.mutable_value_info()})
        for (auto& info : *infos)
            info.set_name(rename(info.name()));
    for (auto& tensor : *graph.mutable_initializer())
        tensor.set_name(rename(tensor.name()));
    for (auto& node : *graph.mutable_node())
        rename_node(node, rename);
}

const qx_onnx::AttributeProto* attribute(const google::protobuf::RepeatedPtrField<qx_onnx::AttributeProto>& list,
                                         const std::string& name) {
    for (const auto& attr : list)
        if (attr.name() == name)
            return &attr;
    return nullptr;
}

// Replaces the attribute references of a body node (and of its sub-graphs' nodes).
void resolve_references(qx_onnx::NodeProto& node,
                        const qx_onnx::NodeProto& call,
                        const qx_onnx::FunctionProto& function) {
    // A fresh list is built and swapped in at the end, so dropped references leave no gap and the
    // original order is kept.
    google::protobuf::RepeatedPtrField<qx_onnx::AttributeProto> resolved;
    for (const auto& attr : node.attribute()) {
        // A plain attribute is copied unchanged, but the nodes of its sub-graphs are resolved too,
        // since they may refer to the function's attributes.
        if (attr.ref_attr_name().empty()) {
            auto* kept = resolved.Add();
            *kept = attr;
            if (kept->has_g())
                for (auto& inner : *kept->mutable_g()->mutable_node())
                    resolve_references(inner, call, function);
            for (auto& graph : *kept->mutable_graphs())
                for (auto& inner : *graph.mutable_node())
                    resolve_references(inner, call, function);
            continue;
        }
        // The call's own attribute comes first, then the function's default from attribute_proto.
        const auto* value = attribute(call.attribute(), attr.ref_attr_name());
        if (!value)
            value = attribute(function.attribute_proto(), attr.ref_attr_name());
        if (!value)
            continue;  // an optional attribute the call leaves out
        auto* kept = resolved.Add();
        *kept = *value;
        // The value is stored under the body attribute's name. For alpha referring to a, where the
        // call has a = 0.5, the body node gets alpha = 0.5.
        kept->set_name(attr.name());
    }
    node.mutable_attribute()->Swap(&resolved);
}

}  // namespace

const qx_onnx::FunctionProto* find_function(const GraphState& graph, const qx_onnx::NodeProto& node, int64_t opset) {
    // The model's local functions win over standard schema bodies, and the overload takes part in
    // the match.
    const auto local = graph.functions.find(function_key(node.domain(), node.op_type(), node.overload()));
    if (local != graph.functions.end())
        return local->second;
    return schema_function(plain_domain(node.domain()), node.op_type(), opset);
}

std::vector<qx_onnx::NodeProto> expand_call(const qx_onnx::FunctionProto& function,
                                            const qx_onnx::NodeProto& node,
                                            const std::string& prefix) {
    // A call may leave out trailing inputs and outputs but never give more than the function
    // declares.
    FRONT_END_OP_CONVERSION_CHECK(node.input_size() <= function.input_size() && node.output_size() <= function.output_size(),
                                  "Node '", node.name(), "' (", node.op_type(), ") gives ", node.input_size(),
                                  " inputs and ", node.output_size(), " outputs; its function takes ",
                                  function.input_size(), " and ", function.output_size());
    std::map<std::string, std::string> formal;
    // Inputs the call leaves out map to "", so the body sees them as omitted optional inputs.
    for (int i = 0; i < function.input_size(); ++i)
        formal[function.input(i)] = i < node.input_size() ? node.input(i) : "";
    for (int i = 0; i < function.output_size(); ++i)
        if (i < node.output_size() && !node.output(i).empty())
            formal[function.output(i)] = node.output(i);
    const Rename rename = [&](const std::string& name) {
        if (name.empty())
            return name;
        const auto it = formal.find(name);
        // With prefix "f1", a formal X bound to "a" becomes "a", and a body value t becomes
        // "f1/t".
        return it != formal.end() ? it->second : prefix + "/" + name;
    };
    std::vector<qx_onnx::NodeProto> nodes(function.node().begin(), function.node().end());
    for (auto& body_node : nodes) {
        // The node's own name is taken before renaming: its name, else its first output's body
        // name, else its type.
        const std::string own = !body_node.name().empty() ? body_node.name()
                                : body_node.output_size() ? body_node.output(0)
                                                          : body_node.op_type();
        // Renaming comes before resolving, so attributes copied from the call keep the caller's
        // names and are not prefixed.
        rename_node(body_node, rename);
        resolve_references(body_node, node, function);
        body_node.set_name(prefix + "/" + own);
    }
    return nodes;
}

std::map<std::string, int64_t> function_opsets(const qx_onnx::FunctionProto& function,
                                               const std::map<std::string, int64_t>& outer) {
    // The function's imports override the outer versions per plain domain; domains it does not
    // import keep the outer ones.
    auto opsets = outer;
    for (const auto& opset : function.opset_import())
        opsets[plain_domain(opset.domain())] = opset.version();
    return opsets;
}

}  // namespace qx::onnx_fe
