// ScaledDotProductAttention's shape inference, and SDPAToPagedAttention on a two-layer decoder:
// one layer keeps its cache in variables (grouped heads, causal), the other takes past key/values
// as inputs and returns the present ones (a boolean mask input, an explicit scale). The rewritten
// model is checked node by node and computes the original's numbers for a prefill and a step.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "error_checks.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/assign.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/fused_attention.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/paged_attention.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/read_value.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/scaled_dot_product_attention.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/pass/sdpa_to_paged_attention.hpp"
#include "quorvix/runtime/core.hpp"

using namespace qx;
using qx::test::expect_error;
using Attention = qx::op::v13::ScaledDotProductAttention;

namespace {

// Names are set only when one is given: the friendly name, which parameter_names reads, and the
// output tensor names.
std::shared_ptr<op::v0::Parameter> parameter(const element::Type& type, const PartialShape& shape,
                                             const std::string& name = "") {
    auto p = std::make_shared<op::v0::Parameter>(type, shape);
    if (!name.empty()) {
        p->set_friendly_name(name);
        p->output(0).set_names({name});
    }
    return p;
}

// Strided query, key and value (heads read from a [B, S, H, D] layout, and a last axis that is not
// dense) give the results of their dense copies.
TEST(ScaledDotProductAttention, ReadsStridedOperands) {
    const Shape heads{2, 3, 5, 4};  // [B, H, S, D]
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<float> memory(3 * shape_size(heads));
    for (float& v : memory)
        v = normal(rng);
    // Turns element strides into the byte strides the Tensor constructor takes, for example 12
    // elements into 48 bytes.
    const auto bytes = [](std::initializer_list<size_t> elements) {
        Strides strides;
        for (const size_t e : elements)
            strides.push_back(e * sizeof(float));
        return strides;
    };
    const Attention attention(OutputVector{parameter(element::f32, heads), parameter(element::f32, heads),
                                           parameter(element::f32, heads)},
                              true);
    // [B, S, H, D] memory seen as [B, H, S, D]; and [B, H, D, S] memory seen with its last axes swapped.
    for (const Strides& strides : {bytes({60, 4, 12, 1}), bytes({60, 20, 1, 5})}) {
        TensorVector strided, dense;
        // Each part takes its own 120-element slice of memory. With strides 60, 4, 12, 1, index
        // [b, h, s, d] reads b*60 + s*12 + h*4 + d, which is the place of [b, s, h, d] in a [2, 5,
        // 3, 4] buffer.
        for (size_t part = 0; part < 3; ++part)
            strided.emplace_back(element::f32, heads, memory.data() + part * shape_size(heads), strides);
        for (const Tensor& t : strided) {
            // The dense copies hold the same values in the default layout, so the two evaluations
            // can differ only in how the operands are read.
            dense.emplace_back(element::f32, heads);
            t.copy_to(dense.back());
        }
        TensorVector expected(1), actual(1);
        ASSERT_TRUE(attention.evaluate(expected, dense));
        ASSERT_TRUE(attention.evaluate(actual, strided));
        const float* e = expected[0].data<const float>();
        const float* a = actual[0].data<const float>();
        // Results must be equal within a few units in the last place, so strided reading may not
        // change the arithmetic.
        for (size_t i = 0; i < expected[0].get_size(); ++i)
            ASSERT_FLOAT_EQ(a[i], e[i]) << i;
    }
}

// A FusedAttention with "broadcast" (what a scaled dot product becomes where a Transpose merges
// its heads) gives the scaled dot product's numbers in [B, S, H, Dv]: batches of 1, one query head
// over several key/value heads, grouped heads, masks of one key, one query or one batch entry.
TEST(FusedAttention, BroadcastsAsScaledDotProduct) {
    // The query is [B, H, S, D], the key [B, Hk, Sk, D] and the value [B, Hk, Sk, Dv]. The mask is
    // broadcast to [B, H, S, Sk].
    struct Case {
        std::string name;
        Shape query, key, value, mask;  // mask: empty for none
    };
    const std::vector<Case> cases = {
        {"keys and values of one batch entry", {3, 2, 5, 4}, {1, 2, 6, 4}, {1, 2, 6, 3}, {3, 1, 5, 6}},
        {"a query of one batch entry", {1, 2, 5, 4}, {3, 2, 6, 4}, {3, 2, 6, 3}, {}},
        {"one query head, three key/value heads", {2, 1, 5, 4}, {2, 3, 6, 4}, {2, 3, 6, 3}, {1, 3, 1, 6}},
        {"grouped heads, a mask of one key", {2, 4, 5, 4}, {2, 2, 6, 4}, {2, 2, 6, 3}, {2, 1, 5, 1}},
        {"a mask of one row for the batch", {2, 3, 7, 4}, {2, 3, 7, 4}, {2, 3, 7, 4}, {1, 1, 1, 7}},
    };
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    const auto random = [&](const Shape& shape) {
        Tensor t(element::f32, shape);
        for (size_t i = 0; i < t.get_size(); ++i)
            t.data<float>()[i] = normal(rng);
        return t;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TensorVector inputs{random(c.query), random(c.key), random(c.value)};
        OutputVector args{parameter(element::f32, c.query), parameter(element::f32, c.key),
                          parameter(element::f32, c.value)};
        // FusedAttention always takes a mask as its fourth input, so a case without one gets this
        // scalar zero.
        auto mask = std::make_shared<op::v0::Constant>(element::f32, Shape{}, std::vector<float>{0.0f});
        if (!c.mask.empty()) {
            inputs.push_back(random(c.mask));
            args.push_back(parameter(element::f32, c.mask));
        }
        TensorVector expected(1);
        // The expected result is the scaled dot product without causal masking, in [B, H, S, Dv].
        ASSERT_TRUE(Attention(args, false).evaluate(expected, inputs));

        op::internal::FusedAttention::Attributes attributes;
        // query_major_output makes the result [B, S, H, Dv], and the index mapping below undoes
        // that.
        attributes.query_major_output = attributes.broadcast = true;
        // Open shapes, as at open batch sizes: the sizes are checked on the run's tensors.
        OutputVector open{parameter(element::f32, PartialShape::dynamic(4)),
                          parameter(element::f32, PartialShape::dynamic(4)),
                          parameter(element::f32, PartialShape::dynamic(4)),
                          c.mask.empty() ? Output<Node>(mask) : parameter(element::f32, PartialShape::dynamic(4)),
                          op::v0::Constant::create(element::i64, Shape{}, {0}),
                          op::v0::Constant::create(element::i64, Shape{}, {1000})};
        // The run tensors follow the open inputs in order: query, key, value, the mask, then the
        // two i64 scalars 0 and 1000 that the graph also holds as constants.
        TensorVector fused_inputs = inputs;
        if (c.mask.empty())
            fused_inputs.push_back(mask->get_tensor_view());
        fused_inputs.push_back(Tensor(element::i64, Shape{}));
        fused_inputs.back().data<int64_t>()[0] = 0;
        fused_inputs.push_back(Tensor(element::i64, Shape{}));
        fused_inputs.back().data<int64_t>()[0] = 1000;
        TensorVector actual(1);
        ASSERT_TRUE(op::internal::FusedAttention(open, attributes).evaluate(actual, fused_inputs));

        const Shape& want = expected[0].get_shape();  // [B, H, S, Dv]
        ASSERT_EQ(actual[0].get_shape(), (Shape{want[0], want[2], want[1], want[3]}));
        const float* e = expected[0].data<const float>();
        const float* a = actual[0].data<const float>();
        // Element [b, h, s, d] of the expected output sits at ((b*S + s)*H + h)*Dv + d in the
        // fused one. In the first case (H 2, S 5, Dv 3), [0, 1, 0, 0] is at 15 in the expected
        // output and at 3 in the fused one.
        for (size_t b = 0; b < want[0]; ++b)
            for (size_t h = 0; h < want[1]; ++h)
                for (size_t s = 0; s < want[2]; ++s)
                    for (size_t d = 0; d < want[3]; ++d)
                        ASSERT_NEAR(a[((b * want[2] + s) * want[1] + h) * want[3] + d],
                                    e[((b * want[1] + h) * want[2] + s) * want[3] + d], 1e-5f)
                            << b << " " << h << " " << s << " " << d;
    }
}

TEST(ScaledDotProductAttention, InfersShapes) {
    const auto f32 = element::f32;
    // The output broadcasts the query's leading axes against the key, value and mask, and takes
    // its last axis from the value. For example, query [1, 4, 3, 8], key [2, 1, 5, 8] and mask [2,
    // 1, 1, 5] give batch 2 and 4 heads, so [2, 4, 3, 8]. Two key heads against four query heads
    // are grouped instead.
    struct Case {
        PartialShape query, key, value;
        PartialShape mask;  // rank 0 dynamic: no mask
        PartialShape expected;
    };
    const Case cases[] = {
        {{2, 4, 3, 8}, {2, 4, 5, 8}, {2, 4, 5, 6}, PartialShape::dynamic(), {2, 4, 3, 6}},
        {{2, 4, 3, 8}, {2, 2, 5, 8}, {2, 2, 5, 8}, {3, 5}, {2, 4, 3, 8}},          // grouped heads
        {{1, 4, 3, 8}, {2, 1, 5, 8}, {1, 1, 5, 8}, {2, 1, 1, 5}, {2, 4, 3, 8}},    // broadcast batch and heads
        {{3, 8}, {5, 8}, {5, 2}, {5}, {3, 2}},
        {{-1, 4, -1, 8}, {-1, 2, -1, 8}, {-1, 2, -1, 8}, PartialShape::dynamic(), {-1, 4, -1, 8}},
    };
    for (const auto& c : cases) {
        OutputVector args{parameter(f32, c.query), parameter(f32, c.key), parameter(f32, c.value)};
        // A mask is added only when its rank is known, and it is given boolean elements.
        if (c.mask.rank().is_static())
            args.push_back(parameter(element::boolean, c.mask));
        EXPECT_EQ(Attention(args, false).get_output_partial_shape(0), c.expected) << c.query << c.key;
    }
}

TEST(ScaledDotProductAttention, RefusesInputsThatDoNotFit) {
    const auto f32 = element::f32;
    // make builds the inputs at once, but constructs the causal attention only when the returned
    // lambda runs inside expect_error.
    auto make = [&](PartialShape q, PartialShape k, PartialShape v, OutputVector extra = {}) {
        OutputVector args{parameter(f32, q), parameter(f32, k), parameter(f32, v)};
        args.insert(args.end(), extra.begin(), extra.end());
        return [args] { Attention(args, true); };
    };
    // Each case breaks one rule: key depth 4 against query depth 8, then 5 keys against 6 values,
    // then 3 key heads that neither equal nor divide 4 query heads, then batch 3 against 2.
    expect_error(make({2, 4, 3, 8}, {2, 4, 5, 4}, {2, 4, 5, 8}), "query depth");
    expect_error(make({2, 4, 3, 8}, {2, 4, 5, 8}, {2, 4, 6, 8}), "different numbers of keys");
    expect_error(make({2, 4, 3, 8}, {2, 3, 5, 8}, {2, 3, 5, 8}), "do not broadcast (axis 1)");
    expect_error(make({2, 4, 3, 8}, {3, 4, 5, 8}, {3, 4, 5, 8}), "do not broadcast (axis 0)");
    // A [4, 5] mask cannot cover 3 query rows, and an i32 mask is refused for its type. The f32
    // mask in the next case passes, and the scale of two values is what is refused there.
    expect_error(make({2, 4, 3, 8}, {2, 4, 5, 8}, {2, 4, 5, 8}, {parameter(f32, {4, 5})}), "does not broadcast");
    expect_error(make({2, 4, 3, 8}, {2, 4, 5, 8}, {2, 4, 5, 8}, {parameter(element::i32, {3, 5})}), "boolean");
    expect_error(make({2, 4, 3, 8}, {2, 4, 5, 8}, {2, 4, 5, 8}, {parameter(f32, {3, 5}), parameter(f32, {2})}),
                 "single value");
    expect_error([] { Attention({parameter(element::i32, {3, 8}), parameter(element::i32, {3, 8}),
                                 parameter(element::i32, {3, 8})}, false); },
                 "floating point");
}

// ---- the decoder -------------------------------------------------------------------------

constexpr size_t kBatch = 2, kWidth = 16, kHeads = 4, kDepth = 8;
// The attention output of kHeads x kDepth is flattened to kWidth * 2, so 4 * 8 must equal 2 * 16.
// Layer 0 groups its 4 query heads over 2 key/value heads.
constexpr size_t kKvHeads0 = 2, kKvHeads1 = 4;

// Values depend only on the seed: the same seed gives the same values, drawn with standard
// deviation spread.
Tensor random_tensor(const Shape& shape, unsigned seed, float spread = 0.3f) {
    Tensor t(element::f32, shape);
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, spread);
    for (size_t i = 0; i < t.get_size(); ++i)
        t.data<float>()[i] = normal(gen);
    return t;
}

