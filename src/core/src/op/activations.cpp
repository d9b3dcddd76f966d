// Activation functions: Elu, Gelu, Swish, HardSigmoid, HSwish, SoftPlus, Mish, Clamp, PRelu.

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <type_traits>

#include "op/util/input_types.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/math.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/elu.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/hswish.hpp"
#include "quorvix/op/mish.hpp"
#include "quorvix/op/prelu.hpp"
#include "quorvix/op/softplus.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/reference/typed_eval.hpp"

namespace qx {

// Maps the strings "tanh" and "erf" to the two Gelu modes. The static table is built on the first
// call and reused after that.
template <>
EnumNames<op::GeluApproximationMode>& EnumNames<op::GeluApproximationMode>::get() {
    using Mode = op::GeluApproximationMode;
    static auto names =
        EnumNames<Mode>("op::GeluApproximationMode", {{"tanh", Mode::TANH}, {"erf", Mode::ERF}});
    return names;
}

std::ostream& operator<<(std::ostream& s, const op::GeluApproximationMode& mode) {
    // Writes the text as_string gives for the mode into the stream.
    return s << as_string(mode);
}

namespace op {

namespace {

using reference::compute_t;
using reference::input_type_in;
using reference::NumericTypes;
using reference::RealTypes;

void check_input_count(const Node& node, size_t count, size_t expected) {
    // Fails node validation with both counts when they differ. It is used on a node's inputs and
    // also on the vectors passed to clone.
    NODE_VALIDATION_CHECK(&node, count == expected, "Expected ", expected, " inputs, got ", count, ".");
}

// A scalar operand: rank 0, or a 1D tensor of one element.
bool is_scalar_like(const PartialShape& shape) {
    // A dynamic rank passes, and so does a 1D shape whose single dimension is dynamic or 1. For
    // example, {?} and {1} pass, while {2} and {1, 1} fail.
    return shape.rank().is_dynamic() || shape.rank().get_length() == 0 ||
           (shape.rank().get_length() == 1 && shape[0].compatible(1));
}

// Inputs after the data are scalars of the data's element type.
void validate_scalar_operands(const Node& node, const char* const names[]) {
    // names[i - 1] labels input i in the messages, so names needs one entry for each input after
    // the data. Two element types merge when they are equal or when one of them is dynamic.
    const auto& data_type = node.get_input_element_type(0);
    for (size_t i = 1; i < node.get_input_size(); ++i) {
        element::Type merged;
        NODE_VALIDATION_CHECK(&node, element::Type::merge(merged, data_type, node.get_input_element_type(i)),
                              "The element type of ", names[i - 1], " (", node.get_input_element_type(i),
                              ") must match the data's (", data_type, ").");
        NODE_VALIDATION_CHECK(&node, is_scalar_like(node.get_input_partial_shape(i)), names[i - 1],
                              " must be a scalar. Got shape: ", node.get_input_partial_shape(i), ".");
    }
}

// For x = 1000, exp(-1000) underflows to 0 and the result is 1000, whereas a direct exp(1000)
// would be infinite. For x = -3 the result is log1p(e^-3).
template <class C>
C softplus(C x) {
    // ln(1 + e^x) = max(x, 0) + ln(1 + e^-|x|): no overflow, exact for large |x|.
    return std::max(x, C(0)) + std::log1p(std::exp(-std::abs(x)));
}

// `value` converted to T, saturated to T's range.
template <class T>
T saturate(double value) {
    // Bounds are checked before the cast because converting a double outside T's range is
    // undefined. For int8_t, 300.0 gives 127 and -1e9 gives -128.
    if (value <= static_cast<double>(std::numeric_limits<T>::lowest()))
        return std::numeric_limits<T>::lowest();
    if (value >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

}  // namespace

// Boilerplate of the operations that take one input and have no attributes.
#define QX_DEFINE_UNARY_BASICS(NAME)                                                                 \
    NAME::NAME(const Output<Node>& arg) : UnaryElementwiseArithmetic(arg) {                          \
        constructor_validate_and_infer_types();                                                      \
    }                                                                                                \
    NAME::~NAME() = default;                                                                         \
    std::shared_ptr<Node> NAME::clone_with_new_inputs(const OutputVector& inputs) const {           \
        check_input_count(*this, inputs.size(), 1);                                                  \
        return std::make_shared<NAME>(inputs[0]);                                                    \
    }                                                                                                \
    bool NAME::has_evaluate() const {                                                                \
        return input_type_in<RealTypes>(*this);                                                      \
    }

// --- Elu -----------------------------------------------------------------------------------------

namespace v0 {

Elu::Elu(const Output<Node>& data, double alpha) : UnaryElementwiseArithmetic(data), m_alpha(alpha) {
    constructor_validate_and_infer_types();
}

Elu::~Elu() = default;

bool Elu::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("alpha", m_alpha);
    return true;
}

std::shared_ptr<Node> Elu::clone_with_new_inputs(const OutputVector& inputs) const {
    check_input_count(*this, inputs.size(), 1);
    return std::make_shared<Elu>(inputs[0], m_alpha);
}

bool Elu::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Positive x passes through; other x give alpha * (e^x - 1), and expm1 keeps precision near
    // zero. With alpha = 1, x = -1 gives about -0.632.
    return reference::evaluate_unary<RealTypes>(outputs, inputs, [alpha = m_alpha](auto x) {
        using C = decltype(x);
        return x > 0 ? x : static_cast<C>(alpha) * std::expm1(x);
    });
}

bool Elu::has_evaluate() const {
    // Evaluation is offered only when the input element type is one of the real types.
    return input_type_in<RealTypes>(*this);
}

// --- Gelu ----------------------------------------------------------------------------------------

QX_DEFINE_UNARY_BASICS(Gelu)

bool Gelu::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // This Gelu has no mode attribute and always uses the erf kernel.
    return reference::evaluate_unary<RealTypes>(outputs, inputs, kernels::GeluErf{});
}

}  // namespace v0

namespace v7 {

Gelu::Gelu(const Output<Node>& data, GeluApproximationMode mode)
    : UnaryElementwiseArithmetic(data),
      m_approximation_mode(mode) {
    constructor_validate_and_infer_types();
}

Gelu::~Gelu() = default;

bool Gelu::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("approximation_mode", m_approximation_mode);
    return true;
}

std::shared_ptr<Node> Gelu::clone_with_new_inputs(const OutputVector& inputs) const {
    check_input_count(*this, inputs.size(), 1);
    return std::make_shared<Gelu>(inputs[0], m_approximation_mode);
}

bool Gelu::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Only TANH selects the tanh kernel, and every other mode value uses the erf kernel.
    if (m_approximation_mode == GeluApproximationMode::TANH)
        return reference::evaluate_unary<RealTypes>(outputs, inputs, kernels::GeluTanh{});
    return reference::evaluate_unary<RealTypes>(outputs, inputs, kernels::GeluErf{});
}

