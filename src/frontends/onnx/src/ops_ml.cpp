// Translators of the ai.onnx.ml operators: LabelEncoder and TreeEnsemble onto the core's
// operations of those names, TreeEnsembleRegressor and TreeEnsembleClassifier onto TreeEnsemble,
// Binarizer and ArrayFeatureExtractor onto comparisons and gathers.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/label_encoder.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/topk.hpp"
#include "quorvix/op/tree_ensemble.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

const std::string ml_domain = "ai.onnx.ml";

// One side of a LabelEncoder's mapping ("keys" or "values"): the tensor form, or the one list
// form that is given.
std::shared_ptr<op::v0::Constant> mapping_side(const NodeContext& ctx, const std::string& side) {
    std::vector<std::shared_ptr<op::v0::Constant>> given;
    if (ctx.has_attr(side + "_tensor"))
        given.push_back(ctx.get_tensor(side + "_tensor"));
    if (ctx.has_attr(side + "_strings")) {
        const auto strings = ctx.get_strings(side + "_strings");
        given.push_back(std::make_shared<op::v0::Constant>(element::string, Shape{strings.size()}, strings));
    }
    if (ctx.has_attr(side + "_int64s")) {
        const auto ints = ctx.get_ints(side + "_int64s");
        given.push_back(std::make_shared<op::v0::Constant>(element::i64, Shape{ints.size()}, ints));
    }
    if (ctx.has_attr(side + "_floats")) {
        const auto floats = ctx.get_floats(side + "_floats");
        given.push_back(std::make_shared<op::v0::Constant>(element::f32, Shape{floats.size()}, floats));
    }
    FRONT_END_OP_CONVERSION_CHECK(given.size() == 1, ctx.where(), " needs exactly one of ", side, "_tensor, ", side,
                                  "_strings, ", side, "_int64s and ", side, "_floats");
    FRONT_END_OP_CONVERSION_CHECK(given[0]->get_shape().size() == 1, ctx.where(), ": ", side, "_tensor must be 1-D");
    return given[0];
}

// The value for elements without a key: default_tensor, else the default attribute of the values' type.
std::shared_ptr<op::v0::Constant> mapping_default(const NodeContext& ctx, const element::Type& type) {
    if (ctx.has_attr("default_tensor")) {
        auto fallback = ctx.get_tensor("default_tensor");
        FRONT_END_OP_CONVERSION_CHECK(shape_size(fallback->get_shape()) == 1, ctx.where(),
                                      ": default_tensor must hold one value");
        return std::make_shared<op::v0::Constant>(*fallback, Shape{});
    }
    if (type == element::string)
        return std::make_shared<op::v0::Constant>(
            type, Shape{}, std::vector<std::string>{ctx.get_string("default_string", "_Unused")});
    if (type == element::f32)
        return std::make_shared<op::v0::Constant>(type, Shape{}, std::vector<float>{ctx.get_float("default_float", -0.0f)});
    if (type == element::i64)
        return std::make_shared<op::v0::Constant>(type, Shape{}, std::vector<int64_t>{ctx.get_int("default_int64", -1)});
    FRONT_END_OP_CONVERSION_CHECK(false, ctx.where(), ": values of type ", type, " need default_tensor");
    return nullptr;
}

OutputVector label_encoder(const NodeContext& ctx) {
    const auto keys = mapping_side(ctx, "keys");
    const auto values = mapping_side(ctx, "values");
    FRONT_END_OP_CONVERSION_CHECK(keys->get_shape() == values->get_shape(), ctx.where(), ": ", keys->get_shape()[0],
                                  " keys and ", values->get_shape()[0], " values");
    const auto fallback = mapping_default(ctx, values->get_element_type());
    return {std::make_shared<op::internal::LabelEncoder>(ctx.input(0), keys, values, fallback)};
}

// 1 where x > threshold, else 0, in x's element type.
OutputVector binarizer(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto above = std::make_shared<op::v1::Greater>(x, scalar_like(x, ctx.get_float("threshold", 0.0f)));
    return {std::make_shared<op::v1::Select>(above, scalar_like(x, 1.0), scalar_like(x, 0.0))};
}

