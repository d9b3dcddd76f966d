#include "quorvix/kernels/pool_int8.hpp"

#include <algorithm>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "round_int8.hpp"
#include "window_int8.hpp"

namespace qx::kernels::int8 {

namespace {

// m[o * channels + c] = max(m[...], x[o * step + c]) for o < count: one window offset over a run
// of output positions that all read inside the data.
QX_INT8_LOOP void max_run(const uint8_t* x, size_t step, size_t count, size_t channels, uint8_t* m) {
    for (size_t o = 0; o < count; ++o, x += step, m += channels)
        for (size_t c = 0; c < channels; ++c)
            m[c] = std::max(m[c], x[c]);
}

}  // namespace

ByteTable requantize_table(const Dequantize& x, float y_scale, int32_t y_zero, bool y_signed) {
    const float low = y_signed ? -128.0f : 0.0f, high = y_signed ? 127.0f : 255.0f, bound = 1e6f;
    ByteTable table;
    for (int32_t v = 0; v < 256; ++v) {
        const float value = (float(v) - x.zero) * x.scale;
        const float scaled = std::clamp(value / y_scale, -bound, bound);
        table[size_t(v)] = static_cast<uint8_t>(int32_t(std::clamp(round_half_even(scaled) + float(y_zero), low, high)));
    }
    return table;
}

void max_pool(const uint8_t* x, const reference::ConvGeometry& g, const ByteTable& table, void* y) {
    const size_t C = g.in_channels, out_w = g.out[2];
    // The identity (pooling the bytes themselves, or one scale and zero point on both sides)
    // leaves the maxima as they are: they go straight into the results.
    bool identity = true;
    for (size_t v = 0; v < table.size(); ++v)
        identity = identity && table[v] == v;
    parallel_for(g.batch * g.out[1], [&](size_t item) {
        const size_t n = item / g.out[1], oh = item % g.out[1];
        uint8_t* out = static_cast<uint8_t*>(y) + (n * g.out[1] + oh) * out_w * C;
        thread_local std::vector<uint8_t> buffer;
        uint8_t* maxima = out;
        if (!identity) {
            buffer.resize(out_w * C);
            maxima = buffer.data();
        }
        std::fill_n(maxima, out_w * C, uint8_t{0});
        const uint8_t* plane = x + n * g.in_size() * C;
        for (size_t kh = 0; kh < g.kernel[1]; ++kh) {
            int64_t h, w;
            if (!g.source(1, oh, kh, h))
                continue;
            for (size_t kw = 0; kw < g.kernel[2]; ++kw) {
                size_t begin, end;
                if (inside_run(g, 2, kw, out_w, begin, end, w))
                    max_run(plane + (size_t(h) * g.in[2] + size_t(w)) * C, g.stride[2] * C, end - begin, C,
                            maxima + begin * C);
            }
        }
        if (!identity)
            for (size_t i = 0; i < out_w * C; ++i)
                out[i] = table[maxima[i]];
    });
}

}  // namespace qx::kernels::int8