bool Gelu::has_evaluate() const {
    return input_type_in<RealTypes>(*this);
}

}  // namespace v7

// --- Swish ---------------------------------------------------------------------------------------

namespace v4 {

Swish::Swish(const Output<Node>& data) : Op({data}) {
    constructor_validate_and_infer_types();
}

Swish::Swish(const Output<Node>& data, const Output<Node>& beta) : Op({data, beta}) {
    constructor_validate_and_infer_types();
}

Swish::~Swish() = default;

void Swish::validate_and_infer_types() {
    // The count is checked first, because validate_scalar_operands walks every input after the
    // data and names has only one entry.
    NODE_VALIDATION_CHECK(this, get_input_size() == 1 || get_input_size() == 2,
                          "Swish must have 1 or 2 inputs, but it has: ", get_input_size(), ".");
    const auto& type = get_input_element_type(0);
    // Only the data's type is tested for being real. Beta only has to merge with it.
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(),
                          "Swish input data must have a floating-point element type. Got: ", type, ".");
    static const char* const names[] = {"beta"};
    validate_scalar_operands(*this, names);
    // The output keeps the data's element type and partial shape, and beta has no effect on the
    // shape.
    set_output_type(0, type, get_input_partial_shape(0));
}

bool Swish::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> Swish::clone_with_new_inputs(const OutputVector& inputs) const {
    // The number of inputs picks the constructor, so a clone keeps beta only when a second input
    // is passed.
    NODE_VALIDATION_CHECK(this, inputs.size() == 1 || inputs.size() == 2, "Expected 1 or 2 inputs, got ",
                          inputs.size(), ".");
    if (inputs.size() == 1)
        return std::make_shared<Swish>(inputs[0]);
    return std::make_shared<Swish>(inputs[0], inputs[1]);
}