// The elements of the last axis of x at the given indices (all of them, flattened); a 1-D x
// gives a [1, n] result.
OutputVector array_feature_extractor(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto indices = std::make_shared<op::v1::Reshape>(as_i64(ctx.input(1)), i64_const({-1}), false);
    // An index outside [0, width) fails the request naming the node (a negative one does not
    // count from the end).
    const auto gathered = std::make_shared<op::v1::Gather>(x, indices, i64_scalar(-1));
    gathered->set_friendly_name(ctx.node().name() + "/indices");
    Output<Node> picked = gathered;
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static() && rank.get_length() >= 1, ctx.where(),
                                  " needs an input of known rank, at least 1");
    if (rank.get_length() == 1)
        picked = std::make_shared<op::v0::Unsqueeze>(picked, i64_const({0}));
    return {picked};
}

// The values of a tensor attribute, or `fallback` when the node has none.
template <class T>
std::vector<T> tensor_values(const NodeContext& ctx, const std::string& name, std::vector<T> fallback = {}) {
    return ctx.has_attr(name) ? ctx.get_tensor(name)->cast_vector<T>() : fallback;
}

OutputVector tree_ensemble(const NodeContext& ctx) {
    op::internal::TreeEnsemble::Attributes a;
    a.aggregate_function = ctx.get_int("aggregate_function", 1);
    a.post_transform = ctx.get_int("post_transform", 0);
    a.n_targets = ctx.get_int("n_targets", 0);
    a.tree_roots = ctx.get_ints("tree_roots");
    a.nodes_featureids = ctx.get_ints("nodes_featureids");
    a.nodes_modes = tensor_values<int64_t>(ctx, "nodes_modes");
    a.nodes_splits = tensor_values<double>(ctx, "nodes_splits");
    a.nodes_truenodeids = ctx.get_ints("nodes_truenodeids");
    a.nodes_falsenodeids = ctx.get_ints("nodes_falsenodeids");
    a.nodes_trueleafs = ctx.get_ints("nodes_trueleafs");
    a.nodes_falseleafs = ctx.get_ints("nodes_falseleafs");
    a.nodes_missing_value_tracks_true = ctx.get_ints("nodes_missing_value_tracks_true");
    a.membership_values = tensor_values<double>(ctx, "membership_values");
    a.leaf_targetids = ctx.get_ints("leaf_targetids");
    a.leaf_weights = tensor_values<double>(ctx, "leaf_weights");
    return {std::make_shared<op::internal::TreeEnsemble>(ctx.input(0), std::move(a))};
}

// The weights or values of an older tree ensemble: the tensor form where given, else the floats.
std::vector<double> weights_of(const NodeContext& ctx, const std::string& name) {
    if (ctx.has_attr(name + "_as_tensor"))
        return ctx.get_tensor(name + "_as_tensor")->cast_vector<double>();
    const auto floats = ctx.get_floats(name);
    return {floats.begin(), floats.end()};
}

