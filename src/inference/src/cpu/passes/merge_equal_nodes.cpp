// Nodes of one operation over the same input values with equal attributes compute the same
// outputs: the later ones read the first one's instead (exporters repeat such nodes, as the Sin
// and Cos of the rotary positions in every attention layer of a decoder). Only operations of the
// opsets take part, whose attributes are all they hold (an extension may keep state it does not
// visit). Left as they are: nodes without inputs, random, stateful or sub-graph operations
// (whose bodies the comparison does not read), and a node whose outputs are model outputs
// (their names stay their own).
#include <cstring>
#include <map>
#include <utility>

#include "pipeline.hpp"
#include "quorvix/core/attribute_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/sink.hpp"
#include "quorvix/op/util/multi_subgraph_base.hpp"
#include "quorvix/op/util/variable.hpp"

namespace qx::cpu::passes {

namespace {

bool may_merge(const Node& node) {
    const char* version = node.get_type_info().version_id;
    if (!version || std::strncmp(version, "opset", 5) != 0)
        return false;
    if (node.get_input_size() == 0 || op::util::is_constant(&node) || is_type<op::v0::Result>(&node) ||
        is_type<op::Sink>(&node) || dynamic_cast<const op::util::VariableExtension*>(&node) ||
        dynamic_cast<const op::util::MultiSubGraphOp*>(&node) || node.has_trait(OpTrait::nondeterministic))
        return false;
    for (const auto& output : node.outputs())
        for (const auto& reader : output.get_target_inputs())
            if (is_type<op::v0::Result>(reader.get_node()))
                return false;
    return true;
}

// Whether both read the same attributes with equal values (a value that cannot be compared
// counts as different).
bool same_attributes(Node& a, Node& b) {
    try {
        const AttributeReader first(a), second(b);
        const auto& x = first.get_attributes();
        const auto& y = second.get_attributes();
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i].first != y[i].first || !(x[i].second == y[i].second))
                return false;
    } catch (const Exception&) {
        return false;
    }
    return true;
}

using Key = std::pair<const DiscreteTypeInfo*, std::vector<std::pair<const Node*, size_t>>>;

Key key_of(const Node& node) {
    Key key{&node.get_type_info(), {}};
    for (const auto& input : node.input_values())
        key.second.emplace_back(input.get_node(), input.get_index());
    return key;
}

}  // namespace

bool MergeEqualNodes::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    std::map<Key, std::vector<std::shared_ptr<Node>>> seen;
    for (const auto& node : model->get_ordered_ops()) {
        if (!may_merge(*node))
            continue;
        auto& earlier = seen[key_of(*node)];
        std::shared_ptr<Node> same;
        for (const auto& candidate : earlier)
            if (candidate->get_output_size() == node->get_output_size() && same_attributes(*candidate, *node)) {
                same = candidate;
                break;
            }
        if (!same) {
            earlier.push_back(node);
            continue;
        }
        for (size_t i = 0; i < node->get_output_size(); ++i)
            node->output(i).replace(same->output(i));
        changed = true;
    }
    return changed;
}

}  // namespace qx::cpu::passes
