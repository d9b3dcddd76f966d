// DeformConv: shape inference, the shape checks shared by validation and evaluation, and the f32
// evaluation: the sampled taps of each output row gathered into columns, then multiplied by the
// filters of each group. Parallel over the batch and the output rows.

#include "quorvix/op/deform_conv.hpp"

#include <cmath>
#include <vector>

#include "dimension_util.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"

namespace qx::op::internal {

namespace {

// Scales a static dimension by n and leaves a dynamic one as it is, so 3 filter input channels
// with group 2 become 6, while an unknown count stays unknown.
Dimension times(const Dimension& d, int64_t n) { return d.is_static() ? Dimension(d.get_length() * n) : d; }

// The output shape [N, O, oH, oW] for the shapes of the five inputs, refusing shapes that do not
// fit together or the attributes.
PartialShape output_shape(const Node* node, const DeformConv::Attributes& a, const std::vector<PartialShape>& shapes) {
    const char* names[] = {"data", "filters", "offsets", "bias", "mask"};
    // Only data, filters and offsets must have rank 4 here, because bias and mask may be scalars
    // and are checked against their own expected shapes further down.
    for (size_t i : {0, 1, 2})
        NODE_VALIDATION_CHECK(node, shapes[i].rank().compatible(Dimension(4)), "The ", names[i],
                              " must have rank 4, got ", shapes[i], ".");
    const PartialShape &data = shapes[0], &filters = shapes[1];
    const Dimension channels = dim(data, 1), outputs = dim(filters, 0);
    // The data channels must equal the filters' per-group input channels times group, and the
    // output and data channel counts must split evenly into group and offset_group; for example
    // data C=6 with filters [4, 3, kH, kW] and group 2 passes, since 3*2=6 and 4%2=0.
    NODE_VALIDATION_CHECK(node, channels.compatible(times(dim(filters, 1), a.group)) &&
                                    (outputs.is_dynamic() || outputs.get_length() % a.group == 0) &&
                                    (channels.is_dynamic() || channels.get_length() % a.offset_group == 0),
                          "The data ", data, " and filters ", filters, " do not fit group ", a.group,
                          " and offset_group ", a.offset_group, ".");
    // An entry is computed only when both the data length and the kernel length of that axis are
    // static, otherwise it stays default-constructed.
    Dimension out[2];
    for (size_t s = 0; s < 2; ++s) {
        const Dimension length = dim(data, 2 + s), kernel = dim(filters, 2 + s);
        if (length.is_static() && kernel.is_static()) {
            // Reach is the span of the dilated kernel: kernel 3 with dilation 2 gives (3-1)*2+1=5,
            // and with length 7 and pads 1 and 1 the padded length 9 yields (9-5)/stride 2 + 1 = 3
            // outputs.
            const int64_t reach = (kernel.get_length() - 1) * static_cast<int64_t>(a.dilations[s]) + 1;
            const int64_t padded = length.get_length() + a.pads_begin[s] + a.pads_end[s];
            NODE_VALIDATION_CHECK(node, padded >= reach, "The kernel reaches past the padded data ", data, ".");
            out[s] = Dimension((padded - reach) / static_cast<int64_t>(a.strides[s]) + 1);
        }
    }
    Dimension batch = dim(data, 0);
    // Taps counts every kernel position of every offset group, because each offset group carries
    // its own sampling positions; offsets need two channels per tap (dy, dx) and mask one.
    const Dimension taps = dim(filters, 2).is_static() && dim(filters, 3).is_static()
                               ? Dimension(a.offset_group * dim(filters, 2).get_length() * dim(filters, 3).get_length())
                               : Dimension::dynamic();
    const auto check_per_tap = [&](size_t index, int64_t per_tap) {
        const PartialShape& shape = shapes[index];
        // A rank-0 input skips the check only for the mask (index 4), so a scalar mask is
        // accepted, while a scalar offsets input still reaches the rank-4 comparison and is
        // refused.
        if (shape.rank().is_static() && shape.rank().get_length() == 0 && index != 2)
            return;
        const PartialShape expected{batch, times(taps, per_tap), out[0], out[1]};
        NODE_VALIDATION_CHECK(node, shape.compatible(expected), "The ", names[index], " ", shape,
                              " must be ", expected, ".");
    };
    check_per_tap(2, 2);
    check_per_tap(4, 1);
    const PartialShape& bias = shapes[3];
    // Bias must be a scalar or one value per output channel.
    NODE_VALIDATION_CHECK(node, bias.compatible(PartialShape{}) || bias.compatible(PartialShape{outputs}),
                          "The bias ", bias, " must be a scalar or [", outputs, "].");
    // Batch is refined from the offsets' batch so a static batch there fills in a dynamic data
    // batch; compatibility was already enforced by check_per_tap, so the merge result is not
    // tested.
    Dimension::merge(batch, batch, dim(shapes[2], 0));
    return PartialShape{batch, outputs, out[0], out[1]};
}

// The data of one channel [H, W] read at (y, x) bilinearly, zero outside.
float sample(const float* image, int64_t height, int64_t width, float y, float x) {
    // Points at or beyond -1 and the far edge return zero; inside that band a point such as y=-0.5
    // still gets weight from row 0, because the taps outside the image are skipped below.
    if (!(y > -1.0f && y < static_cast<float>(height) && x > -1.0f && x < static_cast<float>(width)))
        return 0.0f;
    const auto y0 = static_cast<int64_t>(std::floor(y)), x0 = static_cast<int64_t>(std::floor(x));
    // fy and fx lie in [0, 1) and weight the lower and upper neighbours as 1-f and f.
    const float fy = y - static_cast<float>(y0), fx = x - static_cast<float>(x0);
    float value = 0.0f;
    for (int64_t dy = 0; dy < 2; ++dy)
        for (int64_t dx = 0; dx < 2; ++dx) {
            const int64_t yy = y0 + dy, xx = x0 + dx;
            if (yy >= 0 && yy < height && xx >= 0 && xx < width)
                value += (dy ? fy : 1.0f - fy) * (dx ? fx : 1.0f - fx) * image[yy * width + xx];
        }
    return value;
}

}  // namespace

DeformConv::DeformConv(const OutputVector& args, const Attributes& attributes)
    : Op(args),
      m_attributes(attributes) {
    constructor_validate_and_infer_types();
}

DeformConv::~DeformConv() = default;

void DeformConv::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 5, "DeformConv expects 5 inputs, got ", get_input_size(), ".");
    const Attributes& a = m_attributes;
    const bool sizes = a.strides.size() == 2 && a.dilations.size() == 2 && a.pads_begin.size() == 2 &&
                       a.pads_end.size() == 2;
    NODE_VALIDATION_CHECK(this, sizes && a.strides[0] > 0 && a.strides[1] > 0 && a.dilations[0] > 0 &&
                                    a.dilations[1] > 0 && a.group > 0 && a.offset_group > 0,
                          "DeformConv needs two positive strides and dilations, two pads at each end, and positive "
                          "group and offset_group.");
    element::Type type = element::dynamic;
    for (size_t i = 0; i < 5; ++i)
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)), "Input ", i,
                              " has the element type ", get_input_element_type(i), ", which differs from ", type, ".");
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "The element type must be floating point, got ",
                          type, ".");
    std::vector<PartialShape> shapes;
    for (size_t i = 0; i < 5; ++i)
        shapes.push_back(get_input_partial_shape(i));
    set_output_type(0, type, output_shape(this, a, shapes));
}