// The trees of TreeEnsembleRegressor (leaf entries "target_*") or TreeEnsembleClassifier
// ("class_*"), nodes named by tree and node id with the leaves among them and each leaf holding
// any number of (target, weight) entries, as TreeEnsemble's: interior nodes only, and branches
// that end in leaves of one target and weight. A tree is written once per target it weighs, its
// leaves holding that target's weight (0 where a leaf has none), so that the sum of the trees
// sums each target's weights. With `reached`, a leaf holds 1 for a target it weighs instead, so
// that the sum counts the weights that reach each target.
op::internal::TreeEnsemble::Attributes summed_trees(const NodeContext& ctx, const std::string& leaf, int64_t targets,
                                                    bool reached = false) {
    const auto tree_ids = ctx.get_ints("nodes_treeids"), node_ids = ctx.get_ints("nodes_nodeids");
    const auto features = ctx.get_ints("nodes_featureids");
    const auto modes = ctx.get_strings("nodes_modes");
    const auto true_ids = ctx.get_ints("nodes_truenodeids"), false_ids = ctx.get_ints("nodes_falsenodeids");
    const auto missing = ctx.get_ints("nodes_missing_value_tracks_true");
    const auto splits = weights_of(ctx, "nodes_values");
    const size_t count = tree_ids.size();
    const bool fits = node_ids.size() == count && features.size() == count && modes.size() == count &&
                      true_ids.size() == count && false_ids.size() == count && splits.size() == count &&
                      (missing.empty() || missing.size() == count);
    FRONT_END_OP_CONVERSION_CHECK(fits, ctx.where(), ": the nodes_* lists differ in length");
    std::map<std::pair<int64_t, int64_t>, size_t> index;  // (tree, node) -> position in the lists
    for (size_t i = 0; i < count; ++i)
        FRONT_END_OP_CONVERSION_CHECK(index.emplace(std::pair(tree_ids[i], node_ids[i]), i).second, ctx.where(),
                                      ": tree ", tree_ids[i], " names node ", node_ids[i], " twice");
    const auto target_trees = ctx.get_ints(leaf + "_treeids"), target_nodes = ctx.get_ints(leaf + "_nodeids");
    const auto target_ids = ctx.get_ints(leaf + "_ids");
    const auto target_weights = weights_of(ctx, leaf + "_weights");
    FRONT_END_OP_CONVERSION_CHECK(target_nodes.size() == target_trees.size() && target_ids.size() ==
                                      target_trees.size() && target_weights.size() == target_trees.size(),
                                  ctx.where(), ": the ", leaf, "_* lists differ in length");
    // (list position of a leaf, target) -> weight, and the targets each tree weighs.
    std::map<std::pair<size_t, int64_t>, double> leaf_weight;
    std::map<int64_t, std::set<int64_t>> tree_targets;
    for (size_t i = 0; i < target_trees.size(); ++i) {
        const auto at = index.find({target_trees[i], target_nodes[i]});
        FRONT_END_OP_CONVERSION_CHECK(at != index.end() && modes[at->second] == "LEAF", ctx.where(), ": ", leaf, " ",
                                      i, " names no leaf");
        FRONT_END_OP_CONVERSION_CHECK(target_ids[i] >= 0 && target_ids[i] < targets, ctx.where(), ": ", leaf,
                                      " id ", target_ids[i], " is not below ", targets);
        leaf_weight[{at->second, target_ids[i]}] += target_weights[i];
        tree_targets[target_trees[i]].insert(target_ids[i]);
    }
    static const std::map<std::string, int64_t> mode_numbers{{"BRANCH_LEQ", 0}, {"BRANCH_LT", 1},
                                                             {"BRANCH_GTE", 2}, {"BRANCH_GT", 3},
                                                             {"BRANCH_EQ", 4}, {"BRANCH_NEQ", 5}};
    op::internal::TreeEnsemble::Attributes a;
    a.aggregate_function = 1;
    a.n_targets = targets;
    // Node `i` of `tree` for `target`, written depth first; the returned reference is (is a
    // leaf, index among the leaves or the nodes).
    std::function<std::pair<bool, int64_t>(int64_t, int64_t, size_t, size_t)> write;
    write = [&](int64_t tree, int64_t target, size_t i, size_t depth) -> std::pair<bool, int64_t> {
        FRONT_END_OP_CONVERSION_CHECK(depth <= count, ctx.where(), ": tree ", tree, " loops back on itself");
        if (modes[i] == "LEAF") {
            const auto weight = leaf_weight.find({i, target});
            a.leaf_targetids.push_back(target);
            const bool weighs = weight != leaf_weight.end();
            a.leaf_weights.push_back(reached ? double(weighs) : weighs ? weight->second : 0.0);
            return {true, static_cast<int64_t>(a.leaf_weights.size() - 1)};
        }
        const auto mode = mode_numbers.find(modes[i]);
        FRONT_END_OP_CONVERSION_CHECK(mode != mode_numbers.end(), ctx.where(), ": node mode '", modes[i],
                                      "' is not known");
        const auto own = static_cast<int64_t>(a.nodes_featureids.size());
        a.nodes_featureids.push_back(features[i]);
        a.nodes_modes.push_back(mode->second);
        a.nodes_splits.push_back(splits[i]);
        a.nodes_missing_value_tracks_true.push_back(missing.empty() ? 0 : missing[i]);
        for (auto* list : {&a.nodes_truenodeids, &a.nodes_falsenodeids, &a.nodes_trueleafs, &a.nodes_falseleafs})
            list->push_back(0);
        for (const bool branch : {true, false}) {
            const auto next = index.find({tree, branch ? true_ids[i] : false_ids[i]});
            FRONT_END_OP_CONVERSION_CHECK(next != index.end(), ctx.where(), ": tree ", tree, " has no node ",
                                          branch ? true_ids[i] : false_ids[i]);
            const auto [leaf, to] = write(tree, target, next->second, depth + 1);
            (branch ? a.nodes_truenodeids : a.nodes_falsenodeids)[own] = to;
            (branch ? a.nodes_trueleafs : a.nodes_falseleafs)[own] = leaf;
        }
        return {false, own};
    };
    for (const auto& [tree, weighed] : tree_targets) {
        const auto root = index.find({tree, 0});
        FRONT_END_OP_CONVERSION_CHECK(root != index.end(), ctx.where(), ": tree ", tree, " has no node 0");
        for (const int64_t target : weighed) {
            const auto [leaf, at] = write(tree, target, root->second, 0);
            if (leaf) {  // a lone leaf: a root whose two branches are that leaf
                a.nodes_featureids.push_back(0);
                a.nodes_modes.push_back(0);
                a.nodes_splits.push_back(0.0);
                a.nodes_missing_value_tracks_true.push_back(0);
                a.nodes_truenodeids.push_back(at);
                a.nodes_falsenodeids.push_back(at);
                a.nodes_trueleafs.push_back(1);
                a.nodes_falseleafs.push_back(1);
            }
            a.tree_roots.push_back(leaf ? static_cast<int64_t>(a.nodes_featureids.size() - 1) : at);
        }
    }
    return a;
}

