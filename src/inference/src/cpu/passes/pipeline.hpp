#pragma once
// The CPU device's compile-time optimisation pipeline: graph rewrites that every model goes
// through before its plan is built, whatever front end made it. The rewritten model is the one
// the plan runs and the compiled model's runtime model shows.
//
// Each fold keeps what the model computes up to float rounding (it changes the order of a few
// roundings, never an operation's meaning). Wherever a fold could change a result beyond that it
// leaves the nodes as they are: a BatchNorm whose variance term (variance + epsilon) is not
// positive, scales or shifts that are not finite, padding by anything but zeros.
//
// Where a fusion goes. A chain of nodes that computes an operation (a written-out softmax, Gelu,
// Swish or attention; bounds that are a Clamp; a BatchNorm as the Multiply and Add it is; the
// CPU device's own int8 steps) becomes that operation here, in a pass: the runtime model then
// shows what runs, later passes and every front end's models meet one form, and the operation's
// own evaluation stays the reference. A chain whose fused form is no operation but a kernel
// that does several nodes' work in one pass over the data (a product or convolution with its
// bias, activation, residual or pooling; a normalization with its scale and shift; a per-channel
// scale and shift) is matched by the plan (plan/fusion.hpp), which keeps the nodes in the
// runtime model and records the step under its first node. A pass may bring a chain into the
// form a plan fusion takes (FoldScaleShift, BatchNormAsScaleShift, FoldBoundsIntoClamp); it never
// builds a kernel. One fusion stands on the plan's side against this rule: a layer normalization
// written out (written_out_layer_norm_at) is an MVN with its scale and shift, which a pass could
// make for the plan's MVN fusion to take; moving it would show an MVN in the runtime model and
// record the step under it, so it waits for a change that may alter both.

#include <memory>
#include <vector>

#include "quorvix/core/model.hpp"
#include "quorvix/pass/constant_folding.hpp"
#include "quorvix/pass/pass.hpp"

namespace qx::cpu::passes {

// Runs `rewrite` on each node of `model` in topological order (as the order was before the first
// call); whether any call changed the graph. The passes that look at one node at a time use it.
template <class Rewrite>
bool rewrite_each(const std::shared_ptr<Model>& model, Rewrite&& rewrite) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops())
        changed |= rewrite(node);
    return changed;
}

