// Col2Im v15: shape inference from constant sizes, and the reference that adds each block back
// into its image, image planes in parallel.

#include "quorvix/op/col2im.hpp"

#include <algorithm>
#include <numeric>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/parallel.hpp"
#include "shape_ops_util.hpp"
#include "util/eval.hpp"

namespace qx::op::v15 {
namespace {

// Per spatial axis: the image length, kernel length, stride, dilation, pads and block count.
struct Axis {
    // axes_of copies each field from the sizes or attributes and computes blocks last; every later
    // loop treats out, kernel and blocks as positive counts.
    int64_t out, kernel, stride, dilation, pad_begin, pad_end, blocks;
};

// An empty attribute list means the default for every axis; otherwise axes_of has already checked
// that the list holds one value per axis, so index i is in range.
template <class Values>
int64_t value_or(const Values& values, size_t i, int64_t fallback) {
    return values.empty() ? fallback : static_cast<int64_t>(values[i]);
}

// The axes of the given sizes; validation failures name what does not fit.
std::vector<Axis> axes_of(const Col2Im* node, const std::vector<int64_t>& out, const std::vector<int64_t>& kernel) {
    NODE_VALIDATION_CHECK(node, out.size() == kernel.size(), "output_size ", shape_ops::to_text(out), " and kernel_size ",
                          shape_ops::to_text(kernel), " must have one value per spatial axis each.");
    // Each of the four attribute lists must be empty or match the axis count, which is what lets
    // value_or index them by axis.
    for (const auto size : {node->get_strides().size(), node->get_dilations().size(), node->get_pads_begin().size(),
                            node->get_pads_end().size()})
        NODE_VALIDATION_CHECK(node, size == 0 || size == out.size(), "Strides, dilations and pads need ", out.size(),
                              " values, one per spatial axis.");
    std::vector<Axis> axes;
    for (size_t i = 0; i < out.size(); ++i) {
        Axis a{out[i], kernel[i], value_or(node->get_strides(), i, 1), value_or(node->get_dilations(), i, 1),
               value_or(node->get_pads_begin(), i, 0), value_or(node->get_pads_end(), i, 0), 0};
        NODE_VALIDATION_CHECK(node, a.out > 0 && a.kernel > 0, "output_size ", shape_ops::to_text(out),
                              " and kernel_size ", shape_ops::to_text(kernel), " must be positive.");
        // extent is the span the dilated kernel covers: kernel 3 with dilation 2 covers 2 * 2 + 1
        // = 5 positions.
        const int64_t extent = a.dilation * (a.kernel - 1) + 1, padded = a.out + a.pad_begin + a.pad_end;
        NODE_VALIDATION_CHECK(node, extent <= padded, "The kernel of spatial axis ", i, " (", extent,
                              " positions with dilation) is longer than the padded image (", padded, ").");
        // Counts the start positions that fit. Output 5 with pads 1 and 1 gives padded 7, and
        // kernel 3, dilation 1 and stride 2 then give (7 - 3) / 2 + 1 = 3 blocks.
        a.blocks = (padded - extent) / a.stride + 1;
        axes.push_back(a);
    }
    return axes;
}

// Multiplies the chosen field over every axis, starting from 1, so kernel lengths 2 and 3 give 6
// flat kernel offsets.
int64_t product(const std::vector<Axis>& axes, int64_t Axis::*field) {
    return std::accumulate(axes.begin(), axes.end(), int64_t{1}, [&](int64_t p, const Axis& a) { return p * a.*field; });
}

// For every (kernel offset, block) pair along one axis: the image position, or -1 outside it.
std::vector<int64_t> positions(const Axis& a) {
    // Entries are laid out kernel offset first, at k * blocks + b. With stride 2, pad_begin 1 and
    // dilation 1, k 0 and b 0 land at -1 in the padding, while k 1 and b 0 land at 0.
    std::vector<int64_t> at;
    for (int64_t k = 0; k < a.kernel; ++k)
        for (int64_t b = 0; b < a.blocks; ++b) {
            const int64_t o = b * a.stride - a.pad_begin + k * a.dilation;
            at.push_back(o >= 0 && o < a.out ? o : -1);
        }
    return at;
}

// Each plane of data holds kernel * blocks values, kernel offset major and block minor, and maps
// to one image of image_size values. A plane writes only its own image, so planes run in parallel
// without sharing output.
template <class T>
void col2im(const T* data, T* image, size_t planes, const std::vector<Axis>& axes) {
    const size_t rank = axes.size();
    const auto kernel = static_cast<size_t>(product(axes, &Axis::kernel));
    const auto blocks = static_cast<size_t>(product(axes, &Axis::blocks));
    const auto image_size = static_cast<size_t>(product(axes, &Axis::out));
    // The per-axis position tables are built once, so the inner loop only looks positions up.
    std::vector<std::vector<int64_t>> at;
    for (const auto& a : axes)
        at.push_back(positions(a));
    parallel_for(planes, grain_for(kernel * blocks), [&](size_t begin, size_t end) {
        // Scratch space for each worker, holding the per-axis kernel offset and block index.
        std::vector<size_t> k(rank), b(rank);
        for (size_t p = begin; p < end; ++p) {
            T* out = image + p * image_size;
            // The image is zeroed first because every contribution is added with +=.
            std::fill(out, out + image_size, T(0));
            const T* column = data + p * kernel * blocks;
            for (size_t kf = 0; kf < kernel; ++kf) {
                // Splits the flat kernel offset row-major, last axis fastest: a 2 by 3 kernel with
                // kf 4 gives k[1] = 4 % 3 = 1, then rest 1 and k[0] = 1 % 2 = 1.
                for (size_t i = rank, rest = kf; i-- > 0; rest /= static_cast<size_t>(axes[i].kernel))
                    k[i] = rest % static_cast<size_t>(axes[i].kernel);
                // column steps once per (kf, bf) pair, which reads the plane in its stored order.
                for (size_t bf = 0; bf < blocks; ++bf, ++column) {
                    for (size_t i = rank, rest = bf; i-- > 0; rest /= static_cast<size_t>(axes[i].blocks))
                        b[i] = rest % static_cast<size_t>(axes[i].blocks);
                    size_t index = 0;
                    bool inside = true;
                    // Builds the row-major image index and stops at the first axis whose position
                    // is -1; that block value then falls in padding and is dropped.
                    for (size_t i = 0; i < rank && inside; ++i) {
                        const int64_t o = at[i][k[i] * static_cast<size_t>(axes[i].blocks) + b[i]];
                        inside = o >= 0;
                        index = index * static_cast<size_t>(axes[i].out) + static_cast<size_t>(o);
                    }
                    // Blocks overlap when the stride is shorter than the kernel extent, so one
                    // image position can collect several values.
                    if (inside)
                        out[index] += *column;
                }
            }
        }
    });
}

}  // namespace

// The three inputs are data, output_size and kernel_size; the attributes are stored before
// validation, which reads them.
Col2Im::Col2Im(const Output<Node>& data,
               const Output<Node>& output_size,
               const Output<Node>& kernel_size,
               const Strides& strides,
               const Strides& dilations,
               const Shape& pads_begin,
               const Shape& pads_end)
    : Op({data, output_size, kernel_size}),
      m_strides(strides),
      m_dilations(dilations),
      m_pads_begin(pads_begin),
      m_pads_end(pads_end) {
    constructor_validate_and_infer_types();
}

Col2Im::~Col2Im() = default;

bool Col2Im::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("strides", m_strides);
    visitor.on_attribute("dilations", m_dilations);
    visitor.on_attribute("pads_begin", m_pads_begin);
    visitor.on_attribute("pads_end", m_pads_end);
    return true;
}

