// MVN v6, NormalizeL2 v0 and BatchNormInference v5.

#include <ostream>
#include <type_traits>

#include "axis_util.hpp"
#include "op/util/input_types.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/normalization.hpp"
#include "quorvix/op/batch_norm.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/normalize_l2.hpp"
#include "quorvix/reference/normalize.hpp"

namespace qx {

// A function-local static builds the string-to-enum table once, on first use, and C++ makes that
// initialisation thread-safe.
template <>
EnumNames<op::MVNEpsMode>& EnumNames<op::MVNEpsMode>::get() {
    using Mode = op::MVNEpsMode;
    static auto names =
        EnumNames<Mode>("op::MVNEpsMode", {{"inside_sqrt", Mode::INSIDE_SQRT}, {"outside_sqrt", Mode::OUTSIDE_SQRT}});
    return names;
}

template <>
EnumNames<op::EpsMode>& EnumNames<op::EpsMode>::get() {
    static auto names = EnumNames<op::EpsMode>("op::EpsMode", {{"add", op::EpsMode::ADD}, {"max", op::EpsMode::MAX}});
    return names;
}

// Streams the mode by its registered name rather than its integer value.
std::ostream& operator<<(std::ostream& s, const op::MVNEpsMode& mode) {
    return s << as_string(mode);
}

std::ostream& operator<<(std::ostream& s, const op::EpsMode& mode) {
    return s << as_string(mode);
}

namespace op {

namespace {

using reference::RealTypes;

// Data and axes inputs: floating-point data, integer axes within the data's rank when constant.
// The output takes the data's type and shape.
void validate_normalization_over_axes(Node& node) {
    // The count is checked first because the steps below read inputs 0 and 1.
    NODE_VALIDATION_CHECK(&node, node.get_input_size() == 2, "Expected 2 inputs, got ", node.get_input_size(), ".");
    const auto& type = node.get_input_element_type(0);
    // A dynamic type passes, so validation can run before element types are known.
    NODE_VALIDATION_CHECK(&node, type.is_dynamic() || type.is_real(),
                          "Element type of data input must be floating-point. Got: ", type, ".");
    detail::validate_axes_input(node, 1);
    const auto& shape = node.get_input_partial_shape(0);
    // Axes are checked against the rank only when they are constant and the rank is static.
    // Otherwise the check is deferred and the output is still set.
    if (const auto axes = detail::constant_input_values(node, 1); axes && shape.rank().is_static())
        detail::normalize_axes(node, *axes, shape.rank().get_length());
    // The output always mirrors the data's type and shape, whether or not the axes were known.
    node.set_output_type(0, type, shape);
}

// Calls kernel.template operator()<T>(data, out, axes) for evaluated data and axes inputs.
template <class Kernel>
bool evaluate_over_axes(TensorVector& outputs, const TensorVector& inputs, Kernel&& kernel) {
    // Reports failure with false instead of throwing, both for a wrong input count and for axes
    // that cannot be read.
    if (inputs.size() != 2)
        return false;
    const Tensor& data = inputs[0];
    // The data rank is passed so the axis values can be resolved against it. An empty optional
    // ends the evaluation with false.
    const auto axes = detail::axes_from_tensor(inputs[1], data.get_shape().size());
    if (!axes)
        return false;
    // The output is prepared inside the lambda, so it is only allocated once the data type matches
    // one of RealTypes.
    return dispatch_element_type(RealTypes{}, data.get_element_type(), [&]<class T>() {
        Tensor& out = reference::prepare_output(outputs, 0, data.get_element_type(), data.get_shape());
        kernel.template operator()<T>(data, out, *axes);
    });
}

}  // namespace

// --- MVN -----------------------------------------------------------------------------------------

namespace v6 {

MVN::MVN(const Output<Node>& data,
         const Output<Node>& reduction_axes,
         bool normalize_variance,
         float eps,
         MVNEpsMode eps_mode)
    : Op({data, reduction_axes}),
      m_normalize_variance(normalize_variance),
      m_eps(eps),
      m_eps_mode(eps_mode) {
    // Attributes are already stored when validation runs, although the shared check used here
    // reads only the inputs.
    constructor_validate_and_infer_types();
}

MVN::~MVN() = default;

void MVN::validate_and_infer_types() {
    validate_normalization_over_axes(*this);
}

bool MVN::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("normalize_variance", m_normalize_variance);
    visitor.on_attribute("eps", m_eps);
    visitor.on_attribute("eps_mode", m_eps_mode);
    return true;
}

std::shared_ptr<Node> MVN::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "Expected 2 inputs, got ", inputs.size(), ".");
    return std::make_shared<MVN>(inputs[0], inputs[1], m_normalize_variance, m_eps, m_eps_mode);
}

