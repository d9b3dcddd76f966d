/*
 * Implements the ShapeOf operation in two versions. v0 always outputs i64, and v3 outputs i32 or
 * i64 as set by its output_type attribute. Both infer a 1-D output whose length is the input's
 * rank. They share helpers that write the input's dimension lengths either from a concrete tensor
 * (evaluate) or from the input's partial shape (lower and upper bounds, and per-dimension
 * symbols). Bound and symbol evaluation need a static input rank and return false otherwise. The
 * evaluate path reads only the input tensor's shape, never its data.
 */
#include "quorvix/op/shape_of.hpp"

#include <limits>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "shape_ops_util.hpp"

namespace qx::op {
namespace {

PartialShape shape_of_shape(const Node* node) {
    // The output holds one element per input dimension, so its only dimension is the input rank. A
    // dynamic rank gives a 1-D output of dynamic length.
    return PartialShape{node->get_input_partial_shape(0).rank()};
}

// Writes `lengths` as `type` (i32 or i64); false when a length does not fit.
bool write_lengths(Tensor& out, const element::Type& type, const std::vector<int64_t>& lengths) {
    // The output is sized before any length is checked. On the i32 path, a false return leaves the
    // earlier elements already written.
    qx::prepare_output(out, type, Shape{lengths.size()});
    if (type == element::i64) {
        std::copy(lengths.begin(), lengths.end(), out.data<int64_t>());
        return true;
    }
    // Narrowing to i32 tests each length against the i32 maximum. For example, a length of
    // 3000000000 makes the call return false.
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] > std::numeric_limits<int32_t>::max())
            return false;
        out.data<int32_t>()[i] = static_cast<int32_t>(lengths[i]);
    }
    return true;
}

bool evaluate_shape(const Tensor& in, Tensor& out, const element::Type& type) {
    const Shape& shape = in.get_shape();
    return write_lengths(out, type, std::vector<int64_t>(shape.begin(), shape.end()));
}

// Lower or upper lengths of the input's dimensions; an unbounded one reads as the type's largest
// value.
bool evaluate_length_bound(const Node* node, TensorVector& outputs, const element::Type& type, bool upper) {
    const PartialShape& shape = node->get_input_partial_shape(0);
    if (shape.rank().is_dynamic())
        return false;
    // Unbounded lengths become the largest value of the output type, so write_lengths never
    // rejects them on the i32 path.
    const int64_t unbounded =
        type == element::i32 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
    std::vector<int64_t> lengths;
    for (const auto& dim : shape) {
        const int64_t max = dim.get_max_length();
        // A negative maximum length counts as unbounded, and so does a finite maximum above the
        // type's largest value. For example, a dimension [2, 5] gives 2 as the lower bound and 5
        // as the upper.
        lengths.push_back(!upper ? dim.get_min_length() : (max < 0 || max > unbounded ? unbounded : max));
    }
    outputs.resize(1);
    return write_lengths(outputs[0], type, lengths);
}

bool evaluate_dim_symbols(const Node* node, TensorSymbolVector& symbols) {
    const PartialShape& shape = node->get_input_partial_shape(0);
    if (shape.rank().is_dynamic())
        return false;
    TensorSymbol out;
    // There is one symbol per dimension, which is null where the dimension carries none. Output
    // element i shares the symbol of dimension i.
    for (const auto& dim : shape)
        out.push_back(dim.get_symbol());
    symbols.assign(1, out);
    return true;
}

}  // namespace

namespace v0 {

ShapeOf::ShapeOf(const Output<Node>& arg) : Op({arg}) {
    constructor_validate_and_infer_types();
}

ShapeOf::~ShapeOf() = default;

void ShapeOf::validate_and_infer_types() {
    // v0 fixes the output type to i64 and has no attributes.
    set_output_type(0, element::i64, shape_of_shape(this));
}

bool ShapeOf::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> ShapeOf::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ShapeOf>(inputs.at(0));
}

bool ShapeOf::has_evaluate() const {
    return true;
}

bool ShapeOf::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    outputs.resize(1);
    return evaluate_shape(inputs.at(0), outputs[0], element::i64);
}

bool ShapeOf::evaluate_lower(TensorVector& output_values) const {
    return evaluate_length_bound(this, output_values, element::i64, false);
}

bool ShapeOf::evaluate_upper(TensorVector& output_values) const {
    return evaluate_length_bound(this, output_values, element::i64, true);
}

bool ShapeOf::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return evaluate_dim_symbols(this, output_symbols);
}

}  // namespace v0

namespace v3 {

ShapeOf::ShapeOf(const Output<Node>& arg, const element::Type& output_type) : Op({arg}), m_output_type(output_type) {
    constructor_validate_and_infer_types();
}

ShapeOf::~ShapeOf() = default;

void ShapeOf::validate_and_infer_types() {
    // Any output type other than i32 or i64 fails here, which means it fails already at
    // construction through constructor_validate_and_infer_types.
    NODE_VALIDATION_CHECK(this, m_output_type == element::i64 || m_output_type == element::i32,
                          "Output type must be i32 or i64; it is ", m_output_type, ".");
    set_output_type(0, m_output_type, shape_of_shape(this));
}

bool ShapeOf::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("output_type", m_output_type);
    return true;
}

std::shared_ptr<Node> ShapeOf::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ShapeOf>(inputs.at(0), m_output_type);
}

bool ShapeOf::has_evaluate() const {
    // Repeats the type test of validate_and_infer_types. The evaluate and bound methods below also
    // call it before writing anything.
    return m_output_type == element::i64 || m_output_type == element::i32;
}

bool ShapeOf::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    outputs.resize(1);
    return has_evaluate() && evaluate_shape(inputs.at(0), outputs[0], m_output_type);
}

bool ShapeOf::evaluate_lower(TensorVector& output_values) const {
    return has_evaluate() && evaluate_length_bound(this, output_values, m_output_type, false);
}

bool ShapeOf::evaluate_upper(TensorVector& output_values) const {
    return has_evaluate() && evaluate_length_bound(this, output_values, m_output_type, true);
}

bool ShapeOf::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    // Symbols do not depend on the output type, so no type test is made here.
    return evaluate_dim_symbols(this, output_symbols);
}

}  // namespace v3
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v0::ShapeOf, 1);
QX_REGISTER_OPERATION(qx::op::v3::ShapeOf, 3);
