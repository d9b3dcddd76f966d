// TreeEnsemble: each row walks each tree from its root to a leaf; the leaves' weights are
// aggregated per target. Validation checks every index the walk follows, so evaluate never
// reads outside the lists; a walk longer than the node count (a cycle) is refused when met.
#include "quorvix/op/tree_ensemble.hpp"

#include <algorithm>
#include <cmath>

#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "quorvix/reference/binary_elementwise.hpp"

namespace qx::op::internal {
namespace {

using real_types = element::type_list<element::Type_t::f16, element::Type_t::f32, element::Type_t::f64>;

// The mode numbers run 0 to 6 in this order; the first six compare the feature with the node's
// split, and member (6) tests whether the feature is in the node's own set of values.
enum Mode : int64_t { leq, lt, gte, gt, eq, neq, member };

// Returns whether the walk takes the node's true branch. The default case serves only member,
// because validation refuses any mode outside 0 to 6. A NaN feature fails every comparison except
// neq and is never found in a set, so NaN goes to the false branch unless the node sends missing
// values to the true branch.
bool passes(int64_t mode, double x, double split, const std::vector<double>& set) {
    switch (mode) {
    case leq: return x <= split;
    case lt: return x < split;
    case gte: return x >= split;
    case gt: return x > split;
    case eq: return x == split;
    case neq: return x != split;
    default: return std::find(set.begin(), set.end(), x) != set.end();
    }
}

}  // namespace

// The attributes are stored before validation runs, because validation reads them and also builds
// m_sets, the per-node membership sets that evaluate needs.
TreeEnsemble::TreeEnsemble(const Output<Node>& x, Attributes attributes) : Op({x}), m_attributes(std::move(attributes)) {
    constructor_validate_and_infer_types();
}
TreeEnsemble::~TreeEnsemble() = default;

void TreeEnsemble::validate_and_infer_types() {
    const auto& a = m_attributes;
    // nodes_featureids fixes the node count and leaf_targetids fixes the leaf count; every other
    // per-node or per-leaf list is checked against these two.
    const size_t nodes = a.nodes_featureids.size(), leaves = a.leaf_targetids.size();
    for (const auto* list : {&a.nodes_modes, &a.nodes_truenodeids, &a.nodes_falsenodeids, &a.nodes_trueleafs,
                             &a.nodes_falseleafs})
        NODE_VALIDATION_CHECK(this, list->size() == nodes, "Every nodes_ list must have one entry per node (",
                              nodes, "); one has ", list->size(), ".");
    NODE_VALIDATION_CHECK(this, a.nodes_splits.size() == nodes, "nodes_splits must have one entry per node (", nodes,
                          "); it has ", a.nodes_splits.size(), ".");
    // An empty list means no node sends NaN to the true branch; NaN then goes through passes like
    // any other value.
    NODE_VALIDATION_CHECK(this, a.nodes_missing_value_tracks_true.empty() || a.nodes_missing_value_tracks_true.size() == nodes,
                          "nodes_missing_value_tracks_true must be empty or have one entry per node.");
    NODE_VALIDATION_CHECK(this, a.leaf_weights.size() == leaves, "leaf_weights must have one entry per leaf (",
                          leaves, "); it has ", a.leaf_weights.size(), ".");
    NODE_VALIDATION_CHECK(this, a.n_targets >= 1, "n_targets must be at least 1. Got: ", a.n_targets, ".");
    // These four codes are the only ones evaluate handles when it aggregates the leaves' weights
    // per target.
    NODE_VALIDATION_CHECK(this, a.aggregate_function >= 0 && a.aggregate_function <= 3,
                          "aggregate_function must be 0 (average), 1 (sum), 2 (minimum) or 3 (maximum). Got: ",
                          a.aggregate_function, ".");
    NODE_VALIDATION_CHECK(this, a.post_transform == 0 || a.post_transform == 2,
                          "Only the post_transform 0 (none) and 2 (logistic) are supported. Got: ", a.post_transform, ".");
    NODE_VALIDATION_CHECK(this, !a.tree_roots.empty(), "There must be at least one tree.");
    // Every root must index a node, because leaf_of starts by reading the per-node lists at the
    // root.
    for (const auto root : a.tree_roots)
        NODE_VALIDATION_CHECK(this, root >= 0 && static_cast<size_t>(root) < nodes, "The tree root ", root,
                              " is not a node.");
    // Every leaf target must be in [0, n_targets), because evaluate uses it directly as an index
    // into its per-target sums.
    for (const auto target : a.leaf_targetids)
        NODE_VALIDATION_CHECK(this, target >= 0 && target < a.n_targets, "The leaf target ", target,
                              " is outside n_targets (", a.n_targets, ").");
    // The sets are rebuilt on every validation, one per node; nodes that are not member nodes keep
    // an empty set.
    m_sets.assign(nodes, {});
    // One cursor walks membership_values across all member nodes in node order; each set ends at a
    // NaN. Example: {1, 2, NaN, 5} with member nodes 3 and 7 gives node 3 the set {1, 2} and node
    // 7 the set {5}, because the last set may end at the end of the list instead of at a NaN.
    auto member = a.membership_values.begin();
    for (size_t i = 0; i < nodes; ++i) {
        // A mode in range is what lets passes treat every mode it does not name as member.
        NODE_VALIDATION_CHECK(this, a.nodes_modes[i] >= leq && a.nodes_modes[i] <= Mode::member,
                              "The node mode ", a.nodes_modes[i], " is not one of 0 ... 6.");
        NODE_VALIDATION_CHECK(this, a.nodes_featureids[i] >= 0, "The feature id ", a.nodes_featureids[i],
                              " is negative.");
        // For each branch the leaf flag picks the list that the index must fall in: leaves when
        // the branch ends the walk, nodes otherwise. This is what lets leaf_of and evaluate index
        // without further checks.
        for (const auto& [next, leaf] : {std::pair{a.nodes_truenodeids[i], a.nodes_trueleafs[i]},
                                         std::pair{a.nodes_falsenodeids[i], a.nodes_falseleafs[i]}})
            NODE_VALIDATION_CHECK(this, next >= 0 && static_cast<size_t>(next) < (leaf ? leaves : nodes),
                                  "The node ", i, " goes on to ", leaf ? "the leaf " : "the node ", next,
                                  ", which does not exist.");
        // Only member nodes take values from membership_values, so the sets line up with the
        // member nodes in node order.
        if (a.nodes_modes[i] != Mode::member)
            continue;
        // A member node that finds the cursor already at the end has no set left and fails
        // validation.
        NODE_VALIDATION_CHECK(this, member != a.membership_values.end(),
                              "membership_values has no set for every member node.");
        for (; member != a.membership_values.end() && !std::isnan(*member); ++member)
            m_sets[i].push_back(*member);
        if (member != a.membership_values.end())
            ++member;
    }
    const auto& shape = get_input_partial_shape(0);
    const auto& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || reference::contains(real_types{}, type),
                          "The input must be f16, f32 or f64. Got: ", type, ".");
    NODE_VALIDATION_CHECK(this, shape.rank().compatible(2), "The input must be 2-D [N, F]. Got: ", shape, ".");
    // Feature ids can be checked here only when F is static; evaluate repeats the check against
    // the real width.
    if (shape.rank().is_static() && shape[1].is_static()) {
        const auto features = shape[1].get_length();
        for (const auto feature : a.nodes_featureids)
            NODE_VALIDATION_CHECK(this, feature < features, "The feature id ", feature, " is outside the ", features,
                                  " features of the input.");
    }
    // The output is [N, n_targets]; with a dynamic input rank, N is dynamic too.
    set_output_type(0, type, PartialShape{shape.rank().is_static() ? shape[0] : Dimension::dynamic(), a.n_targets});
}

