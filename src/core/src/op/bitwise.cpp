// Bitwise operations: BitwiseAnd, BitwiseOr, BitwiseXor, BitwiseNot, BitwiseLeftShift and
// BitwiseRightShift, over integers (and booleans, except the shifts).

#include <climits>
#include <type_traits>

#include "op/util/input_types.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/bitwise.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "quorvix/reference/binary_elementwise.hpp"
#include "quorvix/reference/typed_eval.hpp"

namespace qx::op {

namespace {

using IntegralTypes = element::integral_types;
using BitwiseTypes = element::type_list<element::Type_t::i8, element::Type_t::i16, element::Type_t::i32,
                                        element::Type_t::i64, element::Type_t::u8, element::Type_t::u16,
                                        element::Type_t::u32, element::Type_t::u64, element::Type_t::boolean>;

// Booleans (stored as char) combine by truth, so that any non-zero byte counts as true.
template <class T, class F>
T bitwise(T a, T b, F f) {
    // Boolean operands are first reduced to 0 or 1. Stored bytes 2 and 1 then AND to 1, where 2 &
    // 1 would give 0.
    if constexpr (std::is_same_v<T, char>)
        return static_cast<char>(f(a != 0, b != 0));
    else
        return static_cast<T>(f(a, b));
}

// a << b without the undefined cases of C++: a shift by the width or more, or by a negative
// amount, gives 0; bits shifted out of a signed value wrap as in two's complement.
template <class T>
T shift_left(T a, T b) {
    // The shift count is compared with the width of T, not of int. An int8 shifted by 8 gives 0,
    // although 1 << 8 would be 256 after promotion.
    if (b < T(0) || static_cast<uint64_t>(b) >= sizeof(T) * CHAR_BIT)
        return T(0);
    using U = std::make_unsigned_t<std::conditional_t<(sizeof(T) < sizeof(int)), int, T>>;
    // Types narrower than int are promoted before shifting, so their unsigned type is built from
    // int. Shifting an unsigned value avoids signed overflow. For int8 64 << 1, the unsigned
    // result 128 is cast back to -128.
    return static_cast<T>(static_cast<U>(a) << b);
}

// a >> b, the sign filling in for signed types; out-of-range shifts leave only the fill.
template <class T>
T shift_right(T a, T b) {
    // A count that is negative or at least the width yields only the fill: -1 for a negative a, 0
    // otherwise. For int8, -5 shifted by 10 gives -1.
    if (b < T(0) || static_cast<uint64_t>(b) >= sizeof(T) * CHAR_BIT)
        return a < T(0) ? T(-1) : T(0);
    // On a negative signed value, >> fills with the sign bit, so -8 >> 1 is -4.
    return static_cast<T>(a >> b);
}

}  // namespace

namespace util {

BinaryElementwiseBitwise::~BinaryElementwiseBitwise() = default;

void BinaryElementwiseBitwise::validate_and_infer_types() {
    auto [type, shape] = validate_and_infer_elementwise_args(this, m_autob);
    // Boolean is accepted only when the subclass's allows_boolean returns true. A dynamic type
    // passes until it is known.
    const bool allowed = type.is_dynamic() || type.is_integral_number() || (allows_boolean() && type == element::boolean);
    NODE_VALIDATION_CHECK(this, allowed, "The element type of the inputs must be an integer",
                          allows_boolean() ? " or boolean" : "", " type. Got: ", type, ".");
    set_output_type(0, type, shape);
}

bool BinaryElementwiseBitwise::visit_attributes(AttributeVisitor& visitor) {
    // The broadcast spec is the only attribute of the shared bitwise base.
    visit_auto_broadcast(visitor, m_autob);
    return true;
}

}  // namespace util

// Each use defines the constructor, destructor, clone, evaluate and has_evaluate of one binary
// operation. TYPES is both the dispatch list of evaluate and the list that has_evaluate tests, so
// the two answers agree.
#define QX_DEFINE_BITWISE_BINARY(NAME, TYPES, FUNCTION)                                              \
    NAME::NAME(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast) \
        : BinaryElementwiseBitwise(a, b, auto_broadcast) {                                           \
        constructor_validate_and_infer_types();                                                      \
    }                                                                                                \
    NAME::~NAME() = default;                                                                         \
    std::shared_ptr<Node> NAME::clone_with_new_inputs(const OutputVector& inputs) const {           \
        util::check_new_inputs_count(this, inputs.size(), 2);                                        \
        return std::make_shared<NAME>(inputs[0], inputs[1], get_autob());                            \
    }                                                                                                \
    bool NAME::evaluate(TensorVector& outputs, const TensorVector& inputs) const {                   \
        return reference::evaluate_binary<TYPES>(outputs, inputs, get_autob(), FUNCTION);            \
    }                                                                                                \
    bool NAME::has_evaluate() const {                                                                \
        return reference::input_type_in<TYPES>(*this);                                               \
    }

namespace v13 {
// And, Or and Xor dispatch over BitwiseTypes, which includes boolean, and combine booleans by
// truth through bitwise().
QX_DEFINE_BITWISE_BINARY(BitwiseAnd, BitwiseTypes, []<class T>(T a, T b) {
    return bitwise(a, b, [](auto x, auto y) { return x & y; });
})
QX_DEFINE_BITWISE_BINARY(BitwiseOr, BitwiseTypes, []<class T>(T a, T b) {
    return bitwise(a, b, [](auto x, auto y) { return x | y; });
})
QX_DEFINE_BITWISE_BINARY(BitwiseXor, BitwiseTypes, []<class T>(T a, T b) {
    return bitwise(a, b, [](auto x, auto y) { return x ^ y; });
})

BitwiseNot::BitwiseNot(const Output<Node>& arg) : Op({arg}) {
    constructor_validate_and_infer_types();
}

BitwiseNot::~BitwiseNot() = default;

void BitwiseNot::validate_and_infer_types() {
    // The input count is checked before input 0 is read.
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "Expected 1 input, got ", get_input_size(), ".");
    const auto& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_integral(),
                          "The element type of the input must be an integer or boolean type. Got: ", type, ".");
    set_output_type(0, type, get_input_partial_shape(0));
}

