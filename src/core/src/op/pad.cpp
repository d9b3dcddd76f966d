/*
 * Implements the Pad node for versions 1 and 12 on a shared base class. Validation checks the
 * optional scalar pad value and checks constant pads against the data rank and the mode. It then
 * infers each output axis as its length plus both pads, or as a range when pads or length are
 * unknown. Evaluation builds, per axis, a table of the input offset each output index reads (or -1
 * for the fill value) via source_index, and hands the tables to a reference copy. Whether negative
 * pads are accepted is decided by allows_negative_pads.
 */
#include "quorvix/op/pad.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx {

template <>
EnumNames<op::PadMode>& EnumNames<op::PadMode>::get() {
    // Maps the serialised strings to the four pad modes, and is built once on first use.
    static auto names = EnumNames<op::PadMode>("op::PadMode", {{"constant", op::PadMode::CONSTANT},
                                                               {"edge", op::PadMode::EDGE},
                                                               {"reflect", op::PadMode::REFLECT},
                                                               {"symmetric", op::PadMode::SYMMETRIC}});
    return names;
}

namespace op {

std::ostream& operator<<(std::ostream& s, PadMode mode) {
    return s << as_string(mode);
}

namespace util {
namespace {

// Checks the pads of one axis of static length `length` against the mode.
void check_pads(const Node* node, PadMode mode, size_t axis, int64_t length, int64_t begin, int64_t end) {
    // Only the larger pad matters, and an axis that is not grown (both pads zero or negative)
    // needs no check.
    const int64_t widest = std::max(begin, end);
    if (widest <= 0)
        return;
    switch (mode) {
    case PadMode::CONSTANT:
        break;
    case PadMode::EDGE:
        NODE_VALIDATION_CHECK(node, length >= 1, "EDGE mode cannot pad axis ", axis, " of length 0.");
        break;
    case PadMode::REFLECT:
        // REFLECT mirrors without repeating the border, so only length-1 elements can be mirrored;
        // for example, length 4 allows pads up to 3.
        NODE_VALIDATION_CHECK(node, widest <= length - 1, "REFLECT mode pads of axis ", axis, " (", begin, ", ", end,
                              ") must not exceed its length minus one (", length - 1, ").");
        break;
    case PadMode::SYMMETRIC:
        // SYMMETRIC repeats the border, so up to length elements can be mirrored; for example,
        // length 4 allows pads up to 4.
        NODE_VALIDATION_CHECK(node, widest <= length, "SYMMETRIC mode pads of axis ", axis, " (", begin, ", ", end,
                              ") must not exceed its length (", length, ").");
        break;
    }
}

// The input index that output index `o` shows along an axis, or -1 for the pad value.
int64_t source_index(PadMode mode, int64_t o, int64_t begin, int64_t length) {
    // i is the position relative to the input start. With length 4 and begin 2, o = 0 gives i =
    // -2, so EDGE reads 0, REFLECT reads 2 and SYMMETRIC reads 1. For i = 5, REFLECT reads 2*3-5 =
    // 1 and SYMMETRIC reads 2*4-1-5 = 2.
    const int64_t i = o - begin;
    if (i >= 0 && i < length)
        return i;
    switch (mode) {
    case PadMode::CONSTANT:
        return -1;
    case PadMode::EDGE:
        return i < 0 ? 0 : length - 1;
    case PadMode::REFLECT:
        return i < 0 ? -i : 2 * (length - 1) - i;
    case PadMode::SYMMETRIC:
        return i < 0 ? -i - 1 : 2 * length - 1 - i;
    }
    return -1;
}

}  // namespace

PadBase::~PadBase() = default;

CoordinateDiff PadBase::get_pads_begin() const {
    // Returns an empty list when input 1 is not constant, and get_pads_end below does the same for
    // input 2.
    const auto pads = shape_ops::constant_input(this, 1);
    return pads ? CoordinateDiff(pads->begin(), pads->end()) : CoordinateDiff{};
}

CoordinateDiff PadBase::get_pads_end() const {
    const auto pads = shape_ops::constant_input(this, 2);
    return pads ? CoordinateDiff(pads->begin(), pads->end()) : CoordinateDiff{};
}

void PadBase::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 3 || get_input_size() == 4,
                          "Pad takes data, pads_begin, pads_end and optional pad_value; it has ", get_input_size(),
                          " inputs.");
    shape_ops::check_integer_list(this, 1, "pads_begin", false);
    shape_ops::check_integer_list(this, 2, "pads_end", false);
    element::Type type = get_input_element_type(0);
    // The optional fourth input must be a scalar whose type merges with the data's. The merge also
    // refines a dynamic data type, which becomes the output type.
    if (get_input_size() == 4) {
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(3)),
                              "pad_value must have the data's element type (", get_input_element_type(0), "); it has ",
                              get_input_element_type(3), ".");
        NODE_VALIDATION_CHECK(this, get_input_partial_shape(3).compatible(PartialShape{}),
                              "pad_value must be a scalar; its shape is ", get_input_partial_shape(3), ".");
    }
    const PartialShape& in = get_input_partial_shape(0);
    const auto begin = shape_ops::constant_input(this, 1), end = shape_ops::constant_input(this, 2);
    for (const auto* pads : {&begin, &end}) {
        if (!*pads)
            continue;
        // Each constant pad list needs one entry per data axis once the rank is known, and only
        // non-negative entries unless negative pads are allowed.
        NODE_VALIDATION_CHECK(this, in.rank().is_dynamic() || (*pads)->size() == in.size(), "Pads ",
                              shape_ops::to_text(**pads), " must have one entry per data axis (rank ", in.rank(), ").");
        for (int64_t pad : **pads)
            NODE_VALIDATION_CHECK(this, allows_negative_pads() || pad >= 0, "Pads must be non-negative; they are ",
                                  shape_ops::to_text(**pads), ".");
    }
    // An unknown data rank gives an output of unknown rank, while a known rank recomputes each
    // axis.
    PartialShape out = PartialShape::dynamic(in.rank());
    if (in.rank().is_static()) {
        out = in;
        for (size_t i = 0; i < in.size(); ++i) {
            if (!begin || !end) {
                // Unknown pads: only non-negative ones keep the axis from shrinking.
                out[i] = allows_negative_pads() ? Dimension::dynamic() : Dimension(in[i].get_min_length(), -1);
                continue;
            }
            const int64_t b = (*begin)[i], e = (*end)[i];
            if (in[i].is_static()) {
                const int64_t length = in[i].get_length();
                // With a static length the mode check runs and the output length is exact; for
                // example, length 5 with pads (2, 1) gives 8.
                check_pads(this, m_pad_mode, i, length, b, e);
                NODE_VALIDATION_CHECK(this, length + b + e >= 0, "Pads (", b, ", ", e, ") of axis ", i,
                                      " leave it a negative length.");
                out[i] = Dimension(length + b + e);
            } else {
                const Interval& range = in[i].get_interval();
                // A ranged length shifts both ends by b + e, clamps the low end at zero and keeps
                // the high end at or above it. For example, [2,10] with b + e = -3 gives [0,7],
                // and a missing upper bound stays unbounded.
                const int64_t low = std::max<int64_t>(range.get_min_val() + b + e, 0);
                out[i] = Dimension(low, range.has_upper_bound() ? std::max<int64_t>(range.get_max_val() + b + e, low) : -1);
            }
        }
    }
    set_output_type(0, type, out);
}

