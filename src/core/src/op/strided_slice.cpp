/*
 * Slices a tensor with per-axis begin, end and optional strides, under five masks. The masks can
 * ignore begin or end, insert axes of length 1, reduce an axis to a single index, or expand an
 * ellipsis over the remaining axes. Planner turns the spec entries and masks into a Plan, with one
 * OutputAxis per output axis and one ShrunkAxis per reduced input axis. Shape inference runs the
 * plan on whatever values are constant and falls back to intervals where they are not. Evaluation
 * runs the plan on concrete values, turns the shrunk axes into one base offset and each output
 * axis into a list of element offsets, and passes both to reference::copy_by_axis_offsets.
 */
#include "quorvix/op/strided_slice.hpp"

#include <limits>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v1 {
namespace {

using Values = std::optional<std::vector<int64_t>>;

// What becomes of one output axis.
struct OutputAxis {
    // whole copies an input axis, and sliced applies start/stop/step to one. inserted adds a
    // length-1 axis that uses no input axis, so its input_axis is -1.
    enum Kind { whole, sliced, inserted } kind;
    int64_t input_axis;
    int64_t start, stop, step;  // for sliced axes whose spec values are known
    // known is false when begin, end or strides is not constant; start, stop and step are then
    // left at zero.
    bool known;
};

// An input axis reduced to one element.
struct ShrunkAxis {
    int64_t input_axis;
    int64_t index;  // as given (may be negative)
    // known is false when begin is not constant; index is then 0 and is not range-checked.
    bool known;
};

struct Plan {
    std::vector<OutputAxis> axes;
    // axes lists the output axes in order, and shrunk lists the input axes that produce no output
    // axis.
    std::vector<ShrunkAxis> shrunk;
};

// A mask shorter than the spec counts as zero for the missing entries, so an empty mask sets no
// flag.
bool flag(const std::vector<int64_t>& mask, size_t i) {
    return i < mask.size() && mask[i] != 0;
}

class Planner {
public:
    Planner(const Node* node, const StridedSlice& op) : m_node(node), m_op(op) {}

    // The plan for `count` spec entries over an input of rank `rank`; values may be unknown.
    Plan plan(size_t count, int64_t rank, const Values& begin, const Values& end, const Values& strides) const {
        const auto& ellipsis = m_op.get_ellipsis_mask();
        const auto& new_axis = m_op.get_new_axis_mask();
        size_t ellipses = 0;
        // Only the first `count` mask entries are read, so ellipsis bits past the spec length are
        // ignored.
        for (size_t i = 0; i < count; ++i)
            ellipses += flag(ellipsis, i);
        NODE_VALIDATION_CHECK(m_node, ellipses <= 1, "At most one ellipsis is allowed; ellipsis_mask has ", ellipses,
                              ".");
        for (const Values* v : {&begin, &end, &strides})
            NODE_VALIDATION_CHECK(m_node, !*v || (*v)->size() == count, "begin, end and strides must have one length.");
        // Slice ranges are known only when all three lists are known, while a shrink index needs
        // only begin.
        const bool known = begin && end && strides;
        Plan plan;
        int64_t in_axis = 0;
        for (size_t i = 0; i < count; ++i) {
            // The ellipsis check comes first, so an entry flagged both ellipsis and new-axis acts
            // as an ellipsis. Likewise a new-axis flag wins over a shrink flag.
            if (flag(ellipsis, i)) {
                int64_t after = 0;
                // after counts the later entries that consume an input axis, that is, all but the
                // new-axis ones. Example: for rank 4 and spec [new_axis, ellipsis, shrink], after
                // is 1, so the ellipsis covers axes 0 to 2 and the shrink takes axis 3, giving
                // output axes inserted, whole 0, whole 1, whole 2.
                for (size_t j = i + 1; j < count; ++j)
                    after += !flag(new_axis, j);
                // It is an error when the later entries need more axes than remain; an ellipsis
                // may cover zero axes.
                NODE_VALIDATION_CHECK(m_node, rank - in_axis - after >= 0, "The slice spec uses more axes than the data's rank ",
                                      rank, ".");
                for (int64_t k = rank - in_axis - after; k > 0; --k)
                    plan.axes.push_back({OutputAxis::whole, in_axis++, 0, 0, 0, true});
            } else if (flag(new_axis, i)) {
                // Inserted axes do not advance in_axis.
                plan.axes.push_back({OutputAxis::inserted, -1, 0, 0, 0, true});
            } else {
                NODE_VALIDATION_CHECK(m_node, in_axis < rank, "The slice spec uses more axes than the data's rank ",
                                      rank, ".");
                // A shrunk axis adds no output axis; its index is begin[i] when begin is known.
                if (flag(m_op.get_shrink_axis_mask(), i)) {
                    plan.shrunk.push_back({in_axis, begin ? (*begin)[i] : 0, begin.has_value()});
                } else if (known) {
                    plan.axes.push_back(sliced(in_axis, i, (*begin)[i], (*end)[i], (*strides)[i]));
                } else {
                    plan.axes.push_back({OutputAxis::sliced, in_axis, 0, 0, 0, false});
                }
                ++in_axis;
            }
        }
        // Input axes the spec does not reach are kept whole, so a spec shorter than the rank keeps
        // the trailing axes unchanged.
        while (in_axis < rank)
            plan.axes.push_back({OutputAxis::whole, in_axis++, 0, 0, 0, true});
        return plan;
    }