Output<Node> i64(const std::vector<int64_t>& values) {
    return std::make_shared<op::v0::Constant>(element::i64, Shape{values.size()}, values)->output(0);
}

Output<Node> weight(size_t rows, size_t cols, unsigned seed) {
    return std::make_shared<op::v0::Constant>(random_tensor({rows, cols}, seed))->output(0);
}

// x [B, L, C] projected to [B, heads, L, D].
Output<Node> heads_of(const Output<Node>& x, size_t heads, unsigned seed) {
    // For example, with B 2, L 3 and 2 heads, [2, 3, 16] x [16, 16] gives [2, 3, 16]. The Reshape
    // with special zero keeps B and L from its input to give [2, 3, 2, 8], and the Transpose gives
    // [2, 2, 3, 8].
    auto projected = std::make_shared<op::v0::MatMul>(x, weight(kWidth, heads * kDepth, seed));
    auto split = std::make_shared<op::v1::Reshape>(projected, i64({0, 0, int64_t(heads), int64_t(kDepth)}), true);
    return std::make_shared<op::v1::Transpose>(split, i64({0, 2, 1, 3}));
}

// Keeps each layer's attention and query node so the tests can find them again after the rewrite.
struct Decoder {
    std::shared_ptr<Model> model;
    std::vector<std::shared_ptr<Node>> attentions, queries;
};

