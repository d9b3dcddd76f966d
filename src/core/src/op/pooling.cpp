/*
 * Implements MaxPool versions 1 and 8 and AvgPool versions 1 and 16 on shared helpers. Each node
 * packs its attributes into a PoolAttrs, and pooled_shape fills default strides, dilations and
 * pads, checks each spatial window against the data, computes the output shape and resolves pads
 * where the length is static. During validation, infer_pooled_shape writes those filled values
 * back into the node's members, so cloning and evaluation later reuse them. Evaluation recomputes
 * the shape from the concrete input, builds the window geometry and runs the max or average kernel
 * for the element type. v8 MaxPool also writes an index output.
 */
#include "quorvix/kernels/pooling.hpp"

#include <optional>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/util/window_geometry.hpp"
#include "util/eval.hpp"

namespace qx::op {

namespace {

// Pooling attributes with defaults filled in and pads resolved where the lengths are static.
struct PoolAttrs {
    // Its length fixes the number of spatial axes that every other list must match.
    Shape kernel;
    Strides strides;
    // Left empty by the versions without dilations, so pooled_shape fills ones.
    Strides dilations;
    // Stored as unsigned values, so pads here cannot be negative.
    Shape pads_begin;
    Shape pads_end;
    // Every initialiser in this file passes all seven members, so these defaults are not relied on
    // here.
    PadType auto_pad = PadType::EXPLICIT;
    RoundingType rounding = RoundingType::FLOOR;
};

// The pooled shape of `data`; checks the attributes against it.
PartialShape pooled_shape(const Node* node, const PartialShape& data, PoolAttrs& attrs) {
    // The data needs rank spatial + 2, with batch and channels first; for example, a two-length
    // kernel needs rank-4 data.
    const size_t spatial = attrs.kernel.size();
    NODE_VALIDATION_CHECK(node, spatial > 0, "The kernel attribute is empty.");
    NODE_VALIDATION_CHECK(node, data.rank().compatible(Dimension(static_cast<int64_t>(spatial + 2))),
                          "The data (", data, ") must have rank ", spatial + 2, ": batch, channels and one axis per kernel length.");
    // An empty list becomes one default per spatial axis, and a non-empty list must already have
    // exactly that many entries.
    const auto fill = [&](auto& values, auto value, const char* name) {
        if (values.empty())
            values.assign(spatial, value);
        NODE_VALIDATION_CHECK(node, values.size() == spatial, "The attribute ", name,
                              " needs one value per spatial axis: ", spatial, " expected, ", values.size(), " given.");
    };
    fill(attrs.strides, size_t{1}, "strides");
    fill(attrs.dilations, size_t{1}, "dilations");
    fill(attrs.pads_begin, size_t{0}, "pads_begin");
    fill(attrs.pads_end, size_t{0}, "pads_end");
    // Checked after filling, so the filled defaults are checked too.
    for (size_t i = 0; i < spatial; ++i)
        NODE_VALIDATION_CHECK(node, attrs.kernel[i] > 0 && attrs.strides[i] > 0 && attrs.dilations[i] > 0,
                              "Kernel, strides and dilations must be positive; got kernel ", attrs.kernel, ", strides ",
                              attrs.strides, " and dilations ", attrs.dilations, ".");
    // VALID replaces any given pads with zeros before the window is checked.
    if (attrs.auto_pad == PadType::VALID) {
        attrs.pads_begin.assign(spatial, 0);
        attrs.pads_end.assign(spatial, 0);
    }
    // With unknown rank only the output rank is known.
    if (data.rank().is_dynamic())
        return PartialShape::dynamic(Dimension(static_cast<int64_t>(spatial + 2)));

    // Batch and channel axes pass through unchanged.
    PartialShape out{data[0], data[1]};
    for (size_t i = 0; i < spatial; ++i) {
        const Dimension& length = data[i + 2];
        // extent is the span the window covers once dilation is applied, and it is this span that
        // must fit in the padded axis.
        const Dimension extent = window::dilated(Dimension(static_cast<int64_t>(attrs.kernel[i])), attrs.dilations[i]);
        const auto pb = static_cast<int64_t>(attrs.pads_begin[i]), pe = static_cast<int64_t>(attrs.pads_end[i]);
        NODE_VALIDATION_CHECK(node, window::window_fits(length, extent, pb, pe, attrs.auto_pad), "The window of spatial axis ",
                              i, " (", extent, " elements after dilation) is longer than the padded data (", length,
                              " with pads ", pb, " and ", pe, ").");
        // output_length takes a Dimension, so a dynamic or ranged input length still yields an
        // output length.
        out.push_back(window::output_length(length, extent, attrs.strides[i], pb, pe, attrs.auto_pad, attrs.rounding));
        // Pads are resolved to concrete values only for static lengths and written back into
        // attrs. For dynamic lengths the given pads stay.
        if (length.is_static()) {
            const auto [begin, end] =
                window::resolve_pads(length.get_length(), extent.get_length(), attrs.strides[i], pb, pe, attrs.auto_pad);
            attrs.pads_begin[i] = static_cast<size_t>(begin);
            attrs.pads_end[i] = static_cast<size_t>(end);
        }
    }
    return out;
}

// The pooled shape of the node's data; the strides, dilations and pads that inference filled in
// (defaults, resolved auto pads) are stored back into the node's attributes.
PartialShape infer_pooled_shape(const Node* node,
                                PoolAttrs attrs,
                                Strides& strides,
                                Shape& pads_begin,
                                Shape& pads_end,
                                Strides* dilations = nullptr) {
    // attrs is a copy, so pooled_shape fills it, and the filled values are then assigned to the
    // caller's member references.
    const auto out = pooled_shape(node, node->get_input_partial_shape(0), attrs);
    strides = attrs.strides;
    pads_begin = attrs.pads_begin;
    pads_end = attrs.pads_end;
    // Only versions with dilations pass this pointer; v1 nodes pass null.
    if (dilations)
        *dilations = attrs.dilations;
    return out;
}

reference::PoolGeometry geometry(const Shape& data, const Shape& out, const PoolAttrs& attrs) {
    return window::pool_geometry(data, out, attrs.kernel, attrs.strides, attrs.dilations, attrs.pads_begin,
                                 attrs.pads_end);
}

bool max_evaluable(const element::Type& type, size_t spatial) {
    // The kernels cover one to three spatial axes. The type list must stay in step with the
    // dispatch in evaluate_max_pool, whose last branch assumes int64_t.
    return spatial >= 1 && spatial <= 3 &&
           (eval::is_float_computed(type) || type == element::f64 || type == element::i8 || type == element::u8 ||
            type == element::i32 || type == element::i64);
}

// Max pooling of inputs[0] into outputs[0] and, when `index_type` is given, the indices into
// outputs[1].
bool evaluate_max_pool(TensorVector& outputs, const TensorVector& inputs, const Node* node, PoolAttrs attrs,
                       const element::Type* index_type, int64_t axis) {
    const auto& type = inputs[0].get_element_type();
    const Shape& data = inputs[0].get_shape();
    // Checked again here, so a call for an unsupported type or rank returns false.
    if (!max_evaluable(type, attrs.kernel.size()))
        return false;
    // Recomputed from the concrete input shape, so the result is static. Because attrs is held by
    // value, pooled_shape can resolve pads here without touching the node.
    const Shape out = pooled_shape(node, data, attrs).get_shape();
    const auto g = geometry(data, out, attrs);
    qx::prepare_output(outputs[0], type, out);
    // Indices are written straight into an i64 output (through a buffer for i32).
    std::optional<eval::Output<int64_t>> indices;
    if (index_type) {
        // The index output takes the node's index type and the pooled shape.
        qx::prepare_output(outputs[1], *index_type, out);
        indices.emplace(outputs[1]);
    }
    size_t modulus = 1;
    // modulus is the product of the data lengths from axis onward; for example, data {1,2,4,4}
    // gives 32 for axis 0 and 16 for axis 2. The max with 1 keeps a zero length from passing 0 to
    // the kernel.
    for (size_t i = static_cast<size_t>(axis); i < data.size(); ++i)
        modulus *= data[i];
    // zero only carries the element type T, and the kernel runs on the wrapped data before commit.
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> in(inputs[0]);
        eval::Output<T> result(outputs[0]);
        kernels::max_pool(in.data(), result.data(), indices ? indices->data() : nullptr, g, std::max<size_t>(modulus, 1));
        result.commit();
    };
    // Every type that is_float_computed accepts runs as float. The final branch is int64_t and is
    // reached only by the types max_evaluable left.
    if (eval::is_float_computed(type))
        compute(float{});
    else if (type == element::f64)
        compute(double{});
    else if (type == element::i8)
        compute(int8_t{});
    else if (type == element::u8)
        compute(uint8_t{});
    else if (type == element::i32)
        compute(int32_t{});
    else
        compute(int64_t{});
    // Indices are committed after the values, once the kernel has filled them.
    if (indices)
        indices->commit();
    return true;
}

bool avg_evaluable(const element::Type& type, size_t spatial) {
    // Average pooling accepts only float-computed types and f64, with one to three spatial axes.
    return (eval::is_float_computed(type) || type == element::f64) && spatial >= 1 && spatial <= 3;
}

bool evaluate_avg_pool(TensorVector& outputs, const TensorVector& inputs, const Node* node, PoolAttrs attrs,
                       bool exclude_pad) {
    // Tensor counts are checked here, since both AvgPool versions call this directly.
    if (inputs.size() != 1 || outputs.size() != 1)
        return false;
    const auto& type = inputs[0].get_element_type();
    if (!avg_evaluable(type, attrs.kernel.size()))
        return false;
    const Shape& data = inputs[0].get_shape();
    const Shape out = pooled_shape(node, data, attrs).get_shape();
    const auto g = geometry(data, out, attrs);
    qx::prepare_output(outputs[0], type, out);
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> in(inputs[0]);
        eval::Output<T> result(outputs[0]);
        kernels::avg_pool(in.data(), result.data(), g, exclude_pad);
        result.commit();
    };
    // Only f64 runs as double; every other type avg_evaluable admits is computed as float.
    if (type == element::f64)
        compute(double{});
    else
        compute(float{});
    return true;
}

}  // namespace

