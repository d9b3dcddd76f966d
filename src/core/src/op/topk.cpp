#include "quorvix/op/topk.hpp"

#include <algorithm>
#include <ostream>

#include "axis_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/element_convert.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/topk.hpp"

namespace qx {

template <>
EnumNames<op::TopKMode>& EnumNames<op::TopKMode>::get() {
    using Mode = op::TopKMode;
    static auto names = EnumNames<Mode>("op::TopKMode", {{"max", Mode::MAX}, {"min", Mode::MIN}});
    return names;
}

template <>
EnumNames<op::TopKSortType>& EnumNames<op::TopKSortType>::get() {
    static auto names = EnumNames<op::TopKSortType>("op::TopKSortType", {{"none", op::TopKSortType::NONE},
                                                                         {"index", op::TopKSortType::SORT_INDICES},
                                                                         {"value", op::TopKSortType::SORT_VALUES}});
    return names;
}

std::ostream& operator<<(std::ostream& s, const op::TopKMode& mode) {
    return s << as_string(mode);
}

std::ostream& operator<<(std::ostream& s, const op::TopKSortType& sort) {
    return s << as_string(sort);
}

namespace op::v11 {

namespace {

// The output length along the axis: min(k, length), over the whole range of the dimension.
Dimension topk_dimension(const Dimension& length, const std::optional<int64_t>& k) {
    if (!k) {
        // Anything from 0 up to the length.
        return Dimension(Interval(0, length.get_interval().get_max_val()));
    }
    const Interval& range = length.get_interval();
    return Dimension(Interval(std::min(*k, range.get_min_val()), std::min(*k, range.get_max_val())));
}

}  // namespace

TopK::TopK(const Output<Node>& data,
           const Output<Node>& k,
           int64_t axis,
           TopKMode mode,
           TopKSortType sort,
           const element::Type& index_element_type,
           bool stable)
    : Op({data, k}),
      m_axis(axis),
      m_mode(mode),
      m_sort(sort),
      m_index_element_type(index_element_type),
      m_stable(stable) {
    constructor_validate_and_infer_types();
}

TopK::TopK(const Output<Node>& data,
           const Output<Node>& k,
           int64_t axis,
           const std::string& mode,
           const std::string& sort,
           const element::Type& index_element_type,
           bool stable)
    : TopK(data, k, axis, as_enum<TopKMode>(mode), as_enum<TopKSortType>(sort), index_element_type, stable) {}

TopK::~TopK() = default;

size_t TopK::get_axis() const {
    const auto& rank = get_input_partial_shape(0).rank();
    QX_ASSERT(rank.is_static(), "The axis of TopK ", get_friendly_name(), " needs a static data rank");
    return detail::normalize_axis(*this, m_axis, rank.get_length());
}

size_t TopK::get_k() const {
    const auto k = detail::constant_input_values(*this, 1);
    return k && k->size() == 1 && k->front() >= 0 ? static_cast<size_t>(k->front()) : 0;
}

void TopK::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 2, "Expected 2 inputs, got ", get_input_size(), ".");
    const auto& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real() || type.is_integral_number(),
                          "Element type of data input must be numeric. Got: ", type, ".");
    NODE_VALIDATION_CHECK(this, m_index_element_type == element::i32 || m_index_element_type == element::i64,
                          "Index element type attribute should be either 'i32' or 'i64'. Got: ",
                          m_index_element_type, ".");
    const auto& k_type = get_input_element_type(1);
    NODE_VALIDATION_CHECK(this, k_type.is_dynamic() || k_type.is_integral_number(),
                          "K input must have an integer element type. Got: ", k_type, ".");
    NODE_VALIDATION_CHECK(this, get_input_partial_shape(1).rank().compatible(0),
                          "The 'K' input must be a scalar. Got shape: ", get_input_partial_shape(1), ".");
    std::optional<int64_t> k;
    if (const auto values = detail::constant_input_values(*this, 1); values && values->size() == 1) {
        k = values->front();
        NODE_VALIDATION_CHECK(this, *k >= 0, "The value of 'K' must not be negative. Got: ", *k, ".");
    }
    PartialShape shape = get_input_partial_shape(0);
    if (shape.rank().is_static()) {
        const size_t axis = detail::normalize_axis(*this, m_axis, shape.rank().get_length());
        shape[static_cast<std::ptrdiff_t>(axis)] = topk_dimension(shape[static_cast<std::ptrdiff_t>(axis)], k);
    }
    set_output_type(0, type, shape);
    set_output_type(1, m_index_element_type, shape);
}

bool TopK::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    visitor.on_attribute("mode", m_mode);
    visitor.on_attribute("sort", m_sort);
    visitor.on_attribute("index_element_type", m_index_element_type);
    visitor.on_attribute("stable", m_stable);
    return true;
}

std::shared_ptr<Node> TopK::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "Expected 2 inputs, got ", inputs.size(), ".");
    return std::make_shared<TopK>(inputs[0], inputs[1], m_axis, m_mode, m_sort, m_index_element_type, m_stable);
}

bool TopK::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 2 || inputs[1].get_size() != 1 || !inputs[1].get_element_type().is_integral_number())
        return false;
    const Tensor& data = inputs[0];
    const Shape& shape = data.get_shape();
    const auto rank = static_cast<int64_t>(shape.size());
    const int64_t k = element::cast_elements<int64_t>(inputs[1].data(), inputs[1].get_element_type(), 1)[0];
    if (k < 0 || m_axis < -rank || m_axis >= rank)
        return false;
    const auto axis = static_cast<std::ptrdiff_t>(m_axis < 0 ? m_axis + rank : m_axis);
    Shape out_shape = shape;
    out_shape[axis] = std::min(static_cast<size_t>(k), out_shape[axis]);
    const size_t out_k = out_shape[axis];
    const bool largest = m_mode == TopKMode::MAX;
    const bool by_index = m_sort == TopKSortType::SORT_INDICES;
    return dispatch_element_type(reference::NumericTypes{}, data.get_element_type(), [&]<class T>() {
        Tensor& values = reference::prepare_output(outputs, 0, data.get_element_type(), out_shape);
        Tensor& indices = reference::prepare_output(outputs, 1, m_index_element_type, out_shape);
        reference::topk(data.data<const T>(), values.data<T>(), indices.data(),
                        m_index_element_type == element::i64, shape, static_cast<size_t>(axis), out_k, largest,
                        by_index);
    });
}

bool TopK::has_evaluate() const {
    return reference::input_type_in<reference::NumericTypes>(*this) &&
           (m_index_element_type == element::i32 || m_index_element_type == element::i64);
}

}  // namespace op::v11
}  // namespace qx

QX_REGISTER_OPERATION(qx::op::v11::TopK, 11);