// Layer 0: variables, 2 key/value heads for 4 query heads, causal. Layer 1: past_key/past_value
// inputs, present outputs, the boolean mask input "attention_mask" [L, S] and scale 0.2.
Decoder make_decoder() {
    // The batch is fixed at 2 and the length is open, so one model serves both the prefill of 3
    // tokens and the step of 1.
    auto x = parameter(element::f32, {int64_t(kBatch), -1, int64_t(kWidth)}, "x");
    auto mask = parameter(element::boolean, {-1, -1}, "attention_mask");
    ParameterVector parameters{x, mask};
    ResultVector results;
    SinkVector sinks;
    op::util::VariableVector variables;
    Decoder decoder;
    Output<Node> hidden = x;
    for (size_t layer = 0; layer < 2; ++layer) {
        const size_t kv_heads = layer == 0 ? kKvHeads0 : kKvHeads1;
        // Seeds 0 and 10 keep the layers apart. Within a layer, the query, key, value and output
        // projections use offsets 1, 2, 3 and 5.
        const unsigned seed = 10 * unsigned(layer);
        auto query = heads_of(hidden, kHeads, seed + 1);
        OutputVector cached;
        for (size_t kv = 0; kv < 2; ++kv) {
            const auto fresh = heads_of(hidden, kv_heads, seed + 2 + unsigned(kv));
            const PartialShape past_shape{int64_t(kBatch), int64_t(kv_heads), -1, int64_t(kDepth)};
            const std::string name = std::string(kv ? "past_value." : "past_key.") + std::to_string(layer);
            Output<Node> past;
            if (layer == 0) {
                auto variable = std::make_shared<op::util::Variable>(op::util::VariableInfo{past_shape, element::f32, name});
                // A zero-length initial value on the position axis makes the first read empty, so
                // the Concat then holds only the new keys or values.
                auto zeros = std::make_shared<op::v0::Constant>(element::f32, Shape{kBatch, kv_heads, 0, kDepth});
                past = std::make_shared<op::v6::ReadValue>(zeros, variable);
                auto concat = std::make_shared<op::v0::Concat>(OutputVector{past, fresh}, 2);
                // The Assign stores past plus new, so the next run reads every position seen so
                // far.
                sinks.push_back(std::make_shared<op::v6::Assign>(concat, variable));
                variables.push_back(variable);
                cached.push_back(concat);
            } else {
                auto input = parameter(element::f32, past_shape, name);
                // The parameter order becomes x, attention_mask, past_key.1, past_value.1, and the
                // original run's input list follows that order.
                parameters.push_back(input);
                auto concat = std::make_shared<op::v0::Concat>(OutputVector{input, fresh}, 2);
                results.push_back(std::make_shared<op::v0::Result>(concat));
                cached.push_back(concat);
            }
        }
        OutputVector args{query, cached[0], cached[1]};
        if (layer == 1) {
            args.push_back(mask);
            // The scale goes in fifth, after the mask. Layer 0 gets neither and is causal; layer 1
            // is not causal.
            args.push_back(std::make_shared<op::v0::Constant>(element::f32, Shape{}, 0.2f));
        }
        auto attention = std::make_shared<Attention>(args, layer == 0);
        attention->set_friendly_name("attention." + std::to_string(layer));
        decoder.attentions.push_back(attention);
        decoder.queries.push_back(query.get_node_shared_ptr());
        auto merged = std::make_shared<op::v1::Transpose>(attention, i64({0, 2, 1, 3}));
        // Merging the heads gives [B, L, 32]. The output weight maps this back to 16, and the Add
        // keeps a residual path.
        auto flat = std::make_shared<op::v1::Reshape>(merged, i64({0, 0, int64_t(kWidth * 2)}), true);
        hidden = std::make_shared<op::v1::Add>(hidden, std::make_shared<op::v0::MatMul>(flat, weight(kWidth * 2, kWidth, seed + 5)));
    }
    // Putting the hidden state first makes the outputs [hidden, present key 1, present value 1],
    // so expected[0] is the decoder's output.
    results.insert(results.begin(), std::make_shared<op::v0::Result>(hidden));
    decoder.model = std::make_shared<Model>(results, sinks, parameters, variables, "decoder");
    return decoder;
}

