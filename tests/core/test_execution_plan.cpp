// The CPU execution plan: results equal the interpreter's over a set of graphs, buffers are
// shared, states are independent, variables persist, profiling and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cpu/execution_plan.hpp"
#include "error_checks.hpp"
#include "isa_cap.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/assign.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/read_value.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/util/quantization.hpp"
#include "quorvix/runtime/plugin/ivariable_state.hpp"
#include "quorvix/runtime/profiling_info.hpp"

// Counts allocations, to show that a run on static shapes allocates nothing of its own. Every
// plain, array and nothrow form is replaced, so each allocation and its release meet the same
// pair of malloc and free (AddressSanitizer checks that they match).
namespace {
std::atomic<size_t> allocations{0};

void* counted_alloc(size_t size) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}

void* counted_alloc_or_throw(size_t size) {
    if (void* p = counted_alloc(size))
        return p;
    throw std::bad_alloc();
}
}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
    return counted_alloc_or_throw(size);
}
[[gnu::noinline]] void* operator new[](size_t size) {
    return counted_alloc_or_throw(size);
}
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return counted_alloc(size);
}
[[gnu::noinline]] void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return counted_alloc(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

using namespace qx;
using cpu::ExecutionPlan;
using cpu::PlanConfig;
using op::v0::Constant;
using op::v0::Parameter;
using Status = ProfilingInfo::Status;

using qx::test::expect_error;

Tensor random_tensor(const Shape& shape, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-2.f, 2.f);
    Tensor t(element::f32, shape);
    for (size_t i = 0; i < t.get_size(); ++i)
        t.data<float>()[i] = dist(gen);
    return t;
}

Tensor filled(const Shape& shape, float value) {
    Tensor t(element::f32, shape);
    std::fill(t.data<float>(), t.data<float>() + t.get_size(), value);
    return t;
}

std::shared_ptr<Constant> weights(const Shape& shape, unsigned seed) {
    return std::make_shared<Constant>(random_tensor(shape, seed));
}

std::shared_ptr<Parameter> param(const PartialShape& shape, const std::string& name = "x") {
    auto p = std::make_shared<Parameter>(element::f32, shape);
    p->set_friendly_name(name);
    return p;
}

std::vector<float> values(const Tensor& t) {
    return std::vector<float>(t.data<const float>(), t.data<const float>() + t.get_size());
}

void expect_same(const Tensor& actual, const Tensor& expected, const std::string& what) {
    ASSERT_TRUE(actual) << what;
    ASSERT_EQ(actual.get_element_type(), expected.get_element_type()) << what;
    ASSERT_EQ(actual.get_shape(), expected.get_shape()) << what;
    EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.get_byte_size()), 0) << what;
}

TensorVector reference(const Model& model, const TensorVector& inputs) {
    TensorVector outputs;
    EvaluationContext context;
    evaluate_model(model, outputs, inputs, context);
    return outputs;
}

// --- graphs ----------------------------------------------------------------------------------

struct Graph {
    std::string name;
    std::function<std::shared_ptr<Model>()> build;
    std::vector<std::vector<Shape>> input_shapes;  // one set per run (dynamic models vary them)
};

std::shared_ptr<Model> mlp() {
    auto x = param({2, 8});
    auto h = std::make_shared<op::v0::Relu>(
        std::make_shared<op::v1::Add>(std::make_shared<op::v0::MatMul>(x, weights({8, 16}, 1)), weights({16}, 2)));
    auto y = std::make_shared<op::v1::Add>(std::make_shared<op::v0::MatMul>(h, weights({16, 4}, 3)), weights({4}, 4));
    return std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
}

std::shared_ptr<Model> conv_relu_pool() {
    auto x = param({1, 3, 8, 8});
    auto conv = std::make_shared<op::v1::Convolution>(x, weights({4, 3, 3, 3}, 5), Strides{1, 1}, CoordinateDiff{1, 1},
                                                      CoordinateDiff{1, 1}, Strides{1, 1});
    auto pool = std::make_shared<op::v1::MaxPool>(std::make_shared<op::v0::Relu>(conv), Strides{2, 2}, Shape{0, 0},
                                                  Shape{0, 0}, Shape{2, 2});
    return std::make_shared<Model>(OutputVector{pool}, ParameterVector{x});
}

// Two branches that join: a value read by two later steps must outlive the first.
std::shared_ptr<Model> diamond() {
    auto x = param({4, 16});
    auto a = std::make_shared<op::v0::Relu>(x);
    auto left = std::make_shared<op::v0::Sigmoid>(std::make_shared<op::v0::Negative>(a));
    // Branches of other operations: equal nodes over the same value would run once.
    auto right = std::make_shared<op::v0::Exp>(std::make_shared<op::v0::Sigmoid>(a));
    auto join = std::make_shared<op::v1::Multiply>(std::make_shared<op::v1::Add>(left, right), a);
    return std::make_shared<Model>(OutputVector{join}, ParameterVector{x});
}

std::shared_ptr<Model> chain(size_t length, const Shape& shape) {
    auto x = param(shape);
    Output<Node> value = x;
    for (size_t i = 0; i < length; ++i)
        value = i % 2 ? Output<Node>(std::make_shared<op::v0::Negative>(value))
                      : Output<Node>(std::make_shared<op::v0::Sigmoid>(value));
    return std::make_shared<Model>(OutputVector{value}, ParameterVector{x});
}

