#include "quorvix/kernels/concat.hpp"

#include <cstring>

#include "quorvix/base/parallel.hpp"

namespace qx::kernels {

bool concat(const std::vector<Tensor>& inputs, Tensor& out, size_t axis) {
    const auto& type = out.get_element_type();
    if (type == element::string || type.bitwidth() < 8)
        return false;
    for (const auto& in : inputs)
        if (!in.is_continuous() || in.get_element_type() != type)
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
            if (blocks[k] != 0)  // an empty input may have no memory at all
                std::memcpy(dst + i * row + offsets[k], sources[k] + i * blocks[k], blocks[k]);
        }
    });
    return true;
}

}  // namespace qx::kernels