std::vector<std::string> parameter_names(const Model& model) {
    std::vector<std::string> names;
    for (const auto& p : model.get_parameters())
        names.push_back(p->get_friendly_name());
    return names;
}

// Counts PagedAttentionExtension nodes in topological order and returns the one at index layer, or
// null when there are fewer.
std::shared_ptr<op::PagedAttentionExtension> paged_of(const Model& model, size_t layer) {
    size_t n = 0;
    for (const auto& node : model.get_ordered_ops())
        if (auto paged = as_type_ptr<op::PagedAttentionExtension>(node))
            if (n++ == layer)
                return paged;
    return nullptr;
}

Tensor i32_tensor(const std::vector<int32_t>& values, Shape shape = {}) {
    // One value with no shape gives a scalar and several give a 1-D tensor: {4} becomes [] and {0,
    // 3, 6} becomes [3]. A given shape is used as it is and must hold values.size() elements.
    if (shape.empty() && values.size() != 1)
        shape = Shape{values.size()};
    Tensor t(element::i32, shape);
    std::copy(values.begin(), values.end(), t.data<int32_t>());
    return t;
}

Tensor lower_triangle(size_t rows, size_t cols) {
    // An element is true where column j <= row i, the causal pattern; 2 x 2 gives [[1, 0], [1,
    // 1]]. Each boolean element is written as one byte.
    Tensor t(element::boolean, Shape{rows, cols});
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j)
            static_cast<char*>(t.data())[i * cols + j] = j <= i;
    return t;
}

