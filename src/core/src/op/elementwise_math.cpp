// Element-wise math beyond unary_math.cpp: the trigonometric and hyperbolic functions, Sign, and
// the classification of real values (IsFinite, IsNaN, IsInf).

#include <cmath>
#include <type_traits>

#include "op/util/input_types.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/is_finite.hpp"
#include "quorvix/op/sign.hpp"
#include "quorvix/op/trigonometric.hpp"
#include "quorvix/reference/typed_eval.hpp"
#include "unary_operation.hpp"

namespace qx::op {

namespace {

using reference::input_type_in;
using reference::NumericTypes;
using reference::RealTypes;

}  // namespace

namespace v0 {
// Each line names the op, the element types it evaluates on and the per-element function; the std
// functions keep their C semantics out of domain, so Asin or Acos of 2 gives NaN and Tan near an
// odd multiple of pi/2 gives a very large value.
QX_DEFINE_UNARY_OPERATION(Tan, RealTypes, [](auto x) { return std::tan(x); })
QX_DEFINE_UNARY_OPERATION(Asin, RealTypes, [](auto x) { return std::asin(x); })
QX_DEFINE_UNARY_OPERATION(Acos, RealTypes, [](auto x) { return std::acos(x); })
QX_DEFINE_UNARY_OPERATION(Atan, RealTypes, [](auto x) { return std::atan(x); })
QX_DEFINE_UNARY_OPERATION(Sinh, RealTypes, [](auto x) { return std::sinh(x); })
QX_DEFINE_UNARY_OPERATION(Cosh, RealTypes, [](auto x) { return std::cosh(x); })
// Zero (of either sign) and NaN are returned as they are.
QX_DEFINE_UNARY_OPERATION(Sign, NumericTypes, [](auto x) {
    using C = decltype(x);
    // Worked cases: -3.5 gives -1, 2 gives 1, 0 gives 0 and -0.0 stays -0.0 because neither
    // comparison holds; NaN also fails both comparisons and is returned unchanged; for unsigned
    // types the C(-1) branch is never reached.
    return x > C(0) ? C(1) : x < C(0) ? C(-1) : x;
})
}  // namespace v0

namespace v3 {
// These three are registered at opset 4 at the end of the file; Acosh below 1 gives NaN and Atanh
// of 1 or -1 gives an infinity of that sign.
QX_DEFINE_UNARY_OPERATION(Asinh, RealTypes, [](auto x) { return std::asinh(x); })
QX_DEFINE_UNARY_OPERATION(Acosh, RealTypes, [](auto x) { return std::acosh(x); })
QX_DEFINE_UNARY_OPERATION(Atanh, RealTypes, [](auto x) { return std::atanh(x); })
}  // namespace v3

namespace {

// Shared by IsFinite, IsNaN and IsInf: exactly one input whose type is real or still dynamic.
void validate_real_classification(Node& node) {
    NODE_VALIDATION_CHECK(&node, node.get_input_size() == 1, "Expected 1 input, got ", node.get_input_size(), ".");
    const auto& type = node.get_input_element_type(0);
    NODE_VALIDATION_CHECK(&node, type.is_dynamic() || type.is_real(),
                          "The element type of the input must be a floating-point type. Got: ", type, ".");
    // The output is always boolean and copies the input's partial shape, so dynamic dimensions
    // stay dynamic.
    node.set_output_type(0, element::boolean, node.get_input_partial_shape(0));
}

// outputs[0] = test(x) as booleans, for a real input.
template <class Test>
bool evaluate_classification(TensorVector& outputs, const TensorVector& inputs, Test test) {
    // A wrong input count is reported through the false return instead of a validation error.
    if (inputs.size() != 1)
        return false;
    const Tensor& in = inputs[0];
    // The output tensor is prepared only inside the dispatch, so it is allocated only once the
    // input type matches one of RealTypes.
    return dispatch_element_type(RealTypes{}, in.get_element_type(), [&]<class T>() {
        Tensor& out = reference::prepare_output(outputs, 0, element::boolean, in.get_shape());
        const T* x = in.data<const T>();
        // The boolean output is written one char per element, 1 for true and 0 for false.
        auto* y = static_cast<char*>(out.data());
        // Each chunk writes only indices in its own [begin, end), so chunks never touch the same
        // output byte.
        parallel_for(in.get_size(), kernels::elementwise_grain, [&](size_t begin, size_t end) {
            // Each element is converted to reference::compute_t<T> before the test is applied.
            for (size_t i = begin; i < end; ++i)
                y[i] = test(static_cast<reference::compute_t<T>>(x[i])) ? 1 : 0;
        });
    });
}

}  // namespace

// Generates the destructor, validate_and_infer_types and has_evaluate for each classification op;
// has_evaluate is true only when the input type is one of RealTypes, and the macro is undefined at
// the end of the file.
#define QX_DEFINE_CLASSIFICATION_BASICS(NAME)                                                       \
    NAME::~NAME() = default;                                                                        \
    void NAME::validate_and_infer_types() {                                                         \
        validate_real_classification(*this);                                                        \
    }                                                                                               \
    bool NAME::has_evaluate() const {                                                               \
        return input_type_in<RealTypes>(*this);                                                     \
    }

namespace v10 {

QX_DEFINE_CLASSIFICATION_BASICS(IsFinite)
QX_DEFINE_CLASSIFICATION_BASICS(IsNaN)
QX_DEFINE_CLASSIFICATION_BASICS(IsInf)

IsFinite::IsFinite(const Output<Node>& data) : Op({data}) {
    // Validation runs at construction, so the boolean output type is set as soon as the node
    // exists.
    constructor_validate_and_infer_types();
}
// IsFinite has no attributes, so nothing is passed to the visitor.
bool IsFinite::visit_attributes(AttributeVisitor&) {
    return true;
}
std::shared_ptr<Node> IsFinite::clone_with_new_inputs(const OutputVector& inputs) const {
    // The count is checked before inputs[0] is read, so an empty vector raises a validation error.
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), ".");
    return std::make_shared<IsFinite>(inputs[0]);
}
bool IsFinite::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate_classification(outputs, inputs, [](auto x) { return std::isfinite(x); });
}