// The output shape is built only from a constant output_size; a constant kernel_size adds the
// channel count and a check of the block count.
void Col2Im::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 3, "Col2Im takes 3 inputs; it has ", get_input_size(), ".");
    const auto& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "The data must be floating-point; it is ", type, ".");
    shape_ops::check_integer_list(this, 1, "output_size", false);
    shape_ops::check_integer_list(this, 2, "kernel_size", false);
    // Empty lists pass and leave the defaults of 1. A positive stride keeps the block-count
    // division in axes_of defined.
    for (const auto* values : {&m_strides, &m_dilations})
        NODE_VALIDATION_CHECK(this, std::all_of(values->begin(), values->end(), [](size_t v) { return v > 0; }),
                              "Strides and dilations must be positive; got strides ", m_strides, " and dilations ",
                              m_dilations, ".");
    const PartialShape& data = get_input_partial_shape(0);
    NODE_VALIDATION_CHECK(this, data.rank().is_dynamic() || data.size() == 2 || data.size() == 3,
                          "The data (", data, ") must be [N, C * K, L] or [C * K, L].");
    // Without a constant output_size the spatial lengths are unknown, so the whole result stays
    // dynamic.
    const auto out = shape_ops::constant_input(this, 1), kernel = shape_ops::constant_input(this, 2);
    if (data.rank().is_dynamic() || !out) {
        set_output_type(0, type, PartialShape::dynamic());
        return;
    }
    PartialShape result;
    // Rank 3 data carries a batch dimension, which is copied through as the first output
    // dimension.
    if (data.size() == 3)
        result.push_back(data[0]);
    Dimension channels = Dimension::dynamic();
    if (kernel) {
        const auto axes = axes_of(this, *out, *kernel);
        const Dimension& columns = data[data.size() - 2];
        const int64_t k = product(axes, &Axis::kernel);
        if (columns.is_static()) {
            // For example, 12 columns with a 2 by 3 kernel give 12 / 6 = 2 channels, while 14
            // columns fail.
            NODE_VALIDATION_CHECK(this, columns.get_length() % k == 0, "The data's ", columns,
                                  " columns do not split into kernels of ", k, " positions.");
            channels = Dimension(columns.get_length() / k);
        }
        const Dimension& blocks = data[data.size() - 1];
        // A dynamic block dimension is compatible with any count, so this rejects only a static
        // mismatch.
        NODE_VALIDATION_CHECK(this, blocks.compatible(product(axes, &Axis::blocks)), "The data holds ", blocks,
                              " blocks where the sizes give ", product(axes, &Axis::blocks), ".");
    }
    result.push_back(channels);
    for (int64_t v : *out)
        result.push_back(Dimension(v));
    set_output_type(0, type, result);
}