// Compares only the first count elements, with an absolute tolerance of 1e-5.
void expect_close(const Tensor& actual, const float* expected, size_t count) {
    ASSERT_GE(actual.get_size(), count);
    for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(actual.data<const float>()[i], expected[i], 1e-5f) << "at " << i;
}

TEST(SDPAToPagedAttention, RewritesEachLayerNodeByNode) {
    Decoder decoder = make_decoder();
    // run_on_model returns true when it rewrote something.
    ASSERT_TRUE(pass::SDPAToPagedAttention().run_on_model(decoder.model));
    const Model& model = *decoder.model;
    // Running inference again over the rewritten graph checks that every node's types still fit.
    model.validate_nodes_and_infer_types();

    // attention_mask, past_key.1 and past_value.1 are gone. Each layer gets a key and a value
    // cache, and the last five inputs are shared by both layers.
    EXPECT_EQ(parameter_names(model),
              (std::vector<std::string>{"x", "key_cache.0", "value_cache.0", "key_cache.1", "value_cache.1", "past_lens",
                                        "subsequence_begins", "block_indices", "block_indices_begins",
                                        "max_context_len"}));
    // The present key/value results, and layer 0's Assigns and variables, are removed.
    EXPECT_EQ(model.get_results().size(), 1u);
    EXPECT_TRUE(model.get_sinks().empty());
    EXPECT_TRUE(model.get_variables().empty());
    for (const auto& node : model.get_ordered_ops())
        EXPECT_FALSE(as_type_ptr<Attention>(node) || as_type_ptr<op::v6::ReadValue>(node) ||
                     as_type_ptr<op::v0::Concat>(node))
            << node->get_friendly_name();

    const auto& parameters = model.get_parameters();
    for (size_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        auto paged = paged_of(model, layer);
        ASSERT_TRUE(paged);
        EXPECT_TRUE(paged->get_write_kv_cache());
        const int64_t kv_heads = layer == 0 ? kKvHeads0 : kKvHeads1;
        // query, key, value: Reshape [-1, heads * D] of Transpose(0, 2, 1, 3) of the projection.
        for (size_t i = 0; i < 3; ++i) {
            auto reshape = as_type_ptr<op::v1::Reshape>(paged->get_input_node_shared_ptr(i));
            ASSERT_TRUE(reshape);
            EXPECT_TRUE(as_type_ptr<op::v1::Transpose>(reshape->get_input_node_shared_ptr(0)));
            EXPECT_EQ(paged->get_input_partial_shape(i),
                      (PartialShape{-1, (i == 0 ? int64_t(kHeads) : kv_heads) * int64_t(kDepth)}));
        }
        // The query's Reshape reads a new Transpose whose input is the original query node, so the
        // projection itself is kept.
        EXPECT_EQ(paged->get_input_node_ptr(0)->get_input_node_ptr(0)->get_input_node_shared_ptr(0),
                  decoder.queries[layer]);
        // Layer 0's caches are parameters 1 and 2, and layer 1's are 3 and 4. Inputs 5 to 8 and
        // input 12 come from the same parameters in both layers.
        EXPECT_EQ(paged->get_input_node_shared_ptr(3), parameters[1 + 2 * layer]);
        EXPECT_EQ(paged->get_input_node_shared_ptr(4), parameters[2 + 2 * layer]);
        // The cache layout is [blocks, kv heads, block size, D], with the counts of blocks and
        // positions left open.
        EXPECT_EQ(paged->get_input_partial_shape(3), (PartialShape{-1, kv_heads, -1, int64_t(kDepth)}));
        for (size_t i = 5; i <= 8; ++i)
            EXPECT_EQ(paged->get_input_node_shared_ptr(i), parameters[i]);
        EXPECT_EQ(paged->get_input_node_shared_ptr(12), parameters[9]);
        // The scale: 1 / sqrt(D) when the attention had none, its own scale as a scalar otherwise.
        auto scale = as_type_ptr<op::v0::Constant>(paged->get_input_node_shared_ptr(9));
        if (layer == 0) {
            ASSERT_TRUE(scale);
            // For D = 8 this is 1 / sqrt(8), about 0.3536.
            EXPECT_FLOAT_EQ(scale->cast_vector<float>()[0], 1.0f / std::sqrt(float(kDepth)));
        } else {
            // Layer 1's 0.2 constant reaches the node through a Reshape to a scalar.
            EXPECT_TRUE(as_type_ptr<op::v1::Reshape>(paged->get_input_node_shared_ptr(9)));
        }
        EXPECT_EQ(paged->get_input_partial_shape(9), PartialShape{});
        // Input 10 is the i32 constant {0}, and input 11 has shape [0], so it holds no elements.
        EXPECT_EQ(as_type_ptr<op::v0::Constant>(paged->get_input_node_shared_ptr(10))->cast_vector<int32_t>(),
                  std::vector<int32_t>{0});
        EXPECT_EQ(paged->get_input_partial_shape(11), PartialShape{0});
        // Output: Reshape to the query's token shape, Transpose back, named like the attention.
        const auto consumers = paged->output(0).get_target_inputs();
        ASSERT_EQ(consumers.size(), 1u);
        Node* unflat = consumers.begin()->get_node();
        ASSERT_TRUE(as_type_ptr<op::v1::Reshape>(unflat->shared_from_this()));
        EXPECT_TRUE(as_type_ptr<op::v3::ShapeOf>(unflat->get_input_node_shared_ptr(1)));
        Node* back = unflat->output(0).get_target_inputs().begin()->get_node();
        EXPECT_TRUE(as_type_ptr<op::v1::Transpose>(back->shared_from_this()));
        EXPECT_EQ(back->get_friendly_name(), "attention." + std::to_string(layer));
        EXPECT_EQ(back->get_output_partial_shape(0), (PartialShape{int64_t(kBatch), int64_t(kHeads), -1, int64_t(kDepth)}));
    }
}