bool MVN::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // The eps placement is turned into a flag once and passed to both the fast kernel and the
    // reference path.
    const bool inside = m_eps_mode == MVNEpsMode::INSIDE_SQRT;
    return evaluate_over_axes(outputs, inputs, [&]<class T>(const Tensor& data, Tensor& out, const AxisSet& axes) {
        const Shape& shape = data.get_shape();
        // first is where the reduced axes begin if they are the trailing ones. For example, shape
        // {2,3,4,5} with axes {2,3} gives first 2, rows 2*3 = 6 and length 4*5 = 20, so each row
        // is normalised over 20 contiguous values.
        const size_t first = shape.size() - axes.size();
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            // Trailing axes (layer, instance and group normalisation): contiguous rows.
            if (axes.empty() || *axes.begin() == first) {
                const size_t length = shape_size(Shape(shape.begin() + static_cast<std::ptrdiff_t>(first), shape.end()));
                const size_t rows = shape_size(Shape(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(first)));
                kernels::mvn_rows(data.data<const T>(), out.data<T>(), rows, length, m_normalize_variance, m_eps, inside);
                return;
            }
        }
        // Other element types, and axis sets that are not a trailing block, use the general
        // reference over the axis set.
        reference::mvn<T>(data, out, axes, m_normalize_variance, m_eps, inside);
    });
}

bool MVN::has_evaluate() const {
    return reference::input_type_in<RealTypes>(*this);
}

}  // namespace v6

// --- NormalizeL2 ---------------------------------------------------------------------------------

namespace v0 {

NormalizeL2::NormalizeL2(const Output<Node>& data, const Output<Node>& axes, float eps, EpsMode eps_mode)
    : Op({data, axes}),
      m_eps(eps),
      m_eps_mode(eps_mode) {
    constructor_validate_and_infer_types();
}

NormalizeL2::~NormalizeL2() = default;

void NormalizeL2::validate_and_infer_types() {
    validate_normalization_over_axes(*this);
}

bool NormalizeL2::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("eps", m_eps);
    visitor.on_attribute("eps_mode", m_eps_mode);
    return true;
}

std::shared_ptr<Node> NormalizeL2::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "Expected 2 inputs, got ", inputs.size(), ".");
    return std::make_shared<NormalizeL2>(inputs[0], inputs[1], m_eps, m_eps_mode);
}

bool NormalizeL2::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate_over_axes(outputs, inputs, [this]<class T>(const Tensor& data, Tensor& out, const AxisSet& axes) {
        // The eps mode reaches the reference as a flag: true for ADD, false for MAX.
        reference::normalize_l2<T>(data, out, axes, m_eps, m_eps_mode == EpsMode::ADD);
    });
}

bool NormalizeL2::has_evaluate() const {
    return reference::input_type_in<RealTypes>(*this);
}

}  // namespace v0

// --- BatchNormInference --------------------------------------------------------------------------

