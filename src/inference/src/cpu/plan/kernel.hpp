#pragma once
// One step's kernel: what computes a node's outputs from its inputs. The plan holds one per
// node; a fast path for an operation plugs in by giving make_kernel another kind for it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvix/base/aligned_buffer.hpp"
#include "quorvix/core/node.hpp"

namespace qx::cpu::plan {

// A constant that a kernel keeps in a laid-out form of its own, which serves every run: the plan
// may let the constant's bytes go and, when an export or the runtime model asks for them,
// `restore` writes them back (the same values, bit for bit) into memory of the constant's size.
struct HeldConstant {
    const Node* constant;  // a node of the plan's model; or null, with `bytes`
    std::function<void(void* bytes)> restore;
    // Whether the kernel may be spending the constant's own bytes (handing their pages back as it
    // lays them out), so that whoever wants them must restore them instead; none: never.
    std::function<bool()> spending = {};
    // Instead of a node: the buffer of a constant that a pass took into the kernel's form (an int8
    // step's filters), which the plan's model no longer has but its other models may.
    const AlignedBuffer* bytes = nullptr;
};

// A step of the plan's own (a pass's) that keeps constants in a form of its own, which its
// evaluate reads: the kernel that runs that evaluate reports them.
class HoldsConstants {
public:
    virtual ~HoldsConstants() = default;
    virtual std::vector<HeldConstant> held_constants() const = 0;
};

class Kernel {
public:
    virtual ~Kernel();
    // The constants this kernel holds in its own form (none by default).
    virtual std::vector<HeldConstant> held_constants() const;
    // Fills `outputs` (tensors prepared by the plan, or empty handles the kernel fills) from
    // `inputs`, which it only reads. Throws qx::Exception on failure.
    virtual void execute(TensorVector& outputs,
                         const TensorVector& inputs,
                         const EvaluationContext& context) const = 0;
    // The kernel's kind, e.g. "ref".
    virtual const char* name() const = 0;
    // The input whose memory the output may take where nothing later reads that input: the
    // kernel reads each of its elements only to compute the output's element at the same
    // position, before writing it. None by default.
    virtual std::optional<size_t> writes_over_input() const;
};

// Where a run keeps its request's cancel flag, in the evaluation context under cancel_key, so
// kernels that run long (sub-graph iterations) can stop between their own steps.
struct CancelFlag {
    const std::atomic<bool>* cancelled = nullptr;
};
inline constexpr const char* cancel_key = "qx.cpu.cancel";

// How kernels that hold compiled bodies compile them.
struct KernelConfig {
    size_t threads = 0;
};

// An Add of f32 values followed by a Relu as one pass (the residual connections of
// convolution networks), or null where the Add has no fast kernel.
std::unique_ptr<Kernel> add_relu_kernel(const Node& add);

// A Reshape, Squeeze or Unsqueeze whose shapes are sized on each run, a Transpose that only
// attention steps and RotaryEmbedding (as strided heads) and Concats read besides ShapeOf, or a
// Slice that takes one dense block of its data, as a view: its output is the input's memory in
// the run's shape, no copy (the plan must keep that memory unchanged while the output is read);
// null for other nodes.
std::unique_ptr<Kernel> open_view_kernel(const Node& node);

// The kernel for `node` (the plan keeps the node alive as long as the kernel).
std::unique_ptr<Kernel> make_kernel(const Node& node, const KernelConfig& config = {});

}  // namespace qx::cpu::plan