// Constant subgraphs (a product of constants, the shape of a static input) fold away.
std::shared_ptr<Model> folded() {
    auto x = param({2, 3});
    auto scale = std::make_shared<op::v1::Multiply>(weights({2, 3}, 6), weights({3}, 7));
    scale->set_friendly_name("scale");
    auto sum = std::make_shared<op::v1::Add>(x, std::make_shared<op::v0::Exp>(scale));
    auto shape = std::make_shared<op::v3::ShapeOf>(x);
    auto reshaped = std::make_shared<op::v1::Reshape>(std::make_shared<op::v0::Relu>(sum), shape, false);
    return std::make_shared<Model>(OutputVector{reshaped}, ParameterVector{x});
}

std::shared_ptr<Model> dynamic_batch() {
    auto x = param({-1, 8});
    auto h = std::make_shared<op::v0::Relu>(std::make_shared<op::v0::MatMul>(x, weights({8, 4}, 8)));
    auto both = std::make_shared<op::v0::Concat>(OutputVector{h, std::make_shared<op::v0::Sigmoid>(h)}, 1);
    auto static_tail = std::make_shared<op::v0::Exp>(std::make_shared<op::v0::Negative>(weights({3}, 9)));
    auto bias = param({3}, "bias");
    auto y = std::make_shared<op::v1::Add>(bias, static_tail);
    return std::make_shared<Model>(OutputVector{both, y}, ParameterVector{x, bias});
}

std::shared_ptr<Constant> named_weights(const Shape& shape, unsigned seed, const std::string& name) {
    auto w = weights(shape, seed);
    w->set_friendly_name(name);
    return w;
}

// Products by constant weights that the product kernel lays out: one row (a width that fills no
// whole panel), three rows by weights stored transposed, rows counted on each run, and weights that
// two products read; the weights of the last product are an output as well, so they stay as they are.
std::shared_ptr<Model> products_by_weights() {
    auto one = param({1, 40}, "one");
    auto few = param({3, 40}, "few");
    auto any = param({-1, 40}, "any");
    auto single = std::make_shared<op::v0::Relu>(std::make_shared<op::v1::Add>(
        std::make_shared<op::v0::MatMul>(one, named_weights({40, 72}, 20, "w_single")), weights({72}, 21)));
    auto transposed = std::make_shared<op::v0::MatMul>(few, named_weights({72, 40}, 22, "w_transposed"), false, true);
    auto rows = std::make_shared<op::v0::MatMul>(any, named_weights({40, 48}, 23, "w_rows"));
    auto shared = named_weights({72, 72}, 24, "w_shared");
    auto twice = std::make_shared<op::v0::MatMul>(std::make_shared<op::v0::MatMul>(single, shared), shared);
    auto kept = named_weights({72, 40}, 25, "w_kept");
    auto last = std::make_shared<op::v0::MatMul>(twice, kept);
    return std::make_shared<Model>(OutputVector{transposed, rows, last, kept}, ParameterVector{one, few, any});
}

// A classifier's last layer over an open batch: a single row reads the weights in narrow panels,
// more rows go to the BLAS, in the plan as in MatMul's own evaluation.
std::shared_ptr<Model> narrow_products() {
    auto x = param({-1, 24});
    auto y = std::make_shared<op::v0::MatMul>(x, named_weights({24, 10}, 26, "w_narrow"));
    return std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
}

// A convolution and the activation that the plan's convolution kernel takes with it.
std::shared_ptr<Node> conv_relu(const Output<Node>& x, const std::shared_ptr<Constant>& filters, std::ptrdiff_t pad) {
    return std::make_shared<op::v0::Relu>(std::make_shared<op::v1::Convolution>(
        x, filters, Strides{1, 1}, CoordinateDiff{pad, pad}, CoordinateDiff{pad, pad}, Strides{1, 1}));
}

// Convolutions by constant filters: a 3x3 window over rows wide enough for the direct kernel,
// whose layout holds the filters; an excitation block's 1x1 layers over a single position and a
// 3x3 window with one position of result, whose matrix-vector products read the filters
// themselves (the laid-out panels would fill one lane each).
std::shared_ptr<Model> convolutions_by_weights() {
    auto wide = param({1, 8, 6, 32}, "wide");
    auto pooled = param({1, 48, 1, 1}, "pooled");
    auto small = param({1, 6, 3, 3}, "small");
    auto direct = conv_relu(wide, named_weights({16, 8, 3, 3}, 30, "w_direct"), 1);
    auto squeeze = conv_relu(pooled, named_weights({12, 48, 1, 1}, 31, "w_squeeze"), 0);
    auto excite = conv_relu(squeeze, named_weights({48, 12, 1, 1}, 32, "w_excite"), 0);
    auto window = conv_relu(small, named_weights({20, 6, 3, 3}, 33, "w_window"), 0);
    return std::make_shared<Model>(OutputVector{direct, excite, window}, ParameterVector{wide, pooled, small});
}

Tensor random_bytes(const element::Type& type, const Shape& shape, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(0, 255);
    Tensor t(type, shape);
    for (size_t i = 0; i < t.get_size(); ++i)
        static_cast<uint8_t*>(t.data())[i] = static_cast<uint8_t>(dist(gen));
    return t;
}

std::shared_ptr<Constant> named_filters(const Shape& shape, unsigned seed, const std::string& name) {
    auto w = std::make_shared<Constant>(random_bytes(element::i8, shape, seed));
    w->set_friendly_name(name);
    return w;
}

