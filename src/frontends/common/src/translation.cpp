/*
 * Small graph-building helpers for translators: i64 constants, a scalar of another value's type, a
 * conversion or transpose added only when it would change something, and reading a value back as
 * an Any when it folds to a constant.
 */
#include "quorvix/frontend/translation.hpp"

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convert_like.hpp"
#include "quorvix/op/transpose.hpp"

namespace qx::frontend {

namespace {

// A rank-0 constant gives a single T, and any other shape gives the vector of its values.
template <class T>
Any scalar_or_vector(const op::v0::Constant& constant) {
    const auto values = constant.cast_vector<T>();
    if (constant.get_shape().empty())
        return static_cast<T>(values.at(0));
    return values;
}

}  // namespace

Output<Node> i64_const(const std::vector<int64_t>& values) {
    return op::v0::Constant::create(element::i64, Shape{values.size()}, values);
}

Output<Node> i64_scalar(int64_t value) {
    return op::v0::Constant::create(element::i64, Shape{}, {value});
}

// With a dynamic element type, the value is made as f32, and ConvertLike takes the element type of
// like once it is known.
Output<Node> scalar_like(const Output<Node>& like, double value) {
    const auto& type = like.get_element_type();
    if (type.is_static())
        return op::v0::Constant::create(type, Shape{}, {value});
    return std::make_shared<op::v1::ConvertLike>(op::v0::Constant::create(element::f32, Shape{}, {value}), like);
}

Output<Node> as_type(const Output<Node>& x, const element::Type& type) {
    if (x.get_element_type() == type || type.is_dynamic())
        return x;
    return std::make_shared<op::v0::Convert>(x, type);
}

// An identity order such as {0, 1, 2}, or an empty one, returns x unchanged; {1, 0} adds a
// Transpose.
Output<Node> transposed(const Output<Node>& x, const std::vector<int64_t>& order) {
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] != static_cast<int64_t>(i))
            return std::make_shared<op::v1::Transpose>(x, i64_const(order));
    return x;
}

// Gives an empty Any when there is no node or nothing folds to a constant; real types read as
// double, boolean as bool, and every other type as int64.
Any constant_value(const Output<Node>& value) {
    if (!value.get_node())
        return {};
    const auto constant = util::get_constant_from_source(value);
    if (!constant)
        return {};
    const auto& type = constant->get_element_type();
    if (type.is_real())
        return scalar_or_vector<double>(*constant);
    if (type == element::boolean)
        return scalar_or_vector<bool>(*constant);
    return scalar_or_vector<int64_t>(*constant);
}

}  // namespace qx::frontend
