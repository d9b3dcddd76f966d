/*
 * Implements the v8 Slice operation. It slices data along chosen axes by start, stop and step
 * lists, using the optional axes list when given and the leading axes in order otherwise.
 * Validation checks that the index inputs are integer 1-D lists. When every one of them is a
 * constant or folds to one, each chosen dimension is computed with slice_dimension; otherwise
 * every dimension keeps only its upper bound. Evaluation rebuilds the same spec from the input
 * tensors, turns it into a Window, and copies the elements at per-axis offsets. Bounds and symbols
 * come from evaluate run on input 0's bounds or numbered symbols.
 */
#include "quorvix/op/slice.hpp"

#include <numeric>
#include <set>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v8 {
namespace {

using Values = std::optional<std::vector<int64_t>>;

// Start, stop and step per chosen axis (normalised), checked.
struct SliceSpec {
    std::vector<int64_t> axes, start, stop, step;
};

SliceSpec slice_spec(const Node* node, size_t rank, const std::vector<int64_t>& start, const std::vector<int64_t>& stop,
                     const std::vector<int64_t>& step, const Values& axes) {
    // start, stop and step must have equal lengths, because index i of each describes the same
    // axis.
    NODE_VALIDATION_CHECK(node, start.size() == stop.size() && start.size() == step.size(),
                          "start, stop and step must have one length; they have ", start.size(), ", ", stop.size(),
                          " and ", step.size(), " values.");
    SliceSpec spec{{}, start, stop, step};
    if (axes) {
        NODE_VALIDATION_CHECK(node, axes->size() == start.size(), "axes must have as many values as start (",
                              start.size(), "); it has ", axes->size(), ".");
        // Out-of-range axes fail validation inside normalize_axes.
        spec.axes = shape_ops::normalize_axes(node, *axes, static_cast<int64_t>(rank));
        // Duplicates are detected after normalisation. For example, with rank 3, axes [2, -1] both
        // become 2 and fail.
        NODE_VALIDATION_CHECK(node, std::set<int64_t>(spec.axes.begin(), spec.axes.end()).size() == spec.axes.size(),
                              "Values in 'axes' must be unique; they are ", shape_ops::to_text(*axes), ".");
    } else {
        // Without axes, start may cover fewer axes than the rank, and the remaining axes are kept
        // whole. For example, rank 3 with two starts slices axes 0 and 1.
        NODE_VALIDATION_CHECK(node, start.size() <= rank, "start has ", start.size(),
                              " values, more than the data's rank ", rank, ".");
        spec.axes.resize(start.size());
        std::iota(spec.axes.begin(), spec.axes.end(), int64_t{0});
    }
    // A zero step is rejected, because slice_range divides by it.
    for (int64_t s : step)
        NODE_VALIDATION_CHECK(node, s != 0, "Step value must not be zero.");
    return spec;
}

}  // namespace

Slice::Slice(const Output<Node>& data, const Output<Node>& start, const Output<Node>& stop, const Output<Node>& step)
    : Op({data, start, stop, step}) {
    constructor_validate_and_infer_types();
}

Slice::Slice(const Output<Node>& data,
             const Output<Node>& start,
             const Output<Node>& stop,
             const Output<Node>& step,
             const Output<Node>& axes)
    : Op({data, start, stop, step, axes}) {
    constructor_validate_and_infer_types();
}

Slice::~Slice() = default;

