/*
 * Implements shape inference and reference evaluation for Convolution, GroupConvolution and
 * ConvolutionBackpropData, which share the ConvolutionBase attributes. Validation merges the
 * element types and ranks of data and filters and checks each operation's channel relation. It
 * then works out output lengths per spatial axis and stores the attributes it used on the node.
 * Evaluation repeats the calculation on concrete shapes, builds a ConvGeometry and runs a kernel
 * in double for f64 and in float otherwise. The forward operations can use filters laid out in
 * advance when input 1 is a constant's f32 data. The backprop operation infers its output either
 * from the data and attributes or from a third output_shape input.
 */
#include "quorvix/op/convolution.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "quorvix/kernels/prepared_cache.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/util/window_geometry.hpp"
#include "util/constant_input.hpp"
#include "util/eval.hpp"

namespace qx::op {

namespace {

using Spatial = util::ConvolutionBase::Spatial;

PartialShape tail(const PartialShape& shape, size_t from) {
    // Drops the first `from` dimensions: [N, C, H, W] with 2 gives [H, W].
    return PartialShape(std::vector<Dimension>(shape.begin() + from, shape.end()));
}

// The shape of a rank-`rank` input: its own, or all dynamic when its rank is unknown.
PartialShape with_rank(const PartialShape& shape, size_t rank) {
    return shape.rank().is_static() ? shape : PartialShape::dynamic(Dimension(static_cast<int64_t>(rank)));
}

bool is_numeric(const element::Type& type) {
    return type.is_dynamic() || type.is_real() || type.is_integral_number();
}

// The element type both inputs agree on.
element::Type merged_type(const Node* node) {
    element::Type type;
    // The merged type becomes the output type, so data and filters must agree on one type.
    NODE_VALIDATION_CHECK(node, element::Type::merge(type, node->get_input_element_type(0), node->get_input_element_type(1)),
                          "Element types of data and filters do not match (data: ", node->get_input_element_type(0),
                          ", filters: ", node->get_input_element_type(1), ").");
    NODE_VALIDATION_CHECK(node, is_numeric(type), "Element types must be numeric; got ", type, ".");
    return type;
}

// The rank of data and filters, whose rank is the data's plus `extra`.
Dimension merged_rank(const Node* node, const PartialShape& data, const PartialShape& filters, int64_t extra) {
    Dimension rank = data.rank();
    const Dimension filters_rank = filters.rank();
    // Filters carry `extra` more leading axes. Grouped filters [G, Cout, Cin, kH, kW] have rank 5
    // and so expect data of rank 4. An unknown filters rank leaves the data's rank as it is.
    const Dimension expected = filters_rank.is_static() ? Dimension(filters_rank.get_length() - extra) : Dimension();
    NODE_VALIDATION_CHECK(node, Dimension::merge(rank, rank, expected), "The ranks of data (", data,
                          ") and filters (", filters, ") do not match.");
    // Rank 3 is the smallest: N, C and one spatial axis.
    NODE_VALIDATION_CHECK(node, rank.is_dynamic() || rank.get_length() >= 3,
                          "Data and filters need rank 3 or more (one spatial axis at least); data has ", data, ".");
    return rank;
}

reference::ConvGeometry geometry(const Shape& data, const Shape& result, const Shape& kernel, const Spatial& attrs) {
    // Only pads_begin is passed; the end of each axis is fixed by the result shape.
    return window::conv_geometry(data, result, kernel, attrs.strides, attrs.dilations, attrs.pads_begin);
}

bool evaluable(const element::Type& type, size_t rank) {
    // Float-computed types or f64, with one to three spatial axes; any other type or rank has no
    // evaluation here.
    return (eval::is_float_computed(type) || type == element::f64) && rank >= 3 && rank <= 5;
}

// The filters laid out for the kernels when they are a constant's f32 data. Whether they come
// laid out decides which kernel runs, and the CPU plan lays out the filters of every constant: so
// a node gives the same values in both. Memory that may change under the constant is laid out on
// every call rather than once.
std::shared_ptr<const kernels::PreparedFilters> constant_filters(const Node& node,
                                                                 const Tensor& filters,
                                                                 const reference::ConvGeometry& g) {
    std::shared_ptr<const void> owner;
    const float* data = util::constant_f32(node, 1, filters, owner);
    // Filters that are not a constant's f32 data give no prepared layout, and the kernel receives
    // a null pointer.
    if (!data)
        return nullptr;
    // With an owner, the layout is cached against the constant's memory; without one, it is built
    // anew on each call.
    return owner ? kernels::cached_prepare_filters(owner, data, g) : kernels::prepare_filters(data, g);
}

// Runs `kernel` in the computation type of the data's element type.
template <class Kernel>
bool run(const TensorVector& inputs, Tensor& output, const reference::ConvGeometry& g, Kernel&& kernel) {
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> data(inputs[0]), filters(inputs[1]);
        eval::Output<T> out(output);
        kernel(data.data(), filters.data(), out.data(), g);
        out.commit();
    };
    // f64 is computed in double, and every other evaluable type in float.
    if (inputs[0].get_element_type() == element::f64)
        compute(double{});
    else
        compute(float{});
    return true;
}

// The forward convolution of inputs[0] by inputs[1] into `output`.
bool forward(const Node& node, const TensorVector& inputs, Tensor& output, const reference::ConvGeometry& g) {
    const auto prepared = constant_filters(node, inputs[1], g);
    return run(inputs, output, g, [&](const auto* d, const auto* f, auto* o, const auto& geo) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(d)>>;
        // The prepared filters, or null, go to the kernel with the geometry.
        kernels::convolution<T>(d, f, o, geo, {}, prepared.get());
    });
}

}  // namespace

