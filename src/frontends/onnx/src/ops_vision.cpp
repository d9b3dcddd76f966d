// Translators of the vision operators that build on a core operation of their own: DeformConv
// (2-D; computed in f32, the other floating-point types converted around it).
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/deform_conv.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

OutputVector deform_conv(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static() && rank.get_length() == 4, ctx.where(),
                                  ": only 2-D deformable convolutions ([N, C, H, W] data) are supported");
    // two reads a 2-value attribute, defaulting to the fallback for both axes, and refuses any
    // other count.
    const auto two = [&](const char* name, int64_t fallback) {
        const auto values = ctx.get_ints(name, {fallback, fallback});
        FRONT_END_OP_CONVERSION_CHECK(values.size() == 2, ctx.where(), ": ", name, " must hold 2 values");
        return values;
    };
    const auto strides = two("strides", 1), dilations = two("dilations", 1);
    // pads follow the ONNX order begin-H, begin-W, end-H, end-W, and are split into pads_begin and
    // pads_end below.
    const auto pads = ctx.get_ints("pads", {0, 0, 0, 0});
    FRONT_END_OP_CONVERSION_CHECK(pads.size() == 4, ctx.where(), ": pads must hold 4 values");
    const auto kernel = ctx.get_ints("kernel_shape");
    const auto& w_shape = ctx.input(1).get_partial_shape();
    // kernel_shape is optional. Each listed size is checked against the weights' spatial
    // dimensions, which start at index 2, and only when the weights' rank is known. A dynamic
    // dimension matches any size, and kernel {3, 3} fits weights [64, 32, 3, 3].
    for (size_t i = 0; i < kernel.size() && w_shape.rank().is_static(); ++i)
        FRONT_END_OP_CONVERSION_CHECK(w_shape[2 + i].compatible(Dimension(kernel[i])), ctx.where(),
                                      ": kernel_shape disagrees with the weights ", w_shape);
    op::internal::DeformConv::Attributes a;
    a.strides = Strides(strides.begin(), strides.end());
    a.dilations = Strides(dilations.begin(), dilations.end());
    a.pads_begin = CoordinateDiff{pads[0], pads[1]};
    a.pads_end = CoordinateDiff{pads[2], pads[3]};
    a.group = ctx.get_int("group", 1);
    a.offset_group = ctx.get_int("offset_group", 1);

    // An absent input becomes a scalar of x's type holding the fallback, so a missing bias adds 0
    // and a missing mask multiplies by 1. Every input is then converted to f32.
    const auto input_or = [&](size_t index, double fallback) {
        return as_type(ctx.has_input(index) ? ctx.input(index) : scalar_like(x, fallback), element::f32);
    };
    const auto conv = std::make_shared<op::internal::DeformConv>(
        OutputVector{input_or(0, 0.0), input_or(1, 0.0), input_or(2, 0.0), input_or(3, 0.0), input_or(4, 1.0)}, a);
    // The f32 result goes back to the signal's own type.
    return {as_type(conv, x.get_element_type())};
}

}  // namespace

void add_vision_translators(TranslatorTable& table) {
    table.add("DeformConv", 19, deform_conv);
}

}  // namespace qx::onnx_fe
