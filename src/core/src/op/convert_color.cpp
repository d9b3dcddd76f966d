/*
 * Implements the four YUV-to-RGB or BGR colour conversions, NV12 and I420. Each takes either one
 * stacked plane or separate Y and chroma planes, all in NHWC layout. Two base classes hold the
 * conversion format and send validation and evaluation to shared helpers, with one flag for NV12
 * versus I420 and one for BGR output. Validation checks the plane count, ranks, channels, halved
 * chroma sizes and even dimensions, and infers an [N, H, W, 3] output of the planes' common type.
 * Evaluation recomputes that shape from the concrete tensors, lays plane views over the input
 * memory and passes them to reference::yuv_to_rgb in u8, double or float arithmetic.
 */
#include "quorvix/reference/color_convert.hpp"

#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/i420_to_bgr.hpp"
#include "quorvix/op/i420_to_rgb.hpp"
#include "quorvix/op/nv12_to_bgr.hpp"
#include "quorvix/op/nv12_to_rgb.hpp"
#include "util/eval.hpp"

namespace qx::op {

namespace {

bool is_image_type(const element::Type& type) {
    // Accepts u8 or any real type; a dynamic type passes until it becomes known.
    return type.is_dynamic() || type == element::u8 || type.is_real();
}

// Checks one plane [N, rows, columns, channels]; returns its shape with rank 4.
PartialShape plane_shape(const Node* node, const PartialShape& shape, int64_t channels, const char* name) {
    NODE_VALIDATION_CHECK(node, shape.rank().compatible(4), "The ", name, " plane must have rank 4 (NHWC); got ", shape,
                          ".");
    // A plane of unknown rank is treated as four dynamic dimensions, so indexes 0 to 3 below are
    // always valid.
    const PartialShape plane = shape.rank().is_static() ? shape : PartialShape::dynamic(4);
    // The channel count is 1 for Y, U, V and single-plane images, and 2 for interleaved UV.
    NODE_VALIDATION_CHECK(node, plane[3].compatible(channels), "The ", name, " plane must have ", channels,
                          " channel", channels > 1 ? "s" : "", "; got shape ", shape, ".");
    return plane;
}

bool even_or_dynamic(const Dimension& d) {
    return d.is_dynamic() || d.get_length() % 2 == 0;
}

// The element type of the planes, which must agree.
element::Type image_type(const Node* node, const std::vector<element::Type>& types) {
    element::Type type;
    for (const auto& t : types)
        NODE_VALIDATION_CHECK(node, element::Type::merge(type, type, t), "The planes have different element types.");
    NODE_VALIDATION_CHECK(node, is_image_type(type), "The image must be of type u8 or a real type; got ", type, ".");
    return type;
}

// The [N, H, W, 3] result of converting one plane, or Y and chroma planes (NV12: UV; I420: U, V).
PartialShape converted_shape(const Node* node, const std::vector<PartialShape>& shapes, bool nv12) {
    const size_t planes = shapes.size();
    NODE_VALIDATION_CHECK(node, planes == 1 || planes == (nv12 ? 2u : 3u), "The conversion takes one plane or ",
                          nv12 ? "Y and UV planes" : "Y, U and V planes", "; got ", planes, " inputs.");
    Dimension batch, height, width;
    if (planes == 1) {
        const auto plane = plane_shape(node, shapes[0], 1, "image");
        const Dimension& rows = plane[1];
        // A single plane stacks H rows of Y over H / 2 rows of chroma, so it has H * 3 / 2 rows.
        NODE_VALIDATION_CHECK(node, rows.is_dynamic() || rows.get_length() % 3 == 0,
                              "A single-plane image has H * 3 / 2 rows; ", rows, " is not a multiple of 3.");
        batch = plane[0];
        const int64_t hi = rows.get_max_length();
        // Height is two thirds of the rows, applied to both ends of the range. 720 rows give 480;
        // a range of 6 to 12 rows gives 4 to 8; an unbounded upper end (negative maximum) stays
        // unbounded.
        height = Dimension(rows.get_min_length() * 2 / 3, hi < 0 ? -1 : hi * 2 / 3);
        width = plane[2];
    } else {
        const auto y = plane_shape(node, shapes[0], 1, "Y");
        // The Y plane sets batch, height and width, and each chroma plane is then merged into
        // them.
        batch = y[0], height = y[1], width = y[2];
        for (size_t i = 1; i < planes; ++i) {
            const char* name = nv12 ? "UV" : i == 1 ? "U" : "V";
            const auto chroma = plane_shape(node, shapes[i], nv12 ? 2 : 1, name);
            NODE_VALIDATION_CHECK(node, Dimension::merge(batch, batch, chroma[0]), "The planes' batch sizes differ.");
            // Doubling the chroma dimensions and merging them checks the half size and can also
            // fill in dynamic Y dimensions. For example, a 240 x 320 UV plane turns an unknown Y
            // height and width into 480 and 640.
            NODE_VALIDATION_CHECK(node,
                                  Dimension::merge(height, height, chroma[1] * Dimension(2)) &&
                                      Dimension::merge(width, width, chroma[2] * Dimension(2)),
                                  "The ", name, " plane (", shapes[i],
                                  ") must have half the height and width of the Y plane (", shapes[0], ").");
        }
    }
    // Each chroma sample covers a 2 x 2 block of Y pixels (chroma is luma / 4 below), which needs
    // even sizes.
    NODE_VALIDATION_CHECK(node, even_or_dynamic(height) && even_or_dynamic(width),
                          "The image height and width must be even; got ", height, " and ", width, ".");
    return PartialShape{batch, height, width, Dimension(3)};
}

// Collects every input's shape and type and sets output 0 from them. The layout checks run before
// the element-type check.
void validate(Node* node, bool nv12) {
    std::vector<PartialShape> shapes;
    std::vector<element::Type> types;
    for (size_t i = 0; i < node->get_input_size(); ++i) {
        shapes.push_back(node->get_input_partial_shape(i));
        types.push_back(node->get_input_element_type(i));
    }
    const auto out = converted_shape(node, shapes, nv12);
    node->set_output_type(0, image_type(node, types), out);
}

bool convert(TensorVector& outputs, const TensorVector& inputs, const Node* node, bool nv12, bool bgr) {
    std::vector<PartialShape> shapes;
    for (const auto& input : inputs) {
        shapes.push_back(input.get_shape());
        // Mixed element types make evaluation return false instead of throwing.
        if (input.get_element_type() != inputs[0].get_element_type())
            return false;
    }
    const auto& type = inputs[0].get_element_type();
    if (outputs.size() != 1 || !is_image_type(type) || type.is_dynamic())
        return false;
    // Concrete shapes make converted_shape return a static shape, and the call also rechecks the
    // input layout.
    const Shape out = converted_shape(node, shapes, nv12).get_shape();
    const size_t batch = out[0], height = out[1], width = out[2];
    // For H = 480 and W = 640, luma is 307200 elements and each chroma plane holds 76800, a
    // quarter of that.
    const size_t luma = height * width, chroma = luma / 4;
    qx::prepare_output(outputs[0], type, out);
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        // One eval::Input<T> per plane supplies the pointers the views read. result.commit() runs
        // after the kernel has written the output.
        std::vector<eval::Input<T>> planes;
        planes.reserve(inputs.size());
        for (const auto& input : inputs)
            planes.emplace_back(input);
        eval::Output<T> result(outputs[0]);
        using View = reference::PlaneView<T>;
        const bool single = inputs.size() == 1;
        // Each view is built from a start pointer, the distance between batch images, a row length
        // and a sample step. A single plane holds luma + 2 * chroma elements per image: 460800 for
        // 480 x 640, which is 720 rows * 640.
        const size_t y_batch = single ? luma + 2 * chroma : luma;
        const View y{planes[0].data(), y_batch, width, 1};
        View u{}, v{};
        if (nv12) {
            // Interleaved U, V pairs: rows of width elements.
            const T* uv = single ? planes[0].data() + luma : planes[1].data();
            const size_t uv_batch = single ? y_batch : 2 * chroma;
            // U and V read the same interleaved rows with a step of 2, and V starts one element
            // after U.
            u = View{uv, uv_batch, width, 2};
            v = View{uv + 1, uv_batch, width, 2};
        } else if (single) {
            // In a single I420 plane, U follows Y and V follows U. Each is a quarter of luma long,
            // with rows of width / 2.
            u = View{planes[0].data() + luma, y_batch, width / 2, 1};
            v = View{planes[0].data() + luma + chroma, y_batch, width / 2, 1};
        } else {
            // Separate U and V planes each hold chroma elements per image.
            u = View{planes[1].data(), chroma, width / 2, 1};
            v = View{planes[2].data(), chroma, width / 2, 1};
        }
        // The bgr flag chooses the channel order of the written pixels.
        reference::yuv_to_rgb(y, u, v, result.data(), batch, height, width, bgr);
        result.commit();
    };
    // u8 and f64 are computed in their own types; every other real type is computed as float.
    if (type == element::u8)
        compute(uint8_t{});
    else if (type == element::f64)
        compute(double{});
    else
        compute(float{});
    return true;
}

}  // namespace