// --- MaxPoolBase -------------------------------------------------------------------------------

namespace util {

// Stores the attributes without validating. Each derived constructor calls
// constructor_validate_and_infer_types once its own members are set.
MaxPoolBase::MaxPoolBase(const Output<Node>& arg,
                         const Strides& strides,
                         const Shape& pads_begin,
                         const Shape& pads_end,
                         const Shape& kernel,
                         RoundingType rounding_type,
                         const PadType& auto_pad)
    : Op({arg}),
      m_kernel(kernel),
      m_strides(strides),
      m_pads_begin(pads_begin),
      m_pads_end(pads_end),
      m_rounding_type(rounding_type),
      m_auto_pad(auto_pad) {}

MaxPoolBase::~MaxPoolBase() = default;

}  // namespace util

// --- MaxPool v1 --------------------------------------------------------------------------------

namespace v1 {

MaxPool::MaxPool(const Output<Node>& arg,
                 const Strides& strides,
                 const Shape& pads_begin,
                 const Shape& pads_end,
                 const Shape& kernel,
                 RoundingType rounding_type,
                 const PadType& auto_pad)
    : MaxPoolBase(arg, strides, pads_begin, pads_end, kernel, rounding_type, auto_pad) {
    constructor_validate_and_infer_types();
}

MaxPool::~MaxPool() = default;

bool MaxPool::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("strides", m_strides);
    visitor.on_attribute("pads_begin", m_pads_begin);
    visitor.on_attribute("pads_end", m_pads_end);
    visitor.on_attribute("kernel", m_kernel);
    visitor.on_attribute("rounding_type", m_rounding_type);
    visitor.on_attribute("auto_pad", m_auto_pad);
    return true;
}