std::shared_ptr<Node> Col2Im::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 3, "Col2Im takes 3 inputs; ", inputs.size(), " given.");
    return std::make_shared<Col2Im>(inputs[0], inputs[1], inputs[2], m_strides, m_dilations, m_pads_begin, m_pads_end);
}

// Accepts the types evaluate can run: those for which eval::is_float_computed holds, run through
// float, and f64, run through double.
bool Col2Im::has_evaluate() const {
    const auto& type = get_input_element_type(0);
    return eval::is_float_computed(type) || type == element::f64;
}

// Returns false instead of failing on a wrong input count or an unsupported type; here the sizes
// are read from the runtime tensors rather than from constants.
bool Col2Im::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 3 || !has_evaluate())
        return false;
    const auto axes = axes_of(this, shape_ops::values_i64(inputs[1]), shape_ops::values_i64(inputs[2]));
    const Shape& data = inputs[0].get_shape();
    NODE_VALIDATION_CHECK(this, data.size() == 2 || data.size() == 3, "The data ", data, " must be [N, C * K, L] or [C * K, L].");
    const auto kernel = static_cast<size_t>(product(axes, &Axis::kernel));
    const auto blocks = static_cast<size_t>(product(axes, &Axis::blocks));
    const size_t columns = data[data.size() - 2];
    NODE_VALIDATION_CHECK(this, columns % kernel == 0 && data.back() == blocks, "The data ", data,
                          " does not hold whole kernels of ", kernel, " positions over ", blocks, " blocks.");
    // The output shape keeps every leading dimension except the last two, then adds the channels,
    // then one length per spatial axis.
    Shape out(data.begin(), data.end() - 2);
    out.push_back(columns / kernel);
    for (const auto& a : axes)
        out.push_back(static_cast<size_t>(a.out));
    const auto& type = inputs[0].get_element_type();
    outputs.resize(1);
    qx::prepare_output(outputs[0], type, out);
    // planes counts images: data [2, 12, 6] with 6 kernel offsets and 6 blocks gives 144 / 36 = 4,
    // which is two batches of two channels.
    const size_t planes = shape_size(data) / (kernel * blocks);
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> in(inputs[0]);
        eval::Output<T> result(outputs[0]);
        col2im(in.data(), result.data(), planes, axes);
        result.commit();
    };
    // f64 runs as double; every other type accepted by has_evaluate runs through float.
    if (type == element::f64)
        compute(double{});
    else
        compute(float{});
    return true;
}

}  // namespace qx::op::v15

// Registers the operation in opset 15.
QX_REGISTER_OPERATION(qx::op::v15::Col2Im, 15);
