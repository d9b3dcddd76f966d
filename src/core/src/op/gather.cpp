/*
 * Gathers slices of the data along one axis at the given indices, optionally treating the leading
 * batch_dims axes as shared between data and indices. Validation and evaluation both go through
 * gather_axes and gather_shape, so partial shapes at build time and concrete shapes at run time
 * face the same checks. GatherBase holds the common logic; the v1 op fixes batch_dims at 0, v8
 * exposes it as an attribute, and wraps_negative_indices decides whether negative indices wrap or
 * are refused.
 */
#include "quorvix/op/gather.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op {
namespace util {
namespace {

// Both values are non-negative once returned by gather_axes.
struct GatherAxes {
    int64_t axis;
    int64_t batch_dims;
};

// Normalised axis and batch_dims, checked against the ranks.
GatherAxes gather_axes(const Node* node, int64_t axis, int64_t batch_dims, int64_t data_rank, int64_t indices_rank) {
    const int64_t a = shape_ops::normalize_axis(node, axis, data_rank);
    // A negative batch_dims counts back from the indices rank: -1 with indices of rank 2 gives 1.
    const int64_t b = batch_dims < 0 ? batch_dims + indices_rank : batch_dims;
    NODE_VALIDATION_CHECK(node, b >= 0 && b <= indices_rank, "batch_dims ", batch_dims,
                          " is out of range for indices of rank ", indices_rank, ".");
    // The batch axes must all lie before the gathered axis.
    NODE_VALIDATION_CHECK(node, b <= a, "The axis must be >= batch_dims; axis: ", a, ", batch_dims: ", b, ".");
    return {a, b};
}

PartialShape gather_shape(const Node* node,
                          const PartialShape& data,
                          const PartialShape& indices,
                          const std::optional<std::vector<int64_t>>& axis,
                          int64_t batch_dims) {
    if (data.rank().is_dynamic() || indices.rank().is_dynamic())
        return PartialShape::dynamic();
    const int64_t r = static_cast<int64_t>(data.size()), q = static_cast<int64_t>(indices.size());
    // With no constant axis only the rank is known. Data rank 3, indices rank 2 and batch_dims 0
    // give rank 4, and the result is clamped at 0.
    if (!axis) {
        const int64_t b = batch_dims < 0 ? batch_dims + q : batch_dims;
        return PartialShape::dynamic(std::max<int64_t>(r + q - 1 - b, 0));
    }
    // Only the first axis value is used; validation requires there to be one.
    const auto [a, b] = gather_axes(node, axis->at(0), batch_dims, r, q);
    // The first b axes of data and indices merge into the shared batch axes.
    PartialShape batch(std::vector<Dimension>(data.begin(), data.begin() + b));
    NODE_VALIDATION_CHECK(node,
                          PartialShape::merge_into(batch, std::vector<Dimension>(indices.begin(), indices.begin() + b)),
                          "The first ", b, " dimensions of data ", data, " and indices ", indices,
                          " (batch_dims) must be equal.");
    // The result is the batch axes, then the data axes between them and the axis, then the
    // non-batch index axes, then the data axes after the axis. Data [2, 5, 7], indices [2, 3],
    // axis 1 and batch_dims 1 give [2, 3, 7].
    std::vector<Dimension> dims(batch.begin(), batch.end());
    dims.insert(dims.end(), data.begin() + b, data.begin() + a);
    dims.insert(dims.end(), indices.begin() + b, indices.end());
    dims.insert(dims.end(), data.begin() + a + 1, data.end());
    return PartialShape(dims);
}

}  // namespace

GatherBase::~GatherBase() = default;

int64_t GatherBase::get_axis() const {
    const auto axis = shape_ops::constant_input(this, 2);
    // -1 stands for an axis that is not one known value. A negative axis is resolved only when the
    // data rank is known; otherwise it is returned still negative.
    if (!axis || axis->size() != 1)
        return -1;
    const PartialShape& data = get_input_partial_shape(0);
    if (axis->at(0) < 0 && data.rank().is_static())
        return axis->at(0) + static_cast<int64_t>(data.size());
    return axis->at(0);
}

void GatherBase::validate_and_infer_types() {
    const element::Type& indices_type = get_input_element_type(1);
    NODE_VALIDATION_CHECK(this, indices_type.is_dynamic() || indices_type.is_integral_number(),
                          "Indices must have an integer element type; they have ", indices_type, ".");
    shape_ops::check_integer_list(this, 2, "axis", true);
    const PartialShape& axis_shape = get_input_partial_shape(2);
    // The axis is either a scalar or a 1-D tensor compatible with one element.
    NODE_VALIDATION_CHECK(this, axis_shape.rank().is_dynamic() || axis_shape.size() == 0 || axis_shape[0].compatible(1),
                          "The axis input must hold one value; its shape is ", axis_shape, ".");
    set_output_type(0, get_input_element_type(0),
                    gather_shape(this, get_input_partial_shape(0), get_input_partial_shape(1),
                                 shape_ops::constant_input(this, 2), m_batch_dims));
}

bool GatherBase::has_evaluate() const {
    // Only the index and axis types limit evaluation; any data element type is accepted.
    return get_input_element_type(1).is_integral_number() && get_input_element_type(2).is_integral_number();
}

bool GatherBase::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Tensor& indices_tensor = inputs.at(1);
    const auto axis_value = shape_ops::values_i64(inputs.at(2));
    const Shape& data_shape = data.get_shape();
    const int64_t r = static_cast<int64_t>(data_shape.size());
    const int64_t q = static_cast<int64_t>(indices_tensor.get_shape().size());
    // These are the same range checks as in validation, now applied to concrete ranks.
    const auto [axis, batch_dims] = gather_axes(this, axis_value.at(0), m_batch_dims, r, q);
    const Shape shape = gather_shape(this, data_shape, indices_tensor.get_shape(), axis_value, m_batch_dims).to_shape();
    const int64_t length = static_cast<int64_t>(data_shape[axis]);
    auto indices = shape_ops::values_i64(indices_tensor);
    for (auto& index : indices) {
        // Wrapping adds the axis length once: -1 on an axis of length 5 becomes 4.
        if (wraps_negative_indices()) {
            if (index < 0)
                index += length;
        } else {
            // Without wrapping, every index must lie in [0, length).
            NODE_VALIDATION_CHECK(this, index >= 0 && index < length, "Gather index ", index,
                                  " is out of range [0, ", length, ") of axis ", axis, ".");
        }
    }
    outputs.resize(1);
    reference::gather(data, indices, qx::prepare_output(outputs[0], data.get_element_type(), shape),
                      static_cast<size_t>(axis), static_cast<size_t>(batch_dims));
    return true;
}

bool GatherBase::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool GatherBase::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool GatherBase::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace util

namespace v1 {

Gather::Gather(const Output<Node>& data, const Output<Node>& indices, const Output<Node>& axis)
    : GatherBase(data, indices, axis, 0) {
    constructor_validate_and_infer_types();
}

Gather::~Gather() = default;

bool Gather::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> Gather::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Gather>(inputs.at(0), inputs.at(1), inputs.at(2));
}

}  // namespace v1

namespace v8 {

Gather::Gather(const Output<Node>& data, const Output<Node>& indices, const Output<Node>& axis, int64_t batch_dims)
    : GatherBase(data, indices, axis, batch_dims) {
    constructor_validate_and_infer_types();
}

Gather::~Gather() = default;

bool Gather::visit_attributes(AttributeVisitor& visitor) {
    // batch_dims is v8's one attribute, read and written here.
    visitor.on_attribute("batch_dims", m_batch_dims);
    return true;
}

std::shared_ptr<Node> Gather::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Gather>(inputs.at(0), inputs.at(1), inputs.at(2), m_batch_dims);
}

}  // namespace v8
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v1::Gather, 1);
QX_REGISTER_OPERATION(qx::op::v8::Gather, 8);