// The chains the int8 steps run: u8 data and s8 filters (zero point 0) dequantized, a convolution
// or product, a Relu, quantized to u8. A 3x3 convolution (a scale per output channel), a depthwise
// one, products by K x N and by N x K (transposed) weights, and one by weights that are an output
// as well, so they stay as they are.
std::shared_ptr<Model> int8_steps() {
    auto image = std::make_shared<Parameter>(element::u8, PartialShape{1, 8, 6, 6});
    auto rows = std::make_shared<Parameter>(element::u8, PartialShape{3, 24});
    const auto data = [](const Output<Node>& x) {
        return op::quantization::make_dequantize(x, Constant::create(element::f32, Shape{}, {0.02f}),
                                                 Constant::create(element::u8, Shape{}, {7}));
    };
    const auto filters = [](const std::shared_ptr<Constant>& w, const Shape& scale_shape) {
        std::vector<float> scale(shape_size(scale_shape));
        for (size_t i = 0; i < scale.size(); ++i)
            scale[i] = 0.004f + 0.0005f * float(i);
        return op::quantization::make_dequantize(w, Constant::create(element::f32, scale_shape, scale), {});
    };
    const auto requantized = [](const Output<Node>& v) {
        return op::quantization::make_quantize(std::make_shared<op::v0::Relu>(v),
                                               Constant::create(element::f32, Shape{}, {0.05f}),
                                               Constant::create(element::u8, Shape{}, {3}), element::u8);
    };
    const Strides ones{1, 1};
    const CoordinateDiff pads{1, 1};
    auto conv = std::make_shared<op::v1::Convolution>(
        data(image), filters(named_filters({16, 8, 3, 3}, 40, "w_conv"), {16, 1, 1, 1}), ones, pads, pads, ones);
    auto depthwise = std::make_shared<op::v1::GroupConvolution>(
        data(image), filters(named_filters({8, 1, 1, 3, 3}, 41, "w_depthwise"), {}), ones, pads, pads, ones);
    auto product =
        std::make_shared<op::v0::MatMul>(data(rows), filters(named_filters({24, 10}, 42, "w_rows"), {1, 10}));
    auto transposed = std::make_shared<op::v0::MatMul>(
        data(rows), filters(named_filters({12, 24}, 43, "w_columns"), {12, 1}), false, true);
    auto kept_filters = named_filters({24, 6}, 44, "w_kept");
    auto kept = std::make_shared<op::v0::MatMul>(data(rows), filters(kept_filters, {}));
    return std::make_shared<Model>(OutputVector{requantized(conv), requantized(depthwise), requantized(product),
                                                requantized(transposed), requantized(kept), kept_filters},
                                   ParameterVector{image, rows});
}

// Values of dynamic shapes that share tensors where their lifetimes allow: one read early and
// late (it must outlive the chain between), a chain through another element type, and shapes
// that grow and shrink from run to run.
std::shared_ptr<Model> dynamic_lifetimes() {
    auto x = param({-1, 6});
    auto early = std::make_shared<op::v0::Relu>(x);
    Output<Node> chain = std::make_shared<op::v0::Sigmoid>(early);
    chain = std::make_shared<op::v0::Exp>(chain);
    chain = std::make_shared<op::v0::Convert>(std::make_shared<op::v0::Negative>(chain), element::f16);
    chain = std::make_shared<op::v0::Convert>(std::make_shared<op::v0::Negative>(chain), element::f32);
    auto late = std::make_shared<op::v1::Multiply>(chain, early);
    auto y = std::make_shared<op::v1::Add>(std::make_shared<op::v0::Sigmoid>(late), early);
    return std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
}

// Views at open shapes show their input's memory: that memory must stay the input's while any
// view of it (a view of a view too) is read, though values of its type are computed meanwhile;
// views that are outputs, one of them to a shape computed on each run.
std::shared_ptr<Model> open_views() {
    auto x = param({-1, 6});
    auto a = std::make_shared<op::v0::Relu>(x);
    auto flat = std::make_shared<op::v1::Reshape>(a, Constant::create(element::i64, Shape{1}, {-1}), false);
    auto b = std::make_shared<op::v0::Sigmoid>(std::make_shared<op::v0::Exp>(std::make_shared<op::v0::Negative>(flat)));
    auto lifted = std::make_shared<op::v0::Unsqueeze>(flat, Constant::create(element::i64, Shape{}, {0}));
    auto sum = std::make_shared<op::v1::Add>(lifted, b);
    auto back = std::make_shared<op::v1::Reshape>(sum, std::make_shared<op::v3::ShapeOf>(x), false);
    auto squeezed = std::make_shared<op::v0::Squeeze>(sum, Constant::create(element::i64, Shape{1}, {0}));
    return std::make_shared<Model>(OutputVector{back, squeezed}, ParameterVector{x});
}

// Outputs: a value that later steps also read, the same value again, one computed from it,
// one output of a multi-output node whose other output nobody reads.
std::shared_ptr<Model> multiple_outputs() {
    auto x = param({4, 6});
    auto a = std::make_shared<op::v0::Relu>(x);
    auto twice = std::make_shared<op::v1::Add>(a, a);
    auto split = std::make_shared<op::v1::Split>(std::make_shared<op::v0::Sigmoid>(twice),
                                                 Constant::create(element::i64, Shape{}, {1}), 2);
    return std::make_shared<Model>(OutputVector{a, twice, a, split->output(1)}, ParameterVector{x});
}