// The ensemble's scores [N, targets]: the sum of the trees, averaged over the trees where asked,
// plus base_values, then the post transform; computed in the input's type (f32 for integers).
Output<Node> ensemble_scores(const NodeContext& ctx, const std::string& leaf, int64_t targets, bool average) {
    const auto transform = ctx.get_string("post_transform", "NONE");
    FRONT_END_OP_CONVERSION_CHECK(transform == "NONE" || transform == "LOGISTIC" || transform == "SOFTMAX",
                                  ctx.where(), ": post_transform '", transform, "' is not supported");
    const auto x = ctx.input(0).get_element_type().is_real() ? ctx.input(0) : as_type(ctx.input(0), element::f32);
    Output<Node> y = std::make_shared<op::internal::TreeEnsemble>(x, summed_trees(ctx, leaf, targets));
    if (average) {
        const auto trees = ctx.get_ints("nodes_treeids");
        const size_t count = std::set<int64_t>(trees.begin(), trees.end()).size();
        y = std::make_shared<op::v1::Divide>(y, scalar_like(y, static_cast<double>(std::max<size_t>(count, 1))));
    }
    const auto base = weights_of(ctx, "base_values");
    if (!base.empty()) {
        FRONT_END_OP_CONVERSION_CHECK(static_cast<int64_t>(base.size()) == targets, ctx.where(), ": ", base.size(),
                                      " base_values for ", targets, " targets");
        const auto values = std::make_shared<op::v0::Constant>(element::f64, Shape{base.size()}, base);
        y = std::make_shared<op::v1::Add>(y, as_type(values, x.get_element_type()));
    }
    if (transform == "LOGISTIC")
        y = std::make_shared<op::v0::Sigmoid>(y);
    else if (transform == "SOFTMAX")
        y = std::make_shared<op::v8::Softmax>(y, -1);
    return as_type(y, element::f32);
}

OutputVector tree_ensemble_regressor(const NodeContext& ctx) {
    const auto aggregate = ctx.get_string("aggregate_function", "SUM");
    FRONT_END_OP_CONVERSION_CHECK(aggregate == "SUM" || aggregate == "AVERAGE", ctx.where(), ": aggregate_function '",
                                  aggregate, "' is not supported (SUM and AVERAGE are)");
    return {ensemble_scores(ctx, "target", ctx.get_int("n_targets", 1), aggregate == "AVERAGE")};
}

