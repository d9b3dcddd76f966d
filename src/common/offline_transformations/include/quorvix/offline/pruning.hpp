#pragma once
// Channel pruning. Pruning runs three passes on a model: InitMasks marks the output channels of
// convolution and MatMul weight constants whose weights are all zero, PropagateMasks links those
// masks over the graph (an operation without a rule of its own empties the masks reaching it), and
// ShrinkWeights cuts the channels the settled masks still hold out of every constant, so that the
// model computes the same outputs with fewer channels. Masks stay in runtime information.

#include <functional>

#include "quorvix/base/axis_set.hpp"
#include "quorvix/pass/graph_rewrite.hpp"
#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class Pruning : public ModelPass {
public:
    QX_PASS_RTTI("Pruning", ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

class InitMasks : public GraphRewrite {
public:
    QX_PASS_RTTI("InitMasks", GraphRewrite)
    InitMasks();
};

class PropagateMasks : public GraphRewrite {
public:
    QX_PASS_RTTI("PropagateMasks", GraphRewrite)
    PropagateMasks();
};

class ShrinkWeights : public ModelPass {
public:
    QX_PASS_RTTI("ShrinkWeights", ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

// Stores on a constant's output the mask of the indices, along each of `dims`, whose slice holds
// only values passing `condition`. Applied to one constant at a time; its callback answers false.
class InitConstMask : public MatcherPass {
public:
    QX_PASS_RTTI("InitConstMask", MatcherPass)
    InitConstMask(const AxisSet& dims, const std::function<bool(const double&)>& condition);
};

namespace init_masks {

class InitConvMask : public MatcherPass {
public:
    QX_PASS_RTTI("init_masks::InitConvMask", MatcherPass)
    InitConvMask();
};

class InitMatMulMask : public MatcherPass {
public:
    QX_PASS_RTTI("init_masks::InitMatMulMask", MatcherPass)
    InitMatMulMask();
};

}  // namespace init_masks

namespace mask_propagation {

#define QX_MASK_RULE(NAME)                                        \
    class NAME : public MatcherPass {                             \
    public:                                                       \
        QX_PASS_RTTI("mask_propagation::" #NAME, MatcherPass)     \
        NAME();                                                   \
    };
QX_MASK_RULE(MatMul)
QX_MASK_RULE(Convolution)
QX_MASK_RULE(GroupConvolutionReshape)
QX_MASK_RULE(GroupConvolution)
QX_MASK_RULE(Elementwise)
QX_MASK_RULE(Reduce)
QX_MASK_RULE(Reshape)
QX_MASK_RULE(Concat)
QX_MASK_RULE(FakeQuantize)
QX_MASK_RULE(Split)
QX_MASK_RULE(VariadicSplit)
QX_MASK_RULE(PassThrough)
QX_MASK_RULE(Transpose)
QX_MASK_RULE(SkipPropagation)
QX_MASK_RULE(StopPropagation)
#undef QX_MASK_RULE

}  // namespace mask_propagation

}  // namespace qx::pass
