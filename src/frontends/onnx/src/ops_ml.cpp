// Translators of the ai.onnx.ml operators: LabelEncoder and TreeEnsemble onto the core's
// operations of those names, Binarizer and ArrayFeatureExtractor onto comparisons and gathers.
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/label_encoder.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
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
    Output<Node> picked = std::make_shared<op::v8::Gather>(x, indices, i64_scalar(-1));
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

}  // namespace

void add_ml_translators(TranslatorTable& table) {
    table.add("LabelEncoder", 2, label_encoder, ml_domain);
    table.add("Binarizer", 1, binarizer, ml_domain);
    table.add("ArrayFeatureExtractor", 1, array_feature_extractor, ml_domain);
    table.add("TreeEnsemble", 5, tree_ensemble, ml_domain);
}

}  // namespace qx::onnx_fe
