#pragma once
// Constants whose bytes the plan lets go of. A kernel may keep a constant in a laid-out form of
// its own that serves every run (kernel.hpp, HeldConstant); where such kernels are the constant's
// only readers, the plan's models stop holding its bytes: each of their nodes gets a stand-in
// buffer of the same size that holds no memory (it reads as zeros), and the bytes stay alive only as
// long as someone else holds them (the caller's source model, which shares them) or the kernel
// has not laid them out yet. A constant that a pass took into a step's form (the int8 steps'
// filters) is no longer among the plan's nodes: it is found in the other models by its bytes, and
// let go of unless a constant of the plan's model still has them. A model handed out (an export,
// the runtime model) is a clone in which every stand-in is replaced by the bytes: those still
// alive, or else rebuilt by the kernel from its own form, bit for bit, and shared while the clone
// lives.
//
// Threads: release() runs once while the plan is built; restored() may run on any threads at once.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel.hpp"
#include "quorvix/base/aligned_buffer.hpp"
#include "quorvix/core/model.hpp"

namespace qx::cpu::plan {

class ReleasedConstants {
public:
    // Lets go of the bytes of each constant among `ops` whose every reader is a kernel in `held`,
    // in `ops` and in the nodes of `others` (models sharing the constants' buffers), and of the
    // bytes `held` names that no constant among `ops` has, in `others`. Returns the constants of
    // `ops` let go of.
    std::vector<const Node*> release(const NodeVector& ops,
                                     const std::vector<HeldConstant>& held,
                                     const std::vector<std::shared_ptr<Model>>& others);

    // `model` itself where nothing was let go of; else a clone of it with every constant's bytes.
    std::shared_ptr<const Model> restored(const std::shared_ptr<const Model>& model) const;

private:
    struct Entry {
        size_t bytes;
        std::function<void(void*)> restore;
        std::function<bool()> spending;
        mutable std::weak_ptr<AlignedBuffer> alive;  // the bytes, while anyone holds them
    };
    std::shared_ptr<AlignedBuffer> bytes_of(const Entry& entry) const;
    // A stand-in of `bytes` for `original`, which `holder` restores.
    std::shared_ptr<AlignedBuffer> let_go(const std::shared_ptr<AlignedBuffer>& original, size_t bytes,
                                          const HeldConstant& holder);

    std::vector<std::shared_ptr<AlignedBuffer>> m_stand_ins;
    std::unordered_map<const AlignedBuffer*, Entry> m_entries;  // by stand-in
    mutable std::mutex m_mutex;
};

}  // namespace qx::cpu::plan
