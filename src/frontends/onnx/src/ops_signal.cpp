// Translators of the signal operators DFT and STFT. Where the signal length along the transformed
// axis is known at conversion, a discrete Fourier transform is one product with a constant matrix of
// cosines and sines (built in double, stored in the signal's type):
// - values are [..., N, 1] (real) or [..., N, 2] (real and imaginary parts); the matrix maps the N
//   samples of both parts to the bins of both parts at once;
// - a transform length L other than N drops the samples past L, or treats the missing ones as zeros
//   (their rows stay zero);
// - onesided keeps the L/2 + 1 first bins; inverse takes the conjugate kernel scaled by 1/L, and
//   inverse with onesided rebuilds L real samples from the L/2 + 1 first bins of a Hermitian
//   spectrum (each bin but the first and, for an even L, the middle one counts twice).
// STFT gathers the frames with constant indices, weighs them by the window, then takes the same
// product. What cannot be known at conversion (lengths, axis) is refused naming the node.
#include <cmath>
#include <numbers>

#include "ops_helpers.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/transpose.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

struct Transform {
    int64_t length = 0;  // L, the transform length
    bool inverse = false;
    bool onesided = false;
};

// The number of output positions along the axis and of parts (2: complex, 1: real) per position.
std::pair<int64_t, int64_t> output_size(const Transform& t) {
    if (t.inverse && t.onesided)
        return {t.length, 1};
    return {t.onesided ? t.length / 2 + 1 : t.length, 2};
}

// The [samples * parts_in, positions * parts_out] matrix of the transform: row n * parts_in + c reads
// part c of input position n, column k * parts_out + d writes part d of output position k.
std::shared_ptr<op::v0::Constant> dft_matrix(int64_t samples, int64_t parts_in, const Transform& t,
                                             const element::Type& type) {
    const auto [positions, parts_out] = output_size(t);
    // Input positions that count: samples past L are dropped; a one-sided spectrum holds L/2 + 1 bins.
    const int64_t used = std::min(samples, t.inverse && t.onesided ? t.length / 2 + 1 : t.length);
    std::vector<double> w(static_cast<size_t>(samples * parts_in * positions * parts_out), 0.0);
    const auto at = [&](int64_t n, int64_t c, int64_t k, int64_t d) -> double& {
        return w[static_cast<size_t>(((n * parts_in + c) * positions + k) * parts_out + d)];
    };
    const double sign = t.inverse ? 1.0 : -1.0;
    const double scale = t.inverse ? 1.0 / static_cast<double>(t.length) : 1.0;
    for (int64_t n = 0; n < used; ++n) {
        // A bin standing for itself and its mirrored twin counts twice in the one-sided inverse.
        const bool twice = t.inverse && t.onesided && n != 0 && 2 * n != t.length;
        const double weight = scale * (twice ? 2.0 : 1.0);
        for (int64_t k = 0; k < positions; ++k) {
            // (k * n) mod L keeps the angle small, and with it the rounding.
            const double angle = 2.0 * std::numbers::pi * static_cast<double>((k * n) % t.length) /
                                 static_cast<double>(t.length);
            // x * (a + ib) = (xr * a - xi * b) + i (xr * b + xi * a)
            const double a = weight * std::cos(angle), b = weight * sign * std::sin(angle);
            at(n, 0, k, 0) = a;
            if (parts_in == 2)
                at(n, 1, k, 0) = -b;
            if (parts_out == 2) {
                at(n, 0, k, 1) = b;
                if (parts_in == 2)
                    at(n, 1, k, 1) = a;
            }
        }
    }
    const auto f32 = std::make_shared<op::v0::Constant>(
        element::f32, Shape{static_cast<size_t>(samples * parts_in), static_cast<size_t>(positions * parts_out)}, w);
    return type == element::f32 ? f32 : std::make_shared<op::v0::Constant>(type, f32->get_shape(), w);
}

// The transform of x along `axis` (in [0, rank - 1), the last axis holding the parts).
Output<Node> dft(const NodeContext& ctx, const Output<Node>& x, int64_t axis, const Transform& t) {
    const auto& shape = x.get_partial_shape();
    const int64_t rank = shape.rank().get_length();
    const auto type = x.get_element_type();
    FRONT_END_OP_CONVERSION_CHECK(type.is_static() && type.is_real(), ctx.where(),
                                  ": the signal must have a known floating-point type");
    FRONT_END_OP_CONVERSION_CHECK(shape[axis].is_static(), ctx.where(),
                                  ": the signal length along the axis must be known at conversion");
    FRONT_END_OP_CONVERSION_CHECK(shape[rank - 1].is_static() &&
                                      (shape[rank - 1].get_length() == 1 || shape[rank - 1].get_length() == 2),
                                  ctx.where(), ": the last axis must hold 1 (real) or 2 (complex) parts");
    FRONT_END_OP_CONVERSION_CHECK(t.length > 0, ctx.where(), ": the transform length must be positive");
    const int64_t samples = shape[axis].get_length(), parts = shape[rank - 1].get_length();
    const auto [positions, parts_out] = output_size(t);

    // The transformed axis goes next to the parts, and back afterwards.
    std::vector<int64_t> perm;
    for (int64_t i = 0; i < rank - 1; ++i)
        if (i != axis)
            perm.push_back(i);
    perm.push_back(axis);
    perm.push_back(rank - 1);
    std::vector<int64_t> back(perm.size());
    for (size_t i = 0; i < perm.size(); ++i)
        back[static_cast<size_t>(perm[i])] = static_cast<int64_t>(i);
    const bool moved = axis != rank - 2;

    std::vector<int64_t> pattern(static_cast<size_t>(rank - 2), 0);
    pattern.push_back(samples * parts);
    const Output<Node> moved_x = moved ? std::make_shared<op::v1::Transpose>(x, i64_const(perm))->output(0) : x;
    const auto rows = std::make_shared<op::v1::Reshape>(moved_x, i64_const(pattern), true);
    const auto product = std::make_shared<op::v0::MatMul>(rows, dft_matrix(samples, parts, t, type));
    pattern.back() = positions;
    pattern.push_back(parts_out);
    const auto y = std::make_shared<op::v1::Reshape>(product, i64_const(pattern), true);
    return moved ? std::make_shared<op::v1::Transpose>(y, i64_const(back))->output(0) : y->output(0);
}