namespace v1 {

// --- Convolution -------------------------------------------------------------------------------

Convolution::Convolution(const Output<Node>& data_batch,
                         const Output<Node>& filters,
                         const Strides& strides,
                         const CoordinateDiff& pads_begin,
                         const CoordinateDiff& pads_end,
                         const Strides& dilations,
                         const PadType& auto_pad)
    : ConvolutionBase({data_batch, filters}, strides, pads_begin, pads_end, dilations, auto_pad) {
    constructor_validate_and_infer_types();
}

Convolution::~Convolution() = default;

void Convolution::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 2, "Convolution takes two inputs; it has ", get_input_size(), ".");
    const auto type = merged_type(this);
    const Dimension rank = merged_rank(this, get_input_partial_shape(0), get_input_partial_shape(1), 0);
    // With the rank unknown nothing more can be checked; the output is fully dynamic but keeps the
    // merged type.
    if (rank.is_dynamic())
        return set_output_type(0, type, PartialShape::dynamic());
    const auto r = static_cast<size_t>(rank.get_length());
    const PartialShape data = with_rank(get_input_partial_shape(0), r);
    const PartialShape filters = with_rank(get_input_partial_shape(1), r);
    // Filters are [Cout, Cin, k...], so the data's channel axis must match filters[1].
    NODE_VALIDATION_CHECK(this, data[1].compatible(filters[1]), "The data channels (", data[1],
                          ") differ from the input channels of the filters (", filters[1], ").");
    // Holds one stride, dilation and pad pair per spatial axis, r - 2 in all.
    Spatial attrs = spatial_attributes(r - 2);
    PartialShape out{data[0], filters[0]};
    // The output is [N, Cout] followed by one length per spatial axis, computed from the data and
    // kernel lengths.
    for (const auto& length : forward_lengths(tail(data, 2), tail(filters, 2), attrs))
        out.push_back(length);
    // The attributes are stored after forward_lengths has used them, so the node keeps the values
    // its shape was inferred with.
    store(attrs);
    set_output_type(0, type, out);
}

std::shared_ptr<Node> Convolution::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "Convolution takes two inputs; ", inputs.size(), " given.");
    return std::make_shared<Convolution>(inputs[0], inputs[1], m_strides, m_pads_begin, m_pads_end, m_dilations,
                                         m_auto_pad);
}