// Two classes of which the trees weigh one: the weighed class's summed score s decides alone.
// The label is the second class's where s > 0.5 (every weight at least 0) or s > 0 (else).
// The scores are those of two classes, the other scoring 0, when the second class is weighed;
// when the first is, s is the second class's score and the first's its complement: 1 - s
// (every weight at least 0) or -s, and 1 - sigmoid(s) against sigmoid(s) under LOGISTIC.
OutputVector one_class_of_two(const NodeContext& ctx,
                              const std::shared_ptr<op::v0::Constant>& labels,
                              int64_t weighed) {
    const auto base = weights_of(ctx, "base_values");
    FRONT_END_OP_CONVERSION_CHECK(std::all_of(base.begin(), base.end(), [](double v) { return v == 0.0; }),
                                  ctx.where(), ": base_values are not supported for two classes of which the trees "
                                  "weigh only one");
    const auto weights = weights_of(ctx, "class_weights");
    const bool positive = std::all_of(weights.begin(), weights.end(), [](double w) { return w >= 0.0; });
    const auto x = ctx.input(0).get_element_type().is_real() ? ctx.input(0) : as_type(ctx.input(0), element::f32);
    const auto trees = std::make_shared<op::internal::TreeEnsemble>(x, summed_trees(ctx, "class", 2));
    const auto s = std::make_shared<op::v1::ReduceSum>(trees, i64_const({1}), true);  // the other column is 0
    const auto second = std::make_shared<op::v1::Greater>(s, scalar_like(s, positive ? 0.5 : 0.0));
    const auto index = std::make_shared<op::v1::Reshape>(as_i64(second), i64_const({-1}), false);
    const auto label = std::make_shared<op::v8::Gather>(labels, index, i64_scalar(0));
    if (weighed == 1)
        return {label, ensemble_scores(ctx, "class", 2, false)};
    const auto transform = ctx.get_string("post_transform", "NONE");
    Output<Node> p = s;
    if (transform == "LOGISTIC")
        p = std::make_shared<op::v0::Sigmoid>(s);
    else
        FRONT_END_OP_CONVERSION_CHECK(transform == "NONE" || transform == "SOFTMAX", ctx.where(), ": post_transform '",
                                      transform, "' is not supported");
    const double complement = positive || transform == "LOGISTIC" ? 1.0 : 0.0;
    const auto other = std::make_shared<op::v1::Subtract>(scalar_like(p, complement), p);
    return {label, as_type(std::make_shared<op::v0::Concat>(OutputVector{other, p}, 1), element::f32)};
}

// The label of the highest score (the first of equal ones) and the scores of every class.
OutputVector tree_ensemble_classifier(const NodeContext& ctx) {
    std::shared_ptr<op::v0::Constant> labels;
    if (ctx.has_attr("classlabels_strings")) {
        const auto strings = ctx.get_strings("classlabels_strings");
        labels = std::make_shared<op::v0::Constant>(element::string, Shape{strings.size()}, strings);
    } else {
        const auto ints = ctx.get_ints("classlabels_int64s");
        labels = std::make_shared<op::v0::Constant>(element::i64, Shape{ints.size()}, ints);
    }
    const auto classes = static_cast<int64_t>(shape_size(labels->get_shape()));
    FRONT_END_OP_CONVERSION_CHECK(classes > 0, ctx.where(), ": no class labels");
    const auto class_ids = ctx.get_ints("class_ids");
    const std::set<int64_t> weighed(class_ids.begin(), class_ids.end());
    if (classes == 2 && weighed.size() == 1 && *weighed.begin() >= 0 && *weighed.begin() < 2)
        return one_class_of_two(ctx, labels, *weighed.begin());
    const auto scores = ensemble_scores(ctx, "class", classes, false);
    // A class that no weight reaches is no candidate, whatever its score.
    const auto x = ctx.input(0).get_element_type().is_real() ? ctx.input(0) : as_type(ctx.input(0), element::f32);
    const auto reached = std::make_shared<op::internal::TreeEnsemble>(x, summed_trees(ctx, "class", classes, true));
    const auto candidates = std::make_shared<op::v1::Select>(
        std::make_shared<op::v1::Greater>(reached, scalar_like(reached, 0.0)), scores,
        scalar_like(scores, -std::numeric_limits<double>::infinity()));
    const auto top = std::make_shared<op::v11::TopK>(candidates, i64_scalar(1), 1, op::TopKMode::MAX,
                                                     op::TopKSortType::NONE, element::i64, true);
    const auto index = std::make_shared<op::v1::Reshape>(top->output(1), i64_const({-1}), false);
    return {std::make_shared<op::v8::Gather>(labels, index, i64_scalar(0)), scores};
}

}  // namespace

void add_ml_translators(TranslatorTable& table) {
    table.add("LabelEncoder", 2, label_encoder, ml_domain);
    table.add("Binarizer", 1, binarizer, ml_domain);
    table.add("ArrayFeatureExtractor", 1, array_feature_extractor, ml_domain);
    table.add("TreeEnsemble", 5, tree_ensemble, ml_domain);
    table.add("TreeEnsembleRegressor", 1, tree_ensemble_regressor, ml_domain);
    table.add("TreeEnsembleClassifier", 1, tree_ensemble_classifier, ml_domain);
}

}  // namespace qx::onnx_fe