void Slice::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 4 || get_input_size() == 5,
                          "Slice takes data, start, stop, step and optional axes; it has ", get_input_size(),
                          " inputs.");
    const char* names[] = {"data", "start", "stop", "step", "axes"};
    // Inputs 1 onward must be 1-D integer lists; a scalar is not allowed here.
    for (size_t i = 1; i < get_input_size(); ++i)
        shape_ops::check_integer_list(this, i, names[i], false);
    const PartialShape& in = get_input_partial_shape(0);
    // With a dynamic input rank, the output stays fully dynamic.
    PartialShape out = PartialShape::dynamic(in.rank());
    if (in.rank().is_static()) {
        const Values start = shape_ops::constant_input(this, 1), stop = shape_ops::constant_input(this, 2),
                     step = shape_ops::constant_input(this, 3);
        // A fifth input whose value is unknown leaves `axes` empty, so the fallback branch below
        // runs.
        const Values axes = get_input_size() == 5 ? shape_ops::constant_input(this, 4) : Values{std::nullopt};
        if (start && stop && step && (axes || get_input_size() == 4)) {
            const auto spec = slice_spec(this, in.size(), *start, *stop, *step, axes);
            out = in;
            // Axes not listed in spec.axes keep the input's dimension unchanged.
            for (size_t i = 0; i < spec.axes.size(); ++i)
                out[spec.axes[i]] = shape_ops::slice_dimension(in[spec.axes[i]], spec.start[i], spec.stop[i],
                                                               spec.step[i]);
        } else {
            // Slicing only shortens an axis.
            out = in;
            // The lower end drops to 0 and the maximum is kept. For example, a static 4 becomes
            // the interval [0, 4].
            for (auto& dim : out)
                dim = Dimension(0, dim.get_max_length());
        }
    }
    set_output_type(0, get_input_element_type(0), out);
}

bool Slice::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> Slice::clone_with_new_inputs(const OutputVector& inputs) const {
    if (inputs.size() == 4)
        return std::make_shared<Slice>(inputs[0], inputs[1], inputs[2], inputs[3]);
    return std::make_shared<Slice>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3), inputs.at(4));
}

bool Slice::has_evaluate() const {
    // Only the index inputs' types are tested; the data element type is not.
    for (size_t i = 1; i < get_input_size(); ++i)
        if (!get_input_element_type(i).is_integral_number())
            return false;
    return true;
}

Slice::Window Slice::window(const Shape& in, const TensorVector& inputs) const {
    // The input count decides whether axes exist. slice_spec runs again here, so bad values fail
    // validation during evaluation as well.
    const Values axes = inputs.size() == 5 ? Values{shape_ops::values_i64(inputs[4])} : Values{std::nullopt};
    const auto spec = slice_spec(this, in.size(), shape_ops::values_i64(inputs.at(1)),
                                 shape_ops::values_i64(inputs.at(2)), shape_ops::values_i64(inputs.at(3)), axes);
    // The default window takes each axis whole with step 1, starting at 0.
    Window w{std::vector<int64_t>(in.size(), 0), std::vector<int64_t>(in.size(), 1), in};
    for (size_t i = 0; i < spec.axes.size(); ++i) {
        const int64_t a = spec.axes[i];
        // Example: an axis of length 5 with start -1, stop -6 and step -1 gives first 4, step -1
        // and length 5.
        const auto range = shape_ops::slice_range(static_cast<int64_t>(in[a]), spec.start[i], spec.stop[i], spec.step[i]);
        w.first[a] = range.first;
        w.step[a] = spec.step[i];
        w.shape[a] = static_cast<size_t>(range.length);
    }
    return w;
}

bool Slice::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape& in = data.get_shape();
    const Window w = window(in, inputs);
    const auto strides = reference::row_major_strides(in);
    std::vector<std::vector<int64_t>> offsets(in.size());
    // Each taken index adds (first + i*step) * stride. For example, shape [2, 5] has strides [5,
    // 1]. Slicing axis 1 from 4 by -2 with length 3 gives offsets 4, 2, 0, and the untouched axis
    // 0 gives 0, 5.
    for (size_t k = 0; k < in.size(); ++k)
        for (size_t i = 0; i < w.shape[k]; ++i)
            offsets[k].push_back((w.first[k] + static_cast<int64_t>(i) * w.step[k]) * static_cast<int64_t>(strides[k]));
    outputs.resize(1);
    reference::copy_by_axis_offsets(data, qx::prepare_output(outputs[0], data.get_element_type(), w.shape),
                                    offsets);
    return true;
}

bool Slice::evaluate_lower(TensorVector& output_values) const {
    // Only input 0 takes its bound; start, stop, step and axes must be known exactly.
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool Slice::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool Slice::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    // Only the data input's symbols are numbered and moved through evaluate.
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v8

QX_REGISTER_OPERATION(qx::op::v8::Slice, 8);
