// Synchronous inference on the CPU device: results against the interpreter, every way of
// reaching a tensor, dynamic shapes, batches of tensors, and the refusals.
#include <cstring>

#include "quorvix/core/port_layout.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/runtime/plugin/output_handover.hpp"
#include "test_runtime_util.hpp"

using namespace qx;
using namespace qx::test;

namespace {

std::shared_ptr<Model> two_in_two_out() {
    auto a = named_input(PartialShape{2, 3}, "a");
    auto b = named_input(PartialShape{2, 3}, "b");
    auto sum = std::make_shared<op::v1::Add>(a, b);
    auto prod = std::make_shared<op::v1::Multiply>(a, b);
    name_output(sum->output(0), "sum");
    name_output(prod->output(0), "prod");
    return std::make_shared<Model>(OutputVector{sum, prod}, ParameterVector{a, b}, "two");
}

}  // namespace

// Each model, with its inputs set and its outputs read by port, by name and by index.
TEST(RuntimeInfer, ResultsEqualTheInterpreterThroughEveryAccessor) {
    Core core;
    const std::vector<std::shared_ptr<Model>> models = {mlp(), conv(), two_in_two_out()};
    enum class Access { port, name, index };
    for (const auto& model : models) {
        auto compiled = core.compile_model(model, "CPU");
        ASSERT_EQ(compiled.inputs().size(), model->inputs().size());
        for (Access access : {Access::port, Access::name, Access::index}) {
            SCOPED_TRACE(model->get_friendly_name() + " access " + std::to_string(static_cast<int>(access)));
            auto request = compiled.create_infer_request();
            TensorVector inputs;
            for (size_t i = 0; i < compiled.inputs().size(); ++i) {
                const auto& port = compiled.input(i);
                inputs.push_back(random_f32(port.get_shape(), 10 + static_cast<unsigned>(i)));
                if (access == Access::port)
                    request.set_tensor(port, inputs.back());
                else if (access == Access::name)
                    request.set_tensor(port.get_any_name(), inputs.back());
                else
                    request.set_input_tensor(i, inputs.back());
            }
            request.infer();
            const TensorVector expected = reference(*model, inputs);
            for (size_t i = 0; i < expected.size(); ++i) {
                const auto& port = compiled.output(i);
                expect_close(access == Access::port   ? request.get_tensor(port)
                             : access == Access::name ? request.get_tensor(port.get_any_name())
                                                      : request.get_output_tensor(i),
                             expected[i]);
            }
        }
    }
}

// Ports of the source model reach the compiled model's ports through their tensor names; the
// tensors set are used as given, and output tensors given by the caller receive the results.
TEST(RuntimeInfer, SourcePortsAndCallerTensors) {
    Core core;
    auto model = mlp();
    auto compiled = core.compile_model(model, "CPU");
    EXPECT_NE(compiled.input().get_node(), model->input().get_node());  // the device's own copy
    auto request = compiled.create_infer_request();

    // Default tensors exist before anything is set, with the ports' shapes.
    EXPECT_EQ(request.get_input_tensor().get_shape(), (Shape{2, 4}));
    EXPECT_EQ(request.get_output_tensor().get_shape(), (Shape{2, 3}));

    const Tensor x = random_f32({2, 4}, 7);
    Tensor y(element::f32, Shape{2, 3});
    request.set_tensor(model->input(), x);
    request.set_tensor(model->output(), y);
    EXPECT_TRUE(request.get_input_tensor() == x);
    request.infer();
    EXPECT_TRUE(request.get_output_tensor() == y);
    expect_close(y, reference(*model, {x})[0]);
}

TEST(RuntimeInfer, DynamicInputTakesEachRunsShape) {
    Core core;
    auto model = mlp(PartialShape{-1, 4});
    auto compiled = core.compile_model(model, "CPU");
    auto request = compiled.create_infer_request();
    EXPECT_EQ(request.get_input_tensor().get_shape(), (Shape{0, 4}));  // no elements until known
    for (size_t batch : {3u, 1u, 5u}) {
        const Tensor x = random_f32({batch, 4}, static_cast<unsigned>(batch));
        request.set_input_tensor(x);
        request.infer();
        expect_close(request.get_output_tensor(), reference(*model, {x})[0]);
    }
    // Writing into the request's own tensor after giving it a shape works too.
    Tensor own = request.get_input_tensor();
    own.set_shape({2, 4});
    random_f32({2, 4}, 99).copy_to(own);
    request.infer();
    expect_close(request.get_output_tensor(), reference(*model, {own})[0]);
}

