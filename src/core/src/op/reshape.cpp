/*
 * Computes Reshape's output shape from its target-shape input, checks it against the input's
 * element count, and copies data unchanged on evaluation. validate_and_infer_types reads the
 * target entries, which may be only bounded, through shape_ops::bounded_values and hands them to
 * reshape_shape. reshape_shape resolves special_zero copies and the single -1 entry, using
 * inferred_length for the -1. Before products are compared or divided, product_without_shared
 * cancels dimensions known to be equal. evaluate and output_shape feed exact target values through
 * the same reshape_shape, so static and partial inference follow one set of rules.
 */
#include "quorvix/op/reshape.hpp"

#include <algorithm>

#include "quorvix/base/symbol.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v1 {
namespace {

// Rounds up for a non-negative a and positive b, e.g. (7 + 2 - 1) / 2 = 4.
int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

using Entry = shape_ops::BoundedValue;

// The product of `dims` leaving out those whose symbol one of `others` shares (each used once).
Dimension product_without_shared(const std::vector<Dimension>& dims, std::vector<Dimension> others) {
    // Dimensions without a symbol never match, so they always multiply in. Erasing the match means
    // each entry of `others` cancels at most one entry of `dims`: dims {A, A} against others {A}
    // leaves A.
    Dimension p(1);
    for (const auto& dim : dims) {
        auto same = std::find_if(others.begin(), others.end(), [&](const Dimension& other) {
            return dim.has_symbol() && symbol::are_equal(dim.get_symbol(), other.get_symbol());
        });
        if (same != others.end())
            others.erase(same);
        else
            p *= dim;
    }
    return p;
}

// The length of the -1 entry: the input's element count divided by the other entries'.
// Dimensions known to be equal (copied by special_zero, or sharing a symbol) cancel out.
Dimension inferred_length(const Node* node,
                          const PartialShape& in,
                          const std::vector<Dimension>& others,
                          const std::vector<Dimension>& in_dims) {
    // Cancels each side against the other. For input {2,3,4} and target {4,-1} nothing has a
    // symbol, so total is 24 and known is 4, giving 6.
    const Dimension total = product_without_shared(in_dims, others);
    const Dimension known = product_without_shared(others, in_dims);
    if (total.is_static() && known.is_static()) {
        const int64_t t = total.get_length(), k = known.get_length();
        // A zero among the other entries leaves nothing to divide by. That is only consistent if
        // the input is empty too, and then the -1 entry becomes 0.
        if (k == 0) {
            NODE_VALIDATION_CHECK(node, t == 0, "Cannot infer the '-1' dimension of the output shape: the other ",
                                  "dimensions hold no elements, but the input shape ", in, " has ", t, ".");
            return Dimension(0);
        }
        NODE_VALIDATION_CHECK(node, t % k == 0, "Non-'-1' output dimensions do not evenly divide the input dimensions ",
                              "(input shape ", in, ").");
        return Dimension(t / k);
    }
    // With intervals the bound is total over known: for t = [10,20] and k = [2,4], lower =
    // ceil(10/4) = 3 and upper = 20/2 = 10. If k may be 0, no bound follows.
    const Interval& t = total.get_interval();
    const Interval& k = known.get_interval();
    if (k.get_min_val() == 0)
        return Dimension::dynamic();
    const int64_t lower = k.has_upper_bound() ? ceil_div(t.get_min_val(), k.get_max_val()) : 0;
    // upper stays -1 when the total has no upper bound, and then the lower > upper test is
    // skipped.
    const int64_t upper = t.has_upper_bound() ? t.get_max_val() / k.get_min_val() : -1;
    return upper != -1 && lower > upper ? Dimension::dynamic() : Dimension(lower, upper);
}

// The output shape: an exact 0 with special_zero copies the input dimension, an exact -1 is
// inferred, an inexact entry that may be 0 with special_zero is unknown.
PartialShape reshape_shape(const Node* node, const PartialShape& in, const std::vector<Entry>& target, bool special_zero) {
    std::vector<Dimension> dims;
    // Marks entries filled from the input by special_zero. inferred_length and the final check use
    // these marks to leave those dimensions out of both products.
    std::vector<bool> copied(target.size(), false);
    int64_t minus_one = -1;
    for (size_t i = 0; i < target.size(); ++i) {
        const Entry& entry = target[i];
        if (!entry.exact) {
            // An entry that is only bounded and may be 0 could be a copy of the input dimension,
            // so nothing is known about it.
            const bool may_copy = special_zero && entry.dim.get_min_length() == 0;
            dims.push_back(may_copy ? Dimension::dynamic() : entry.dim);
            continue;
        }
        const int64_t v = entry.value;
        NODE_VALIDATION_CHECK(node, v >= -1, "Dim size cannot be less than -1; the output shape has ", v, ".");
        if (v == -1) {
            NODE_VALIDATION_CHECK(node, minus_one == -1, "More than one dimension has size of -1 (", minus_one,
                                  " and ", i, ").");
            minus_one = static_cast<int64_t>(i);
            // Holds a placeholder until the -1 length is inferred below.
            dims.emplace_back(1);
        } else if (v == 0 && special_zero) {
            // A special_zero entry copies the input dimension at the same index, so that index
            // must exist in the input.
            NODE_VALIDATION_CHECK(node, in.rank().is_dynamic() || i < in.size(), "Shape input entry ", i,
                                  " is 0 with special_zero, but the input has rank ", in.rank(), ".");
            dims.push_back(in.rank().is_dynamic() ? Dimension::dynamic() : in[i]);
            copied[i] = true;
        } else {
            dims.emplace_back(v);
        }
    }
    if (minus_one >= 0 && in.rank().is_dynamic()) {
        dims[minus_one] = Dimension::dynamic();
    } else if (minus_one >= 0) {
        // Copied dimensions appear on both sides and are dropped from both. For input {2,3,4},
        // target {0,-1} with special_zero: others is empty, in_dims is {3,4}, and the result is
        // {2,12}.
        std::vector<Dimension> others, in_dims;
        for (size_t i = 0; i < dims.size(); ++i)
            if (!copied[i] && static_cast<int64_t>(i) != minus_one)
                others.push_back(dims[i]);
        for (size_t i = 0; i < in.size(); ++i)
            if (i >= copied.size() || !copied[i])
                in_dims.push_back(in[i]);
        dims[minus_one] = inferred_length(node, in, others, in_dims);
    }
    PartialShape out(dims);
    // With no -1, the element counts must match once shared dimensions cancel. The check only
    // fails when both products are fully static.
    if (minus_one < 0 && in.rank().is_static()) {
        const std::vector<Dimension> in_dims(in.begin(), in.end());
        const Dimension total = product_without_shared(in_dims, dims), result = product_without_shared(dims, in_dims);
        NODE_VALIDATION_CHECK(node, !total.is_static() || !result.is_static() || total == result,
                              "Requested output shape ", out, " is incompatible with input shape ", in, ".");
    }
    return out;
}

std::vector<Entry> exact_entries(const std::vector<int64_t>& values) {
    std::vector<Entry> entries;
    for (int64_t v : values)
        entries.push_back({true, v, {}});
    return entries;
}

}  // namespace

