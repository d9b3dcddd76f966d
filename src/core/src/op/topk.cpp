/*
 * Implements TopK in three versions that share helpers. Output 0 holds the selected values in the
 * data's type. Output 1 holds their indices in i32 or i64. Both outputs have the data's shape,
 * except that the axis dimension becomes min(k, length). Shape inference checks the inputs and the
 * index type, and it reads k only when input 1 is a constant. v1 and v3 construct through init and
 * store the normalised axis. v11 sets its members directly, accepts k of any integer type and
 * normalises the axis on demand.
 */
#include "op/util/input_types.hpp"
#include "quorvix/op/topk.hpp"

#include <algorithm>
#include <ostream>

#include "axis_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/topk.hpp"

namespace qx {

template <>
EnumNames<op::TopKMode>& EnumNames<op::TopKMode>::get() {
    using Mode = op::TopKMode;
    // Maps the mode strings "max" and "min" to the enum, for string construction and attribute
    // visiting.
    static auto names = EnumNames<Mode>("op::TopKMode", {{"max", Mode::MAX}, {"min", Mode::MIN}});
    return names;
}

template <>
EnumNames<op::TopKSortType>& EnumNames<op::TopKSortType>::get() {
    // "index" selects SORT_INDICES, "value" selects SORT_VALUES and "none" selects NONE.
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

namespace op {
namespace {

// The output length along the axis: min(k, length), over the whole range of the dimension.
Dimension topk_dimension(const Dimension& length, const std::optional<int64_t>& k) {
    // With k unknown, only the upper bound of the length survives, and the lower bound drops to 0.
    if (!k) {
        // Anything from 0 up to the length.
        return Dimension(Interval(0, length.get_interval().get_max_val()));
    }
    const Interval& range = length.get_interval();
    // Each end of the interval is clamped to k. A length of [2, 10] with k 5 gives [2, 5], and
    // with k 1 it gives [1, 1].
    return Dimension(Interval(std::min(*k, range.get_min_val()), std::min(*k, range.get_max_val())));
}

// Checks the inputs and the index type and sets both outputs; the axis normalised against the
// data's rank when the rank is known. k is of type i64, or of any integer type with `any_integer_k`.
std::optional<size_t> infer_topk(Node& node,
                                 int64_t provided_axis,
                                 const element::Type& index_element_type,
                                 bool any_integer_k) {
    NODE_VALIDATION_CHECK(&node, node.get_input_size() == 2, "Expected 2 inputs, got ", node.get_input_size(), ".");
    const auto& type = node.get_input_element_type(0);
    NODE_VALIDATION_CHECK(&node, type.is_dynamic() || type.is_real() || type.is_integral_number(),
                          "Element type of data input must be numeric. Got: ", type, ".");
    NODE_VALIDATION_CHECK(&node, index_element_type == element::i32 || index_element_type == element::i64,
                          "Index element type attribute should be either 'i32' or 'i64'. Got: ",
                          index_element_type, ".");
    const auto& k_type = node.get_input_element_type(1);
    // v11 always passes true here; v1 and v3 decide through any_integer_k().
    if (any_integer_k)
        NODE_VALIDATION_CHECK(&node, k_type.is_dynamic() || k_type.is_integral_number(),
                              "K input must have an integer element type. Got: ", k_type, ".");
    else
        NODE_VALIDATION_CHECK(&node, k_type.is_dynamic() || k_type == element::i64,
                              "K input element type must be i64. Got: ", k_type, ".");
    NODE_VALIDATION_CHECK(&node, node.get_input_partial_shape(1).rank().compatible(0),
                          "The 'K' input must be a scalar. Got shape: ", node.get_input_partial_shape(1), ".");
    std::optional<int64_t> k;
    // k is known only when input 1 is a constant holding one value, and a negative constant is
    // refused. In any other case k stays unknown and the axis dimension becomes a range.
    if (const auto values = detail::constant_input_values(node, 1); values && values->size() == 1) {
        k = values->front();
        NODE_VALIDATION_CHECK(&node, *k >= 0, "The value of 'K' must not be negative. Got: ", *k, ".");
    }
    PartialShape shape = node.get_input_partial_shape(0);
    std::optional<size_t> axis;
    // With a dynamic data rank, no axis is normalised and both outputs keep the data's dynamic
    // shape.
    if (shape.rank().is_static()) {
        axis = detail::normalize_axis(node, provided_axis, shape.rank().get_length());
        shape[static_cast<std::ptrdiff_t>(*axis)] = topk_dimension(shape[static_cast<std::ptrdiff_t>(*axis)], k);
    }
    node.set_output_type(0, type, shape);
    node.set_output_type(1, index_element_type, shape);
    return axis;
}

size_t constant_k(const Node& node) {
    const auto k = detail::constant_input_values(node, 1);
    // Returns 0 when k is not a single non-negative constant, so 0 cannot be told apart from a
    // real k of 0.
    return k && k->size() == 1 && k->front() >= 0 ? static_cast<size_t>(k->front()) : 0;
}

bool evaluate_topk(TensorVector& outputs,
                   const TensorVector& inputs,
                   int64_t provided_axis,
                   TopKMode mode,
                   TopKSortType sort,
                   const element::Type& index_element_type) {
    // Returns false so the caller can fall back when k is not a single integer.
    if (inputs.size() != 2 || inputs[1].get_size() != 1 || !inputs[1].get_element_type().is_integral_number())
        return false;
    const Tensor& data = inputs[0];
    const Shape& shape = data.get_shape();
    const auto rank = static_cast<int64_t>(shape.size());
    // k is converted to int64 whatever its integer type.
    const int64_t k = element::cast_elements<int64_t>(inputs[1].data(), inputs[1].get_element_type(), 1)[0];
    // A negative k or an axis outside [-rank, rank) is refused here instead of thrown on.
    if (k < 0 || provided_axis < -rank || provided_axis >= rank)
        return false;
    const auto axis = static_cast<std::ptrdiff_t>(provided_axis < 0 ? provided_axis + rank : provided_axis);
    Shape out_shape = shape;
    // The axis length is clamped to k: a length of 4 with k 10 keeps 4, and with k 2 it becomes 2.
    out_shape[axis] = std::min(static_cast<size_t>(k), out_shape[axis]);
    const size_t out_k = out_shape[axis];
    const bool largest = mode == TopKMode::MAX;
    // Only SORT_INDICES asks the reference to order by index; NONE and SORT_VALUES both pass
    // false.
    const bool by_index = sort == TopKSortType::SORT_INDICES;
    // Instantiated for the data's element type from NumericTypes. The indices buffer stays
    // untyped, and a flag tells the reference whether it holds i64 or i32.
    return dispatch_element_type(reference::NumericTypes{}, data.get_element_type(), [&]<class T>() {
        Tensor& values = reference::prepare_output(outputs, 0, data.get_element_type(), out_shape);
        Tensor& indices = reference::prepare_output(outputs, 1, index_element_type, out_shape);
        reference::topk(data.data<const T>(), values.data<T>(), indices.data(), index_element_type == element::i64,
                        shape, static_cast<size_t>(axis), out_k, largest, by_index);
    });
}

bool has_topk_evaluate(const Node& node, const element::Type& index_element_type) {
    // Evaluation also needs an index type that the reference can write, i32 or i64.
    return reference::input_type_in<reference::NumericTypes>(node) &&
           (index_element_type == element::i32 || index_element_type == element::i64);
}

}  // namespace

// --- v1 and v3 -------------------------------------------------------------------------------

namespace v1 {

TopK::TopK(const Output<Node>& data,
           const Output<Node>& k,
           int64_t axis,
           TopKMode mode,
           TopKSortType sort,
           const element::Type& index_element_type) {
    init(data, k, axis, mode, sort, index_element_type);
}

void TopK::init(const Output<Node>& data,
                const Output<Node>& k,
                int64_t axis,
                TopKMode mode,
                TopKSortType sort,
                const element::Type& index_element_type) {
    // The inputs and attributes must be in place before validation runs, because validation reads
    // all of them.
    set_arguments(OutputVector{data, k});
    set_axis(axis);
    m_mode = mode;
    m_sort = sort;
    set_index_element_type(index_element_type);
    constructor_validate_and_infer_types();
}

TopK::TopK(const Output<Node>& data,
           const Output<Node>& k,
           int64_t axis,
           const std::string& mode,
           const std::string& sort,
           const element::Type& index_element_type)
    : TopK(data, k, axis, as_enum<TopKMode>(mode), as_enum<TopKSortType>(sort), index_element_type) {}

TopK::~TopK() = default;

size_t TopK::get_k() const {
    return constant_k(*this);
}

void TopK::validate_and_infer_types() {
    // m_axis receives the normalised axis only when the data rank is static, while
    // get_provided_axis keeps the value as given.
    if (const auto axis = infer_topk(*this, get_provided_axis(), m_index_element_type, any_integer_k()))
        m_axis = *axis;
}

bool TopK::visit_attributes(AttributeVisitor& visitor) {
    // Goes through a local copy so that a visitor which writes the axis stores it again through
    // set_axis.
    int64_t axis = get_provided_axis();
    visitor.on_attribute("axis", axis);
    set_axis(axis);
    visitor.on_attribute("mode", m_mode);
    visitor.on_attribute("sort", m_sort);
    visitor.on_attribute("index_element_type", m_index_element_type);
    return true;
}

std::shared_ptr<Node> TopK::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "Expected 2 inputs, got ", inputs.size(), ".");
    // The clone is rebuilt from the provided axis, not the normalised one, so it is normalised
    // again against its own inputs.
    return std::make_shared<TopK>(inputs[0], inputs[1], get_provided_axis(), m_mode, m_sort, m_index_element_type);
}

bool TopK::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate_topk(outputs, inputs, get_provided_axis(), m_mode, m_sort, m_index_element_type);
}

bool TopK::has_evaluate() const {
    return has_topk_evaluate(*this, m_index_element_type);
}

}  // namespace v1