void MaxPool::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "MaxPool takes one input; it has ", get_input_size(), ".");
    // Dilations stay empty so ones are filled, and the filled strides and resolved pads are stored
    // back into the members.
    const auto out = infer_pooled_shape(
        this, {m_kernel, m_strides, {}, m_pads_begin, m_pads_end, m_auto_pad, m_rounding_type}, m_strides,
        m_pads_begin, m_pads_end);
    set_output_type(0, get_input_element_type(0), out);
}

std::shared_ptr<Node> MaxPool::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "MaxPool takes one input; ", inputs.size(), " given.");
    // Cloning passes the stored, already filled attributes, so the clone validates the same
    // values.
    return std::make_shared<MaxPool>(inputs[0], m_strides, m_pads_begin, m_pads_end, m_kernel, m_rounding_type,
                                     m_auto_pad);
}

bool MaxPool::has_evaluate() const {
    return max_evaluable(get_input_element_type(0), m_kernel.size());
}

bool MaxPool::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 1 || outputs.size() != 1)
        return false;
    // v1 has a single output, so there is no index type, and axis 0 makes the modulus the whole
    // data size.
    return evaluate_max_pool(outputs, inputs, this,
                             {m_kernel, m_strides, {}, m_pads_begin, m_pads_end, m_auto_pad, m_rounding_type}, nullptr,
                             0);
}

}  // namespace v1

// --- MaxPool v8 --------------------------------------------------------------------------------