Reshape::Reshape(const Output<Node>& data, const Output<Node>& target_shape, bool special_zero)
    : Op({data, target_shape}),
      m_special_zero(special_zero) {
    constructor_validate_and_infer_types();
}

Reshape::~Reshape() = default;

void Reshape::validate_and_infer_types() {
    shape_ops::check_integer_list(this, 1, "shape", true);
    const PartialShape& in = get_input_partial_shape(0);
    const PartialShape& target_shape = get_input_partial_shape(1);
    PartialShape out = PartialShape::dynamic();
    if (const auto entries = shape_ops::bounded_values(this, 1)) {
        out = reshape_shape(this, in, *entries, m_special_zero);
    } else if (target_shape.is_static()) {
        // Only the target's length is known, so only the output rank is: a target of shape [3]
        // gives rank 3 with dynamic dimensions.
        out = PartialShape::dynamic(static_cast<int64_t>(shape_size(target_shape.get_shape())));
    }
    set_output_type(0, get_input_element_type(0), out);
}

bool Reshape::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("special_zero", m_special_zero);
    return true;
}

std::shared_ptr<Node> Reshape::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Reshape>(inputs.at(0), inputs.at(1), m_special_zero);
}

bool Reshape::has_evaluate() const {
    // Evaluation reads the target values as integers, so only an integral target type can be
    // evaluated.
    return get_input_element_type(1).is_integral_number();
}

Shape Reshape::output_shape(const TensorVector& inputs) const {
    return output_shape(inputs.at(0).get_shape(), inputs.at(1));
}

Shape Reshape::output_shape(const Shape& data, const Tensor& target_shape) const {
    // Every target entry is exact here, and to_shape needs the resulting shape to be static.
    return reshape_shape(this, data, exact_entries(shape_ops::values_i64(target_shape)), m_special_zero).to_shape();
}

bool Reshape::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape shape = output_shape(inputs);
    outputs.resize(1);
    // Data is copied element by element into a tensor of the new shape, keeping the flat order.
    reference::copy_elements(data, qx::prepare_output(outputs[0], data.get_element_type(), shape));
    return true;
}

bool Reshape::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool Reshape::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool Reshape::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Reshape, 1);
