/*
 * Provides the shared machinery of reductions with an axes input (input 1): attribute visiting,
 * reading and replacing constant axes, input validation and output-shape inference. The arithmetic
 * and logical subclasses use these and check only the data element type before setting output 0.
 * Shapes are exact when the axes are constant and the data rank is known; otherwise the output
 * keeps what the shape of the axes input allows.
 */
#include "quorvix/op/util/reduction_base.hpp"

#include "op/axis_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/op/util/arithmetic_reduction.hpp"
#include "quorvix/op/util/logical_reduction.hpp"

namespace qx::op::util {

ReductionBase::~ReductionBase() = default;
ArithmeticReduction::~ArithmeticReduction() = default;
LogicalReduction::~LogicalReduction() = default;

bool ReductionBase::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("keep_dims", m_keep_dims);
    return true;
}

bool ReductionBase::reduction_axes_constant() const {
    // Returns false when there is no axes input, rather than asserting as get_reduction_axes does.
    return get_input_size() > 1 && detail::constant_input_values(*this, 1).has_value();
}

AxisSet ReductionBase::get_reduction_axes() const {
    QX_ASSERT(get_input_size() > 1, "The reduction has no axes input");
    const auto axes = detail::constant_input_values(*this, 1);
    if (!axes)
        QX_THROW("Reduction axes of ", get_friendly_name(), " are not constant");
    // An empty axes list returns before the rank is read, so it also works with a dynamic rank.
    if (axes->empty())
        return {};
    const auto& rank = get_input_partial_shape(0).rank();
    QX_ASSERT(rank.is_static(), "Reduction axes of ", get_friendly_name(), " need a static data rank");
    return detail::normalize_axes(*this, *axes, rank.get_length());
}

void ReductionBase::set_reduction_axes(const AxisSet& reduction_axes) {
    QX_ASSERT(get_input_size() > 0, "The reduction has no data input");
    // Replaces input 1 with a constant of the given axes and reruns inference, so the output shape
    // follows the new axes.
    set_argument(1, detail::make_axes_constant(reduction_axes.to_vector()));
    validate_and_infer_types();
}

void ReductionBase::validate_reduction_inputs() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 2, "Expected 2 inputs, got ", get_input_size(), ".");
    detail::validate_axes_input(*this, 1);
}

PartialShape ReductionBase::infer_reduction_output_shape(const PartialShape& input_shape) const {
    const auto& axes_shape = get_input_partial_shape(1);
    // True when the axes input is statically a 1-D list of length 0.
    const bool no_axes =
        axes_shape.is_static() && axes_shape.rank().get_length() == 1 && axes_shape[0].get_length() == 0;
    if (const auto axes = detail::constant_input_values(*this, 1)) {
        // Constant empty axes reduce nothing, so the input shape is returned unchanged even when
        // keep_dims is false.
        if (axes->empty())
            return input_shape;
        if (input_shape.rank().is_dynamic())
            return PartialShape::dynamic();
        // Example: input {2, 3, 4} with axes {1} gives {2, 1, 4} when keep_dims is true and {2, 4}
        // otherwise.
        const AxisSet reduced = detail::normalize_axes(*this, *axes, input_shape.rank().get_length());
        std::vector<Dimension> dims;
        for (size_t i = 0; i < input_shape.size(); ++i) {
            if (!reduced.count(i))
                dims.push_back(input_shape[i]);
            else if (m_keep_dims)
                dims.emplace_back(1);
        }
        return PartialShape(std::move(dims));
    }
    // Non-constant axes known to be empty also reduce nothing.
    if (no_axes)
        return input_shape;
    if (input_shape.rank().is_dynamic())
        return PartialShape::dynamic();
    const auto rank = input_shape.rank().get_length();
    if (m_keep_dims) {
        // Each dimension stays or becomes 1.
        std::vector<Dimension> dims;
        for (const auto& dim : input_shape)
            dims.emplace_back(dim.get_interval() | Interval(1));
        return PartialShape(std::move(dims));
    }
    // One axis (a scalar or a single-element list) removes exactly one dimension.
    if (axes_shape.is_static() && (axes_shape.rank().get_length() == 0 || axes_shape[0].get_length() == 1))
        return PartialShape::dynamic(rank - 1);
    // Otherwise the number of removed dimensions is unknown, so the rank is unknown too.
    return PartialShape::dynamic();
}

void ArithmeticReduction::validate_and_infer_types() {
    validate_reduction_inputs();
    const auto& type = get_input_element_type(0);
    // A dynamic element type passes, so validation can run before the types are known.
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real() || type.is_integral_number(),
                          "Element type of data input must be numeric. Got: ", type, ".");
    set_output_type(0, type, infer_reduction_output_shape(get_input_partial_shape(0)));
}

void LogicalReduction::validate_and_infer_types() {
    validate_reduction_inputs();
    const auto& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.compatible(element::boolean),
                          "Element type of data input must be boolean. Got: ", type, ".");
    // Output 0 is boolean whatever input type passed the check.
    set_output_type(0, element::boolean, infer_reduction_output_shape(get_input_partial_shape(0)));
}

}  // namespace qx::op::util