IsNaN::IsNaN(const Output<Node>& data) : Op({data}) {
    constructor_validate_and_infer_types();
}
bool IsNaN::visit_attributes(AttributeVisitor&) {
    return true;
}
std::shared_ptr<Node> IsNaN::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), ".");
    return std::make_shared<IsNaN>(inputs[0]);
}
bool IsNaN::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate_classification(outputs, inputs, [](auto x) { return std::isnan(x); });
}

// Delegates with default-constructed Attributes, so both construction paths run the same
// validation.
IsInf::IsInf(const Output<Node>& data) : IsInf(data, Attributes{}) {}

IsInf::IsInf(const Output<Node>& data, const Attributes& attributes) : Op({data}), m_attributes(attributes) {
    constructor_validate_and_infer_types();
}
bool IsInf::visit_attributes(AttributeVisitor& visitor) {
    // These names are the keys under which the two flags are read and written.
    visitor.on_attribute("detect_negative", m_attributes.detect_negative);
    visitor.on_attribute("detect_positive", m_attributes.detect_positive);
    return true;
}
std::shared_ptr<Node> IsInf::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), ".");
    return std::make_shared<IsInf>(inputs[0], m_attributes);
}
bool IsInf::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // The flags are copied into locals so the lambda captures plain bools by value.
    const bool negative = m_attributes.detect_negative, positive = m_attributes.detect_positive;
    return evaluate_classification(outputs, inputs, [=](auto x) {
        // With detect_negative false and detect_positive true: -inf gives false, +inf gives true,
        // and NaN or 5.0 give false because isinf fails first.
        return std::isinf(x) && (x < 0 ? negative : positive);
    });
}

}  // namespace v10

#undef QX_DEFINE_CLASSIFICATION_BASICS

}  // namespace qx::op

// The second argument is the opset version: 1 for the v0 ops, 4 for the v3 ops, 10 for the
// classification ops.
QX_REGISTER_OPERATION(qx::op::v0::Tan, 1);
QX_REGISTER_OPERATION(qx::op::v0::Asin, 1);
QX_REGISTER_OPERATION(qx::op::v0::Acos, 1);
QX_REGISTER_OPERATION(qx::op::v0::Atan, 1);
QX_REGISTER_OPERATION(qx::op::v0::Sinh, 1);
QX_REGISTER_OPERATION(qx::op::v0::Cosh, 1);
QX_REGISTER_OPERATION(qx::op::v0::Sign, 1);
QX_REGISTER_OPERATION(qx::op::v3::Asinh, 4);
QX_REGISTER_OPERATION(qx::op::v3::Acosh, 4);
QX_REGISTER_OPERATION(qx::op::v3::Atanh, 4);
QX_REGISTER_OPERATION(qx::op::v10::IsFinite, 10);
QX_REGISTER_OPERATION(qx::op::v10::IsNaN, 10);
QX_REGISTER_OPERATION(qx::op::v10::IsInf, 10);