// The original model over all tokens against the rewritten one over a prefill of `prefill`
// tokens and then one step of one token, through caches of 2-position blocks, evaluated and on the
// CPU device (both store the new keys and values into the caches given).
TEST(SDPAToPagedAttention, ComputesTheOriginalsNumbers) {
    // A prefill of 3 and a step of 1 cover all 4 tokens. With blocks of 2 positions, each sequence
    // needs 2 blocks, 4 in all.
    constexpr size_t prefill = 3, total = 4, block = 2;
    const Tensor x = random_tensor({kBatch, total, kWidth}, 7, 1.0f);
    TensorVector expected;
    {
        Decoder original = make_decoder();
        // The original runs once over all 4 tokens, with a causal 4 x 4 mask and empty past_key.1
        // and past_value.1 of length 0.
        TensorVector inputs{x, lower_triangle(total, total), Tensor(element::f32, Shape{kBatch, kKvHeads1, 0, kDepth}),
                            Tensor(element::f32, Shape{kBatch, kKvHeads1, 0, kDepth})};
        ASSERT_TRUE(original.model->evaluate(expected, inputs));
    }
    Decoder decoder = make_decoder();
    ASSERT_TRUE(pass::SDPAToPagedAttention().run_on_model(decoder.model));
    // The compiled model and its one request serve both the prefill and the step on the device.
    auto compiled = Core().compile_model(decoder.model, "CPU");
    auto request = compiled.create_infer_request();
    for (bool on_device : {false, true}) {
        SCOPED_TRACE(on_device ? "CPU" : "evaluate");
        // Sequence b holds blocks 2b and 2b + 1, given in reverse order to show the lookup.
        TensorVector caches;
        // Each pass of the loop gets fresh random caches. The prefill writes its keys and values
        // into these tensors, and the step reads them back from there.
        for (size_t kv_heads : {kKvHeads0, kKvHeads0, kKvHeads1, kKvHeads1})
            caches.push_back(random_tensor({2 * kBatch, kv_heads, block, kDepth}, 99));
        auto run = [&](size_t from, size_t count) {
            Tensor part(element::f32, Shape{kBatch, count, kWidth});
            // Copies tokens from to from + count of each sequence out of x [B, 4, 16] into [B,
            // count, 16].
            for (size_t b = 0; b < kBatch; ++b)
                std::copy_n(x.data<const float>() + (b * total + from) * kWidth, count * kWidth,
                            part.data<float>() + b * count * kWidth);
            const int32_t n = int32_t(count), past = int32_t(from);
            TensorVector inputs{part};
            inputs.insert(inputs.end(), caches.begin(), caches.end());
            // For the prefill, n = 3 and past = 0. subsequence_begins {0, 3, 6} splits the 6
            // tokens into two sequences. block_indices_begins {0, 2, 4} gives sequence 0 entries 0
            // and 1 of block_indices (blocks 1 and 0) and sequence 1 entries 2 and 3 (blocks 3 and
            // 2). max_context_len is 3. For the step, n = 1 and past = 3, giving {0, 1, 2} and 4.
            inputs.insert(inputs.end(), {i32_tensor({past, past}), i32_tensor({0, n, 2 * n}), i32_tensor({1, 0, 3, 2}),
                                         i32_tensor({0, 2, 4}), i32_tensor({past + n}, Shape{})});
            if (!on_device) {
                TensorVector outputs;
                EXPECT_TRUE(decoder.model->evaluate(outputs, inputs));
                return outputs[0];
            }
            // Inputs are set by position, so compiled.inputs() must follow the rewritten parameter
            // order.
            for (size_t i = 0; i < inputs.size(); ++i)
                request.set_tensor(compiled.inputs()[i], inputs[i]);
            request.infer();
            // The request writes its next output into the same tensor.
            const Tensor output = request.get_tensor(compiled.outputs()[0]);
            Tensor copy(output.get_element_type(), output.get_shape());
            output.copy_to(copy);
            return copy;
        };
        const Tensor first = run(0, prefill);
        const Tensor step = run(prefill, 1);
        // expected[0] is [B, 4, 16]. The prefill must match the first 3 positions of each
        // sequence, and the step must match the fourth.
        for (size_t b = 0; b < kBatch; ++b) {
            SCOPED_TRACE(b);
            const float* want = expected[0].data<const float>() + b * total * kWidth;
            expect_close(Tensor(element::f32, {prefill * kWidth}, first.data<float>() + b * prefill * kWidth), want,
                         prefill * kWidth);
            expect_close(Tensor(element::f32, {kWidth}, step.data<float>() + b * kWidth), want + prefill * kWidth,
                         kWidth);
        }
    }
}