// Nodes of one opset operation over the same input values with equal attributes: the later ones
// read the first one's outputs (not for random, stateful or sub-graph operations, nor model
// outputs).
class MergeEqualNodes : public pass::ModelPass {
public:
    QX_PASS_RTTI("MergeEqualNodes", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A Transpose by a constant order that alone reads a Pad by constant pads: the Transpose moves
// before the Pad, whose pads follow the axes (a Pad then meets the convolution it pads, a
// Transpose the one it cancels).
class MoveTransposeBeforePad : public pass::ModelPass {
public:
    QX_PASS_RTTI("MoveTransposeBeforePad", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A Concat of Transposes by one constant order: the Concat joins their data along the axis the
// order maps its own to, and one Transpose by that order follows; done where it leaves fewer
// Transpose steps (a Transpose read by others stays for them).
class MoveTransposeAfterConcat : public pass::ModelPass {
public:
    QX_PASS_RTTI("MoveTransposeAfterConcat", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A reduction by constant axes that alone reads a Transpose reduces the Transpose's data over the
// axes they map to, where the axes it keeps stay in their order (a channels-last mean over the
// image's axes): no Transpose of the data at all.
class MoveTransposeIntoReduction : public pass::ModelPass {
public:
    QX_PASS_RTTI("MoveTransposeIntoReduction", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// softmax(q k^T * scale + mask) v of f32 values written as MatMul, scalar Multiply or Divide,
// Add and a Softmax over the last axis, each value read by the next alone: one
// ScaledDotProductAttention (the fused attention step) with the same broadcasting. The one result
// it changes beyond rounding: a row with no score above -inf gives zeros instead of NaN.
class FuseAttention : public pass::ModelPass {
public:
    QX_PASS_RTTI("FuseAttention", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A Transpose of a Transpose (constant orders) is one Transpose of the first one's data, none
// where the orders cancel; a lone Transpose by the identity order goes too.
class MergeTransposes : public pass::ModelPass {
public:
    QX_PASS_RTTI("MergeTransposes", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A Reshape of a Reshape reads the first one's data, where the second's shape is static or its
// target a constant whose zeros copy no axis; none where the data already has the static shape.
class MergeReshapes : public pass::ModelPass {
public:
    QX_PASS_RTTI("MergeReshapes", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A Pad in constant mode with value zero and pads only on the spatial axes, not negative, read
// by a Convolution or GroupConvolution with explicit or valid padding: the convolution reads
// the Pad's input and pads by the sum itself (the Pad stays for other readers).
class FoldPadIntoConvolution : public pass::ModelPass {
public:
    QX_PASS_RTTI("FoldPadIntoConvolution", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A chain of BatchNormInference and Multiply / Add by per-channel f32 constants after a
// Convolution, GroupConvolution or MatMul by constant f32 weights, each value of the chain read
// by the next alone: y = scale * x + shift per channel, the scale multiplied into the weights and
// the shift one Add (the bias the plan's fused step applies). A HardSigmoid may end the chain
// (alpha * x + beta taken in, then a Clamp to [0, 1], the fused step's activation); the one result
// that changes beyond rounding: a NaN stays NaN, where the HardSigmoid's own kernel gives 1.
class FoldScaleShift : public pass::ModelPass {
public:
    QX_PASS_RTTI("FoldScaleShift", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A BatchNormInference of f32 values (channels on axis 1) that FoldScaleShift did not take, one
// that follows no convolution: Multiply and Add by per-channel constants, one step with the
// activation after them in the plan. The same variance terms and values stay as they are.
class BatchNormAsScaleShift : public pass::ModelPass {
public:
    QX_PASS_RTTI("BatchNormAsScaleShift", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// Power(x, 2) of f32 values: Multiply(x, x), the same value without a power function per element.
class SquareAsProduct : public pass::ModelPass {
public:
    QX_PASS_RTTI("SquareAsProduct", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// Maximum and Minimum of f32 values by scalar constants, low <= high (a Clip with bound inputs):
// one Clamp, an activation the plan's fused steps apply.
class FoldBoundsIntoClamp : public pass::ModelPass {
public:
    QX_PASS_RTTI("FoldBoundsIntoClamp", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// exp(x - max(x)) / sum(exp(x - max(x))) over one axis of a static f32 value, as a traced
// function writes a softmax: one Softmax.
class FuseSoftmax : public pass::ModelPass {
public:
    QX_PASS_RTTI("FuseSoftmax", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// A Multiply of f32 values x and Sigmoid(x), the Sigmoid read by it alone: one Swish, an
// activation the plan's fused steps apply; x and HardSigmoid(x) of alpha 1/6, beta 1/2: one HSwish.
class FuseSwish : public pass::ModelPass {
public:
    QX_PASS_RTTI("FuseSwish", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// The f32 constants that recurrent operations read, made over memory of their own where they share
// another's (a folded value): the recurrent kernel then lays its weights out once, not every run.
class OwnRecurrentWeights : public pass::ModelPass {
public:
    QX_PASS_RTTI("OwnRecurrentWeights", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))) or 0.5 * x * (1 + erf(x / sqrt(2)))
// of f32 values, written out node by node: one Gelu (tanh or exact), before the Reshape that made x
// where the Gelu alone reads it.
class FuseGelu : public pass::ModelPass {
public:
    QX_PASS_RTTI("FuseGelu", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// Convolutions between a dequantize and a quantize in the declared quantized form
// (quorvix/op/util/quantization.hpp; u8 data, s8 filters per channel, optional bias and Relu, u8
// or s8 results), FakeQuantize and compressed weights included, as one int8 step, and sums of two
// dequantized u8 values quantized again as one pass over the bytes. Runs before constants are
// folded, while the filters still show as bytes.
class FuseQuantizedSteps : public pass::ModelPass {
public:
    QX_PASS_RTTI("FuseQuantizedSteps", pass::ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
    // Whether the model holds a quantize that the pass may fuse with what it quantizes.
    static bool finds_steps(const Model& model);
};

// The rewrites that need the model's constants as the front end wrote them: run before folding.
// Returns a copy of the model as it was where they changed it (their steps are the CPU device's
// own, which no model reader knows: an export writes the copy), else null.
std::shared_ptr<Model> optimize_before_folding(const std::shared_ptr<Model>& model);

// Runs the pipeline over `model` (constants already folded); returns the nodes it removed.
std::vector<pass::ConstantFolding::Folded> optimize(const std::shared_ptr<Model>& model);

}  // namespace qx::cpu::passes