namespace v3 {

TopK::TopK(const Output<Node>& data,
           const Output<Node>& k,
           int64_t axis,
           TopKMode mode,
           TopKSortType sort,
           const element::Type& index_element_type) {
    init(data, k, axis, mode, sort, index_element_type);
}

TopK::TopK(const Output<Node>& data,
           const Output<Node>& k,
           int64_t axis,
           const std::string& mode,
           const std::string& sort,
           const element::Type& index_element_type)
    : TopK(data, k, axis, as_enum<TopKMode>(mode), as_enum<TopKSortType>(sort), index_element_type) {}

TopK::~TopK() = default;

std::shared_ptr<Node> TopK::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "Expected 2 inputs, got ", inputs.size(), ".");
    return std::make_shared<TopK>(inputs[0], inputs[1], get_provided_axis(), m_mode, m_sort, m_index_element_type);
}

}  // namespace v3

// --- v11 -------------------------------------------------------------------------------------

namespace v11 {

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
    // Normalised on every call from the stored value, so the data rank must be static by then.
    QX_ASSERT(rank.is_static(), "The axis of TopK ", get_friendly_name(), " needs a static data rank");
    return detail::normalize_axis(*this, m_axis, rank.get_length());
}

size_t TopK::get_k() const {
    return constant_k(*this);
}

void TopK::validate_and_infer_types() {
    // The normalised axis is thrown away, because v11 keeps only the provided one.
    infer_topk(*this, m_axis, m_index_element_type, true);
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
    // Passes the raw axis, which evaluate_topk normalises against the runtime rank.
    return evaluate_topk(outputs, inputs, m_axis, m_mode, m_sort, m_index_element_type);
}

bool TopK::has_evaluate() const {
    return has_topk_evaluate(*this, m_index_element_type);
}

}  // namespace v11
}  // namespace op
}  // namespace qx

QX_REGISTER_OPERATION(qx::op::v1::TopK, 1);
QX_REGISTER_OPERATION(qx::op::v3::TopK, 3);
QX_REGISTER_OPERATION(qx::op::v11::TopK, 11);