// Results fed straight by a parameter and by a constant.
std::shared_ptr<Model> pass_through() {
    auto x = param({3});
    auto y = param({3}, "y");
    auto c = weights({2, 2}, 10);
    return std::make_shared<Model>(OutputVector{x, c, std::make_shared<op::v1::Add>(x, y)}, ParameterVector{x, y});
}

// An operation that answers with a tensor of its own instead of the one it was given.
class FreshNegative : public op::Op {
public:
    QX_OP("FreshNegative", "test");
    FreshNegative() = default;
    explicit FreshNegative(const Output<Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }
    void validate_and_infer_types() override {
        set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<FreshNegative>(inputs.at(0));
    }
    bool has_evaluate() const override { return true; }
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override {
        Tensor fresh(element::f32, inputs[0].get_shape());
        for (size_t i = 0; i < fresh.get_size(); ++i)
            fresh.data<float>()[i] = -inputs[0].data<const float>()[i];
        outputs[0] = fresh;
        return true;
    }
};

// Half its input, written into the tensor it is given.
class Halve : public op::Op {
public:
    QX_OP("Halve", "test");
    Halve() = default;
    explicit Halve(const Output<Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }
    void validate_and_infer_types() override {
        set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Halve>(inputs.at(0));
    }
    bool has_evaluate() const override { return true; }
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override {
        Tensor& out = qx::prepare_output(outputs[0], element::f32, inputs[0].get_shape());
        for (size_t i = 0; i < out.get_size(); ++i)
            out.data<float>()[i] = inputs[0].data<const float>()[i] / 2;
        return true;
    }
};

std::shared_ptr<Model> fresh_outputs() {
    auto x = param({5});
    auto a = std::make_shared<FreshNegative>(x);
    auto b = std::make_shared<FreshNegative>(std::make_shared<op::v0::Relu>(a));
    return std::make_shared<Model>(OutputVector{a, b}, ParameterVector{x});
}

std::vector<Graph> graphs() {
    return {
        {"mlp", mlp, {{{2, 8}}, {{2, 8}}}},
        {"conv_relu_pool", conv_relu_pool, {{{1, 3, 8, 8}}}},
        {"diamond", diamond, {{{4, 16}}, {{4, 16}}}},
        {"chain", [] { return chain(9, {3, 7}); }, {{{3, 7}}}},
        {"folded", folded, {{{2, 3}}}},
        {"dynamic_batch", dynamic_batch, {{{1, 8}, {3}}, {{5, 8}, {3}}, {{2, 8}, {3}}}},
        {"dynamic_lifetimes", dynamic_lifetimes, {{{3, 6}}, {{1, 6}}, {{7, 6}}, {{2, 6}}}},
        {"open_views", open_views, {{{3, 6}}, {{1, 6}}, {{7, 6}}, {{2, 6}}}},
        {"multiple_outputs", multiple_outputs, {{{4, 6}}, {{4, 6}}}},
        {"pass_through", pass_through, {{{3}, {3}}}},
        {"fresh_outputs", fresh_outputs, {{{5}}, {{5}}}},
        {"products_by_weights", products_by_weights, {{{1, 40}, {3, 40}, {1, 40}}, {{1, 40}, {3, 40}, {9, 40}}}},
        {"narrow_products", narrow_products, {{{1, 24}}, {{3, 24}}, {{1, 24}}}},
    };
}

TensorVector make_inputs(const std::vector<Shape>& shapes, unsigned seed) {
    TensorVector inputs;
    for (const Shape& shape : shapes)
        inputs.push_back(random_tensor(shape, seed++));
    return inputs;
}

// The bytes of each constant of `model`, by name.
std::map<std::string, std::vector<char>> constant_bytes(const Model& model) {
    std::map<std::string, std::vector<char>> bytes;
    for (const auto& node : model.get_ordered_ops())
        if (const auto* w = dynamic_cast<const Constant*>(node.get()))
            bytes[w->get_friendly_name()].assign(static_cast<const char*>(w->get_data_ptr()),
                                                 static_cast<const char*>(w->get_data_ptr()) + w->get_byte_size());
    return bytes;
}

// Expects every constant of `bytes` in `model` with the same bytes.
void expect_constants(const Model& model, const std::map<std::string, std::vector<char>>& bytes) {
    size_t seen = 0;
    for (const auto& node : model.get_ordered_ops()) {
        const auto* w = dynamic_cast<const Constant*>(node.get());
        if (!w || !bytes.count(w->get_friendly_name()))
            continue;
        const std::vector<char>& want = bytes.at(w->get_friendly_name());
        ASSERT_EQ(w->get_byte_size(), want.size()) << w->get_friendly_name();
        EXPECT_EQ(std::memcmp(w->get_data_ptr(), want.data(), want.size()), 0) << w->get_friendly_name();
        ++seen;
    }
    EXPECT_EQ(seen, bytes.size());
}

TensorVector run(const ExecutionPlan& plan, ExecutionPlan::State& state, const TensorVector& inputs) {
    TensorVector outputs;
    plan.run(state, inputs, outputs);
    return outputs;
}

// --- results -----------------------------------------------------------------------------------