    // Checks a shrunk axis' index against the axis length and counts it from the front.
    int64_t shrink_index(const ShrunkAxis& axis, int64_t length) const {
        // Example: index -1 on an axis of length 5 becomes 4, while 5 or -6 fails.
        const int64_t index = axis.index < 0 ? axis.index + length : axis.index;
        NODE_VALIDATION_CHECK(m_node, index >= 0 && index < length, "Index ", axis.index,
                              " is out of range of axis ", axis.input_axis, " of length ", length,
                              " (shrink_axis_mask).");
        return index;
    }

private:
    OutputAxis sliced(int64_t in_axis, size_t i, int64_t begin, int64_t end, int64_t stride) const {
        NODE_VALIDATION_CHECK(m_node, stride != 0, "Stride value must not be zero.");
        constexpr int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
        // A set begin_mask bit ignores begin[i] and uses 0 for a positive stride or the largest
        // int64 for a negative one. A set end_mask bit likewise uses the largest or the smallest
        // int64. These extremes go to slice_dimension and slice_range in place of a real position.
        const int64_t start = flag(m_op.get_begin_mask(), i) ? (stride > 0 ? 0 : max) : begin;
        const int64_t stop = flag(m_op.get_end_mask(), i) ? (stride > 0 ? max : min) : end;
        return {OutputAxis::sliced, in_axis, start, stop, stride, true};
    }

    const Node* m_node;
    const StridedSlice& m_op;
};

Values strides_or_ones(const Values& strides, size_t count, bool has_input) {
    // Without a strides input every entry gets stride 1; with one, its values are used as they
    // are, even when unknown.
    return has_input ? strides : Values{std::vector<int64_t>(count, 1)};
}

}  // namespace

StridedSlice::StridedSlice(const Output<Node>& data,
                           const Output<Node>& begin,
                           const Output<Node>& end,
                           const std::vector<int64_t>& begin_mask,
                           const std::vector<int64_t>& end_mask,
                           const std::vector<int64_t>& new_axis_mask,
                           const std::vector<int64_t>& shrink_axis_mask,
                           const std::vector<int64_t>& ellipsis_mask)
    : Op({data, begin, end}),
      m_begin_mask(begin_mask),
      m_end_mask(end_mask),
      m_new_axis_mask(new_axis_mask),
      m_shrink_axis_mask(shrink_axis_mask),
      m_ellipsis_mask(ellipsis_mask) {
    constructor_validate_and_infer_types();
}

StridedSlice::StridedSlice(const Output<Node>& data,
                           const Output<Node>& begin,
                           const Output<Node>& end,
                           const Output<Node>& strides,
                           const std::vector<int64_t>& begin_mask,
                           const std::vector<int64_t>& end_mask,
                           const std::vector<int64_t>& new_axis_mask,
                           const std::vector<int64_t>& shrink_axis_mask,
                           const std::vector<int64_t>& ellipsis_mask)
    : Op({data, begin, end, strides}),
      m_begin_mask(begin_mask),
      m_end_mask(end_mask),
      m_new_axis_mask(new_axis_mask),
      m_shrink_axis_mask(shrink_axis_mask),
      m_ellipsis_mask(ellipsis_mask) {
    constructor_validate_and_infer_types();
}

StridedSlice::~StridedSlice() = default;

void StridedSlice::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 3 || get_input_size() == 4,
                          "StridedSlice takes data, begin, end and optional strides; it has ", get_input_size(),
                          " inputs.");
    // names is indexed by input number; the loop below starts at 1, so index 0 is never read.
    const char* names[] = {"data", "begin", "end", "strides"};
    for (size_t i = 1; i < get_input_size(); ++i)
        shape_ops::check_integer_list(this, i, names[i], false);
    const PartialShape& in = get_input_partial_shape(0);
    const PartialShape& begin_shape = get_input_partial_shape(1);
    const Values begin = shape_ops::constant_input(this, 1), end = shape_ops::constant_input(this, 2);
    PartialShape out = PartialShape::dynamic();
    // The spec length comes from begin's values when constant, otherwise from its static 1-D
    // shape. Without it nothing can be planned, and the output stays fully dynamic.
    std::optional<size_t> count;
    if (begin)
        count = begin->size();
    else if (begin_shape.is_static() && begin_shape.size() == 1)
        count = static_cast<size_t>(begin_shape[0].get_length());
    if (in.rank().is_static() && count) {
        // A 3-input node always has known strides of 1, so only begin and end decide whether
        // ranges are known.
        const Values strides = strides_or_ones(get_input_size() == 4 ? shape_ops::constant_input(this, 3) : Values{},
                                               *count, get_input_size() == 4);
        const Planner planner(this, *this);
        const Plan plan = planner.plan(*count, static_cast<int64_t>(in.size()), begin, end, strides);
        // At inference a shrink index is range-checked only when both the index and the axis
        // length are known; evaluation checks every one.
        for (const auto& axis : plan.shrunk)
            if (axis.known && in[axis.input_axis].is_static())
                planner.shrink_index(axis, in[axis.input_axis].get_length());
        std::vector<Dimension> dims;
        for (const auto& axis : plan.axes) {
            if (axis.kind == OutputAxis::inserted)
                dims.emplace_back(1);
            else if (axis.kind == OutputAxis::whole)
                dims.push_back(in[axis.input_axis]);
            else if (axis.known)
                dims.push_back(shape_ops::slice_dimension(in[axis.input_axis], axis.start, axis.stop, axis.step));
            else
                dims.emplace_back(0, in[axis.input_axis].get_max_length());
        }
        out = PartialShape(dims);
    }
    set_output_type(0, get_input_element_type(0), out);
}