// Batches are joined on axis 0, or on the layout's N.
TEST(RuntimeInfer, BatchOfTensorsJoinedOnTheBatchAxis) {
    struct Case {
        std::string layout;
        PartialShape shape;
        Shape item;
        size_t axis;
    };
    for (const Case& c : std::vector<Case>{{"", PartialShape{3, 4}, Shape{1, 4}, 0},
                                           {"CN", PartialShape{4, -1}, Shape{4, 1}, 1}}) {
        SCOPED_TRACE(c.layout);
        auto x = named_input(c.shape, "x");
        if (!c.layout.empty())
            layout::set_layout(x->output(0), Layout(c.layout));
        auto y = std::make_shared<op::v0::Relu>(x);
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        Core core;
        auto request = core.compile_model(model, "CPU").create_infer_request();

        const std::vector<Tensor> items = {random_f32(c.item, 1), random_f32(c.item, 2), random_f32(c.item, 3)};
        request.set_tensors("x", items);
        request.infer();
        // The joined input, built by hand.
        Shape joined_shape = c.item;
        joined_shape[c.axis] = items.size();
        Tensor joined(element::f32, joined_shape);
        for (size_t i = 0; i < items.size(); ++i) {
            Coordinate begin(joined_shape.size(), 0), end(joined_shape.begin(), joined_shape.end());
            begin[c.axis] = i;
            end[c.axis] = i + 1;
            Tensor slice(joined, begin, end);
            items[i].copy_to(slice);
        }
        expect_close(request.get_output_tensor(), reference(*model, {joined})[0]);
        EXPECT_EQ(request.get_input_tensor().get_shape(), joined_shape);

        // A batch whose items do not have 1 on the batch axis, or too many of them.
        Shape wide = c.item;
        wide[c.axis] = 2;
        expect_error([&] { request.set_tensors("x", {random_f32(wide, 1), random_f32(wide, 2), random_f32(wide, 3)}); },
                     "1 on the batch axis");
        if (c.shape[c.axis].is_static())
            expect_error([&] { request.set_tensors("x", std::vector<Tensor>(4, items[0])); },
                         "does not fit the batch dimension");
    }
}

TEST(RuntimeInfer, Refusals) {
    Core core;
    auto compiled = core.compile_model(two_in_two_out(), "CPU");
    auto request = compiled.create_infer_request();
    const Tensor good = random_f32({2, 3}, 1);

    expect_error([&] { request.set_input_tensor(good); }, "exactly one input; this one has 2");
    expect_error([&] { request.get_output_tensor(); }, "exactly one output; this one has 2");
    expect_error([&] { compiled.input(); }, "has 2 inputs");
    expect_error([&] { request.set_input_tensor(2, good); }, "input index 2 is out of range: the model has 2 inputs");
    expect_error([&] { request.get_output_tensor(5); }, "output index 5 is out of range");
    expect_error([&] { request.set_tensor("nope", good); }, "no input or output with the tensor name 'nope'");
    expect_error([&] { compiled.output("nope"); }, "no output with the tensor name 'nope'");
    expect_error([&] { request.set_tensor("a", Tensor(element::i32, Shape{2, 3})); },
                 "input 'a' has element type i32, expected f32");
    expect_error([&] { request.set_tensor("b", random_f32({3, 2}, 1)); },
                 "input 'b' has shape [3,2], which does not fit the port's shape [2,3]");
    expect_error([&] { request.set_tensor("sum", random_f32({1, 3}, 1)); }, "output 'sum' has shape [1,3]");
    expect_error([&] { request.set_tensors("sum", {good, good}); }, "for inputs only");
    auto stranger = named_input(PartialShape{2, 3}, "stranger");
    expect_error([&] { request.get_tensor(stranger->output(0)); }, "no port with tensor names {stranger}");
    expect_error([] { InferRequest().infer(); }, "InferRequest was not initialized");
}

namespace {

// a + b over `shape`: a result of shape_size * 4 bytes.
std::shared_ptr<Model> sum_of(const PartialShape& shape) {
    auto a = named_input(shape, "a");
    auto b = named_input(shape, "b");
    auto sum = std::make_shared<op::v1::Add>(a, b);
    name_output(sum->output(0), "sum");
    return std::make_shared<Model>(OutputVector{sum}, ParameterVector{a, b}, "sum");
}

// Runs the request on fresh inputs and returns what the result must be.
Tensor run_sum(InferRequest& request, const Model& model, unsigned seed) {
    const Shape shape = request.get_input_tensor(0).get_shape();
    const TensorVector inputs = {random_f32(shape, seed), random_f32(shape, seed + 1)};
    request.set_input_tensor(0, inputs[0]);
    request.set_input_tensor(1, inputs[1]);
    request.infer();
    return reference(model, inputs)[0];
}

}  // namespace

