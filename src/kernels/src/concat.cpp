#include "quorvix/kernels/concat.hpp"

#include <cstring>

#include "quorvix/base/parallel.hpp"

namespace qx::kernels {

namespace {

// Whether `in` is dense, or strided with a dense last axis (a Transpose's view).
bool rows_dense(const Tensor& in) {
    return in.is_continuous() || in.get_shape().empty() || in.get_strides().back() == in.get_element_type().size();
}

// Block `i` (the index over the axes before `axis`) of a strided `in` whose last axis is dense,
// copied to `dst` row by row.
void copy_block(const Tensor& in, size_t axis, size_t i, char* dst) {
    const Shape& shape = in.get_shape();
    const Strides strides = in.get_strides();
    const size_t last = shape.size() - 1, row = shape[last] * in.get_element_type().size();
    size_t start = 0, rows = 1;
    for (size_t a = axis, rest = i; a-- > 0; rest /= shape[a])
        start += rest % shape[a] * strides[a];
    for (size_t a = axis; a < last; ++a)
        rows *= shape[a];
    const char* src = static_cast<const char*>(in.data());
    for (size_t r = 0; r < rows; ++r) {
        size_t at = start;
        for (size_t a = last, rest = r; a-- > axis; rest /= shape[a])
            at += rest % shape[a] * strides[a];
        std::memcpy(dst + r * row, src + at, row);
    }
}

}  // namespace

bool concat_takes(const element::Type& type) {
    return type != element::string && type.bitwidth() >= 8;
}

bool concat(const std::vector<Tensor>& inputs, Tensor& out, size_t axis) {
    const auto& type = out.get_element_type();
    if (!concat_takes(type))
        return false;
    for (const auto& in : inputs)
        if (!rows_dense(in) || in.get_element_type() != type)
            return false;
    size_t outer = 1;
    for (size_t k = 0; k < axis; ++k)
        outer *= out.get_shape()[k];
    if (outer == 0 || out.get_byte_size() == 0)
        return true;
    // Per outer index, each input contributes one block of bytes, in input order.
    std::vector<const char*> sources;
    std::vector<size_t> blocks, offsets;
    size_t row = 0;
    for (const auto& in : inputs) {
        sources.push_back(static_cast<const char*>(in.data()));
        blocks.push_back(in.get_byte_size() / outer);
        offsets.push_back(row);
        row += blocks.back();
    }
    auto* dst = static_cast<char*>(out.data());
    const size_t count = inputs.size();
    parallel_for(outer * count, grain_for(row / count + 1), [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t i = item / count, k = item % count;
            if (blocks[k] == 0)  // an empty input may have no memory at all
                continue;
            if (inputs[k].is_continuous())
                std::memcpy(dst + i * row + offsets[k], sources[k] + i * blocks[k], blocks[k]);
            else
                copy_block(inputs[k], axis, i, dst + i * row + offsets[k]);
        }
    });
    return true;
}

}  // namespace qx::kernels
