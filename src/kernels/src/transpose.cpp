#include "quorvix/kernels/transpose.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "gemm/gemm_panels.hpp"

namespace qx::kernels {

namespace {

// Tile side: 16 x 16 elements of up to 8 bytes stay within the first-level cache.
constexpr size_t tile = 16;

// The permutation without axes of length 1, neighbouring input axes that stay neighbours merged.
struct Permutation {
    std::vector<size_t> in_dims;   // merged input axes
    std::vector<size_t> order;     // output axis k is merged input axis order[k]
};

Permutation simplify(const Shape& shape, const std::vector<size_t>& order) {
    std::vector<size_t> kept;
    for (size_t axis : order)
        if (shape[axis] != 1)
            kept.push_back(axis);
    // Runs of output axes that are consecutive input axes become one axis.
    std::vector<std::vector<size_t>> runs;
    for (size_t axis : kept) {
        if (!runs.empty() && runs.back().back() + 1 == axis)
            runs.back().push_back(axis);
        else
            runs.push_back({axis});
    }
    // Number the runs in input order.
    std::vector<size_t> by_input(runs.size());
    for (size_t i = 0; i < runs.size(); ++i)
        by_input[i] = i;
    std::sort(by_input.begin(), by_input.end(), [&](size_t a, size_t b) { return runs[a][0] < runs[b][0]; });
    Permutation p;
    p.in_dims.resize(runs.size());
    p.order.resize(runs.size());
    for (size_t rank = 0; rank < by_input.size(); ++rank) {
        const auto& run = runs[by_input[rank]];
        size_t length = 1;
        for (size_t axis : run)
            length *= shape[axis];
        p.in_dims[rank] = length;
        p.order[by_input[rank]] = rank;
    }
    return p;
}

template <class W>
void permute(const W* in, W* out, const Permutation& p) {
    const size_t rank = p.in_dims.size();
    std::vector<size_t> in_stride(rank, 1), out_dims(rank), out_stride(rank, 1), src_stride(rank);
    for (size_t k = rank - 1; k-- > 0;)
        in_stride[k] = in_stride[k + 1] * p.in_dims[k + 1];
    for (size_t k = 0; k < rank; ++k)
        out_dims[k] = p.in_dims[p.order[k]];
    for (size_t k = rank - 1; k-- > 0;)
        out_stride[k] = out_stride[k + 1] * out_dims[k + 1];
    for (size_t k = 0; k < rank; ++k)
        src_stride[k] = in_stride[p.order[k]];

    // The output axes walked outside the tiles: all but the last and, for a tiled copy, the one
    // holding the input's last axis.
    const size_t last = rank - 1;
    const size_t inner = static_cast<size_t>(std::find(p.order.begin(), p.order.end(), last) - p.order.begin());
    std::vector<size_t> outer_axes;
    for (size_t k = 0; k < last; ++k)
        if (k != inner)
            outer_axes.push_back(k);
    const auto bases = [&](size_t index, size_t& src, size_t& dst) {
        src = dst = 0;
        for (size_t a = outer_axes.size(); a-- > 0;) {
            const size_t k = outer_axes[a], c = index % out_dims[k];
            index /= out_dims[k];
            src += c * src_stride[k];
            dst += c * out_stride[k];
        }
    };
    size_t outer = 1;
    for (size_t k : outer_axes)
        outer *= out_dims[k];

    if (inner == last) {
        // The last axis stays last: one copy per row.
        const size_t row = out_dims[last];
        parallel_for(outer, grain_for(row), [&](size_t begin, size_t end) {
            for (size_t r = begin; r < end; ++r) {
                size_t src = 0, dst = 0;
                bases(r, src, dst);
                std::memcpy(out + dst, in + src, row * sizeof(W));
            }
        });
        return;
    }
    // Tiles of (output axis `inner`, which reads the input contiguously) x (output last axis,
    // which writes the output contiguously).
    const size_t rows = out_dims[inner], cols = out_dims[last];
    const size_t row_tiles = (rows + tile - 1) / tile, col_tiles = (cols + tile - 1) / tile;
    const size_t out_row_stride = out_stride[inner], src_col_stride = src_stride[last];
    parallel_for(outer * row_tiles * col_tiles, grain_for(tile * tile), [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t ct = item % col_tiles, rt = item / col_tiles % row_tiles, o = item / col_tiles / row_tiles;
            size_t src = 0, dst = 0;
            bases(o, src, dst);
            const size_t i0 = rt * tile, i1 = std::min(rows, i0 + tile);
            const size_t j0 = ct * tile, j1 = std::min(cols, j0 + tile);
            for (size_t i = i0; i < i1; ++i) {
                const W* s = in + src + i;
                W* d = out + dst + i * out_row_stride;
                for (size_t j = j0; j < j1; ++j)
                    d[j] = s[j * src_col_stride];
            }
        }
    });
}

}  // namespace

bool transpose(const void* in, void* out, size_t element_size, const Shape& shape, const std::vector<size_t>& order) {
    if (element_size != 1 && element_size != 2 && element_size != 4 && element_size != 8)
        return false;
    const size_t total = shape_size(shape);
    if (total == 0)
        return true;
    const Permutation p = simplify(shape, order);
    if (p.in_dims.size() <= 1) {
        std::memcpy(out, in, total * element_size);
        return true;
    }
    switch (element_size) {
    case 1:
        permute(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), p);
        break;
    case 2:
        permute(static_cast<const uint16_t*>(in), static_cast<uint16_t*>(out), p);
        break;
    case 4:
        permute(static_cast<const uint32_t*>(in), static_cast<uint32_t*>(out), p);
        break;
    default:
        permute(static_cast<const uint64_t*>(in), static_cast<uint64_t*>(out), p);
        break;
    }
    return true;
}

void transpose_f32(const float* in, size_t ld_in, size_t rows, size_t cols, float* out, size_t ld_out) {
    if (has_avx2_fma())
        return panels::transpose_avx2(in, ld_in, rows, cols, out, ld_out);
    for (size_t j = 0; j < cols; ++j)
        for (size_t i = 0; i < rows; ++i)
            out[j * ld_out + i] = in[i * ld_in + j];
}

}  // namespace qx::kernels