// Results given away keep their values over later runs, which write into memory the caller has
// dropped (no new blocks once two are in turn). A handle of the output taken between the runs
// would move it off (see OutputHandleAfterHandover), so none is taken here.
TEST(RuntimeInfer, OutputsHandedOverKeepTheirValues) {
    struct Step {
        const char* what;
        int drop;         // the result dropped before the run (-1: none)
        int memory_of;    // the earlier result whose memory this run's result takes (-1: none held)
    };
    const std::vector<Step> steps = {
        {"the first run", -1, -1},
        {"the first result held over the run", -1, -1},
        {"the first result dropped", 0, 0},
        {"a result dropped before the run", 2, 0},
    };
    Core core;
    auto model = sum_of(PartialShape{64, 1024});
    auto compiled = core.compile_model(model, "CPU");
    auto request = compiled.create_infer_request();
    const auto port = compiled.output();
    TensorVector given, values;
    std::vector<const void*> memory;
    for (const auto& [what, drop, memory_of] : steps) {
        SCOPED_TRACE(what);
        if (drop >= 0)
            given[drop] = Tensor();
        values.push_back(run_sum(request, *model, static_cast<unsigned>(2 * values.size() + 1)));
        given.push_back(request.hand_over_output(port));
        ASSERT_TRUE(given.back());
        EXPECT_FALSE(request.hand_over_output(port)) << "given away once, copied after";
        memory.push_back(given.back().data());
        for (size_t i = 0; i + 1 < given.size(); ++i)
            if (given[i]) {
                expect_close(given[i], values[i]);
                EXPECT_NE(memory.back(), memory[i]);
            }
        if (memory_of >= 0) {
            EXPECT_EQ(memory.back(), memory[memory_of]);
        }
    }
}

// Outputs that are not the request's alone, or too small, or without a free spare, are copied.
TEST(RuntimeInfer, OutputsNotHandedOver) {
    Core core;
    struct Case {
        const char* name;
        Shape shape;
        std::function<void(InferRequest&, std::vector<Tensor>& held)> before_run;
        size_t runs = 1;
    };
    const std::vector<Case> cases = {
        {"a handle got before the run", {64, 1024},
         [](InferRequest& request, std::vector<Tensor>& held) { held.push_back(request.get_output_tensor()); }},
        {"the caller's own output tensor", {64, 1024},
         [](InferRequest& request, std::vector<Tensor>& held) {
             held.emplace_back(element::f32, Shape{64, 1024});
             request.set_output_tensor(held.back());
         }},
        {"a small result", {16, 1023}, [](InferRequest&, std::vector<Tensor>&) {}},
        {"every spare held", {64, 1024},
         [](InferRequest& request, std::vector<Tensor>& held) {
             if (Tensor given = request.hand_over_output(request.get_compiled_model().output()))
                 held.push_back(given);
         },
         2 + OutputHandover::spares_per_output},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = sum_of(PartialShape(c.shape));
        auto compiled = core.compile_model(model, "CPU");
        auto request = compiled.create_infer_request();
        std::vector<Tensor> held;
        for (size_t run = 0; run < c.runs; ++run) {
            c.before_run(request, held);
            run_sum(request, *model, static_cast<unsigned>(run));
        }
        EXPECT_FALSE(request.hand_over_output(compiled.output()));
    }
}

// A handle of an output taken after its results were given away holds a copy of them: writes
// into it never reach what was given, and a view of it follows the later runs with the handle.
TEST(RuntimeInfer, OutputHandleAfterHandover) {
    struct Case {
        const char* name;
        std::function<Tensor(InferRequest&)> take;
    };
    const std::vector<Case> cases = {
        {"get_output_tensor()", [](InferRequest& request) { return request.get_output_tensor(); }},
        {"get_output_tensor(0)", [](InferRequest& request) { return request.get_output_tensor(0); }},
        {"get_tensor(name)", [](InferRequest& request) { return request.get_tensor("sum"); }},
        {"get_tensor(port)",
         [](InferRequest& request) { return request.get_tensor(request.get_compiled_model().output()); }},
    };
    Core core;
    auto model = sum_of(PartialShape{64, 1024});
    auto compiled = core.compile_model(model, "CPU");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = compiled.create_infer_request();
        const Tensor first = run_sum(request, *model, 1);
        const Tensor given = request.hand_over_output(compiled.output());
        ASSERT_TRUE(given);
        Tensor handle = c.take(request);
        EXPECT_NE(handle.data(), given.data());
        expect_close(handle, first);
        EXPECT_EQ(c.take(request).data(), handle.data()) << "moved once";
        const Tensor view = handle.view();
        std::memset(handle.data(), 0, handle.get_byte_size());
        expect_close(given, first);
        const Tensor second = run_sum(request, *model, 3);
        expect_close(view, second);
        expect_close(handle, second);
        expect_close(given, first);
    }
}
