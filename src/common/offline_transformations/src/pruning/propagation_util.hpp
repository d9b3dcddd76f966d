#pragma once
// What mask initialisation, the propagation rules and weight shrinking share: the zero test, weak
// partner references, the image of zero under an operation, constant sub-graphs, and the pattern
// headers.

#include <algorithm>
#include <memory>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/offline/pattern_helpers.hpp"
#include "quorvix/offline/pruning.hpp"
#include "quorvix/offline/pruning_mask.hpp"
#include "quorvix/pass/pattern/matcher.hpp"
#include "quorvix/pass/pattern/op/label.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/unsqueeze.hpp"

namespace qx::pass::mask_propagation {

// The test that marks a weight as prunable: exactly zero (-0.0 too, NaN never).
inline bool is_zero(const double& value) {
    return value == 0.0;
}

// The value a pattern node matched; std::out_of_range "invalid map<K, T> key" for one it did not.
inline Output<Node> matched_value(const pattern::PatternValueMap& values, const std::shared_ptr<Node>& node) {
    const auto found = values.find(node);
    if (found == values.end())
        throw_bad_key();
    return found->second;
}

// Callbacks hold their partners weakly: a partner dropped from runtime information is gone.
using WeakMask = std::weak_ptr<Mask>;

// Calls f with the live partners and answers true; when one has expired, leaves the mask as it
// is (nothing to read from) and answers true as well.
template <class F, class... Weak>
bool with_partners(F&& f, const Weak&... partners) {
    const auto locked = std::make_tuple(partners.lock()...);
    const bool all_alive = std::apply([](const auto&... p) { return (bool(p) && ...); }, locked);
    if (all_alive)
        std::apply([&](const auto&... p) { f(*p...); }, locked);
    return true;
}

// What `node` makes of zeros: input 0 replaced by a zero constant of `shape` (the other inputs
// kept), folded. Empty when it does not fold. A channel can only be cut past an operation that
// keeps its zeros zero: the weights that read the channel afterwards must have read zeros.
inline std::shared_ptr<op::v0::Constant> image_of_zero(const Node& node, const Shape& shape) {
    const element::Type type = node.get_input_element_type(0);
    if (type.is_dynamic())
        return nullptr;
    OutputVector inputs = node.input_values();
    inputs.at(0) = std::make_shared<op::v0::Constant>(type, shape, 0);
    return util::get_constant_from_source(node.clone_with_new_inputs(inputs)->output(0));
}

// A value computed from constants alone by operations that only move or convert their data: the
// way a front end gives a bias its broadcast shape (an Unsqueeze of a [C] constant). Pruning
// treats it as the constant it folds to: a mask put on it is marked with `constant_subgraph_key`,
// and ShrinkWeights replaces a value that loses indices by its folded, cut constant, so a graph
// with nothing to cut keeps its sub-graphs.
inline bool is_constant_subgraph(const Output<Node>& value) {
    const auto node = value.get_node_shared_ptr();
    if (is_type<op::v0::Constant>(node))
        return true;
    if (!is_type<op::v0::Unsqueeze>(node) && !is_type<op::util::SqueezeBase>(node) &&
        !is_type<op::v1::Reshape>(node) && !is_type<op::v0::Convert>(node))
        return false;
    const auto inputs = node->input_values();
    return std::all_of(inputs.begin(), inputs.end(), is_constant_subgraph);
}

inline constexpr const char* constant_subgraph_key = "pruning_constant_subgraph";

// Stores `mask` on a constant or a constant sub-graph's value (marking the latter).
inline void write_constant_mask(Output<Node> value, const Mask::Ptr& mask) {
    write_mask_attribute(value, mask);
    if (!is_type<op::v0::Constant>(value.get_node_shared_ptr()))
        value.get_rt_info()[constant_subgraph_key] = true;
}

// Applies `pass` (an InitConstMask) to the constant `value` stands for: the constant itself, or
// the folded value of a constant sub-graph, whose mask then goes to the sub-graph's value.
inline void init_constant_mask(MatcherPass&& pass, const Output<Node>& value) {
    const auto node = value.get_node_shared_ptr();
    if (is_type<op::v0::Constant>(node)) {
        pass.apply(node);
        return;
    }
    if (!is_constant_subgraph(value))
        return;
    const auto folded = util::get_constant_from_source(value);
    if (!folded)
        return;
    pass.apply(folded);
    if (const auto mask = read_mask_attribute(folded->output(0)))
        write_constant_mask(value, mask);
}

}  // namespace qx::pass::mask_propagation
