#pragma once
// Transposes by constant orders moved down through element-wise operations, so that a Transpose
// meets the one that cancels it (front ends of channels-last frameworks put a pair around every
// operation they translate) and an operation meets the step before the first Transpose (a
// convolution's bias and activation). What the model computes does not change. The TensorFlow
// front end's normalisation and the CPU device's pipeline both run the pass, each at its reach;
// the order helpers below are what every pass that moves or merges Transposes reads orders with.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quorvix/pass/pass.hpp"

#include "quorvix/core/node_output.hpp"

namespace qx::pass {

// The order of a Transpose by a constant that is a permutation of its data's static rank (an
// empty constant reverses the axes); empty for any other node.
std::vector<int64_t> transpose_order(const Node& node);

// Whether `order` leaves every axis where it is.
bool is_identity_order(const std::vector<int64_t>& order);

// transpose(transpose(x, inner), outer) as one transpose of x: its order.
std::vector<int64_t> composed_order(const std::vector<int64_t>& inner, const std::vector<int64_t>& outer);

// The order of the Transpose at `node`'s input `index` where `node` alone reads it, or empty; also
// empty where that Transpose reads another, which merges with it first (moving `node` between
// them would keep them apart).
std::vector<int64_t> sole_transpose_order(const Node& node, size_t index);

// A Transpose of `data` by the constant `order`.
std::shared_ptr<Node> transpose_by(const Output<Node>& data, const std::vector<int64_t>& order);

// The shape of an operand that broadcasts against a value (right-aligned), brought to that value
// transposed by `order` (or, `inverse`, to the value that a Transpose by `order` gives it); none
// where more than one of its axes is longer than 1, whose elements would change order.
std::optional<Shape> transposed_operand_shape(const Shape& shape, const std::vector<int64_t>& order,
                                              bool inverse = false);

// An element-wise operation that reads a Transpose by a constant order runs on the Transpose's
// data, its other operands brought to the data's axes, and one Transpose by that order follows
// it. Chains move in one run: the nodes are visited in topological order.
class MoveTransposesAfterElementwise : public ModelPass {
public:
    enum class Reach {
        // Never a Transpose step more: arithmetic only, on a Transpose that the operation alone
        // reads and that reads no Transpose (those merge first), the other operand a constant of
        // at most one axis longer than 1 (a scalar, a per-channel value). A compiled plan's reach.
        sole,
        // Every Transpose that arithmetic, comparisons, logical operations and conversions read
        // (one that others read too stays for them), the other operands Transposes of the same
        // order, scalars, values of lower static rank or constants (their Reshape and Transpose
        // fold later); a Transpose of a Transpose that cancels it goes on the way. A front end's
        // normalisation, which brings together as many Transposes as it can (the pairs around a
        // convolution of channels-last data meet through the quantizing and dequantizing between
        // two convolutions, whose Converts pass them).
        every,
    };

    QX_PASS_RTTI("MoveTransposesAfterElementwise", ModelPass)
    explicit MoveTransposesAfterElementwise(Reach reach = Reach::sole) : m_reach(reach) {}
    bool run_on_model(const std::shared_ptr<Model>& model) override;

private:
    Reach m_reach;
};

}  // namespace qx::pass
