#pragma once
// Results handed to the caller without a copy. After a run, an output whose memory the request
// alone holds can be given away as it is (a view of it) instead of being copied; before the next
// run, an output whose memory was given away and is still held moves to spare memory, so that
// what the caller holds never changes. The same holds before the request gives a handle of the
// output to a caller, who then sees the output's values on the spare: the handle and what is made
// of it follow the request's runs and never reach what was given away. The spares are blocks of
// earlier results the caller has dropped since: a run that writes into one takes no page faults.
// At most `spares_per_output` are kept for each output; while all of them are held, outputs are
// not given away (the caller copies), so memory stays bounded whatever the caller keeps.

#include <cstddef>
#include <vector>

#include "quorvix/base/tensor.hpp"

namespace qx {

class OutputHandover {
public:
    static constexpr size_t spares_per_output = 2;
    // Smaller results are copied: a copy costs less than the bookkeeping of giving them away.
    static constexpr size_t smallest_handed_over = size_t{64} << 10;

    explicit OutputHandover(size_t outputs) : m_outputs(outputs) {}

    // A view of `output` (output `index` of the request, held only there) to give the caller, or
    // an empty tensor when the output cannot be given away: something else reaches its memory,
    // its elements are strings or packed, it is small, or no spare is free for the next run.
    Tensor hand_over(size_t index, const Tensor& output);
    // Before a run: moves output `index` to a free spare if its memory was given away and is
    // still held.
    void renew(size_t index, Tensor& output);
    // Before output `index` is given to a caller: the same move, with a copy of its values.
    void reclaim(size_t index, Tensor& output);
    // The caller set a tensor of its own for output `index`: nothing of it was given away.
    void forget(size_t index) { m_outputs[index].handed_over = false; }

private:
    struct Output {
        bool handed_over = false;
        std::vector<Tensor> spares;
    };
    // A spare nothing else holds, or null.
    static Tensor* free_spare(Output& output);
    // Ends the giving away of output `index`; whether its memory is still held by what was given.
    bool take_back(size_t index, const Tensor& output);
    // Moves `output` onto a free spare or a fresh block; returns a handle of the memory it leaves.
    Tensor move_off(size_t index, Tensor& output);

    std::vector<Output> m_outputs;
};

}  // namespace qx