// Each graph, run several times on one state, with new output tensors and with given ones; every
// output also stays valid after later runs.
TEST(ExecutionPlan, ResultsEqualTheInterpreter) {
    for (const Graph& graph : graphs()) {
        SCOPED_TRACE(graph.name);
        const auto model = graph.build();
        ExecutionPlan plan(model->clone(), {});
        auto state = plan.make_state();
        std::vector<std::pair<TensorVector, TensorVector>> kept;  // outputs and expected values
        unsigned seed = 100;
        for (const auto& shapes : graph.input_shapes) {
            const TensorVector inputs = make_inputs(shapes, seed += 10);
            const TensorVector expected = reference(*model, inputs);

            TensorVector fresh = run(plan, *state, inputs);
            ASSERT_EQ(fresh.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                expect_same(fresh[i], expected[i], "new output " + std::to_string(i));

            TensorVector given;
            for (const Tensor& e : expected)
                given.emplace_back(e.get_element_type(), e.get_shape());
            const TensorVector handles = given;
            plan.run(*state, inputs, given);
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_TRUE(given[i] == handles[i]) << "output " << i << " was replaced";
                expect_same(given[i], expected[i], "given output " + std::to_string(i));
            }
            kept.emplace_back(fresh, expected);
        }
        for (const auto& [outputs, expected] : kept)
            for (size_t i = 0; i < expected.size(); ++i)
                expect_same(outputs[i], expected[i], "earlier output " + std::to_string(i));
    }
}

TEST(ExecutionPlan, OutputsNeverShareMemory) {
    const auto model = multiple_outputs();
    ExecutionPlan plan(model->clone(), {});
    auto state = plan.make_state();
    const TensorVector outputs = run(plan, *state, make_inputs({{4, 6}}, 1));
    std::set<const void*> data;
    for (const Tensor& out : outputs)
        EXPECT_TRUE(data.insert(out.data()).second);
}

// A given owning tensor of another shape takes the result's; a view of the wrong shape is refused.
TEST(ExecutionPlan, GivenOutputsTakeTheShapeWhenTheyOwnTheirMemory) {
    const auto model = mlp();
    ExecutionPlan plan(model->clone(), {});
    auto state = plan.make_state();
    const TensorVector inputs = make_inputs({{2, 8}}, 7);
    TensorVector outputs{Tensor(element::f32, {1})};
    const Tensor handle = outputs[0];
    plan.run(*state, inputs, outputs);
    EXPECT_TRUE(outputs[0] == handle);
    expect_same(outputs[0], reference(*model, inputs)[0], "reshaped output");

    std::vector<float> memory(3);
    TensorVector views{Tensor(element::f32, {3}, memory.data())};
    EXPECT_THROW(plan.run(*state, inputs, views), Exception);
}

// A caller may ask for the result in the memory of the input: inputs are still read intact.
TEST(ExecutionPlan, OutputTensorThatIsTheInput) {
    const auto model = chain(4, {16});
    ExecutionPlan plan(model->clone(), {});
    auto state = plan.make_state();
    const Tensor x = random_tensor({16}, 3);
    const TensorVector expected = reference(*model, {x});
    TensorVector outputs{x};
    plan.run(*state, {x}, outputs);
    EXPECT_TRUE(outputs[0] == x);
    expect_same(x, expected[0], "in place");
}

// Outputs given over the memory an input reads, densely or with strides: the first result comes
// from the first step, which must not write where the second step still reads the input.
TEST(ExecutionPlan, OutputsOverTheInputsMemory) {
    auto x = param({16});
    auto first = std::make_shared<op::v0::Negative>(x);
    auto second = std::make_shared<op::v0::Sigmoid>(x);
    const auto model = std::make_shared<Model>(OutputVector{first, second}, ParameterVector{x});
    ExecutionPlan plan(model->clone(), {});
    auto state = plan.make_state();
    struct Case {
        const char* name;
        size_t input_stride;  // in elements
        size_t output_offset;  // of the first output, in elements, from the input's first element
    };
    const Case cases[] = {
        {"dense input, the same memory", 1, 0},
        {"dense input, a part of it", 1, 5},
        {"strided input, between its elements", 2, 1},
        {"strided input, past it", 2, 32},
    };
    for (const Case& c : cases) {
        std::vector<float> memory(48);
        const Tensor values = random_tensor({16}, 11);
        for (size_t i = 0; i < 16; ++i)
            memory[i * c.input_stride] = values.data<float>()[i];
        const Tensor input(element::f32, {16}, memory.data(), Strides{c.input_stride * sizeof(float)});
        const TensorVector expected = reference(*model, {values});
        TensorVector outputs{Tensor(element::f32, {16}, memory.data() + c.output_offset), Tensor()};
        plan.run(*state, {input}, outputs);
        expect_same(outputs[0], expected[0], c.name);
        expect_same(outputs[1], expected[1], c.name);
    }
}

// Once a state exists, a run on static shapes with given outputs allocates nothing beyond
// what the kernels do (these kernels allocate nothing).
TEST(ExecutionPlan, StaticRunsDoNotAllocate) {
    auto x = param({64});
    auto a = std::make_shared<Halve>(x);
    auto b = std::make_shared<Halve>(std::make_shared<Halve>(a));
    auto c = std::make_shared<Halve>(b);
    ExecutionPlan plan(std::make_shared<Model>(OutputVector{b, c}, ParameterVector{x}), {});
    auto state = plan.make_state();
    const TensorVector inputs{filled({64}, 64)};
    TensorVector outputs{Tensor(element::f32, {64}), Tensor(element::f32, {64})};
    plan.run(*state, inputs, outputs);
    const size_t before = allocations;
    plan.run(*state, inputs, outputs);
    const size_t after = allocations;
    EXPECT_EQ(after - before, 0u);
    EXPECT_EQ(values(outputs[0])[0], 8.f);
    EXPECT_EQ(values(outputs[1])[0], 4.f);
}