bool DeformConv::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("strides", m_attributes.strides);
    visitor.on_attribute("pads_begin", m_attributes.pads_begin);
    visitor.on_attribute("pads_end", m_attributes.pads_end);
    visitor.on_attribute("dilations", m_attributes.dilations);
    visitor.on_attribute("group", m_attributes.group);
    visitor.on_attribute("offset_group", m_attributes.offset_group);
    return true;
}

std::shared_ptr<Node> DeformConv::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<DeformConv>(inputs, m_attributes);
}

bool DeformConv::has_evaluate() const { return get_input_element_type(0) == element::f32; }

bool DeformConv::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Only f32 data is computed here, matching has_evaluate; anything else returns false.
    if (inputs.size() != 5 || inputs[0].get_element_type() != element::f32)
        return false;
    std::vector<PartialShape> shapes;
    for (const Tensor& input : inputs)
        shapes.push_back(input.get_shape());
    const Attributes& a = m_attributes;
    // The real tensor shapes go through the same checks as validation, so mismatched tensors fail
    // here before any memory is read, and every dimension is static.
    const Shape out_shape = output_shape(this, a, shapes).to_shape();
    const Shape &data_shape = inputs[0].get_shape(), &filter_shape = inputs[1].get_shape();
    const size_t batch = data_shape[0], channels = data_shape[1], out_channels = out_shape[1];
    const auto height = static_cast<int64_t>(data_shape[2]), width = static_cast<int64_t>(data_shape[3]);
    const size_t kh = filter_shape[2], kw = filter_shape[3], taps = kh * kw, oh = out_shape[2], ow = out_shape[3];
    const size_t group = static_cast<size_t>(a.group), in_per_group = channels / group;
    const size_t out_per_group = out_channels / group, in_per_offset = channels / static_cast<size_t>(a.offset_group);
    const size_t offset_groups = static_cast<size_t>(a.offset_group);
    const float* data = inputs[0].data<const float>();
    const float* filters = inputs[1].data<const float>();
    const float* offsets = inputs[2].data<const float>();
    const float* bias = inputs[3].data<const float>();
    const float* mask = inputs[4].data<const float>();
    // A scalar bias or mask supplies its single element to every output.
    const bool bias_scalar = inputs[3].get_shape().empty(), mask_scalar = inputs[4].get_shape().empty();
    float* out = qx::prepare_output(outputs[0], element::f32, out_shape).data<float>();

    // Estimated cost of one output row: gathering channels*taps*ow samples plus out_per_group
    // multiply-adds per sample, with the 4 weighting the bilinear sampling.
    const size_t work_per_row = ow * channels * taps * (out_per_group + 4);
    // Each unit of work is one output row of one batch item; rows write disjoint slices of the
    // output, so chunks need no synchronisation.
    qx::parallel_for(batch * oh, qx::grain_for(work_per_row), [&](size_t begin, size_t end) {
        // One buffer per chunk, fully overwritten for every row before it is read.
        std::vector<float> columns(channels * taps * ow);  // [channel, tap, column]
        for (size_t row = begin; row < end; ++row) {
            const size_t n = row / oh, i = row % oh;
            // Offsets are laid out [N, 2*offset_group*taps, oH, oW] and mask [N,
            // offset_group*taps, oH, oW]; this gives the tap index of tap 0 of offset group c in
            // batch n, from which dy sits at channel 2*tap, dx at 2*tap+1 and the mask at tap.
            const auto plane = [&](size_t c) { return (n * offset_groups + c) * taps; };  // first tap channel
            for (size_t c = 0; c < channels; ++c) {
                // Channels share an offset group in consecutive blocks; with 6 channels and
                // offset_group 2, channels 0 to 2 use group 0 and 3 to 5 group 1.
                const size_t og = c / in_per_offset;
                const float* image = data + (n * channels + c) * static_cast<size_t>(height * width);
                for (size_t t = 0; t < taps; ++t)
                    for (size_t j = 0; j < ow; ++j) {
                        const size_t at = i * ow + j, tap = plane(og) + t;
                        const float dy = offsets[(2 * tap) * oh * ow + at], dx = offsets[(2 * tap + 1) * oh * ow + at];
                        // Taps run row-major over the kernel, so t/kw is the kernel row and t%kw
                        // the column; for i=1, stride 2, pad 1, t=5, kw=3 and dilation 2 the base
                        // row is 2-1+2=3, before adding dy.
                        const float y = static_cast<float>(static_cast<int64_t>(i * a.strides[0]) - a.pads_begin[0] +
                                                           static_cast<int64_t>(t / kw * a.dilations[0])) + dy;
                        const float x = static_cast<float>(static_cast<int64_t>(j * a.strides[1]) - a.pads_begin[1] +
                                                           static_cast<int64_t>(t % kw * a.dilations[1])) + dx;
                        // The mask scales each sample before it enters the column.
                        const float weight = mask_scalar ? mask[0] : mask[tap * oh * ow + at];
                        columns[(c * taps + t) * ow + j] = weight * sample(image, height, width, y, x);
                    }
            }
            // Output channel o belongs to group g and reads only the columns of that group's input
            // channels.
            for (size_t o = 0; o < out_channels; ++o) {
                const size_t g = o / out_per_group;
                float* y = out + ((n * out_channels + o) * oh + i) * ow;
                // The row starts at the bias and the filter products are added onto it.
                std::fill(y, y + ow, bias_scalar ? bias[0] : bias[o]);
                for (size_t k = 0; k < in_per_group * taps; ++k) {
                    // Filters are [O, C/group, kH, kW], so k runs over channel-within-group and
                    // tap in the same order as the columns rows (channel*taps + tap).
                    const float w = filters[o * in_per_group * taps + k];
                    const float* column = columns.data() + (g * in_per_group * taps + k) * ow;
                    for (size_t j = 0; j < ow; ++j)
                        y[j] += w * column[j];
                }
            }
        }
    });
    return true;
}

}  // namespace qx::op::internal
