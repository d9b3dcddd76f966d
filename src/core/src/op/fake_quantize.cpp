/*
 * Defines the FakeQuantize node: input X, four range tensors (input_low, input_high, output_low,
 * output_high), a levels count and a broadcast rule. Validation requires five inputs, levels of at
 * least 2, a real X type shared by all ranges, and ranges that broadcast to X's shape under
 * m_auto_broadcast without enlarging it. evaluate builds a broadcast plan from the concrete shapes
 * and passes X, the four range pointers in input order and levels to reference::fake_quantize. It
 * picks double as the compute type for f64 and float for the others.
 */
#include "quorvix/op/fake_quantize.hpp"


#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "quorvix/reference/fake_quantize.hpp"

namespace qx::op::v0 {
namespace {

// Must match the four types dispatched in evaluate; f64 is accepted here, unlike in FakeConvert.
bool is_real_type(const element::Type& type) {
    return type == element::f32 || type == element::f16 || type == element::bf16 || type == element::f64;
}

}  // namespace

FakeQuantize::FakeQuantize(const Output<Node>& data,
                           const Output<Node>& input_low,
                           const Output<Node>& input_high,
                           const Output<Node>& output_low,
                           const Output<Node>& output_high,
                           size_t levels,
                           const AutoBroadcastSpec& auto_broadcast)
    : Op({data, input_low, input_high, output_low, output_high}),
      m_levels(levels),
      m_auto_broadcast(auto_broadcast) {
    constructor_validate_and_infer_types();
}

FakeQuantize::~FakeQuantize() = default;

void FakeQuantize::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 5,
                          "FakeQuantize takes X, input_low, input_high, output_low and output_high; it has ",
                          get_input_size(), " inputs.");
    // Rejects 0 and 1, so levels is at least 2 whenever evaluate runs.
    NODE_VALIDATION_CHECK(this, m_levels >= 2, "levels must be at least 2; it is ", m_levels, ".");
    element::Type type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || is_real_type(type), "X must be f32, f16, bf16 or f64; it is ",
                          type, ".");
    const PartialShape& shape = get_input_partial_shape(0);
    for (size_t i = 1; i < 5; ++i) {
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)),
                              "Element types of X and the ranges must agree; input ", i, " has ",
                              get_input_element_type(i), ", X ", get_input_element_type(0), ".");
        PartialShape merged = shape;
        const PartialShape& range = get_input_partial_shape(i);
        // Unlike FakeConvert, the broadcast rule here is the node's m_auto_broadcast attribute,
        // not a fixed NUMPY rule.
        NODE_VALIDATION_CHECK(this, broadcast_merge_into(merged, range, m_auto_broadcast) && merged.compatible(shape),
                              "Input ", i, " of shape ", range, " does not broadcast to X's shape ", shape, " (",
                              m_auto_broadcast, ").");
    }
    set_output_type(0, type, shape);
}

bool FakeQuantize::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("levels", m_levels);
    visit_auto_broadcast(visitor, m_auto_broadcast);
    return true;
}

std::shared_ptr<Node> FakeQuantize::clone_with_new_inputs(const OutputVector& inputs) const {
    // at() throws on fewer than five inputs instead of reading past the end.
    return std::make_shared<FakeQuantize>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3), inputs.at(4),
                                          m_levels, m_auto_broadcast);
}

// Depends only on X's type; levels and shapes are checked in validation and again in evaluate.
bool FakeQuantize::has_evaluate() const {
    return is_real_type(get_input_element_type(0));
}

bool FakeQuantize::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    // ranges holds inputs 1 to 4 in order, and range_data below keeps that order.
    std::vector<Tensor> ranges;
    std::vector<Shape> shapes{data.get_shape()};
    for (size_t i = 1; i < 5; ++i) {
        ranges.push_back(reference::dense(inputs.at(i)));
        shapes.push_back(ranges.back().get_shape());
    }
    Shape shape;
    reference::BroadcastPlan plan;
    // An X of {4,3} with ranges of {} or {1,3} passes; a range of {5,3} cannot broadcast to {4,3}
    // and throws.
    NODE_VALIDATION_CHECK(this, reference::make_broadcast_plan(shapes, m_auto_broadcast, shape, plan) &&
                                    shape == data.get_shape(),
                          "The ranges do not broadcast to X's shape ", data.get_shape(), ".");
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), shape);
    return dispatch_element_type<element::Type_t::f32, element::Type_t::f16, element::Type_t::bf16,
                                 element::Type_t::f64>(data.get_element_type(), [&]<class T>() {
        using C = std::conditional_t<std::is_same_v<T, double>, double, float>;
        const std::array<const T*, 4> range_data{ranges[0].data<const T>(), ranges[1].data<const T>(),
                                                 ranges[2].data<const T>(), ranges[3].data<const T>()};
        reference::fake_quantize<T, C>(data.data<const T>(), range_data, out.data<T>(), plan, m_levels);
    });
}

}  // namespace qx::op::v0

// Registered at opset 1.
QX_REGISTER_OPERATION(qx::op::v0::FakeQuantize, 1);