TEST(SDPAToPagedAttention, FlagsChangeTheRewriteOrAreRefused) {
    {
        Decoder decoder = make_decoder();
        // With the first two flags on, each layer gets its own block_indices input and a scores
        // result. The names from index 5 on skip x and the four caches.
        ASSERT_TRUE(pass::SDPAToPagedAttention(true, true).run_on_model(decoder.model));
        const auto names = parameter_names(*decoder.model);
        EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()),
                  (std::vector<std::string>{"past_lens", "subsequence_begins", "block_indices.0", "block_indices.1",
                                            "block_indices_begins", "max_context_len"}));
        const auto& results = decoder.model->get_results();
        // The results are the hidden state, then layer 0's and layer 1's scores, each taken from
        // output 1 of its PagedAttentionExtension.
        ASSERT_EQ(results.size(), 3u);
        for (size_t layer = 0; layer < 2; ++layer) {
            auto paged = paged_of(*decoder.model, layer);
            EXPECT_EQ(paged->get_input_node_ptr(7)->get_friendly_name(), "block_indices." + std::to_string(layer));
            EXPECT_EQ(results[1 + layer]->get_friendly_name(), "scores." + std::to_string(layer));
            EXPECT_EQ(results[1 + layer]->input_value(0), paged->output(1));
        }
    }
    {
        Decoder plain = make_decoder(), draft = make_decoder();
        pass::SDPAToPagedAttention().run_on_model(plain.model);
        // With only the eighth flag set, the model ends up with the same inputs and the same
        // number of nodes as with no flags.
        pass::SDPAToPagedAttention(false, false, false, false, false, false, false, true).run_on_model(draft.model);
        EXPECT_EQ(parameter_names(*draft.model), parameter_names(*plain.model));
        EXPECT_EQ(draft.model->get_ordered_ops().size(), plain.model->get_ordered_ops().size());
    }
    const char* refused[] = {"allow_cache_rotation", "allow_xattention", "allow_adaptive_rkv", "allow_qq_bias"};
    for (size_t i = 0; i < 4; ++i) {
        bool flags[8] = {};
        // The flags at indices 3 to 6 are set one at a time, in the order of the names above, and
        // each is refused.
        flags[3 + i] = true;
        pass::SDPAToPagedAttention pass(flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6], flags[7]);
        Decoder decoder = make_decoder();
        const size_t before = decoder.model->get_ordered_ops().size();
        expect_error([&] { pass.run_on_model(decoder.model); }, std::string(refused[i]) + " is not supported");
        // A refused run leaves the model as it was: the same node count, and layer 0's two Assigns
        // still in place.
        EXPECT_EQ(decoder.model->get_ordered_ops().size(), before);
        EXPECT_EQ(decoder.model->get_sinks().size(), 2u);
    }
}

// The scores: per sequence and position, attention weights summed over heads and the new tokens
// (the last score_aggregation_window of them when given), so a sequence's scores add up to heads
// times the tokens counted.
TEST(SDPAToPagedAttention, ScoresSumTheWeights) {
    struct Case {
        bool aggregation;
        std::vector<int32_t> windows;
        float counted[2];  // tokens counted per sequence
    };
    // Without aggregation, all 3 new tokens count. Windows {1, 2} count the last 1 and the last 2
    // tokens. Window 5 is cut to the 3 tokens there are, and window 0 counts none.
    const Case cases[] = {{false, {}, {3, 3}}, {true, {1, 2}, {1, 2}}, {true, {5, 0}, {3, 0}}};
    for (const auto& c : cases) {
        Decoder decoder = make_decoder();
        pass::SDPAToPagedAttention(false, true, c.aggregation).run_on_model(decoder.model);
        // Each sequence has 3 new tokens. past_lens {0, 1} gives sequence 1 one cached position,
        // so the positions are 3 and 1 + 3, 7 in all, and max_context_len is 4.
        TensorVector inputs{random_tensor({kBatch, 3, kWidth}, 5)};
        for (size_t kv_heads : {kKvHeads0, kKvHeads0, kKvHeads1, kKvHeads1})
            inputs.push_back(random_tensor({4, kv_heads, 2, kDepth}, 11));
        inputs.insert(inputs.end(), {i32_tensor({0, 1}), i32_tensor({0, 3, 6}), i32_tensor({0, 1, 2, 3}),
                                     i32_tensor({0, 2, 4}), i32_tensor({4}, Shape{})});
        if (c.aggregation) {
            EXPECT_EQ(decoder.model->get_parameters().back()->get_friendly_name(), "score_aggregation_window");
            inputs.push_back(i32_tensor(c.windows, Shape{2}));
        }
        TensorVector outputs;
        ASSERT_TRUE(decoder.model->evaluate(outputs, inputs));
        // Output 0 is the hidden state; outputs 1 and 2 are the scores of layers 0 and 1.
        for (size_t layer = 1; layer <= 2; ++layer) {
            ASSERT_EQ(outputs[layer].get_shape(), Shape{7});  // 3 positions, then 1 cached + 3
            const float* s = outputs[layer].data<const float>();
            // Each query's weights over its positions sum to 1, so 4 heads and 3 counted tokens
            // give 12.
            EXPECT_NEAR(s[0] + s[1] + s[2], kHeads * c.counted[0], 1e-4f);
            EXPECT_NEAR(s[3] + s[4] + s[5] + s[6], kHeads * c.counted[1], 1e-4f);
        }
    }
}