bool Convolution::has_evaluate() const {
    // Only the data's type and rank are checked here; evaluate checks the filters.
    return evaluable(get_input_element_type(0), get_input_partial_shape(0).size());
}

bool Convolution::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 2 || outputs.size() != 1)
        return false;
    const auto& type = inputs[0].get_element_type();
    const Shape& data = inputs[0].get_shape();
    const Shape& filters = inputs[1].get_shape();
    // A type or rank mismatch returns false, while a channel mismatch trips the assertion below.
    if (!evaluable(type, data.size()) || inputs[1].get_element_type() != type || filters.size() != data.size())
        return false;
    QX_ASSERT(data[1] == filters[1], "The data channels (", data[1], ") differ from the filters' (", filters[1], ")");
    Spatial attrs = spatial_attributes(data.size() - 2);
    Shape out{data[0], filters[0]};
    for (const auto& length : forward_lengths(tail(data, 2), tail(filters, 2), attrs))
        out.push_back(static_cast<size_t>(length.get_length()));
    qx::prepare_output(outputs[0], type, out);
    // The geometry gets only the kernel's spatial lengths; the channel counts are set next.
    auto g = geometry(data, out, Shape(filters.begin() + 2, filters.end()), attrs);
    g.in_channels = data[1];
    g.out_channels = filters[0];
    return forward(*this, inputs, outputs[0], g);
}

// --- GroupConvolution --------------------------------------------------------------------------

GroupConvolution::GroupConvolution(const Output<Node>& data_batch,
                                   const Output<Node>& filters,
                                   const Strides& strides,
                                   const CoordinateDiff& pads_begin,
                                   const CoordinateDiff& pads_end,
                                   const Strides& dilations,
                                   const PadType& auto_pad)
    : ConvolutionBase({data_batch, filters}, strides, pads_begin, pads_end, dilations, auto_pad) {
    constructor_validate_and_infer_types();
}

GroupConvolution::~GroupConvolution() = default;

void GroupConvolution::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 2, "GroupConvolution takes two inputs; it has ", get_input_size(),
                          ".");
    const auto type = merged_type(this);
    const Dimension rank = merged_rank(this, get_input_partial_shape(0), get_input_partial_shape(1), 1);
    if (rank.is_dynamic())
        return set_output_type(0, type, PartialShape::dynamic());
    const auto r = static_cast<size_t>(rank.get_length());
    const PartialShape data = with_rank(get_input_partial_shape(0), r);
    // Grouped filters have one more leading axis: [G, Cout per group, Cin per group, k...].
    const PartialShape filters = with_rank(get_input_partial_shape(1), r + 1);
    const Dimension groups = filters[0];
    // With filters [4, 8, 16, 3, 3], data needs 4 * 16 = 64 channels and the output gets 4 * 8 =
    // 32.
    NODE_VALIDATION_CHECK(this, data[1].compatible(groups * filters[2]), "The data channels (", data[1],
                          ") differ from groups times the input channels of the filters (", groups, " * ", filters[2],
                          ").");
    Spatial attrs = spatial_attributes(r - 2);
    PartialShape out{data[0], groups * filters[1]};
    // Spatial kernel lengths start after the three leading filter axes.
    for (const auto& length : forward_lengths(tail(data, 2), tail(filters, 3), attrs))
        out.push_back(length);
    store(attrs);
    set_output_type(0, type, out);
}

std::shared_ptr<Node> GroupConvolution::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "GroupConvolution takes two inputs; ", inputs.size(), " given.");
    return std::make_shared<GroupConvolution>(inputs[0], inputs[1], m_strides, m_pads_begin, m_pads_end, m_dilations,
                                              m_auto_pad);
}

bool GroupConvolution::has_evaluate() const {
    return evaluable(get_input_element_type(0), get_input_partial_shape(0).size());
}