// --- bases -------------------------------------------------------------------------------------

namespace util {

ConvertColorNV12Base::ConvertColorNV12Base(const Output<Node>& arg, ColorConversion format)
    : Op({arg}),
      m_format(format) {}

ConvertColorNV12Base::ConvertColorNV12Base(const Output<Node>& arg_y, const Output<Node>& arg_uv,
                                           ColorConversion format)
    : Op({arg_y, arg_uv}),
      m_format(format) {}

ConvertColorNV12Base::~ConvertColorNV12Base() = default;

// There are no attributes to visit; the format is fixed by each concrete operation's constructor.
bool ConvertColorNV12Base::visit_attributes(AttributeVisitor&) {
    return true;
}

void ConvertColorNV12Base::validate_and_infer_types() {
    validate(this, true);
}

bool ConvertColorNV12Base::has_evaluate() const {
    // Only input 0's type is checked here; evaluate itself rejects planes whose types differ.
    return is_image_type(get_input_element_type(0)) && !get_input_element_type(0).is_dynamic();
}

bool ConvertColorNV12Base::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Evaluating with a different number of tensors than the node has inputs returns false.
    return inputs.size() == get_input_size() &&
           convert(outputs, inputs, this, true, m_format == ColorConversion::NV12_TO_BGR);
}

