/*
 * Provides the shared helpers of the runtime tests. A seeded generator fills f32 tensors and
 * constant weights, which build two small models, mlp and conv, each with an input named x and an
 * output named y. reference computes their results with the interpreter, and expect_close compares
 * device output against it element by element. Gate and GateOp let a test hold an inference inside
 * an op's evaluate: the op blocks in Gate::pass until the test calls release, and wait_for_waiters
 * tells the test how many runs have reached it. The op and every clone of it share the same gate
 * through a shared_ptr.
 */
#pragma once
// Models and checks shared by the runtime tests.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/op.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/runtime/core.hpp"
#include "shape_ops_test_util.hpp"

namespace qx::test {

// Values that differ from element to element and from seed to seed, in [-1, 1).
inline Tensor random_f32(const Shape& shape, unsigned seed) {
    Tensor t(element::f32, shape);
    float* data = t.data<float>();
    // The seed is mixed once, then each step advances a linear congruential generator with
    // wrapping unsigned arithmetic. The bits from 8 up are reduced % 2000 to 0..1999, so values
    // run from -1.0 (at 0) to 0.999 (at 1999) in steps of 0.001.
    unsigned state = seed * 2654435761u + 1;
    for (size_t i = 0; i < t.get_size(); ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<float>((state >> 8) % 2000) / 1000.0f - 1.0f;
    }
    return t;
}

inline std::shared_ptr<op::v0::Constant> weights(const Shape& shape, unsigned seed) {
    // The same shape and seed give the same constant. mlp's seeds 1 to 4 and conv's 5 and 6
    // therefore keep their weights distinct and repeatable.
    return std::make_shared<op::v0::Constant>(random_f32(shape, seed));
}

inline std::shared_ptr<op::v0::Parameter> named_input(const PartialShape& shape, const std::string& name) {
    auto p = std::make_shared<op::v0::Parameter>(element::f32, shape);
    p->set_friendly_name(name);
    // Sets both the friendly name and the output tensor name, so the input can be found under
    // either.
    p->output(0).get_tensor().set_names({name});
    return p;
}

inline void name_output(const Output<Node>& output, const std::string& name) {
    output.get_tensor().set_names({name});
}

// x[batch, 4] -> MatMul(4x8) + b -> Relu -> MatMul(8x3) + b -> y
inline std::shared_ptr<Model> mlp(const PartialShape& input_shape = PartialShape{2, 4}) {
    auto x = named_input(input_shape, "x");
    // The last input axis must be 4 to fit the 4x8 weight, while the batch axis may be open. The
    // bias [8] broadcasts over rows, so the default {2, 4} gives y [2, 3].
    auto h = std::make_shared<op::v1::Add>(std::make_shared<op::v0::MatMul>(x, weights({4, 8}, 1)), weights({8}, 2));
    auto r = std::make_shared<op::v0::Relu>(h);
    auto y = std::make_shared<op::v1::Add>(std::make_shared<op::v0::MatMul>(r, weights({8, 3}, 3)), weights({3}, 4));
    name_output(y->output(0), "y");
    auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x}, "mlp");
    return model;
}

// x[1, 2, 6, 6] -> Convolution(3x2x3x3, pad 1) + b -> Relu -> MaxPool 2x2 -> y
inline std::shared_ptr<Model> conv() {
    auto x = named_input(PartialShape{1, 2, 6, 6}, "x");
    // Padding 1 on each side keeps 6x6 under a 3x3 kernel. The bias [1, 3, 1, 1] adds one value
    // per output channel, and the 2x2 pool with stride 2 halves the spatial size, giving y [1, 3,
    // 3, 3].
    auto c = std::make_shared<op::v1::Convolution>(x, weights({3, 2, 3, 3}, 5), Strides{1, 1}, CoordinateDiff{1, 1},
                                                   CoordinateDiff{1, 1}, Strides{1, 1});
    auto b = std::make_shared<op::v1::Add>(c, weights({1, 3, 1, 1}, 6));
    auto r = std::make_shared<op::v0::Relu>(b);
    auto p = std::make_shared<op::v1::MaxPool>(r, Strides{2, 2}, Shape{0, 0}, Shape{0, 0}, Shape{2, 2});
    name_output(p->output(0), "y");
    return std::make_shared<Model>(OutputVector{p}, ParameterVector{x}, "conv");
}

// The model's results computed by the interpreter.
inline TensorVector reference(const Model& model, const TensorVector& inputs) {
    TensorVector outputs;
    model.evaluate(outputs, inputs);
    return outputs;
}

inline void expect_close(const Tensor& actual, const Tensor& expected) {
    // A failed ASSERT here returns from this helper only, not from the calling test, though the
    // failure is still recorded.
    ASSERT_TRUE(actual);
    ASSERT_EQ(actual.get_shape(), expected.get_shape());
    ASSERT_EQ(actual.get_element_type(), expected.get_element_type());
    const float* a = actual.data<float>();
    const float* e = expected.data<float>();
    // The tolerance grows with the expected value: 1e-5 at 0 and 3e-5 at 2. Only f32 data is read.
    for (size_t i = 0; i < expected.get_size(); ++i)
        ASSERT_NEAR(a[i], e[i], 1e-5f * (1.0f + std::fabs(e[i]))) << "element " << i;
}

// A gate that a test opens, and that reports when someone waits at it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool fail = false;  // the operation fails instead of passing
    int waiting = 0;

    // Waits for the gate (at most a few seconds, so a broken test fails instead of hanging).
    bool pass() {
        std::unique_lock<std::mutex> lock(mutex);
        // Counting and notifying before the wait is what wakes wait_for_waiters. pass returns
        // false if the gate stays shut for 10 seconds.
        ++waiting;
        changed.notify_all();
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
    }
    // Returns true once count callers have reached pass, including those already through it.
    // Returns false after 10 seconds.
    bool wait_for_waiters(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= count; });
    }
    // The gate never closes again, so every current and later pass returns true at once.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Identity of an f32 tensor that first passes a gate.
class GateOp : public op::Op {
public:
    QX_OP("GateOp", "test");
    GateOp() = default;
    // clone_with_new_inputs shares the gate rather than copying it, so the copies a compile makes
    // still wait on the test's gate.
    GateOp(const Output<Node>& arg, std::shared_ptr<Gate> gate) : Op({arg}), m_gate(std::move(gate)) {
        constructor_validate_and_infer_types();
    }
    void validate_and_infer_types() override {
        set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<GateOp>(inputs.at(0), m_gate);
    }
    bool has_evaluate() const override { return true; }
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override {
        // Evaluation fails on a timeout, or, after passing, when the test has set fail.
        if (!m_gate->pass() || m_gate->fail)
            return false;
        qx::prepare_output(outputs[0], inputs[0].get_element_type(), inputs[0].get_shape());
        inputs[0].copy_to(outputs[0]);
        return true;
    }

private:
    std::shared_ptr<Gate> m_gate;
};

// x[2] -> GateOp -> y
inline std::shared_ptr<Model> gated(const std::shared_ptr<Gate>& gate) {
    auto x = named_input(PartialShape{2}, "x");
    auto g = std::make_shared<GateOp>(x, gate);
    name_output(g->output(0), "y");
    return std::make_shared<Model>(OutputVector{g}, ParameterVector{x}, "gated");
}

}  // namespace qx::test