namespace v8 {

MaxPool::MaxPool(const Output<Node>& arg,
                 const Strides& strides,
                 const Strides& dilations,
                 const Shape& pads_begin,
                 const Shape& pads_end,
                 const Shape& kernel,
                 RoundingType rounding_type,
                 const PadType& auto_pad,
                 const element::Type& index_element_type,
                 int64_t axis)
    : MaxPoolBase(arg, strides, pads_begin, pads_end, kernel, rounding_type, auto_pad),
      m_dilations(dilations),
      m_index_element_type(index_element_type),
      m_axis(axis) {
    constructor_validate_and_infer_types();
}

MaxPool::~MaxPool() = default;

bool MaxPool::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("strides", m_strides);
    visitor.on_attribute("dilations", m_dilations);
    visitor.on_attribute("pads_begin", m_pads_begin);
    visitor.on_attribute("pads_end", m_pads_end);
    visitor.on_attribute("kernel", m_kernel);
    visitor.on_attribute("rounding_type", m_rounding_type);
    visitor.on_attribute("auto_pad", m_auto_pad);
    visitor.on_attribute("index_element_type", m_index_element_type);
    visitor.on_attribute("axis", m_axis);
    return true;
}

void MaxPool::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "MaxPool takes one input; it has ", get_input_size(), ".");
    // Checked first, because the second output takes this type.
    NODE_VALIDATION_CHECK(this, m_index_element_type == element::i32 || m_index_element_type == element::i64,
                          "The index element type must be i32 or i64; got ", m_index_element_type, ".");
    const auto out = infer_pooled_shape(
        this, {m_kernel, m_strides, m_dilations, m_pads_begin, m_pads_end, m_auto_pad, m_rounding_type}, m_strides,
        m_pads_begin, m_pads_end, &m_dilations);
    const auto rank = static_cast<int64_t>(m_kernel.size() + 2);
    // The range comes from the rank implied by the kernel: a two-length kernel gives rank 4 and
    // axes -4 to 3. A negative axis is stored normalised; for example, -3 becomes 1.
    NODE_VALIDATION_CHECK(this, m_axis >= -rank && m_axis < rank, "The axis ", m_axis, " is out of the range [", -rank,
                          ", ", rank - 1, "].");
    if (m_axis < 0)
        m_axis += rank;
    set_output_type(0, get_input_element_type(0), out);
    // Indices have the same pooled shape as the values.
    set_output_type(1, m_index_element_type, out);
}

std::shared_ptr<Node> MaxPool::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "MaxPool takes one input; ", inputs.size(), " given.");
    return std::make_shared<MaxPool>(inputs[0], m_strides, m_dilations, m_pads_begin, m_pads_end, m_kernel,
                                     m_rounding_type, m_auto_pad, m_index_element_type, m_axis);
}

bool MaxPool::has_evaluate() const {
    return max_evaluable(get_input_element_type(0), m_kernel.size());
}

bool MaxPool::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // v8 needs both outputs, values and indices.
    if (inputs.size() != 1 || outputs.size() != 2)
        return false;
    const auto rank = static_cast<int64_t>(inputs[0].get_shape().size());
    // The axis is normalised again against the concrete rank, and an out-of-range axis makes
    // evaluate return false.
    const int64_t axis = m_axis < 0 ? m_axis + rank : m_axis;
    if (axis < 0 || axis >= rank)
        return false;
    return evaluate_max_pool(outputs, inputs, this,
                             {m_kernel, m_strides, m_dilations, m_pads_begin, m_pads_end, m_auto_pad, m_rounding_type},
                             &m_index_element_type, axis);
}

}  // namespace v8

// --- AvgPool -----------------------------------------------------------------------------------

namespace v1 {

AvgPool::AvgPool(const Output<Node>& arg,
                 const Strides& strides,
                 const Shape& pads_begin,
                 const Shape& pads_end,
                 const Shape& kernel,
                 bool exclude_pad,
                 RoundingType rounding_type,
                 const PadType& auto_pad)
    : Op({arg}),
      m_kernel(kernel),
      m_strides(strides),
      m_pads_begin(pads_begin),
      m_pads_end(pads_end),
      m_exclude_pad(exclude_pad),
      m_rounding_type(rounding_type),
      m_auto_pad(auto_pad) {
    // Unlike MaxPool, AvgPool stores its attributes directly rather than through a base class.
    constructor_validate_and_infer_types();
}

AvgPool::~AvgPool() = default;

bool AvgPool::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("kernel", m_kernel);
    visitor.on_attribute("strides", m_strides);
    visitor.on_attribute("pads_begin", m_pads_begin);
    visitor.on_attribute("pads_end", m_pads_end);
    // Serialised as exclude-pad with a hyphen, unlike the other attribute names.
    visitor.on_attribute("exclude-pad", m_exclude_pad);
    visitor.on_attribute("auto_pad", m_auto_pad);
    visitor.on_attribute("rounding_type", m_rounding_type);
    return true;
}