bool GroupConvolution::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 2 || outputs.size() != 1)
        return false;
    const auto& type = inputs[0].get_element_type();
    const Shape& data = inputs[0].get_shape();
    const Shape& filters = inputs[1].get_shape();
    if (!evaluable(type, data.size()) || inputs[1].get_element_type() != type || filters.size() != data.size() + 1)
        return false;
    QX_ASSERT(data[1] == filters[0] * filters[2], "The data channels (", data[1],
              ") differ from groups times the filters' input channels (", filters[0], " * ", filters[2], ")");
    Spatial attrs = spatial_attributes(data.size() - 2);
    Shape out{data[0], filters[0] * filters[1]};
    for (const auto& length : forward_lengths(tail(data, 2), tail(filters, 3), attrs))
        out.push_back(static_cast<size_t>(length.get_length()));
    qx::prepare_output(outputs[0], type, out);
    auto g = geometry(data, out, Shape(filters.begin() + 3, filters.end()), attrs);
    // The kernel receives the group count and per-group channel counts: 4, 16 and 8 in the example
    // above.
    g.groups = filters[0];
    g.in_channels = filters[2];
    g.out_channels = filters[1];
    return forward(*this, inputs, outputs[0], g);
}

// --- ConvolutionBackpropData -------------------------------------------------------------------

ConvolutionBackpropData::ConvolutionBackpropData(const Output<Node>& data,
                                                 const Output<Node>& filters,
                                                 const Strides& strides,
                                                 const CoordinateDiff& pads_begin,
                                                 const CoordinateDiff& pads_end,
                                                 const Strides& dilations,
                                                 const PadType& auto_pad,
                                                 const CoordinateDiff& output_padding)
    : ConvolutionBase({data, filters}, strides, pads_begin, pads_end, dilations, auto_pad),
      m_output_padding(output_padding) {
    constructor_validate_and_infer_types();
}

ConvolutionBackpropData::ConvolutionBackpropData(const Output<Node>& data,
                                                 const Output<Node>& filters,
                                                 const Output<Node>& output_shape,
                                                 const Strides& strides,
                                                 const CoordinateDiff& pads_begin,
                                                 const CoordinateDiff& pads_end,
                                                 const Strides& dilations,
                                                 const PadType& auto_pad,
                                                 const CoordinateDiff& output_padding)
    : ConvolutionBase({data, filters, output_shape}, strides, pads_begin, pads_end, dilations, auto_pad),
      m_output_padding(output_padding) {
    constructor_validate_and_infer_types();
}

ConvolutionBackpropData::~ConvolutionBackpropData() = default;

bool ConvolutionBackpropData::visit_attributes(AttributeVisitor& visitor) {
    // Base attributes are visited first, then output_padding, which belongs only to this
    // operation.
    ConvolutionBase::visit_attributes(visitor);
    visitor.on_attribute("output_padding", m_output_padding);
    return true;
}

