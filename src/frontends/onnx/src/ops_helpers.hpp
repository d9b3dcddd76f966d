#pragma once
// What the translator families (ops_*.cpp) share: small constants and conversions, the shapes of
// values, and the pieces that more than one family builds.

#include <vector>

#include "node_context.hpp"
#include "quorvix/frontend/translation.hpp"
#include "quorvix/op/util/pad_type.hpp"

namespace qx::onnx_fe {

// Where an operator reads a value that an attribute gave in the older operator sets and an input
// gives in the newer ones.
enum class From { attribute, input };

using frontend::as_type;
using frontend::binary;
using frontend::i64_const;
using frontend::i64_scalar;
using frontend::known_rank;
using frontend::normalized_axis;
using frontend::scalar_like;
using frontend::transposed;
using frontend::unary;

Output<Node> as_i64(const Output<Node>& x);
// The input at `index`, or a null output when it is absent.
Output<Node> optional_input(const NodeContext& ctx, size_t index);
// The length of axis `axis` of x as an i64 scalar computed at run time.
Output<Node> dim_of(const Output<Node>& x, int64_t axis);
// Whether the value is known to hold no element (an omitted list given as an empty tensor).
bool is_empty(const Output<Node>& value);
// Whether the value is known to hold exactly one element (a scalar or a single-element tensor).
bool is_one_value(const Output<Node>& value);
// The padding the node's auto_pad attribute names; NOTSET and no attribute are EXPLICIT.
op::PadType auto_pad_of(const NodeContext& ctx);

// The slices of data along `axis` that indices pick, ONNX's way: a negative index counts from the
// end of the axis, and an index still outside it is refused when the values are known.
Output<Node> gather_checked(const Output<Node>& data, const Output<Node>& indices, int64_t axis);

// A converted body inlined: its parameters take the values `given` and then the outer values it
// reads; its results' values in order.
OutputVector inlined(const Body& body, OutputVector given);

// [d0 * ... * d(axis-1), d(axis) * ...]: Flatten, and the 2-D view of the older Softmax and Hardmax.
Output<Node> flatten(const Output<Node>& x, int64_t axis);
// The convolution of x by w (grouped or not) with the node's window attributes, without bias
// (with the convolution translators, in ops_nn.cpp).
Output<Node> convolve(const NodeContext& ctx, const Output<Node>& x, const Output<Node>& w);

// The translation of the default domain's operator `op_type` (in its latest form) with this node's
// attributes, applied to `inputs`: a quantized operator's float operation.
OutputVector float_operation(const NodeContext& ctx, const std::string& op_type, OutputVector inputs);

// Quantization (ops_quant.cpp). (x - zero point) * scale in f32, the scale and zero point one
// value, one per index of `axis` or one per block of `block` indices along it; a null zero point
// is 0.
Output<Node> dequantize_by(const NodeContext& ctx, const Output<Node>& x, const Output<Node>& scale,
                           const Output<Node>& zero_point, int64_t axis, int64_t block = 0);
// v / scale rounded half to even, plus the zero point, saturated to `type`; one scale and zero
// point (a null one is 0).
Output<Node> quantize_by(const NodeContext& ctx, const Output<Node>& v, const Output<Node>& scale,
                         const Output<Node>& zero_point, const element::Type& type);

}  // namespace qx::onnx_fe