ConvertColorI420Base::ConvertColorI420Base(const Output<Node>& arg, ColorConversion format)
    : Op({arg}),
      m_format(format) {}

ConvertColorI420Base::ConvertColorI420Base(const Output<Node>& arg_y,
                                           const Output<Node>& arg_u,
                                           const Output<Node>& arg_v,
                                           ColorConversion format)
    : Op({arg_y, arg_u, arg_v}),
      m_format(format) {}

ConvertColorI420Base::~ConvertColorI420Base() = default;

bool ConvertColorI420Base::visit_attributes(AttributeVisitor&) {
    return true;
}

void ConvertColorI420Base::validate_and_infer_types() {
    validate(this, false);
}

bool ConvertColorI420Base::has_evaluate() const {
    return is_image_type(get_input_element_type(0)) && !get_input_element_type(0).is_dynamic();
}

bool ConvertColorI420Base::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return inputs.size() == get_input_size() &&
           convert(outputs, inputs, this, false, m_format == ColorConversion::I420_TO_BGR);
}

}  // namespace util

// --- the four operations -----------------------------------------------------------------------

namespace v8 {

// Each use defines three members. The default constructor only sets the format. The single-plane
// constructor validates at once. clone_with_new_inputs starts from a default node and sets any
// number of arguments, so it clones one-, two- and three-plane nodes alike.
#define QX_COLOR_OPERATION(NAME, BASE, FORMAT, ...)                                               \
    NAME::NAME() : BASE(FORMAT) {}                                                                \
    NAME::NAME(const Output<Node>& arg) : BASE(arg, FORMAT) {                                     \
        constructor_validate_and_infer_types();                                                   \
    }                                                                                             \
    NAME::~NAME() = default;                                                                      \
    std::shared_ptr<Node> NAME::clone_with_new_inputs(const OutputVector& inputs) const {         \
        auto node = std::make_shared<NAME>();                                                     \
        node->set_arguments(inputs);                                                              \
        node->constructor_validate_and_infer_types();                                             \
        return node;                                                                              \
    }

QX_COLOR_OPERATION(NV12toRGB, ConvertColorNV12Base, ColorConversion::NV12_TO_RGB)
QX_COLOR_OPERATION(NV12toBGR, ConvertColorNV12Base, ColorConversion::NV12_TO_BGR)
QX_COLOR_OPERATION(I420toRGB, ConvertColorI420Base, ColorConversion::I420_TO_RGB)
QX_COLOR_OPERATION(I420toBGR, ConvertColorI420Base, ColorConversion::I420_TO_BGR)
#undef QX_COLOR_OPERATION

NV12toRGB::NV12toRGB(const Output<Node>& arg_y, const Output<Node>& arg_uv)
    : ConvertColorNV12Base(arg_y, arg_uv, ColorConversion::NV12_TO_RGB) {
    // Validates once the base has stored the format and both planes.
    constructor_validate_and_infer_types();
}

NV12toBGR::NV12toBGR(const Output<Node>& arg_y, const Output<Node>& arg_uv)
    : ConvertColorNV12Base(arg_y, arg_uv, ColorConversion::NV12_TO_BGR) {
    constructor_validate_and_infer_types();
}

I420toRGB::I420toRGB(const Output<Node>& arg_y, const Output<Node>& arg_u, const Output<Node>& arg_v)
    : ConvertColorI420Base(arg_y, arg_u, arg_v, ColorConversion::I420_TO_RGB) {
    constructor_validate_and_infer_types();
}

I420toBGR::I420toBGR(const Output<Node>& arg_y, const Output<Node>& arg_u, const Output<Node>& arg_v)
    : ConvertColorI420Base(arg_y, arg_u, arg_v, ColorConversion::I420_TO_BGR) {
    constructor_validate_and_infer_types();
}

}  // namespace v8
}  // namespace qx::op

// Each of the four conversions is registered in opset 8.
QX_REGISTER_OPERATION(qx::op::v8::NV12toRGB, 8);
QX_REGISTER_OPERATION(qx::op::v8::NV12toBGR, 8);
QX_REGISTER_OPERATION(qx::op::v8::I420toRGB, 8);
QX_REGISTER_OPERATION(qx::op::v8::I420toBGR, 8);