bool PadBase::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("pad_mode", m_pad_mode);
    return true;
}

bool PadBase::has_evaluate() const {
    // Only the pad inputs' types are checked here; the data type is not.
    return get_input_element_type(1).is_integral_number() && get_input_element_type(2).is_integral_number();
}

bool PadBase::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape& in = data.get_shape();
    // Pads come from the runtime tensors, so the validation checks are repeated against the
    // concrete shape.
    const auto begin = shape_ops::values_i64(inputs.at(1)), end = shape_ops::values_i64(inputs.at(2));
    NODE_VALIDATION_CHECK(this, begin.size() == in.size() && end.size() == in.size(),
                          "Pads must have one entry per data axis (rank ", in.size(), ").");
    // strides[k] is the flat distance between neighbouring indices on axis k, so each table entry
    // is already that axis's share of the flat input offset.
    const auto strides = reference::row_major_strides(in);
    Shape shape;
    std::vector<std::vector<int64_t>> offsets(in.size());
    for (size_t k = 0; k < in.size(); ++k) {
        const int64_t length = static_cast<int64_t>(in[k]);
        NODE_VALIDATION_CHECK(this, allows_negative_pads() || (begin[k] >= 0 && end[k] >= 0),
                              "Pads must be non-negative.");
        check_pads(this, m_pad_mode, k, length, begin[k], end[k]);
        const int64_t out_length = length + begin[k] + end[k];
        NODE_VALIDATION_CHECK(this, out_length >= 0, "Pads of axis ", k, " leave it a negative length.");
        shape.push_back(static_cast<size_t>(out_length));
        // For example, CONSTANT with begin 1, end 1, length 2 and stride s gives the table [-1, 0,
        // s, -1].
        for (int64_t o = 0; o < out_length; ++o) {
            const int64_t i = source_index(m_pad_mode, o, begin[k], length);
            offsets[k].push_back(i < 0 ? -1 : i * static_cast<int64_t>(strides[k]));
        }
    }
    // A fill tensor is passed only for CONSTANT with a fourth input. Once check_pads has passed,
    // the other modes produce no -1 entries.
    const Tensor fill = m_pad_mode == PadMode::CONSTANT && inputs.size() == 4 ? inputs[3] : Tensor{};
    outputs.resize(1);
    reference::copy_by_axis_offsets(data, qx::prepare_output(outputs[0], data.get_element_type(), shape), offsets,
                                    fill);
    return true;
}