// m_sets is not visited, because validate_and_infer_types derives it from membership_values.
bool TreeEnsemble::visit_attributes(AttributeVisitor& visitor) {
    auto& a = m_attributes;
    visitor.on_attribute("aggregate_function", a.aggregate_function);
    visitor.on_attribute("post_transform", a.post_transform);
    visitor.on_attribute("n_targets", a.n_targets);
    visitor.on_attribute("tree_roots", a.tree_roots);
    visitor.on_attribute("nodes_featureids", a.nodes_featureids);
    visitor.on_attribute("nodes_modes", a.nodes_modes);
    visitor.on_attribute("nodes_splits", a.nodes_splits);
    visitor.on_attribute("nodes_truenodeids", a.nodes_truenodeids);
    visitor.on_attribute("nodes_falsenodeids", a.nodes_falsenodeids);
    visitor.on_attribute("nodes_trueleafs", a.nodes_trueleafs);
    visitor.on_attribute("nodes_falseleafs", a.nodes_falseleafs);
    visitor.on_attribute("nodes_missing_value_tracks_true", a.nodes_missing_value_tracks_true);
    visitor.on_attribute("membership_values", a.membership_values);
    visitor.on_attribute("leaf_targetids", a.leaf_targetids);
    visitor.on_attribute("leaf_weights", a.leaf_weights);
    return true;
}

// The clone gets a copy of the attributes, and its constructor validates them again and rebuilds
// its own sets.
std::shared_ptr<Node> TreeEnsemble::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 1);
    return std::make_shared<TreeEnsemble>(inputs[0], m_attributes);
}

bool TreeEnsemble::has_evaluate() const {
    return reference::contains(real_types{}, get_input_element_type(0));
}