bool StridedSlice::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("begin_mask", m_begin_mask);
    visitor.on_attribute("end_mask", m_end_mask);
    visitor.on_attribute("new_axis_mask", m_new_axis_mask);
    visitor.on_attribute("shrink_axis_mask", m_shrink_axis_mask);
    visitor.on_attribute("ellipsis_mask", m_ellipsis_mask);
    return true;
}

std::shared_ptr<Node> StridedSlice::clone_with_new_inputs(const OutputVector& inputs) const {
    if (inputs.size() == 3)
        return std::make_shared<StridedSlice>(inputs[0], inputs[1], inputs[2], m_begin_mask, m_end_mask,
                                              m_new_axis_mask, m_shrink_axis_mask, m_ellipsis_mask);
    return std::make_shared<StridedSlice>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3), m_begin_mask,
                                          m_end_mask, m_new_axis_mask, m_shrink_axis_mask, m_ellipsis_mask);
}

bool StridedSlice::has_evaluate() const {
    for (size_t i = 1; i < get_input_size(); ++i)
        if (!get_input_element_type(i).is_integral_number())
            return false;
    return true;
}

bool StridedSlice::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape& in = data.get_shape();
    const auto begin = shape_ops::values_i64(inputs.at(1));
    // Strides are sized by begin.size(), and plan checks that end and strides have that same
    // length.
    const Values strides =
        strides_or_ones(inputs.size() == 4 ? Values{shape_ops::values_i64(inputs[3])} : Values{}, begin.size(),
                        inputs.size() == 4);
    const Planner planner(this, *this);
    const Plan plan =
        planner.plan(begin.size(), static_cast<int64_t>(in.size()), begin, shape_ops::values_i64(inputs.at(2)), strides);
    // element_strides[k] is the element distance between neighbours along axis k in row-major
    // order; for a [4, 5] input it is [5, 1].
    const auto element_strides = reference::row_major_strides(in);
    int64_t base = 0;
    // base is the offset of the single position that all shrunk axes select together. E.g.
    // shrinking axis 0 of a [4, 5] input at index -1 gives 3 * 5 = 15.
    for (const auto& axis : plan.shrunk)
        base += planner.shrink_index(axis, static_cast<int64_t>(in[axis.input_axis])) *
                static_cast<int64_t>(element_strides[axis.input_axis]);
    Shape shape;
    std::vector<std::vector<int64_t>> offsets;
    for (const auto& axis : plan.axes) {
        auto& axis_offsets = offsets.emplace_back();
        // An inserted axis has one offset of 0, which gives it length 1 without moving through the
        // data.
        if (axis.kind == OutputAxis::inserted) {
            axis_offsets.push_back(0);
        } else {
            const int64_t length = static_cast<int64_t>(in[axis.input_axis]);
            // A whole axis walks from 0 to length-1 with step 1, while a sliced axis starts at
            // range.first and advances by its own step, which may be negative.
            const auto range = axis.kind == OutputAxis::whole ? shape_ops::SliceRange{0, length}
                                                              : shape_ops::slice_range(length, axis.start, axis.stop, axis.step);
            const int64_t step = axis.kind == OutputAxis::whole ? 1 : axis.step;
            // Example: for an axis of length 10 with element stride 3, a range with first 1,
            // length 5 and step 2 gives offsets 3, 9, 15, 21, 27.
            for (int64_t i = 0; i < range.length; ++i)
                axis_offsets.push_back((range.first + i * step) * static_cast<int64_t>(element_strides[axis.input_axis]));
        }
        // Each output axis is as long as its offset list, so an empty range yields a zero-length
        // axis.
        shape.push_back(axis_offsets.size());
    }
    outputs.resize(1);
    // The per-axis offset lists and base together locate the source of each output element.
    reference::copy_by_axis_offsets(data, qx::prepare_output(outputs[0], data.get_element_type(), shape),
                                    offsets, {}, base);
    return true;
}

bool StridedSlice::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool StridedSlice::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool StridedSlice::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::StridedSlice, 1);