TEST(ExecutionPlan, InputChecks) {
    ExecutionPlan plan(mlp(), {});
    auto state = plan.make_state();
    TensorVector outputs;
    expect_error([&] { plan.run(*state, {}, outputs); }, "The model has 1 parameters, but 0 input tensors were given");
    expect_error([&] { plan.run(*state, {Tensor(element::i32, {2, 8})}, outputs); },
                 "Input tensor 0 has element type i32, but parameter 'x' has element type f32");
    expect_error([&] { plan.run(*state, {Tensor(element::f32, {3, 8})}, outputs); },
                 "Input tensor 0 has shape [3,8], which does not fit parameter 'x' of shape [2,8]");
    TensorVector three(3);
    expect_error([&] { plan.run(*state, {filled({2, 8}, 1)}, three); },
                 "The model has 1 results, but 3 output tensors were given");
}

// --- the compiled form -----------------------------------------------------------------------

TEST(ExecutionPlan, FoldsConstantSubgraphs) {
    ExecutionPlan plan(folded(), {true, 0});
    std::set<std::string> types;
    for (const auto& node : plan.get_model()->get_ordered_ops())
        types.insert(node->get_type_name());
    EXPECT_EQ(types, (std::set<std::string>{"Parameter", "Constant", "Add", "Relu", "Reshape", "Result"}));
    auto state = plan.make_state();
    run(plan, *state, {filled({2, 3}, 1)});
    std::set<std::string> optimized_out;
    for (const auto& record : plan.get_profiling_info(*state))
        if (record.status == Status::OPTIMIZED_OUT)
            optimized_out.insert(record.node_type);
    // Folded away, and the Relu run inside the Add's step.
    EXPECT_EQ(optimized_out, (std::set<std::string>{"Multiply", "Exp", "ShapeOf", "Relu"}));
}

TEST(ExecutionPlan, FoldingKeepsOutputNames) {
    auto x = param({2});
    auto c = std::make_shared<op::v0::Negative>(weights({2}, 11));
    c->set_friendly_name("constant_output");
    c->output(0).set_names({"folded:0"});
    auto model = std::make_shared<Model>(OutputVector{c, std::make_shared<op::v0::Relu>(x)}, ParameterVector{x});
    ExecutionPlan plan(model->clone(), {});
    const auto& compiled = plan.get_model();
    EXPECT_EQ(compiled->output(0).get_names(), (std::set<std::string>{"folded:0"}));
    EXPECT_EQ(compiled->get_results()[0]->get_input_node_ptr(0)->get_friendly_name(), "constant_output");
    EXPECT_TRUE(op::util::is_constant(compiled->get_results()[0]->get_input_node_ptr(0)));
    auto state = plan.make_state();
    const TensorVector inputs{filled({2}, -1)};
    expect_same(run(plan, *state, inputs)[0], reference(*model, inputs)[0], "folded output");
}

TEST(ExecutionPlan, ArenaReusesBuffersOnAChain) {
    // Nine intermediates of 4 KiB before the output: each element-wise step writes over its
    // input, so one buffer holds them all.
    ExecutionPlan plan(chain(10, {1024}), {});
    EXPECT_EQ(plan.get_intermediate_size(), 9 * 4096u);
    EXPECT_EQ(plan.get_arena_size(), 4096u);
    // The diamond keeps its shared value alive across both branches: at most four of its six
    // intermediates are alive at once.
    ExecutionPlan branches(diamond(), {});
    EXPECT_EQ(branches.get_intermediate_size(), 6 * 256u);
    EXPECT_LE(branches.get_arena_size(), 4 * 256u);
    EXPECT_LT(branches.get_arena_size(), branches.get_intermediate_size());
}

TEST(ExecutionPlan, RuntimeModelDescribesEachNode) {
    ExecutionPlan plan(mlp(), {});
    const auto runtime_model = plan.get_runtime_model();
    std::set<std::string> orders;
    for (const auto& node : runtime_model->get_ordered_ops()) {
        const AnyMap& info = node->get_rt_info();
        ASSERT_TRUE(info.count("execType")) << node->get_friendly_name();
        EXPECT_EQ(info.at("layerType").as<std::string>(), node->get_type_name());
        EXPECT_EQ(info.at("runtimePrecision").as<std::string>(), "f32");
        orders.insert(info.at("execOrder").as<std::string>());
        const std::string type = node->get_type_name();
        if (type == "MatMul") {
            // Each product runs with the bias and activation after it.
            EXPECT_EQ(info.at("execType").as<std::string>(), "gemm_f32");
            const std::string names = info.at("originalLayersNames").as<std::string>();
            const std::string add = node->output(0).get_target_inputs().begin()->get_node()->get_friendly_name();
            EXPECT_EQ(names.rfind(node->get_friendly_name() + "," + add, 0), 0u) << names;
        } else {
            EXPECT_EQ(info.at("originalLayersNames").as<std::string>(), node->get_friendly_name());
        }
        if (type == "Add" || type == "Relu") {
            EXPECT_EQ(info.at("execType").as<std::string>(), "none");
        }
    }
    EXPECT_EQ(orders.size(), runtime_model->get_ordered_ops().size());
    // The plan's own model carries none of it.
    for (const auto& node : plan.get_model()->get_ordered_ops())
        EXPECT_TRUE(node->get_rt_info().empty()) << node->get_friendly_name();
}