bool PadBase::evaluate_lower(TensorVector& output_values) const {
    // Bounds and symbols propagate through input 0 only, via the shape_ops helpers.
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool PadBase::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool PadBase::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace util

namespace v1 {

Pad::Pad(const Output<Node>& arg, const Output<Node>& pads_begin, const Output<Node>& pads_end, PadMode pad_mode)
    : PadBase({arg, pads_begin, pads_end}, pad_mode) {
    constructor_validate_and_infer_types();
}

Pad::Pad(const Output<Node>& arg,
         const Output<Node>& pads_begin,
         const Output<Node>& pads_end,
         const Output<Node>& arg_pad_value,
         PadMode pad_mode)
    : PadBase({arg, pads_begin, pads_end, arg_pad_value}, pad_mode) {
    constructor_validate_and_infer_types();
}

Pad::~Pad() = default;

std::shared_ptr<Node> Pad::clone_with_new_inputs(const OutputVector& inputs) const {
    // Three inputs rebuild the form without a pad value. Otherwise at() throws std::out_of_range
    // if any input is missing.
    if (inputs.size() == 3)
        return std::make_shared<Pad>(inputs[0], inputs[1], inputs[2], m_pad_mode);
    return std::make_shared<Pad>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3), m_pad_mode);
}

}  // namespace v1

namespace v12 {

Pad::Pad(const Output<Node>& arg, const Output<Node>& pads_begin, const Output<Node>& pads_end, PadMode pad_mode)
    : PadBase({arg, pads_begin, pads_end}, pad_mode) {
    constructor_validate_and_infer_types();
}

Pad::Pad(const Output<Node>& arg,
         const Output<Node>& pads_begin,
         const Output<Node>& pads_end,
         const Output<Node>& arg_pad_value,
         PadMode pad_mode)
    : PadBase({arg, pads_begin, pads_end, arg_pad_value}, pad_mode) {
    constructor_validate_and_infer_types();
}

Pad::~Pad() = default;

std::shared_ptr<Node> Pad::clone_with_new_inputs(const OutputVector& inputs) const {
    if (inputs.size() == 3)
        return std::make_shared<Pad>(inputs[0], inputs[1], inputs[2], m_pad_mode);
    return std::make_shared<Pad>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3), m_pad_mode);
}

}  // namespace v12
}  // namespace op
}  // namespace qx

QX_REGISTER_OPERATION(qx::op::v1::Pad, 1);
QX_REGISTER_OPERATION(qx::op::v12::Pad, 12);
