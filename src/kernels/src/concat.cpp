#include "quorvix/kernels/concat.hpp"

#include <algorithm>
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

// The joined tensor's rows (one per outer index, the product of the axes before the joined one)
// as blocks of bytes, one per part in order.
struct Blocks {
    size_t outer = 1, row = 0;
    std::vector<size_t> bytes, offsets;
};

Blocks blocks_of(const Shape& joined, size_t axis, const std::vector<Tensor>& parts) {
    Blocks blocks;
    for (size_t k = 0; k < axis; ++k)
        blocks.outer *= joined[k];
    for (const auto& part : parts) {
        blocks.bytes.push_back(blocks.outer == 0 ? 0 : part.get_byte_size() / blocks.outer);
        blocks.offsets.push_back(blocks.row);
        blocks.row += blocks.bytes.back();
    }
    return blocks;
}

// Calls move(i, k) for every outer index i and part k whose block is not empty (an empty part
// may have no memory at all), in parallel where the bytes make it worth it.
template <class Move>
void for_each_block(const Blocks& blocks, Move&& move) {
    const size_t count = blocks.bytes.size();
    if (count == 0)
        return;
    parallel_for(blocks.outer * count, grain_for(blocks.row / count + 1), [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t i = item / count, k = item % count;
            if (blocks.bytes[k] != 0)
                move(i, k);
        }
    });
}

// Calls move(k, joined, part, bytes) for runs that cover the joined tensor of dense parts: the
// `bytes` at `joined` in it are those at `part` in part k. The joined bytes are cut evenly over
// the threads, whatever the parts' sizes: a batch of one joins a few large blocks along the
// channels, which a block per thread would leave to two threads of eight.
template <class Move>
void for_each_run(const Blocks& blocks, Move&& move) {
    const auto& offsets = blocks.offsets;
    parallel_for(blocks.outer * blocks.row, grain_for(1), [&](size_t begin, size_t end) {
        while (begin < end) {
            const size_t within = begin % blocks.row;
            // The last part that starts at or before `within`: empty parts before it start there too.
            const auto after = std::upper_bound(offsets.begin(), offsets.end(), within);
            const auto k = static_cast<size_t>(after - offsets.begin() - 1);
            const size_t bytes = std::min(end - begin, offsets[k] + blocks.bytes[k] - within);
            move(k, begin, begin / blocks.row * blocks.bytes[k] + within - offsets[k], bytes);
            begin += bytes;
        }
    });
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
    const Blocks blocks = blocks_of(out.get_shape(), axis, inputs);
    auto* dst = static_cast<char*>(out.data());
    if (std::all_of(inputs.begin(), inputs.end(), [](const Tensor& in) { return in.is_continuous(); })) {
        for_each_run(blocks, [&](size_t k, size_t joined, size_t part, size_t bytes) {
            std::memcpy(dst + joined, static_cast<const char*>(inputs[k].data()) + part, bytes);
        });
        return true;
    }
    for_each_block(blocks, [&](size_t i, size_t k) {
        char* to = dst + i * blocks.row + blocks.offsets[k];
        if (inputs[k].is_continuous())
            std::memcpy(to, static_cast<const char*>(inputs[k].data()) + i * blocks.bytes[k], blocks.bytes[k]);
        else
            copy_block(inputs[k], axis, i, to);
    });
    return true;
}

bool split(const Tensor& in, std::vector<Tensor>& outputs, size_t axis) {
    const auto& type = in.get_element_type();
    if (!concat_takes(type) || !in.is_continuous())
        return false;
    for (const auto& out : outputs)
        if (!out.is_continuous() || out.get_element_type() != type)
            return false;
    const Blocks blocks = blocks_of(in.get_shape(), axis, outputs);
    const auto* src = static_cast<const char*>(in.data());
    for_each_run(blocks, [&](size_t k, size_t joined, size_t part, size_t bytes) {
        std::memcpy(static_cast<char*>(outputs[k].data()) + part, src + joined, bytes);
    });
    return true;
}

}  // namespace qx::kernels