// Serves validation, with partial shapes and output_shape values when they are known, and
// evaluation, with concrete shapes and read values. attrs and output_padding come back resolved
// for the caller.
PartialShape ConvolutionBackpropData::infer(const PartialShape& data_in,
                                            const PartialShape& filters_in,
                                            const std::vector<int64_t>* output_shape,
                                            Spatial& attrs,
                                            CoordinateDiff& output_padding) const {
    Dimension rank = merged_rank(this, data_in, filters_in, 0);
    // A third input means an output_shape exists, even when its values are unknown.
    const bool has_output_shape = get_input_size() == 3;
    if (has_output_shape) {
        const auto& shape_of_shape = get_input_partial_shape(2);
        NODE_VALIDATION_CHECK(this, shape_of_shape.rank().compatible(1), "The output_shape input must be 1-D; it has shape ",
                              shape_of_shape, ".");
        // An output_shape of length n fixes the rank at n + 2, so two lengths mean 4-D data.
        if (shape_of_shape.rank().is_static() && shape_of_shape[0].is_static())
            NODE_VALIDATION_CHECK(this, Dimension::merge(rank, rank, Dimension(shape_of_shape[0].get_length() + 2)),
                                  "The output_shape input holds ", shape_of_shape[0], " lengths, data has ", data_in,
                                  ".");
    }
    if (rank.is_dynamic())
        return PartialShape::dynamic();
    const auto r = static_cast<size_t>(rank.get_length());
    const PartialShape data = with_rank(data_in, r);
    const PartialShape filters = with_rank(filters_in, r);
    // These filters are [Cin, Cout, k...]: data channels match filters[0], and output channels
    // come from filters[1].
    NODE_VALIDATION_CHECK(this, data[1].compatible(filters[0]), "The data channels (", data[1],
                          ") differ from the input channels of the filters (", filters[0], ").");
    attrs = spatial_attributes(r - 2);
    output_padding = m_output_padding;
    // An empty output_padding means zero on every spatial axis.
    if (output_padding.empty())
        output_padding.assign(r - 2, 0);
    NODE_VALIDATION_CHECK(this, output_padding.size() == r - 2,
                          "The attribute output_padding needs one value per spatial axis: ", r - 2, " expected, ",
                          output_padding.size(), " given.");
    if (output_shape)
        NODE_VALIDATION_CHECK(this, output_shape->size() == r - 2, "The output_shape input holds ",
                              output_shape->size(), " lengths; ", r - 2, " spatial axes expected.");

    const bool same = m_auto_pad == PadType::SAME_UPPER || m_auto_pad == PadType::SAME_LOWER;
    const auto split = [&](size_t i, int64_t total) {
        // window::split_pads divides a total padding between begin and end according to auto_pad.
        const auto [begin, end] = window::split_pads(total, m_auto_pad);
        attrs.pads_begin[i] = begin;
        attrs.pads_end[i] = end;
    };
    PartialShape out{data[0], filters[1]};
    for (size_t i = 0; i < r - 2; ++i) {
        const auto s = static_cast<int64_t>(attrs.strides[i]);
        const int64_t op = output_padding[i];
        const Dimension& x = data[i + 2];
        // The kernel's extent with its dilation applied.
        const Dimension extent = window::dilated(filters[i + 2], attrs.dilations[i]);
        // The full length of the transposed convolution, before padding takes from it.
        const auto full = [&](int64_t xv, int64_t kv) { return s * (xv - 1) + kv + op; };
        const bool known = x.is_static() && extent.is_static();
        if (output_shape) {
            const int64_t y = (*output_shape)[i];
            NODE_VALIDATION_CHECK(this, y >= 0, "The output_shape input holds a negative length: ", y, ".");
            out.push_back(Dimension(y));
            // With x and the kernel static, the pads are what the full length exceeds the
            // requested length by, for example 34 - 32 = 2.
            if (known)
                split(i, full(x.get_length(), extent.get_length()) - y);
        } else if (has_output_shape) {
            // An output_shape whose values are unknown leaves every spatial length dynamic.
            out.push_back(Dimension::dynamic());
        } else {
            // Same padding aims at x * stride; it cannot pad less than nothing.
            const auto length = [&](int64_t xv, int64_t kv) {
                // SAME padding takes max(0, k + op - s) from the full length: in the example 34 -
                // 2 = 32, which is 16 * 2. Explicit padding takes pads_begin + pads_end instead.
                if (same)
                    return full(xv, kv) - std::max<int64_t>(0, kv + op - s);
                return full(xv, kv) - attrs.pads_begin[i] - attrs.pads_end[i];
            };
            const int64_t x_hi = x.get_max_length(), k_hi = extent.get_max_length();
            // The length is computed at both ends of the dimension ranges; a negative maximum
            // means unbounded and stays unbounded.
            const int64_t hi = x_hi < 0 || k_hi < 0 ? -1 : length(x_hi, k_hi);
            const int64_t lo = length(x.get_min_length(), extent.get_min_length());
            // Only a fully known length must be non-negative; the ends of a range are clamped at 0
            // instead.
            NODE_VALIDATION_CHECK(this, !known || lo >= 0, "The result of spatial axis ", i,
                                  " would have a negative length (", lo, ").");
            out.push_back(Dimension(std::max<int64_t>(lo, 0), hi < 0 ? -1 : std::max<int64_t>(hi, 0)));
            if (same && known)
                split(i, std::max<int64_t>(0, extent.get_length() + op - s));
        }
    }
    return out;
}