// Attention without a cache, and attention whose cached keys are read by something else too.
TEST(SDPAToPagedAttention, LeavesAttentionItCannotRewriteAlone) {
    const PartialShape shape{1, 2, 3, 4};
    auto q = parameter(element::f32, shape), k = parameter(element::f32, shape), v = parameter(element::f32, shape);
    auto plain = std::make_shared<Model>(OutputVector{std::make_shared<Attention>(OutputVector{q, k, v}, true)},
                                         ParameterVector{q, k, v});

    auto variable = std::make_shared<op::util::Variable>(op::util::VariableInfo{{1, 2, -1, 4}, element::f32, "past"});
    auto read = std::make_shared<op::v6::ReadValue>(
        std::make_shared<op::v0::Constant>(element::f32, Shape{1, 2, 0, 4}), variable);
    auto keys = std::make_shared<op::v0::Concat>(OutputVector{read, k}, 2);
    auto attention = std::make_shared<Attention>(OutputVector{q, keys, keys}, true);
    auto read_elsewhere = std::make_shared<Model>(
        OutputVector{attention, std::make_shared<op::v3::ShapeOf>(read)},
        SinkVector{std::make_shared<op::v6::Assign>(keys, variable)}, ParameterVector{q, k},
        op::util::VariableVector{variable});

    // Each model must come back unchanged: the pass reports no rewrite and the node count stays
    // the same.
    for (const auto& model : {plain, read_elsewhere}) {
        const size_t before = model->get_ordered_ops().size();
        EXPECT_FALSE(pass::SDPAToPagedAttention().run_on_model(model));
        EXPECT_EQ(model->get_ordered_ops().size(), before);
    }
}

TEST(PagedAttentionExtension, RefusesBlocksThatDoNotFit) {
    ParameterVector params;
    // There are thirteen inputs: flat query, key and value of 2 tokens by 8, then key and value
    // caches of 1 block with 1 head, 2 positions and depth 8, then the i32 and f32 inputs in the
    // order the rewritten layers use.
    for (const auto& [type, shape] : std::vector<std::pair<element::Type, PartialShape>>{
             {element::f32, {2, 8}}, {element::f32, {2, 8}}, {element::f32, {2, 8}}, {element::f32, {1, 1, 2, 8}},
             {element::f32, {1, 1, 2, 8}}, {element::i32, {1}}, {element::i32, {2}}, {element::i32, {1}},
             {element::i32, {2}}, {element::f32, {}}, {element::i32, {}}, {element::f32, {0}}, {element::i32, {}}})
        params.push_back(parameter(type, shape));
    OutputVector args(params.begin(), params.end());
    op::PagedAttentionExtension paged(args, true);
    // inputs(past, block) runs one sequence of 2 new tokens, with past_lens given by past and the
    // single block index given by block.
    auto inputs = [](int32_t past, int32_t block) {
        return TensorVector{Tensor(element::f32, {2, 8}), Tensor(element::f32, {2, 8}), Tensor(element::f32, {2, 8}),
                            Tensor(element::f32, {1, 1, 2, 8}), Tensor(element::f32, {1, 1, 2, 8}), i32_tensor({past}),
                            i32_tensor({0, 2}), i32_tensor({block}), i32_tensor({0, 1}), random_tensor({}, 1),
                            i32_tensor({0}, Shape{}), Tensor(element::f32, {0}), i32_tensor({2}, Shape{})};
    };
    TensorVector outputs(2);
    // With one block, only index 0 exists, so index 1 is out of range. With past 1, the sequence
    // needs 1 + 2 = 3 positions, but one block of 2 holds only 2.
    expect_error([&] { paged.evaluate(outputs, inputs(0, 1)); }, "block index 1 is out of range of 1 blocks");
    expect_error([&] { paged.evaluate(outputs, inputs(1, 0)); }, "sequence 0 has 3 positions but 2 places");
}

}  // namespace
