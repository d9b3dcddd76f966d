#include "quorvix/kernels/conv_int8.hpp"

#include <algorithm>
#include <cmath>

#include "quorvix/base/parallel.hpp"

namespace qx::kernels::int8 {

namespace {

// Output positions a tile of the product takes: its window rows stay in the second-level cache.
constexpr size_t tile_positions = 192;

// One result: the sum requantized per Requantize's rule.
struct Epilogue {
    const Requantize& q;
    int32_t low, high;

    explicit Epilogue(const Requantize& requantize) : q(requantize) {
        low = q.y_signed ? -128 : 0;
        high = q.y_signed ? 127 : 255;
        if (q.relu)
            low = std::max(low, q.y_zero);
    }

    int32_t operator()(int32_t sum, size_t channel) const {
        if (!q.bias.empty())
            sum += q.bias[channel];
        const float scale = q.scale.size() == 1 ? q.scale[0] : q.scale[channel];
        const auto rounded = static_cast<int32_t>(std::nearbyint(static_cast<float>(sum) * scale));
        return std::clamp(rounded + q.y_zero, low, high);
    }

    void store(void* y, size_t index, int32_t value) const {
        if (q.y_signed)
            static_cast<int8_t*>(y)[index] = static_cast<int8_t>(value);
        else
            static_cast<uint8_t*>(y)[index] = static_cast<uint8_t>(value);
    }
};

// Rows [first, first + count) of the group's windows: row o holds, for each input channel and
// kernel offset, the data it reads at output position o, x_zero in the padding.
void gather_windows(const uint8_t* x, const reference::ConvGeometry& g, size_t first, size_t count, uint8_t pad,
                    uint8_t* rows) {
    const size_t K = g.in_channels * g.kernel_size();
    for (size_t r = 0; r < count; ++r) {
        const size_t o = first + r;
        const size_t od = o / (g.out[1] * g.out[2]), oh = o / g.out[2] % g.out[1], ow = o % g.out[2];
        uint8_t* row = rows + r * K;
        for (size_t c = 0; c < g.in_channels; ++c)
            for (size_t kd = 0; kd < g.kernel[0]; ++kd)
                for (size_t kh = 0; kh < g.kernel[1]; ++kh)
                    for (size_t kw = 0; kw < g.kernel[2]; ++kw) {
                        int64_t d, h, w;
                        const bool inside = g.source(0, od, kd, d) && g.source(1, oh, kh, h) && g.source(2, ow, kw, w);
                        *row++ = inside ? x[c * g.in_size() + (size_t(d) * g.in[1] + size_t(h)) * g.in[2] + size_t(w)]
                                        : pad;
                    }
    }
}

}  // namespace

PreparedConv::PreparedConv(const int8_t* filters, const reference::ConvGeometry& geometry) : m_geometry(geometry) {
    const auto& g = m_geometry;
    const size_t K = g.in_channels * g.kernel_size();
    if (depthwise()) {
        m_filters.assign(filters, filters + g.groups * K);
        return;
    }
    for (size_t group = 0; group < g.groups; ++group)
        m_groups.push_back(prepare_b(filters + group * g.out_channels * K, K, g.out_channels, 1, K));
}

bool PreparedConv::depthwise() const {
    return m_geometry.groups > 1 && m_geometry.in_channels == 1 && m_geometry.out_channels == 1;
}

void PreparedConv::run(const uint8_t* x, void* y, const Requantize& q) const {
    if (depthwise())
        return run_depthwise(x, y, q);
    const auto& g = m_geometry;
    const size_t K = g.in_channels * g.kernel_size(), N = g.out_channels, positions = g.out_size();
    const size_t tiles = (positions + tile_positions - 1) / tile_positions;
    const Epilogue epilogue(q);
    const auto x_zero = static_cast<uint8_t>(q.x_zero);
    parallel_for(g.batch * g.groups * tiles, [&](size_t item) {
        const size_t tile = item % tiles, group = item / tiles % g.groups, n = item / tiles / g.groups;
        const size_t first = tile * tile_positions, count = std::min(tile_positions, positions - first);
        thread_local std::vector<uint8_t> rows;
        thread_local std::vector<int32_t> sums;
        rows.resize(count * K);
        sums.resize(count * N);
        const uint8_t* data = x + (n * g.groups + group) * g.in_channels * g.in_size();
        gather_windows(data, g, first, count, x_zero, rows.data());
        const PreparedB& b = m_groups[group];
        gemm(rows.data(), K, count, b, 0, N, sums.data(), N);
        for (size_t co = 0; co < N; ++co) {
            const size_t channel = group * N + co;
            const int32_t zero_term = q.x_zero * b.column_sums[co];
            const size_t out = (n * g.groups * N + channel) * positions + first;
            for (size_t r = 0; r < count; ++r)
                epilogue.store(y, out + r, epilogue(sums[r * N + co] - zero_term, channel));
        }
    });
}

void PreparedConv::run_depthwise(const uint8_t* x, void* y, const Requantize& q) const {
    const auto& g = m_geometry;
    const size_t window = g.kernel_size(), positions = g.out_size();
    const Epilogue epilogue(q);
    parallel_for(g.batch * g.groups, [&](size_t item) {
        const size_t channel = item % g.groups;
        const uint8_t* plane = x + item * g.in_size();
        const int8_t* w = m_filters.data() + channel * window;
        for (size_t o = 0; o < positions; ++o) {
            const size_t od = o / (g.out[1] * g.out[2]), oh = o / g.out[2] % g.out[1], ow = o % g.out[2];
            int32_t sum = 0;
            for (size_t kd = 0, k = 0; kd < g.kernel[0]; ++kd)
                for (size_t kh = 0; kh < g.kernel[1]; ++kh)
                    for (size_t kw = 0; kw < g.kernel[2]; ++kw, ++k) {
                        int64_t d, h, wi;
                        if (g.source(0, od, kd, d) && g.source(1, oh, kh, h) && g.source(2, ow, kw, wi))
                            sum += (int32_t(plane[(size_t(d) * g.in[1] + size_t(h)) * g.in[2] + size_t(wi)]) -
                                    q.x_zero) * w[k];
                    }
            epilogue.store(y, item * positions + o, epilogue(sum, channel));
        }
    });
}

}  // namespace qx::kernels::int8