bool Swish::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // An empty input list makes evaluation return false.
    if (inputs.empty())
        return false;
    return dispatch_element_type(RealTypes{}, inputs[0].get_element_type(), [&]<class T>() {
        // Without a beta input the factor is 1.0. With one, its scalar is read as T and widened to
        // double for the kernel.
        const double beta = inputs.size() > 1 ? static_cast<double>(reference::scalar_value<T>(inputs[1])) : 1.0;
        reference::apply_unary<T>(inputs[0], outputs, kernels::Swish{beta});
    });
}

bool Swish::has_evaluate() const {
    return input_type_in<RealTypes>(*this);
}

// --- HSwish, SoftPlus, Mish ----------------------------------------------------------------------

QX_DEFINE_UNARY_BASICS(HSwish)

bool HSwish::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_unary<RealTypes>(outputs, inputs, kernels::HSwish{});
}

QX_DEFINE_UNARY_BASICS(SoftPlus)

bool SoftPlus::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_unary<RealTypes>(outputs, inputs, [](auto x) { return softplus(x); });
}

QX_DEFINE_UNARY_BASICS(Mish)

bool Mish::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_unary<RealTypes>(outputs, inputs, [](auto x) { return x * std::tanh(softplus(x)); });
}

}  // namespace v4

#undef QX_DEFINE_UNARY_BASICS

// --- HardSigmoid ---------------------------------------------------------------------------------

namespace v0 {

HardSigmoid::HardSigmoid(const Output<Node>& data, const Output<Node>& alpha, const Output<Node>& beta)
    : Op({data, alpha, beta}) {
    constructor_validate_and_infer_types();
}

HardSigmoid::~HardSigmoid() = default;

void HardSigmoid::validate_and_infer_types() {
    // Exactly three inputs are required before validate_scalar_operands reads names for inputs 1
    // and 2.
    check_input_count(*this, get_input_size(), 3);
    const auto& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(),
                          "HardSigmoid input data must have a floating-point element type. Got: ", type, ".");
    static const char* const names[] = {"alpha", "beta"};
    validate_scalar_operands(*this, names);
    set_output_type(0, type, get_input_partial_shape(0));
}

bool HardSigmoid::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> HardSigmoid::clone_with_new_inputs(const OutputVector& inputs) const {
    check_input_count(*this, inputs.size(), 3);
    return std::make_shared<HardSigmoid>(inputs[0], inputs[1], inputs[2]);
}

bool HardSigmoid::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 3)
        return false;
    return dispatch_element_type(RealTypes{}, inputs[0].get_element_type(), [&]<class T>() {
        using C = compute_t<T>;
        // Alpha and beta are read as T from their scalar inputs and widened to the compute type C.
        const C alpha = reference::scalar_value<T>(inputs[1]);
        const C beta = reference::scalar_value<T>(inputs[2]);
        // The result is y = max(0, min(1, alpha * x + beta)). With alpha = 0.2 and beta = 0.5, x =
        // 1 gives 0.7, and x = 3 gives 1.1, which is clipped to 1.
        reference::apply_unary<T>(inputs[0], outputs,
                                  [=](C x) { return std::max(C(0), std::min(C(1), alpha * x + beta)); });
    });
}

bool HardSigmoid::has_evaluate() const {
    return input_type_in<RealTypes>(*this);
}

// --- Clamp ---------------------------------------------------------------------------------------

Clamp::Clamp(const Output<Node>& data, double min, double max)
    : UnaryElementwiseArithmetic(data),
      m_min(min),
      m_max(max) {
    constructor_validate_and_infer_types();
}

Clamp::~Clamp() = default;

void Clamp::validate_and_infer_types() {
    // The attribute order is checked before the usual elementwise type and shape inference.
    NODE_VALIDATION_CHECK(this, m_min <= m_max, "Attribute 'min' must be less or equal than 'max'. Got: ", m_min,
                          " and ", m_max, ".");
    validate_and_infer_elementwise_arithmetic();
}

bool Clamp::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("min", m_min);
    visitor.on_attribute("max", m_max);
    return true;
}

std::shared_ptr<Node> Clamp::clone_with_new_inputs(const OutputVector& inputs) const {
    check_input_count(*this, inputs.size(), 1);
    return std::make_shared<Clamp>(inputs[0], m_min, m_max);
}