// Walks one row from root until a branch whose leaf flag is set, and returns that branch's id as
// an index into the leaf lists.
size_t TreeEnsemble::leaf_of(const double* row, size_t root) const {
    const auto& a = m_attributes;
    if (a.nodes_trueleafs[root] && a.nodes_falseleafs[root] && a.nodes_truenodeids[root] == a.nodes_falsenodeids[root])
        return root;
    size_t node = root;
    // A walk with no repeated node visits at most `nodes` nodes before it must reach a leaf, so
    // taking nodes + 1 steps means some node was met twice. Example: with 3 nodes the loop runs at
    // most 4 times.
    for (size_t steps = 0; steps <= a.nodes_featureids.size(); ++steps) {
        const double x = row[a.nodes_featureids[node]];
        // Only a NaN at a node whose entry tracks true is forced to the true branch; an empty list
        // never forces it.
        const bool missing = std::isnan(x) && !a.nodes_missing_value_tracks_true.empty() &&
                             a.nodes_missing_value_tracks_true[node];
        const bool taken = missing || passes(a.nodes_modes[node], x, a.nodes_splits[node], m_sets[node]);
        const auto next = static_cast<size_t>(taken ? a.nodes_truenodeids[node] : a.nodes_falsenodeids[node]);
        // A set leaf flag means `next` indexes the leaf lists, not the node lists, so the walk
        // ends here.
        if (taken ? a.nodes_trueleafs[node] : a.nodes_falseleafs[node])
            return next;
        node = next;
    }
    // This is reached only when the walk outlasts the node count, that is, when the tree from this
    // root has a cycle.
    NODE_VALIDATION_CHECK(this, false, "The tree from the root ", root, " has a cycle.");
    return 0;
}

bool TreeEnsemble::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Anything other than exactly one 2-D input gives false and produces no output.
    if (inputs.size() != 1 || inputs[0].get_shape().size() != 2)
        return false;
    const auto& a = m_attributes;
    const Tensor in = reference::dense(inputs[0]);
    const size_t rows = in.get_shape()[0], features = in.get_shape()[1], targets = static_cast<size_t>(a.n_targets);
    // Validation skips this check when F is dynamic, so it is made here against the real width
    // before any row is read.
    for (const auto feature : a.nodes_featureids)
        NODE_VALIDATION_CHECK(this, static_cast<size_t>(feature) < features, "The feature id ", feature,
                              " is outside the ", features, " features of the input.");
    return dispatch_element_type(real_types{}, in.get_element_type(), [&]<class T>() {
        const T* x = in.data<const T>();
        // The output is [rows, n_targets] and has the input's element type.
        T* y = reference::prepare_output(outputs, 0, in.get_element_type(), Shape{rows, targets}).template data<T>();
        // Each row is converted to double once, so every tree compares the same double values with
        // its double splits.
        std::vector<double> row(features), sums(targets);
        // A target's first leaf sets its sum directly, so minimum and maximum do not start from 0.
        // Example: under maximum, weights -2 and -5 give -2, not 0.
        std::vector<char> reached(targets);
        for (size_t r = 0; r < rows; ++r) {
            for (size_t f = 0; f < features; ++f)
                row[f] = static_cast<double>(x[r * features + f]);
            std::fill(sums.begin(), sums.end(), 0.0);
            std::fill(reached.begin(), reached.end(), 0);
            for (const auto root : a.tree_roots) {
                const size_t leaf = leaf_of(row.data(), static_cast<size_t>(root));
                const auto target = static_cast<size_t>(a.leaf_targetids[leaf]);
                const double weight = a.leaf_weights[leaf];
                double& sum = sums[target];
                // Codes 2 and 3 keep the minimum and the maximum; codes 0 and 1 both add, and code
                // 0 is divided afterwards.
                sum = !reached[target]               ? weight
                    : a.aggregate_function == 2 ? std::min(sum, weight)
                    : a.aggregate_function == 3 ? std::max(sum, weight)
                                                : sum + weight;
                reached[target] = 1;
            }
            // A target that no tree reached keeps 0 in every mode, and 0.5 after the logistic.
            for (size_t t = 0; t < targets; ++t) {
                // The average divides by the number of trees, not by the number of leaves that
                // reached this target. Example: with 4 trees and two leaves of weights 1 and 3 on
                // target 1, the value is 4 / 4 = 1.0.
                double value = a.aggregate_function == 0 ? sums[t] / static_cast<double>(a.tree_roots.size()) : sums[t];
                if (a.post_transform == 2)
                    value = 1.0 / (1.0 + std::exp(-value));
                // The double result is cast back to the input's element type only at the end.
                y[r * targets + t] = static_cast<T>(value);
            }
        }
    });
}

}  // namespace qx::op::internal