// Weights that the product or convolution kernels lay out live once: after the first run the plan's
// model keeps no bytes of them, and the runtime model and the exported model give them back bit for
// bit, taken from the caller's source model while it lives and rebuilt from the kernel's form after.
// Weights that a kernel reads where they lie stay.
TEST(ExecutionPlan, LaidOutWeightsLiveOnceAndComeBackExactly) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no kernel lays weights out on this processor";
    struct Case {
        std::string name;
        std::function<std::shared_ptr<Model>()> build;
        std::vector<Shape> input_shapes;
        std::set<std::string> released;
    };
    const std::vector<Case> cases = {
        {"products", products_by_weights, {{1, 40}, {3, 40}, {5, 40}}, {"w_single", "w_transposed", "w_rows", "w_shared"}},
        {"convolutions", convolutions_by_weights, {{1, 8, 6, 32}, {1, 48, 1, 1}, {1, 6, 3, 3}}, {"w_direct"}},
    };
    for (const auto& [name, build, input_shapes, released] : cases) {
        for (const bool source_kept : {true, false}) {
            SCOPED_TRACE(name + (source_kept ? ", source kept" : ", source dropped"));
            auto model = build();
            const auto bytes = constant_bytes(*model);
            const TensorVector inputs = make_inputs(input_shapes, 7);
            const TensorVector expected = reference(*model, inputs);
            ExecutionPlan plan(model->clone(), {});
            if (!source_kept)
                model.reset();
            auto state = plan.make_state();
            run(plan, *state, inputs);
            // The plan's own model keeps the bytes of the others alone; the weights let go of read as zeros.
            for (const auto& node : plan.get_model()->get_ordered_ops()) {
                const auto* w = dynamic_cast<const Constant*>(node.get());
                if (!w || !bytes.count(w->get_friendly_name()))
                    continue;
                const char* data = static_cast<const char*>(w->get_data_ptr());
                const bool zeros = std::all_of(data, data + w->get_byte_size(), [](char c) { return c == 0; });
                EXPECT_EQ(zeros, released.count(w->get_friendly_name()) > 0) << w->get_friendly_name();
            }
            for (const auto& handed_out : {plan.get_runtime_model(), plan.get_exported_model()}) {
                expect_constants(*handed_out, bytes);
                const TensorVector again = reference(*handed_out, inputs);
                for (size_t i = 0; i < expected.size(); ++i)
                    expect_same(again[i], expected[i], "handed-out model, output " + std::to_string(i));
            }
            const TensorVector outputs = run(plan, *state, inputs);
            for (size_t i = 0; i < expected.size(); ++i)
                expect_same(outputs[i], expected[i], "output " + std::to_string(i));
        }
    }
}

// The int8 steps' filters live once, in their prepared form, on each int8 path: once the caller
// drops the source model their bytes are gone, and the model an export writes gives every filter
// back bit for bit (taken from the source while it lives, rebuilt from the prepared form after) and
// compiles into a plan that computes the same, as the runtime model does. Weights that the plan
// still reads keep their bytes.
TEST(ExecutionPlan, Int8FiltersLiveOnceAndComeBackExactly) {
    for (const auto path : kernels::int8::paths()) {
        const test::Int8PathCap cap(path);
        for (const bool source_kept : {true, false}) {
            SCOPED_TRACE("path " + std::to_string(int(path)) + (source_kept ? ", source kept" : ", source dropped"));
            auto model = int8_steps();
            const auto bytes = constant_bytes(*model);
            std::map<std::string, std::weak_ptr<AlignedBuffer>> filters;
            for (const auto& node : model->get_ordered_ops())
                if (node->get_friendly_name().rfind("w_", 0) == 0)
                    filters[node->get_friendly_name()] = static_cast<const Constant&>(*node).get_buffer();
            const TensorVector inputs{random_bytes(element::u8, {1, 8, 6, 6}, 45),
                                      random_bytes(element::u8, {3, 24}, 46)};
            ExecutionPlan plan(model->clone(), {});
            if (!source_kept)
                model.reset();
            auto state = plan.make_state();
            const TensorVector outputs = run(plan, *state, inputs);
            for (const auto& [name, buffer] : filters)
                EXPECT_EQ(buffer.expired(), !source_kept && name != "w_kept") << name;
            const auto steps = plan.get_runtime_model();
            const NodeVector ops = steps->get_ordered_ops();
            EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const auto& node) {
                          return node->get_type_name() == std::string("QuantizedConvolution");
                      }),
                      5);
            expect_constants(*plan.get_model(), {{"w_kept", bytes.at("w_kept")}});
            const auto exported = plan.get_exported_model();
            expect_constants(*exported, bytes);
            ExecutionPlan again(exported->clone(), {});
            auto again_state = again.make_state();
            const TensorVector recompiled = run(again, *again_state, inputs);
            const TensorVector stepwise = reference(*steps, inputs);
            for (size_t i = 0; i < outputs.size(); ++i) {
                expect_same(recompiled[i], outputs[i], "recompiled export, output " + std::to_string(i));
                expect_same(stepwise[i], outputs[i], "runtime model, output " + std::to_string(i));
            }
        }
    }
}