bool Clamp::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.empty())
        return false;
    return dispatch_element_type(NumericTypes{}, inputs[0].get_element_type(), [&]<class T>() {
        using C = compute_t<T>;
        C low, high;
        // Floating compute types take the bounds as they are. Integer types round them inward, min
        // up and max down, and then saturate. For int8_t with min -0.5 and max 200.7, low is
        // ceil(-0.5) = 0 and high is floor(200.7) = 200, which saturates to 127.
        if constexpr (std::is_floating_point_v<C>) {
            low = static_cast<C>(m_min);
            high = static_cast<C>(m_max);
        } else {
            low = saturate<C>(std::ceil(m_min));
            high = saturate<C>(std::floor(m_max));
        }
        reference::apply_unary<T>(inputs[0], outputs, [=](C x) { return x < low ? low : (x > high ? high : x); });
    });
}

bool Clamp::has_evaluate() const {
    // Clamp evaluates any numeric type, not only real ones, which matches the NumericTypes
    // dispatch in evaluate.
    return input_type_in<NumericTypes>(*this);
}

// Clamp never decreases: the bounds pass through it.
bool Clamp::evaluate_lower(TensorVector& output_values) const {
    return qx::util::default_lower_bound_evaluator(this, output_values);
}

bool Clamp::evaluate_upper(TensorVector& output_values) const {
    return qx::util::default_upper_bound_evaluator(this, output_values);
}

// --- PRelu ---------------------------------------------------------------------------------------

namespace {

// The slope's shape as seen against data of `data_rank` axes, aligned on the last axis; a 1D slope
// matching the channel dimension (axis 1) is placed on axis 1.
template <class Dims>
Dims aligned_slope_shape(const Dims& slope, size_t data_rank, bool per_channel, typename Dims::value_type one) {
    // Axes the slope does not cover are filled with one. For data rank 4, slope {3, 1} becomes {1,
    // 1, 3, 1}, and a per-channel slope {C} becomes {1, C, 1, 1}. Callers make sure data_rank >= 2
    // when per_channel is set, and slope.size() <= data_rank otherwise, so both writes stay in
    // range.
    Dims aligned(data_rank, one);
    if (per_channel) {
        aligned[1] = slope[0];
        return aligned;
    }
    std::copy(slope.begin(), slope.end(), aligned.end() - static_cast<std::ptrdiff_t>(slope.size()));
    return aligned;
}

}  // namespace

PRelu::PRelu(const Output<Node>& data, const Output<Node>& slope) : Op({data, slope}) {
    constructor_validate_and_infer_types();
}

PRelu::~PRelu() = default;

void PRelu::validate_and_infer_types() {
    check_input_count(*this, get_input_size(), 2);
    element::Type type;
    NODE_VALIDATION_CHECK(this, element::Type::merge(type, get_input_element_type(0), get_input_element_type(1)),
                          "Argument element types are inconsistent.");
    // The merged type must be real or integral, or still dynamic.
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real() || type.is_integral_number(),
                          "Arguments cannot have boolean or string element type (argument element type: ", type,
                          ").");
    const auto& data = get_input_partial_shape(0);
    const auto& slope = get_input_partial_shape(1);
    // Shape checks run only when both ranks are known. Otherwise the output simply takes the
    // data's shape.
    if (data.rank().is_static() && slope.rank().is_static()) {
        const auto data_rank = static_cast<size_t>(data.rank().get_length());
        // A 1D slope that fits axis 1 counts as per-channel even when it would also fit the last
        // axis. With data {2, 3, 3} and slope {3}, the slope goes on axis 1. Slope {4} against
        // data {2, 3, 4} is not per-channel and goes on axis 2.
        const bool per_channel = slope.size() == 1 && data_rank >= 2 && slope[0].compatible(data[1]);
        NODE_VALIDATION_CHECK(this, per_channel || slope.size() <= data_rank, "Slope shape ", slope,
                              " is not broadcastable to data shape ", data, ".");
        if (!per_channel) {
            const auto aligned = aligned_slope_shape(std::vector<Dimension>(slope.begin(), slope.end()), data_rank,
                                                     false, Dimension(1));
            // Each aligned dimension must be 1 or compatible with the data's dimension, and a
            // dynamic dimension counts as compatible.
            for (size_t i = 0; i < data_rank; ++i)
                NODE_VALIDATION_CHECK(this, aligned[i].compatible(1) || aligned[i].compatible(data[i]),
                                      "Slope shape ", slope, " is not broadcastable to data shape ", data, ".");
        }
    }
    // The output has the merged element type and the data's partial shape.
    set_output_type(0, type, data);
}