namespace v5 {

BatchNormInference::BatchNormInference(const Output<Node>& data,
                                       const Output<Node>& gamma,
                                       const Output<Node>& beta,
                                       const Output<Node>& mean,
                                       const Output<Node>& variance,
                                       double epsilon)
    : Op({data, gamma, beta, mean, variance}),
      m_epsilon(epsilon) {
    constructor_validate_and_infer_types();
}

BatchNormInference::~BatchNormInference() = default;

void BatchNormInference::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 5, "Expected 5 inputs, got ", get_input_size(), ".");
    // A zero epsilon is accepted; only negative values fail.
    NODE_VALIDATION_CHECK(this, m_epsilon >= 0,
                          "Attribute 'epsilon' must be a floating-point value greater than or equal to zero. Got: ",
                          m_epsilon, ".");
    // Names follow input order, so each message can name the input that failed.
    static const char* const names[] = {"data", "gamma", "beta", "mean", "variance"};
    element::Type type;
    // merge folds each input's type into type in turn, so the check fails at the first input whose
    // type conflicts with those before it. The merged type then becomes the output type.
    for (size_t i = 0; i < 5; ++i)
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)),
                              "Input element types do not match (", names[i], " is ", get_input_element_type(i), ").");
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(),
                          "Input element types must be floating-point. Got: ", type, ".");
    PartialShape shape = get_input_partial_shape(0);
    NODE_VALIDATION_CHECK(this, shape.rank().is_dynamic() || shape.rank().get_length() >= 2,
                          "Input argument must have rank of at least 2 (input argument shape: ", shape, ").");
    // The channel count starts as data axis 1 (rank of at least 2 was just checked) and is
    // narrowed by merging with the length of each parameter. For example, data {N,?,H,W} with
    // gamma {16} gives 16 channels.
    Dimension channels = shape.rank().is_static() ? shape[1] : Dimension::dynamic();
    for (size_t i = 1; i < 5; ++i) {
        const auto& channel_shape = get_input_partial_shape(i);
        // compatible(1) lets a dynamic rank through, and only shapes of static rank contribute a
        // length to the merge.
        NODE_VALIDATION_CHECK(this, channel_shape.rank().compatible(1), "Shape for ", names[i],
                              " must have rank 1. Got: ", channel_shape, ".");
        if (channel_shape.rank().is_static())
            NODE_VALIDATION_CHECK(this, Dimension::merge(channels, channels, channel_shape[0]), "Shape for ",
                                  names[i], " ", channel_shape, " does not match the channel count ", channels, ".");
    }
    // The merged count is written into the output's axis 1, so a dynamic channel axis in data can
    // be refined by the parameter shapes.
    if (shape.rank().is_static())
        shape[1] = channels;
    set_output_type(0, type, shape);
}

bool BatchNormInference::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("epsilon", m_epsilon);
    return true;
}

std::shared_ptr<Node> BatchNormInference::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 5, "Expected 5 inputs, got ", inputs.size(), ".");
    return std::make_shared<BatchNormInference>(inputs[0], inputs[1], inputs[2], inputs[3], inputs[4], m_epsilon);
}

bool BatchNormInference::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Unlike validation, evaluation returns false rather than throwing when the inputs do not fit.
    if (inputs.size() != 5)
        return false;
    const Tensor& data = inputs[0];
    const Shape& shape = data.get_shape();
    if (shape.size() < 2)
        return false;
    for (size_t i = 1; i < 5; ++i)
        if (inputs[i].get_element_type() != data.get_element_type() || inputs[i].get_size() != shape[1])
            return false;
    return dispatch_element_type(RealTypes{}, data.get_element_type(), [&]<class T>() {
        Tensor& out = reference::prepare_output(outputs, 0, data.get_element_type(), shape);
        reference::batch_norm_inference<T>(data, inputs[1].data<const T>(), inputs[2].data<const T>(),
                                           inputs[3].data<const T>(), inputs[4].data<const T>(), out, m_epsilon);
    });
}

bool BatchNormInference::has_evaluate() const {
    return reference::input_type_in<RealTypes>(*this);
}

}  // namespace v5
}  // namespace op
}  // namespace qx

// The second argument is the version number each class is registered under.
QX_REGISTER_OPERATION(qx::op::v6::MVN, 6);
QX_REGISTER_OPERATION(qx::op::v0::NormalizeL2, 1);
QX_REGISTER_OPERATION(qx::op::v5::BatchNormInference, 5);
