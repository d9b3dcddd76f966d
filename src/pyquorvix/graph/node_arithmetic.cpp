/*
 * Converts Python operands into graph nodes and builds element-wise Add, Subtract, Multiply and
 * Divide nodes. The four make_ functions share one template helper and differ only in the
 * operation class they pass it. Operand conversion tests the variant's alternatives in order:
 * node, integer, double, and then array last.
 */
#include "graph/node_arithmetic.hpp"

#include "core/constant_conversion.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/subtract.hpp"

namespace {

using NodePtr = std::shared_ptr<qx::Node>;

template <class Operation>
NodePtr make_elementwise(const NodePtr& left, const NodePtr& right) {
    // Numpy broadcasting aligns shapes from the right, so left {2,3} with right {3} gives an
    // output of {2,3}.
    const qx::op::AutoBroadcastSpec numpy(qx::op::AutoBroadcastType::NUMPY, 0);
    return std::make_shared<Operation>(qx::Output<qx::Node>(left), qx::Output<qx::Node>(right), numpy);
}

}  // namespace

namespace Common {

NodePtr operand_to_node(const Operand& operand) {
    using qx::op::v0::Constant;
    if (const auto* node = std::get_if<NodePtr>(&operand))
        return *node;
    if (const auto* integer = std::get_if<int64_t>(&operand))
        return std::make_shared<Constant>(qx::element::i64, qx::Shape{}, *integer);
    if (const auto* real = std::get_if<double>(&operand))
        return std::make_shared<Constant>(qx::element::f64, qx::Shape{}, *real);
    // This is reached only when the three checks above have failed, which leaves py::array as the
    // only alternative.
    return std::make_shared<Constant>(wrap_array_as_constant(std::get<py::array>(operand)));
}

NodePtr make_add(const NodePtr& left, const NodePtr& right) {
    return make_elementwise<qx::op::v1::Add>(left, right);
}

NodePtr make_subtract(const NodePtr& left, const NodePtr& right) {
    return make_elementwise<qx::op::v1::Subtract>(left, right);
}

NodePtr make_multiply(const NodePtr& left, const NodePtr& right) {
    return make_elementwise<qx::op::v1::Multiply>(left, right);
}

NodePtr make_divide(const NodePtr& left, const NodePtr& right) {
    return make_elementwise<qx::op::v1::Divide>(left, right);
}

}  // namespace Common
