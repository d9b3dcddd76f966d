// Comparisons of two broadcasting operands: Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual.

#include "quorvix/op/equal.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/greater_eq.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/less_eq.hpp"
#include "quorvix/op/not_equal.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "quorvix/reference/binary_elementwise.hpp"

namespace qx::op {

namespace {

// Equality also compares strings.
using equality_types = element::type_list<
    element::Type_t::f32, element::Type_t::f16, element::Type_t::bf16, element::Type_t::f64, element::Type_t::i8,
    element::Type_t::i16, element::Type_t::i32, element::Type_t::i64, element::Type_t::u8, element::Type_t::u16,
    element::Type_t::u32, element::Type_t::u64, element::Type_t::boolean, element::Type_t::string>;

}  // namespace

namespace v1 {

// --- Equal ---------------------------------------------------------------------------------------

Equal::Equal(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseComparison(a, b, auto_broadcast) {
    // The base class takes both operands and the broadcast rule; validation and output typing run
    // as the last step of construction.
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Equal::clone_with_new_inputs(const OutputVector& inputs) const {
    // The count is checked before inputs[0] and inputs[1] are read; the clone keeps this node's
    // broadcast rule.
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Equal>(inputs[0], inputs[1], get_autob());
}

bool Equal::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // equality_types lists boolean and string alongside the numeric types. The operands are taken
    // by const reference, so string elements are not copied for each comparison.
    return reference::evaluate_binary<equality_types, true>(
        outputs, inputs, get_autob(), []<class T>(const T& a, const T& b) {
            // Both sides go through the same reference::comparable before they are compared.
            return reference::comparable(a) == reference::comparable(b);
        });
}

bool Equal::has_evaluate() const {
    // Checks the same type list that evaluate is instantiated with, so the two agree; only the
    // first input's element type is consulted.
    return reference::contains(equality_types{}, get_input_element_type(0));
}

// --- NotEqual ------------------------------------------------------------------------------------

NotEqual::NotEqual(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseComparison(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> NotEqual::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<NotEqual>(inputs[0], inputs[1], get_autob());
}

// Shares equality_types with Equal, so strings are compared for inequality too.
bool NotEqual::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<equality_types, true>(
        outputs, inputs, get_autob(), []<class T>(const T& a, const T& b) {
            // Gives the negation of Equal's test on the same pair of converted values.
            return reference::comparable(a) != reference::comparable(b);
        });
}

bool NotEqual::has_evaluate() const {
    return reference::contains(equality_types{}, get_input_element_type(0));
}

// --- Less ----------------------------------------------------------------------------------------

Less::Less(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseComparison(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Less::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Less>(inputs[0], inputs[1], get_autob());
}

// Less and the other ordering comparisons use reference::comparable_types instead of
// equality_types, and they take their operands by value.
bool Less::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::comparable_types, true>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) {
            return reference::comparable(a) < reference::comparable(b);
        });
}

// Each ordering comparison's has_evaluate checks reference::comparable_types, the same list its
// evaluate uses.
bool Less::has_evaluate() const {
    return reference::contains(reference::comparable_types{}, get_input_element_type(0));
}

// --- LessEqual -----------------------------------------------------------------------------------

LessEqual::LessEqual(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseComparison(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> LessEqual::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<LessEqual>(inputs[0], inputs[1], get_autob());
}

bool LessEqual::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::comparable_types, true>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) {
            return reference::comparable(a) <= reference::comparable(b);
        });
}

bool LessEqual::has_evaluate() const {
    return reference::contains(reference::comparable_types{}, get_input_element_type(0));
}

// --- Greater -------------------------------------------------------------------------------------

Greater::Greater(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseComparison(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Greater::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Greater>(inputs[0], inputs[1], get_autob());
}

// Uses the same type list and conversion as Less, with the operator reversed.
bool Greater::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::comparable_types, true>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) {
            return reference::comparable(a) > reference::comparable(b);
        });
}

bool Greater::has_evaluate() const {
    return reference::contains(reference::comparable_types{}, get_input_element_type(0));
}

// --- GreaterEqual --------------------------------------------------------------------------------

GreaterEqual::GreaterEqual(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseComparison(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> GreaterEqual::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<GreaterEqual>(inputs[0], inputs[1], get_autob());
}

bool GreaterEqual::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::comparable_types, true>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) {
            return reference::comparable(a) >= reference::comparable(b);
        });
}

bool GreaterEqual::has_evaluate() const {
    return reference::contains(reference::comparable_types{}, get_input_element_type(0));
}

}  // namespace v1

}  // namespace qx::op

// Each comparison is registered once, in opset 1, matching the v1 namespace.
QX_REGISTER_OPERATION(qx::op::v1::Equal, 1);
QX_REGISTER_OPERATION(qx::op::v1::NotEqual, 1);
QX_REGISTER_OPERATION(qx::op::v1::Less, 1);
QX_REGISTER_OPERATION(qx::op::v1::LessEqual, 1);
QX_REGISTER_OPERATION(qx::op::v1::Greater, 1);
QX_REGISTER_OPERATION(qx::op::v1::GreaterEqual, 1);
