#pragma once
// Running a model through the CPU plan and comparing it with the interpreter, which runs every
// node of the model as given, on its own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "cpu/execution_plan.hpp"
#include "quorvix/runtime/profiling_info.hpp"
#include "test_runtime_util.hpp"

namespace qx::test {

// Equal where both are NaN, equal where the expected value is infinite or `exact`; otherwise within `tolerance` relative (a few units of float rounding
// of a product by default).
inline void expect_matches(const Tensor& actual, const Tensor& expected, bool exact, float tolerance = 1e-5f) {
    ASSERT_EQ(actual.get_shape(), expected.get_shape());
    ASSERT_EQ(actual.get_element_type(), expected.get_element_type());
    if (expected.get_element_type() != element::f32) {
        EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.get_byte_size()), 0);
        return;
    }
    const float* a = actual.data<const float>();
    const float* e = expected.data<const float>();
    for (size_t i = 0; i < expected.get_size(); ++i) {
        if (std::isnan(e[i])) {
            EXPECT_TRUE(std::isnan(a[i])) << "element " << i;
        } else if (exact || std::isinf(e[i])) {
            EXPECT_EQ(std::signbit(a[i]), std::signbit(e[i])) << "element " << i;
            EXPECT_EQ(a[i], e[i]) << "element " << i;
        } else {
            EXPECT_NEAR(a[i], e[i], tolerance * (1.0f + std::fabs(e[i]))) << "element " << i;
        }
    }
}

// Runs the plan twice on one state (the second run reuses every buffer) and compares both with
// the interpreter; returns the plan's profiling records.
inline std::vector<ProfilingInfo> check_plan(const std::shared_ptr<Model>& model,
                                               const TensorVector& inputs,
                                               bool exact,
                                               float tolerance = 1e-5f) {
    const TensorVector expected = reference(*model, inputs);
    cpu::ExecutionPlan plan(model->clone(), {true, 0});
    auto state = plan.make_state();
    for (int run = 0; run < 2; ++run) {
        TensorVector outputs;
        plan.run(*state, inputs, outputs);
        EXPECT_EQ(outputs.size(), expected.size());
        for (size_t i = 0; i < std::min(outputs.size(), expected.size()); ++i)
            expect_matches(outputs[i], expected[i], exact, tolerance);
    }
    return plan.get_profiling_info(*state);
}

inline std::multiset<std::string> types_with(const std::vector<ProfilingInfo>& records, ProfilingInfo::Status status) {
    std::multiset<std::string> types;
    for (const auto& record : records)
        if (record.status == status)
            types.insert(record.node_type);
    return types;
}

// Inputs with NaN, infinities and signed zeros among ordinary values.
inline Tensor special_values(const Shape& shape, unsigned seed) {
    Tensor t = random_f32(shape, seed);
    float* data = t.data<float>();
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -0.0f, 0.0f};
    for (size_t i = 0; i < t.get_size(); i += 7)
        data[i] = specials[(i / 7) % 5];
    return t;
}

}  // namespace qx::test
