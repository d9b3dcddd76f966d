/*
 * Moves tensor elements without interpreting them: element copies, gathers driven by per-axis
 * offset tables, concatenation, splitting and index gathering. Each kernel runs through on_words,
 * which makes inputs dense and, for sub-byte types, unpacks them into one u8 code per element and
 * packs the results back. with_word_type then chooses an unsigned word of the element's byte size,
 * or std::string, to carry the elements. All offsets and strides count elements of that word, not
 * bytes.
 */
#include "quorvix/reference/data_movement.hpp"

#include <algorithm>
#include <string>

#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/base/type/packed.hpp"

namespace qx::reference {
namespace {

bool is_packed(const element::Type& type) {
    return type.bitwidth() < 8;
}

// One code per byte for a packed tensor.
Tensor unpack(const Tensor& packed) {
    Tensor codes(element::u8, packed.get_shape());
    const size_t bits = packed.get_element_type().bitwidth();
    auto* out = codes.data<uint8_t>();
    for (size_t i = 0; i < packed.get_size(); ++i)
        out[i] = element::read_packed(packed.data(), bits, i);
    return codes;
}

void pack(const Tensor& codes, Tensor& packed) {
    const size_t bits = packed.get_element_type().bitwidth();
    auto* bytes = static_cast<uint8_t*>(packed.data());
    // Every byte is cleared before write_packed stores the codes, so nothing already in the buffer
    // survives into the packed result.
    std::fill(bytes, bytes + packed.get_byte_size(), uint8_t{0});
    const auto* in = codes.data<const uint8_t>();
    for (size_t i = 0; i < packed.get_size(); ++i)
        element::write_packed(bytes, bits, i, in[i]);
}

// Calls f(T{}) with the word type that moves elements of `type`.
template <class F>
void with_word_type(const element::Type& type, F&& f) {
    // Strings move as objects. Every other type moves as the unsigned integer of its byte size, so
    // float and signed bits pass unchanged. Sizes other than 1, 2, 4 and 8 throw.
    if (type == element::string)
        return f(std::string{});
    switch (type.size()) {
    case 1:
        return f(uint8_t{});
    case 2:
        return f(uint16_t{});
    case 4:
        return f(uint32_t{});
    case 8:
        return f(uint64_t{});
    default:
        QX_THROW("Elements of type ", type, " cannot be moved");
    }
}

template <class T>
const T* cdata(const Tensor& t) {
    return static_cast<const T*>(t.data());
}
template <class T>
T* mdata(const Tensor& t) {
    return static_cast<T*>(t.data());
}

// Runs `kernel(inputs, outputs)` on dense byte-sized elements: packed tensors are unpacked before
// and packed after. The first input's type decides.
template <class Kernel>
void on_words(const std::vector<Tensor>& given, std::vector<Tensor>& outputs, Kernel&& kernel) {
    std::vector<Tensor> inputs;
    for (const auto& t : given)
        inputs.push_back(dense(t));
    // If the first input is packed, every input is unpacked, each at its own bitwidth. The kernel
    // then writes u8 codes, which are packed into outputs afterwards.
    if (!is_packed(inputs.at(0).get_element_type()))
        return kernel(inputs, outputs);
    std::vector<Tensor> in_codes, out_codes;
    for (const auto& t : inputs)
        in_codes.push_back(unpack(t));
    for (const auto& t : outputs)
        out_codes.emplace_back(element::u8, t.get_shape());
    kernel(in_codes, out_codes);
    for (size_t i = 0; i < outputs.size(); ++i)
        pack(out_codes[i], outputs[i]);
}

template <class T>
void by_axis_offsets(const Tensor& in,
                     const Tensor& out,
                     const std::vector<std::vector<int64_t>>& offsets,
                     const T& fill,
                     int64_t base_offset) {
    // offsets[k][j] is the source offset for coordinate j along output axis k, and a negative
    // value means fill. Each output element reads src[base_offset + sum over k of offsets[k][coord
    // k]], one last-axis row at a time.
    const Shape& shape = out.get_shape();
    const size_t total = shape_size(shape);
    const T* src = cdata<T>(in) + base_offset;
    T* dst = mdata<T>(out);
    if (total == 0)
        return;
    // A scalar output has no offset tables, so its single element comes from base_offset.
    if (shape.empty()) {
        dst[0] = src[0];
        return;
    }
    const size_t rank = shape.size();
    const auto& last = offsets[rank - 1];
    const size_t row = shape[rank - 1];
    // A row whose source is one contiguous run (slices with step 1, pads' middle, identity)
    // is copied in one go.
    bool contiguous = true;
    for (size_t j = 1; j < row && contiguous; ++j)
        contiguous = last[j - 1] >= 0 && last[j] == last[j - 1] + 1;
    std::vector<size_t> coord(rank - 1, 0);
    // Example: slicing rows 1..2 and columns 2..4 of a {4,6} source uses offsets {6,12} and
    // {2,3,4}. The first row gets base 6 and copies src[8..11) in one go. A pad row such as
    // {-1,0,1,-1} takes the per-element path instead, with fills at both ends.
    for (size_t o = 0; o < total; o += row) {
        int64_t base = 0;
        bool filled = false;
        for (size_t k = 0; k + 1 < rank; ++k) {
            const int64_t v = offsets[k][coord[k]];
            // A negative offset on any leading axis turns the whole row into fill.
            filled = filled || v < 0;
            base += v;
        }
        if (filled) {
            std::fill(dst + o, dst + o + row, fill);
        } else if (contiguous && last[0] >= 0) {
            std::copy(src + base + last[0], src + base + last[0] + row, dst + o);
        } else {
            for (size_t j = 0; j < row; ++j)
                dst[o + j] = last[j] < 0 ? fill : src[base + last[j]];
        }
        for (size_t k = rank - 1; k-- > 0;) {
            if (++coord[k] < shape[k])
                break;
            coord[k] = 0;
        }
    }
}

}  // namespace

// Packed tensors are returned as they are. A non-continuous tensor is copied into a new one of the
// same type and shape, because the loops here index the raw buffer by row-major element offsets.
Tensor dense(const Tensor& tensor) {
    if (tensor.get_element_type().bitwidth() < 8 || tensor.is_continuous())
        return tensor;
    Tensor copy(tensor.get_element_type(), tensor.get_shape());
    tensor.copy_to(copy);
    return copy;
}

std::vector<size_t> row_major_strides(const Shape& shape) {
    std::vector<size_t> strides(shape.size(), 1);
    // For shape {2,3,4} this gives strides {12,4,1}.
    for (size_t k = shape.size(); k-- > 1;)
        strides[k - 1] = strides[k] * shape[k];
    return strides;
}

void copy_elements(const Tensor& given, Tensor& out) {
    const Tensor in = dense(given);
    QX_ASSERT(in.get_size() == out.get_size() && in.get_element_type() == out.get_element_type(),
              "Element copy between tensors of different sizes or types");
    // Strings are assigned one by one, because their bytes are not their values.
    if (in.get_element_type() == element::string) {
        std::copy(cdata<std::string>(in), cdata<std::string>(in) + in.get_size(), mdata<std::string>(out));
        return;
    }
    // Packed buffers of equal element counts have equal byte layouts.
    std::copy(cdata<char>(in), cdata<char>(in) + in.get_byte_size(), mdata<char>(out));
}

void copy_by_axis_offsets(const Tensor& in,
                          Tensor& out,
                          const std::vector<std::vector<int64_t>>& offsets,
                          const Tensor& fill,
                          int64_t base) {
    std::vector<Tensor> outs{out};
    std::vector<Tensor> ins{in};
    // The fill travels as a second input, so it is unpacked along with the data and its first word
    // is used. Without a fill, filled elements get the zero word.
    if (fill)
        ins.push_back(fill);
    on_words(ins, outs, [&](const std::vector<Tensor>& i, std::vector<Tensor>& o) {
        with_word_type(i[0].get_element_type(), [&](auto word) {
            using T = decltype(word);
            by_axis_offsets<T>(i[0], o[0], offsets, i.size() > 1 ? cdata<T>(i[1])[0] : T{}, base);
        });
    });
}

void concat(const std::vector<Tensor>& inputs, Tensor& out, size_t axis) {
    std::vector<Tensor> outs{out};
    on_words(inputs, outs, [&](const std::vector<Tensor>& ins, std::vector<Tensor>& o) {
        with_word_type(ins[0].get_element_type(), [&](auto word) {
            using T = decltype(word);
            const Shape& shape = o[0].get_shape();
            // outer is the product of the output dims before axis. For each outer index, every
            // input appends a contiguous block of size/outer words, in input order. For example,
            // {2,3} and {2,1} on axis 1 give output rows of 3 words followed by 1.
            size_t outer = 1;
            for (size_t k = 0; k < axis; ++k)
                outer *= shape[k];
            T* dst = mdata<T>(o[0]);
            for (size_t i = 0; i < outer; ++i) {
                for (const auto& in : ins) {
                    const size_t block = outer == 0 ? 0 : in.get_size() / outer;
                    const T* src = cdata<T>(in) + i * block;
                    dst = std::copy(src, src + block, dst);
                }
            }
        });
    });
}

void split(const Tensor& in, std::vector<Tensor>& outputs, size_t axis) {
    on_words({in}, outputs, [&](const std::vector<Tensor>& ins, std::vector<Tensor>& outs) {
        with_word_type(ins[0].get_element_type(), [&](auto word) {
            using T = decltype(word);
            const Shape& shape = ins[0].get_shape();
            // This mirrors concat: src walks the input once and hands each output its block of
            // size/outer words per outer index.
            size_t outer = 1;
            for (size_t k = 0; k < axis; ++k)
                outer *= shape[k];
            const T* src = cdata<T>(ins[0]);
            for (size_t i = 0; i < outer; ++i) {
                for (auto& out : outs) {
                    const size_t block = out.get_size() / outer;
                    std::copy(src, src + block, mdata<T>(out) + i * block);
                    src += block;
                }
            }
        });
    });
}

void gather(const Tensor& data,
            const std::vector<int64_t>& indices,
            Tensor& out,
            size_t axis,
            size_t batch_dims) {
    const Shape& shape = data.get_shape();
    // batch, outer and inner are the products of the dims before batch_dims, between batch_dims
    // and axis, and after axis. indices holds count entries per batch, and the output is laid out
    // as [batch][outer][count][inner].
    size_t batch = 1, outer = 1, inner = 1;
    for (size_t k = 0; k < batch_dims; ++k)
        batch *= shape[k];
    for (size_t k = batch_dims; k < axis; ++k)
        outer *= shape[k];
    for (size_t k = axis + 1; k < shape.size(); ++k)
        inner *= shape[k];
    const int64_t axis_length = static_cast<int64_t>(shape[axis]);
    const size_t count = batch == 0 ? 0 : indices.size() / batch;
    std::vector<Tensor> outs{out};
    on_words({data}, outs, [&](const std::vector<Tensor>& ins, std::vector<Tensor>& o) {
        with_word_type(ins[0].get_element_type(), [&](auto word) {
            using T = decltype(word);
            const T* src = cdata<T>(ins[0]);
            T* dst = mdata<T>(o[0]);
            if (inner == 1) {
                // Single elements (channels of a channel-last image): no copy calls.
                for (size_t b = 0; b < batch; ++b) {
                    const int64_t* index = indices.data() + b * count;
                    for (size_t p = 0; p < outer; ++p, dst += count) {
                        const T* slab = src + (b * outer + p) * axis_length;
                        for (size_t i = 0; i < count; ++i)
                            dst[i] = index[i] >= 0 && index[i] < axis_length ? slab[index[i]] : T{};
                    }
                }
                return;
            }
            // Rows of `inner` elements over the threads: an embedding's lookups are reads of
            // scattered rows of a table in memory, which several cores wait for at once.
            parallel_for(batch * outer * count, grain_for(inner), [&](size_t begin, size_t end) {
                for (size_t row = begin; row < end; ++row) {
                    const size_t b = row / (outer * count);
                    const int64_t index = indices[b * count + row % count];
                    // row flattens (b, p, i), and row / count equals b * outer + p, which selects
                    // that pair's slab. With outer 2, count 3, inner 4 and axis_length 5, row 4
                    // reads from slab offset 20 and writes starting at dst + 16.
                    const T* slab = src + row / count * axis_length * inner;
                    T* to = dst + row * inner;
                    if (index < 0 || index >= axis_length)
                        std::fill(to, to + inner, T{});
                    else
                        std::copy(slab + index * inner, slab + (index + 1) * inner, to);
                }
            });
        });
    });
}

}  // namespace qx::reference
