#include "quorvix/kernels/quantize_int8.hpp"

#include <algorithm>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "round_int8.hpp"

namespace qx::kernels::int8 {

namespace {

// Positions a chunk quantizes per channel before interleaving the channels.
constexpr size_t run_positions = 256;

// y[i] = the byte of x[i], as an int32 per value so that both result types share the loop.
QX_INT8_LOOP void quantize_run(const float* x, size_t count, const Quantize& q, int32_t* y) {
    const float low = q.y_signed ? -128.0f : 0.0f, high = q.y_signed ? 127.0f : 255.0f;
    // Locals: a store may alias q, which would keep the loop scalar.
    const float scale = q.scale, zero = float(q.zero);
    // Beyond these every result saturates; within them the rounding trick holds. std::max with
    // the bound first takes the bound for a NaN.
    const float lowest = low - zero - 1.0f, highest = high - zero + 1.0f;
    for (size_t i = 0; i < count; ++i) {
        const float scaled = std::min(std::max(lowest, x[i] / scale), highest);
        y[i] = static_cast<int32_t>(std::min(std::max(round_half_even(scaled) + zero, low), high));
    }
}

// y[p * step] = bytes[p]: one channel's bytes into its place among the others. Arguments by
// value: the byte stores may alias whatever a reference reads.
void interleave(const int32_t* bytes, size_t count, size_t step, uint8_t* y) {
    for (size_t p = 0; p < count; ++p)
        y[p * step] = static_cast<uint8_t>(bytes[p]);
}

// The same for the three channels of an image at once (runs of run_positions apart), which the
// compiler turns into shuffles of whole vectors: one byte at a time took half the step's time.
QX_INT8_LOOP void interleave_three(const int32_t* __restrict bytes, size_t count, uint8_t* __restrict y) {
    const int32_t* __restrict second = bytes + run_positions;
    const int32_t* __restrict third = bytes + 2 * run_positions;
    for (size_t p = 0; p < count; ++p) {
        y[3 * p] = static_cast<uint8_t>(bytes[p]);
        y[3 * p + 1] = static_cast<uint8_t>(second[p]);
        y[3 * p + 2] = static_cast<uint8_t>(third[p]);
    }
}

}  // namespace

void quantize_channels_last(const float* x, size_t batch, size_t channels, size_t positions, const Quantize& q,
                            void* y) {
    const size_t runs = (positions + run_positions - 1) / run_positions;
    auto* out = static_cast<uint8_t*>(y);  // an s8 result in its two's complement
    parallel_for(batch * runs, grain_for(run_positions * channels * 4), [&](size_t begin, size_t end) {
        thread_local std::vector<int32_t> buffer;
        buffer.resize(run_positions * channels);
        // A local pointer: the byte stores below may alias the vector, which would look the
        // thread-local up again on every store.
        int32_t* const bytes = buffer.data();
        for (size_t item = begin; item < end; ++item) {
            const size_t n = item / runs, first = item % runs * run_positions;
            const size_t count = std::min(run_positions, positions - first);
            uint8_t* row = out + (n * positions + first) * channels;
            for (size_t c = 0; c < channels; ++c)
                quantize_run(x + (n * channels + c) * positions + first, count, q, bytes + c * run_positions);
            if (channels == 3) {
                interleave_three(bytes, count, row);
                continue;
            }
            for (size_t c = 0; c < channels; ++c)
                interleave(bytes + c * run_positions, count, channels, row + c);
        }
    });
}

}  // namespace qx::kernels::int8