// A scalar input known at conversion.
int64_t constant_scalar(const NodeContext& ctx, size_t index, const char* name) {
    FRONT_END_OP_CONVERSION_CHECK(util::get_constant_from_source(ctx.input(index)), ctx.where(), ": ", name,
                                  " must be a constant");
    const auto values = ctx.constant_ints(index);
    FRONT_END_OP_CONVERSION_CHECK(values.size() == 1, ctx.where(), ": ", name, " must be a single value");
    return values[0];
}

OutputVector dft_node(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static() && rank.get_length() >= 2, ctx.where(),
                                  ": the signal needs a known rank of at least 2");
    const int64_t r = rank.get_length();
    const bool axis_input = ctx.opset() >= 20;
    int64_t axis = axis_input ? (ctx.has_input(2) ? constant_scalar(ctx, 2, "axis") : -2) : ctx.get_int("axis", 1);
    if (axis < 0)
        axis += r;
    FRONT_END_OP_CONVERSION_CHECK(axis >= 0 && axis < r - 1, ctx.where(),
                                  ": the axis must name a signal axis, not the last one (of the parts)");

    Transform t;
    t.inverse = ctx.get_int("inverse", 0) != 0;
    t.onesided = ctx.get_int("onesided", 0) != 0;
    const auto& samples = x.get_partial_shape()[axis];
    if (ctx.has_input(1) && !is_empty(ctx.input(1))) {
        t.length = constant_scalar(ctx, 1, "dft_length");
    } else {
        FRONT_END_OP_CONVERSION_CHECK(samples.is_static(), ctx.where(),
                                      ": the signal length along the axis must be known at conversion");
        // A one-sided spectrum of N bins comes from 2 (N - 1) samples.
        t.length = t.inverse && t.onesided ? 2 * (samples.get_length() - 1) : samples.get_length();
    }
    return {dft(ctx, x, axis, t)};
}

OutputVector stft(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto& shape = x.get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(shape.rank().is_static() && shape.rank().get_length() == 3 && shape[1].is_static(),
                                  ctx.where(), ": the signal must be [batch, length, parts] with a known length");
    const int64_t length = shape[1].get_length();
    const bool has_window = ctx.has_input(2) && !is_empty(ctx.input(2));
    const bool has_frame_length = ctx.has_input(3) && !is_empty(ctx.input(3));

    const int64_t step = constant_scalar(ctx, 1, "frame_step");
    int64_t frame = length;
    if (has_frame_length) {
        frame = constant_scalar(ctx, 3, "frame_length");
    }
    if (has_window) {
        const auto& window = ctx.input(2).get_partial_shape();
        FRONT_END_OP_CONVERSION_CHECK(window.rank().is_static() && window.rank().get_length() == 1 &&
                                          window[0].is_static(),
                                      ctx.where(), ": the window must be 1-D with a known length");
        const int64_t window_length = window[0].get_length();
        FRONT_END_OP_CONVERSION_CHECK(!has_frame_length || window_length == frame, ctx.where(),
                                      ": the window holds ", window_length, " values for frames of ", frame);
        frame = window_length;
    }
    FRONT_END_OP_CONVERSION_CHECK(step > 0, ctx.where(), ": frame_step must be positive");
    FRONT_END_OP_CONVERSION_CHECK(frame > 0 && frame <= length, ctx.where(), ": frames of ", frame,
                                  " samples do not fit a signal of ", length);

    // [frames, frame] indices of the samples of each frame: the frames are [batch, frames, frame, parts].
    const int64_t frames = 1 + (length - frame) / step;
    std::vector<int64_t> indices;
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t n = 0; n < frame; ++n)
            indices.push_back(f * step + n);
    const auto index = std::make_shared<op::v0::Constant>(
        element::i64, Shape{static_cast<size_t>(frames), static_cast<size_t>(frame)}, indices);
    Output<Node> framed = std::make_shared<op::v1::Gather>(x, index, i64_scalar(1));
    if (has_window) {
        const auto column = std::make_shared<op::v1::Reshape>(as_type(ctx.input(2), x.get_element_type()),
                                                              i64_const({frame, 1}), false);
        framed = std::make_shared<op::v1::Multiply>(framed, column);
    }
    Transform t;
    t.length = frame;
    t.onesided = ctx.get_int("onesided", 1) != 0;
    return {dft(ctx, framed, 2, t)};
}

}  // namespace

void add_signal_translators(TranslatorTable& table) {
    table.add("DFT", 17, dft_node);
    table.add("DFT", 20, dft_node);
    table.add("STFT", 17, stft);
}

}  // namespace qx::onnx_fe