bool PRelu::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> PRelu::clone_with_new_inputs(const OutputVector& inputs) const {
    check_input_count(*this, inputs.size(), 2);
    return std::make_shared<PRelu>(inputs[0], inputs[1]);
}

bool PRelu::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Unlike validation, evaluation needs identical element types, and it returns false instead of
    // failing.
    if (inputs.size() != 2 || inputs[0].get_element_type() != inputs[1].get_element_type())
        return false;
    const Shape& data_shape = inputs[0].get_shape();
    const Shape& slope_shape = inputs[1].get_shape();
    const std::vector<size_t>& dims = data_shape;  // unchecked indexing in the loop below
    const size_t rank = data_shape.size();
    // Applies the same per-channel rule as validation, this time to concrete shapes.
    const bool per_channel = slope_shape.size() == 1 && rank >= 2 && slope_shape[0] == data_shape[1];
    if (!per_channel && slope_shape.size() > rank)
        return false;
    const Shape slope_aligned = aligned_slope_shape(slope_shape, rank, per_channel, size_t(1));
    // Slope strides in elements, 0 along broadcast axes.
    std::vector<size_t> slope_strides(rank, 0);
    // Strides are built from the last axis inward by multiplying the aligned sizes. For data {2,
    // 3, 4} and aligned slope {1, 3, 1}, the strides are {0, 1, 0}. An aligned size that is
    // neither 1 nor the data's size makes evaluation return false.
    for (size_t i = rank, stride = 1; i-- > 0;) {
        if (slope_aligned[i] != 1 && slope_aligned[i] != dims[i])
            return false;
        slope_strides[i] = slope_aligned[i] == 1 ? 0 : stride;
        stride *= slope_aligned[i];
    }
    return dispatch_element_type(NumericTypes{}, inputs[0].get_element_type(), [&]<class T>() {
        // Output 0 is prepared with the data's element type and shape.
        Tensor& out = reference::prepare_output(outputs, 0, inputs[0].get_element_type(), data_shape);
        const T* x = inputs[0].data<const T>();
        const T* slope = inputs[1].data<const T>();
        T* y = out.data<T>();
        const size_t count = shape_size(data_shape);
        // Walk the data in row-major order, carrying the slope offset along.
        std::vector<size_t> index(rank, 0);
        size_t slope_offset = 0;
        for (size_t i = 0; i < count; ++i) {
            const auto value = static_cast<compute_t<T>>(x[i]);
            // Negative values are scaled by the slope in the compute type and then cast back.
            // Other values are copied as they are, so unsigned data passes through unchanged.
            y[i] = value < 0 ? static_cast<T>(static_cast<compute_t<T>>(slope[slope_offset]) * value) : x[i];
            // Moves the index forward like an odometer. The last axis advances first and adds its
            // stride. When an axis wraps, the total it added over its full length is subtracted
            // and the next axis moves forward. With strides {0, 1, 0} and dims {2, 3, 4}, the
            // offset stays the same for four steps along axis 2, then axis 1 moves it up by one.
            for (size_t axis = rank; axis-- > 0;) {
                slope_offset += slope_strides[axis];
                if (++index[axis] < dims[axis])
                    break;
                slope_offset -= slope_strides[axis] * dims[axis];
                index[axis] = 0;
            }
        }
    });
}

bool PRelu::has_evaluate() const {
    return input_type_in<NumericTypes>(*this);
}

}  // namespace v0
}  // namespace op
}  // namespace qx

QX_REGISTER_OPERATION(qx::op::v0::Elu, 1);
QX_REGISTER_OPERATION(qx::op::v0::Gelu, 2);
QX_REGISTER_OPERATION(qx::op::v7::Gelu, 7);
QX_REGISTER_OPERATION(qx::op::v4::Swish, 4);
QX_REGISTER_OPERATION(qx::op::v4::HSwish, 4);
QX_REGISTER_OPERATION(qx::op::v4::SoftPlus, 4);
QX_REGISTER_OPERATION(qx::op::v4::Mish, 4);
QX_REGISTER_OPERATION(qx::op::v0::HardSigmoid, 1);
QX_REGISTER_OPERATION(qx::op::v0::Clamp, 1);
QX_REGISTER_OPERATION(qx::op::v0::PRelu, 1);