void ConvolutionBackpropData::validate_and_infer_types() {
    const size_t inputs = get_input_size();
    NODE_VALIDATION_CHECK(this, inputs == 2 || inputs == 3, "ConvolutionBackpropData takes two or three inputs; it has ",
                          inputs, ".");
    const auto type = merged_type(this);
    if (inputs == 3) {
        const auto& shape_type = get_input_element_type(2);
        NODE_VALIDATION_CHECK(this, shape_type.is_dynamic() || shape_type.is_integral_number(),
                              "The output_shape input must be of an integer type; got ", shape_type, ".");
    }
    // Input 2's values are used when util::constant_integers supplies them; otherwise the lengths
    // stay dynamic.
    const auto output_shape = inputs == 3 ? util::constant_integers(*this, 2) : std::nullopt;
    Spatial attrs;
    CoordinateDiff output_padding;
    const PartialShape out = infer(get_input_partial_shape(0), get_input_partial_shape(1),
                                   output_shape ? &*output_shape : nullptr, attrs, output_padding);
    // infer resolves the attributes only when the rank is static, so they are stored only then.
    if (out.rank().is_static()) {
        store(attrs);
        m_output_padding = output_padding;
    }
    set_output_type(0, type, out);
}

std::shared_ptr<Node> ConvolutionBackpropData::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2 || inputs.size() == 3,
                          "ConvolutionBackpropData takes two or three inputs; ", inputs.size(), " given.");
    // The input count picks the constructor, so a clone keeps or drops the output_shape input to
    // match.
    if (inputs.size() == 3)
        return std::make_shared<ConvolutionBackpropData>(inputs[0], inputs[1], inputs[2], m_strides, m_pads_begin,
                                                         m_pads_end, m_dilations, m_auto_pad, m_output_padding);
    return std::make_shared<ConvolutionBackpropData>(inputs[0], inputs[1], m_strides, m_pads_begin, m_pads_end,
                                                     m_dilations, m_auto_pad, m_output_padding);
}

bool ConvolutionBackpropData::has_evaluate() const {
    return evaluable(get_input_element_type(0), get_input_partial_shape(0).size());
}

bool ConvolutionBackpropData::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != get_input_size() || outputs.size() != 1)
        return false;
    const auto& type = inputs[0].get_element_type();
    const Shape& data = inputs[0].get_shape();
    const Shape& filters = inputs[1].get_shape();
    if (!evaluable(type, data.size()) || inputs[1].get_element_type() != type || filters.size() != data.size())
        return false;
    std::optional<std::vector<int64_t>> output_shape;
    if (inputs.size() == 3)
        output_shape = eval::read_integers(inputs[2]);
    Spatial attrs;
    CoordinateDiff output_padding;
    // Concrete shapes and values make infer return a static shape, so get_shape is defined.
    const Shape out = infer(data, filters, output_shape ? &*output_shape : nullptr, attrs, output_padding).get_shape();
    qx::prepare_output(outputs[0], type, out);
    auto g = geometry(data, out, Shape(filters.begin() + 2, filters.end()), attrs);
    g.in_channels = data[1];
    // In the [Cin, Cout, k...] layout, the output channel count is filters[1].
    g.out_channels = filters[1];
    // Unlike the forward operations, this path uses no prepared filters.
    return run(inputs, outputs[0], g, [](const auto* d, const auto* f, auto* o, const auto& geo) {
        kernels::convolution_backprop_data(d, f, o, geo);
    });
}

}  // namespace v1
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v1::Convolution, 1);
QX_REGISTER_OPERATION(qx::op::v1::GroupConvolution, 1);
QX_REGISTER_OPERATION(qx::op::v1::ConvolutionBackpropData, 1);
