#pragma once
// Steps that run several nodes at once, matched here (fusion.cpp) and run by the kernels of
// fused_kernels.hpp. Where a fusion goes: a chain whose fused form is no operation but a kernel
// (an epilogue inside a product or convolution, a normalization with its scale and shift, a
// per-channel scale and shift, an Add and Relu in one pass) is matched here, so the nodes stay in
// the runtime model and the step is recorded under its first node; a chain that computes an
// operation becomes that operation in a compile-time pass (cpu/passes/pipeline.hpp gives the rule
// and its one exception, the written-out layer normalization matched here), which the fusions
// below then take like any other.
//
// A matrix product by constant weights, or a convolution, followed by an Add of a constant
// per-channel bias and an activation (Relu, Clamp, Sigmoid, Tanh, HSwish; each part optional)
// becomes one step: the bias and activation are applied inside it (to each tile of a product
// while the tile is still in cache), and the values in between never get buffers of their own. A
// convolution's chain may continue, before any activation, with the Add of another value of its
// shape (a residual connection) and then the activation: the convolution adds that value to each
// piece of its result. A product's chain takes such an Add (no activation after it) at open
// shapes too. A 2-D convolution's chain may end in a max pooling over 2x2 windows at stride 2,
// which the convolution applies to its results in registers. An MVN over trailing axes followed
// by a Multiply and an Add of constants along the last axis (layer normalization) becomes one
// step as well.

#include <memory>
#include <vector>

#include "kernel.hpp"

namespace qx::cpu::plan {

struct Fusion {
    NodeVector nodes;     // the head first, the node whose outputs the step gives last
    OutputVector inputs;  // the values the step reads, in the order its kernel takes them
    std::unique_ptr<Kernel> kernel;
};

// The fusions among `ops` (a model's nodes in topological order, constants folded). A value
// inside a fusion is read by its next node only and is no result of the model.
std::vector<Fusion> find_fusions(const NodeVector& ops);

}  // namespace qx::cpu::plan
