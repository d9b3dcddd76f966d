// Stateful models on the CPU device: each request keeps its variables across runs, and its
// states are read, written and reset through query_state.
#include <sstream>

#include "quorvix/op/assign.hpp"
#include "quorvix/op/read_value.hpp"
#include "test_runtime_util.hpp"

using namespace qx;
using namespace qx::test;

namespace {

// total = ReadValue(zeros) + x; Assign(total); y = total
std::shared_ptr<Model> accumulator() {
    auto x = named_input(PartialShape{2}, "x");
    auto variable = std::make_shared<op::util::Variable>(op::util::VariableInfo{PartialShape{2}, element::f32, "total"});
    auto zeros = std::make_shared<op::v0::Constant>(element::f32, Shape{2}, std::vector<float>{0, 0});
    auto read = std::make_shared<op::v6::ReadValue>(zeros, variable);
    auto total = std::make_shared<op::v1::Add>(read, x);
    auto assign = std::make_shared<op::v6::Assign>(total, variable);
    name_output(total->output(0), "y");
    return std::make_shared<Model>(OutputVector{total}, SinkVector{assign}, ParameterVector{x}, "accumulator");
}

std::vector<float> values(const Tensor& t) {
    return {t.data<float>(), t.data<float>() + t.get_size()};
}

std::vector<float> step(InferRequest& request, float a, float b) {
    request.set_input_tensor(tensor(element::f32, {2}, std::vector<float>{a, b}));
    request.infer();
    return values(request.get_output_tensor());
}

}  // namespace

TEST(RuntimeState, RequestsKeepTheirOwnStateAcrossRuns) {
    Core core;
    auto compiled = core.compile_model(accumulator(), "CPU");
    auto first = compiled.create_infer_request();
    auto second = compiled.create_infer_request();
    EXPECT_EQ(step(first, 1, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(step(first, 1, 2), (std::vector<float>{2, 4}));
    EXPECT_EQ(step(second, 5, 5), (std::vector<float>{5, 5}));
    EXPECT_EQ(step(first, 1, 2), (std::vector<float>{3, 6}));

    auto states = first.query_state();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].get_name(), "total");
    EXPECT_EQ(values(states[0].get_state()), (std::vector<float>{3, 6}));

    // A state written from outside is what the next run reads.
    states[0].set_state(tensor(element::f32, {2}, std::vector<float>{10, 20}));
    EXPECT_EQ(step(first, 1, 1), (std::vector<float>{11, 21}));

    // Reset starts from the initial value again, for one request only.
    first.reset_state();
    EXPECT_EQ(step(first, 1, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(step(second, 5, 5), (std::vector<float>{10, 10}));
    second.query_state()[0].reset();
    EXPECT_EQ(step(second, 5, 5), (std::vector<float>{5, 5}));

    expect_error([&] { states[0].set_state(Tensor(element::i32, Shape{2})); }, "i32");
}

// An exported stateful model keeps its variables: the imported one accumulates the same way.
TEST(RuntimeState, ExportedModelKeepsItsVariables) {
    Core core;
    std::stringstream blob;
    core.compile_model(accumulator(), "CPU").export_model(blob);
    auto request = core.import_model(blob, "CPU").create_infer_request();
    EXPECT_EQ(step(request, 1, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(step(request, 1, 2), (std::vector<float>{2, 4}));
    ASSERT_EQ(request.query_state().size(), 1u);
    EXPECT_EQ(request.query_state()[0].get_name(), "total");
}