void AvgPool::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "AvgPool takes one input; it has ", get_input_size(), ".");
    // Same fill-in as MaxPool v1: no dilations, with strides and pads written back.
    const auto out = infer_pooled_shape(
        this, {m_kernel, m_strides, {}, m_pads_begin, m_pads_end, m_auto_pad, m_rounding_type}, m_strides,
        m_pads_begin, m_pads_end);
    set_output_type(0, get_input_element_type(0), out);
}

std::shared_ptr<Node> AvgPool::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "AvgPool takes one input; ", inputs.size(), " given.");
    return std::make_shared<AvgPool>(inputs[0], m_strides, m_pads_begin, m_pads_end, m_kernel, m_exclude_pad,
                                     m_rounding_type, m_auto_pad);
}

bool AvgPool::has_evaluate() const {
    return avg_evaluable(get_input_element_type(0), m_kernel.size());
}

bool AvgPool::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // evaluate_avg_pool returns false unless there is exactly one input and one output.
    return evaluate_avg_pool(outputs, inputs, this,
                             {m_kernel, m_strides, {}, m_pads_begin, m_pads_end, m_auto_pad, m_rounding_type},
                             m_exclude_pad);
}

}  // namespace v1

namespace v16 {

AvgPool::AvgPool(const Output<Node>& arg,
                 const Strides& strides,
                 const Strides& dilations,
                 const Shape& pads_begin,
                 const Shape& pads_end,
                 const Shape& kernel,
                 bool exclude_pad,
                 RoundingType rounding_type,
                 const PadType& auto_pad)
    : Op({arg}),
      m_kernel(kernel),
      m_strides(strides),
      m_dilations(dilations),
      m_pads_begin(pads_begin),
      m_pads_end(pads_end),
      m_exclude_pad(exclude_pad),
      m_rounding_type(rounding_type),
      m_auto_pad(auto_pad) {
    constructor_validate_and_infer_types();
}

AvgPool::~AvgPool() = default;

bool AvgPool::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("kernel", m_kernel);
    visitor.on_attribute("strides", m_strides);
    visitor.on_attribute("dilations", m_dilations);
    visitor.on_attribute("pads_begin", m_pads_begin);
    visitor.on_attribute("pads_end", m_pads_end);
    visitor.on_attribute("exclude-pad", m_exclude_pad);
    visitor.on_attribute("auto_pad", m_auto_pad);
    visitor.on_attribute("rounding_type", m_rounding_type);
    return true;
}

void AvgPool::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "AvgPool takes one input; it has ", get_input_size(), ".");
    // Passing m_dilations lets the filled default dilations be stored as well.
    const auto out = infer_pooled_shape(
        this, {m_kernel, m_strides, m_dilations, m_pads_begin, m_pads_end, m_auto_pad, m_rounding_type}, m_strides,
        m_pads_begin, m_pads_end, &m_dilations);
    set_output_type(0, get_input_element_type(0), out);
}

std::shared_ptr<Node> AvgPool::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "AvgPool takes one input; ", inputs.size(), " given.");
    return std::make_shared<AvgPool>(inputs[0], m_strides, m_dilations, m_pads_begin, m_pads_end, m_kernel,
                                     m_exclude_pad, m_rounding_type, m_auto_pad);
}

bool AvgPool::has_evaluate() const {
    return avg_evaluable(get_input_element_type(0), m_kernel.size());
}

bool AvgPool::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate_avg_pool(outputs, inputs, this,
                             {m_kernel, m_strides, m_dilations, m_pads_begin, m_pads_end, m_auto_pad, m_rounding_type},
                             m_exclude_pad);
}

}  // namespace v16
}  // namespace qx::op

// Registers each class under its version number.
QX_REGISTER_OPERATION(qx::op::v1::MaxPool, 1);
QX_REGISTER_OPERATION(qx::op::v8::MaxPool, 8);
QX_REGISTER_OPERATION(qx::op::v1::AvgPool, 1);
QX_REGISTER_OPERATION(qx::op::v16::AvgPool, 16);