bool BitwiseNot::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> BitwiseNot::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), ".");
    return std::make_shared<BitwiseNot>(inputs[0]);
}

bool BitwiseNot::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 1)
        return false;
    // Non-boolean inputs have every bit flipped: int8 5 (00000101) becomes -6.
    if (inputs[0].get_element_type() != element::boolean)
        return reference::evaluate_unary<IntegralTypes>(outputs, inputs, [](auto x) { return decltype(x)(~x); });
    // Booleans are not bit-flipped because ~1 is a non-zero byte and would still read as true.
    // Each byte becomes 1 when it was zero and 0 otherwise.
    const Tensor& in = inputs[0];
    Tensor& out = reference::prepare_output(outputs, 0, element::boolean, in.get_shape());
    const auto* x = static_cast<const char*>(in.data());
    auto* y = static_cast<char*>(out.data());
    for (size_t i = 0; i < in.get_size(); ++i)
        y[i] = x[i] == 0;
    return true;
}

bool BitwiseNot::has_evaluate() const {
    // BitwiseTypes includes boolean, which evaluate handles with the byte loop above.
    return reference::input_type_in<BitwiseTypes>(*this);
}
}  // namespace v13

namespace v15 {
// The shifts dispatch over IntegralTypes instead of BitwiseTypes. The count b has the same element
// type as a and is range-checked per element.
QX_DEFINE_BITWISE_BINARY(BitwiseLeftShift, IntegralTypes, []<class T>(T a, T b) { return shift_left(a, b); })
QX_DEFINE_BITWISE_BINARY(BitwiseRightShift, IntegralTypes, []<class T>(T a, T b) { return shift_right(a, b); })
}  // namespace v15

#undef QX_DEFINE_BITWISE_BINARY

}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v13::BitwiseAnd, 13);
QX_REGISTER_OPERATION(qx::op::v13::BitwiseOr, 13);
QX_REGISTER_OPERATION(qx::op::v13::BitwiseXor, 13);
QX_REGISTER_OPERATION(qx::op::v13::BitwiseNot, 13);
QX_REGISTER_OPERATION(qx::op::v15::BitwiseLeftShift, 15);
QX_REGISTER_OPERATION(qx::op::v15::BitwiseRightShift, 15);