// --- states ------------------------------------------------------------------------------------

TEST(ExecutionPlan, StatesRunConcurrently) {
    const auto model = conv_relu_pool();
    const ExecutionPlan plan(model->clone(), {});
    auto work = [&](unsigned seed) {
        auto state = plan.make_state();
        const TensorVector inputs = make_inputs({{1, 3, 8, 8}}, seed);
        const TensorVector expected = reference(*model, inputs);
        TensorVector outputs{Tensor(element::f32, expected[0].get_shape())};
        bool same = true;
        for (int i = 0; i < 200; ++i) {
            plan.run(*state, inputs, outputs);
            same &= std::memcmp(outputs[0].data(), expected[0].data(), expected[0].get_byte_size()) == 0;
        }
        return same;
    };
    auto first = std::async(std::launch::async, work, 1u);
    auto second = std::async(std::launch::async, work, 2u);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

// acc <- acc + x, starting from the initial value 10.
std::shared_ptr<Model> accumulator() {
    auto x = param({2});
    auto variable = std::make_shared<op::util::Variable>(op::util::VariableInfo{PartialShape{2}, element::f32, "acc"});
    auto read = std::make_shared<op::v6::ReadValue>(
        std::make_shared<op::v1::Add>(Constant::create(element::f32, Shape{2}, {4.f, 4.f}),
                                      Constant::create(element::f32, Shape{2}, {6.f, 6.f})),
        variable);
    auto sum = std::make_shared<op::v1::Add>(read, x);
    auto assign = std::make_shared<op::v6::Assign>(sum, variable);
    return std::make_shared<Model>(OutputVector{sum}, SinkVector{assign}, ParameterVector{x});
}

TEST(ExecutionPlan, VariablesPersistAcrossRunsAndReset) {
    ExecutionPlan plan(accumulator(), {});
    auto state = plan.make_state();
    auto other = plan.make_state();
    const TensorVector one{filled({2}, 1)};
    auto states = plan.query_state(*state);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]->get_name(), "acc");
    EXPECT_EQ(values(states[0]->get_state()), (std::vector<float>{10, 10}));

    EXPECT_EQ(values(run(plan, *state, one)[0]), (std::vector<float>{11, 11}));
    EXPECT_EQ(values(run(plan, *state, one)[0]), (std::vector<float>{12, 12}));
    EXPECT_EQ(values(states[0]->get_state()), (std::vector<float>{12, 12}));
    EXPECT_EQ(values(run(plan, *other, one)[0]), (std::vector<float>{11, 11})) << "states are independent";

    states[0]->reset();
    EXPECT_EQ(values(states[0]->get_state()), (std::vector<float>{10, 10}));
    EXPECT_EQ(values(run(plan, *state, one)[0]), (std::vector<float>{11, 11}));

    states[0]->set_state(filled({2}, -5));
    EXPECT_EQ(values(run(plan, *state, one)[0]), (std::vector<float>{-4, -4}));
    expect_error([&] { states[0]->set_state(Tensor(element::i32, {2})); },
                 "Cannot set the state of variable 'acc': the tensor has element type i32, but the variable has "
                 "element type f32");
    expect_error([&] { states[0]->set_state(filled({3}, 0)); },
                 "Cannot set the state of variable 'acc': the tensor has shape [3], which does not fit the "
                 "variable's shape [2]");
}

TEST(ExecutionPlan, ProfilingRecords) {
    ExecutionPlan off(mlp(), {});
    auto quiet = off.make_state();
    run(off, *quiet, {filled({2, 8}, 1)});
    EXPECT_TRUE(off.get_profiling_info(*quiet).empty());

    ExecutionPlan plan(mlp(), {true, 0});
    auto state = plan.make_state();
    run(plan, *state, {filled({2, 8}, 1)});
    std::multiset<std::string> executed, fused;
    for (const auto& record : plan.get_profiling_info(*state)) {
        if (record.status == Status::EXECUTED) {
            executed.insert(record.node_type);
            EXPECT_EQ(record.exec_type, "gemm_f32");
            EXPECT_GE(record.real_time.count(), 0);
        } else if (record.status == Status::OPTIMIZED_OUT) {
            fused.insert(record.node_type);
        } else {
            EXPECT_EQ(record.status, Status::NOT_RUN);
            EXPECT_TRUE(record.node_type == "Parameter" || record.node_type == "Constant" ||
                        record.node_type == "Result")
                << record.node_type;
        }
    }
    EXPECT_EQ(executed, (std::multiset<std::string>{"MatMul", "MatMul"}));
    EXPECT_EQ(fused, (std::multiset<std::string>{"Add", "Add", "Relu"}));
}

TEST(ExecutionPlan, CancelThrowsAndTheStateRunsAgain) {
    const auto model = diamond();
    ExecutionPlan plan(model->clone(), {});
    auto state = plan.make_state();
    const TensorVector inputs = make_inputs({{4, 16}}, 5);
    std::atomic<bool> cancelled{true};
    TensorVector outputs;
    EXPECT_THROW(plan.run(*state, inputs, outputs, &cancelled), Cancelled);
    cancelled = false;
    outputs.clear();
    plan.run(*state, inputs, outputs, &cancelled);
    expect_same(outputs[0], reference(*model, inputs)[0], "after cancel");
}

}  // namespace
