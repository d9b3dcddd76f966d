// MelWeightMatrix: shape inference from constant sizes, and the evaluation in f64.

#include "quorvix/op/mel_weight_matrix.hpp"

#include <cmath>
#include <vector>

#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/element_convert.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::internal {

namespace {

// The mel scale 2595*log10(1 + f/700), with hertz as its inverse. Example: mel(700) =
// 2595*log10(2), about 781.2.
double mel(double hertz) { return 2595.0 * std::log10(1.0 + hertz / 700.0); }
double hertz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// A scalar input as f64.
double scalar(const Tensor& tensor) {
    // Reads only the first element, converting it from whatever the tensor's type is.
    return element::cast_elements<double>(tensor.data(), tensor.get_element_type(), 1).at(0);
}

}  // namespace

MelWeightMatrix::MelWeightMatrix(const OutputVector& args) : Op(args) { constructor_validate_and_infer_types(); }

MelWeightMatrix::~MelWeightMatrix() = default;

void MelWeightMatrix::validate_and_infer_types() {
    // The five inputs are the bin count, the spectrum length, the sample rate, and the lower and
    // upper edge frequencies, each a scalar.
    NODE_VALIDATION_CHECK(this, get_input_size() == 5, "MelWeightMatrix expects 5 inputs, got ", get_input_size(), ".");
    for (size_t i = 0; i < 5; ++i) {
        const PartialShape& shape = get_input_partial_shape(i);
        NODE_VALIDATION_CHECK(this, shape.compatible(PartialShape{}) || shape.compatible(PartialShape{1}), "Input ", i,
                              " must be a scalar, got ", shape, ".");
        const element::Type& type = get_input_element_type(i);
        // Inputs 0 to 2 must be integers, while the two edge frequencies may be any non-string
        // type.
        NODE_VALIDATION_CHECK(this, type.is_dynamic() || (i < 3 ? type.is_integral_number() : type != element::string),
                              "Input ", i, " has the element type ", type, ".");
    }
    // Each output dimension stays dynamic unless its source input is a constant. Example: a
    // constant length of 512 gives 512/2+1 = 257 rows.
    Dimension rows, columns;
    if (const auto bins = shape_ops::constant_input(this, 0))
        columns = Dimension(bins->at(0));
    if (const auto length = shape_ops::constant_input(this, 1))
        rows = Dimension(length->at(0) / 2 + 1);
    // The output is always f32, whatever the input types are.
    set_output_type(0, element::f32, PartialShape{rows, columns});
}

std::shared_ptr<Node> MelWeightMatrix::clone_with_new_inputs(const OutputVector& inputs) const {
    // The constructor's validation checks that there are five inputs.
    return std::make_shared<MelWeightMatrix>(inputs);
}

bool MelWeightMatrix::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const int64_t bins = shape_ops::values_i64(inputs.at(0)).at(0);
    const int64_t length = shape_ops::values_i64(inputs.at(1)).at(0);
    const int64_t rate = shape_ops::values_i64(inputs.at(2)).at(0);
    const double lower = scalar(inputs.at(3)), upper = scalar(inputs.at(4));
    NODE_VALIDATION_CHECK(this, bins > 0 && length > 0 && rate > 0 && lower >= 0.0 && lower <= upper,
                          "MelWeightMatrix needs positive sizes and rate and 0 <= lower edge <= upper edge, got ",
                          bins, ", ", length, ", ", rate, ", ", lower, ", ", upper, ".");
    // One row per bin of a real spectrum of `length` points. Example: 512 gives 257 rows.
    const int64_t rows = length / 2 + 1;
    // There are bins+2 edges because triangle i uses edges i, i+1 and i+2, so neighbouring
    // triangles share two edges.
    std::vector<int64_t> edges(static_cast<size_t>(bins + 2));
    // The mel range is cut into bins+2 equal steps, and edges are taken at steps 0 to bins+1, so
    // the last edge lies one step below mel(upper).
    const double step = (mel(upper) - mel(lower)) / static_cast<double>(bins + 2);
    // Each edge is turned back into hertz and then into a spectrum row, floor((length+1)*f/rate).
    // Example: length 512, rate 16000 and 1000 Hz give floor(513000/16000) = 32.
    for (size_t i = 0; i < edges.size(); ++i)
        edges[i] = static_cast<int64_t>(
            std::floor(static_cast<double>(length + 1) * hertz(mel(lower) + step * static_cast<double>(i)) /
                       static_cast<double>(rate)));
    // Edges never decrease and lower >= 0 keeps them non-negative, so checking the last edge keeps
    // every row written below inside [0, rows).
    NODE_VALIDATION_CHECK(this, edges.back() < rows, "The upper edge (", upper, " Hz) lies past the ", rows,
                          " bins of the spectrum.");
    outputs.resize(1);
    const Shape shape{static_cast<size_t>(rows), static_cast<size_t>(bins)};
    float* out = qx::prepare_output(outputs[0], element::f32, shape).data<float>();
    // The matrix is zero-filled first, because each column writes only the rows of its own
    // triangle.
    std::fill(out, out + rows * bins, 0.0f);
    for (int64_t i = 0; i < bins; ++i) {
        const int64_t left = edges[i], center = edges[i + 1], right = edges[i + 2];
        // When left and center coincide, the rising side has no width, so its peak row gets 1
        // directly and the rising loop is skipped by its center > left test.
        if (center == left)
            out[center * bins + i] = 1.0f;
        // Rising side: rows left to center get (j-left)/(center-left), from 0 up to 1. Example:
        // left 4 and center 6 give 0, 0.5 and 1.
        for (int64_t j = left; center > left && j <= center; ++j)
            out[j * bins + i] = static_cast<float>(j - left) / static_cast<float>(center - left);
        // Falling side: rows center to right-1 get (right-j)/(right-center), which rewrites the
        // center row with 1 and stops before row right, which stays 0.
        for (int64_t j = center; j < right; ++j)
            out[j * bins + i] = static_cast<float>(right - j) / static_cast<float>(right - center);
    }
    return true;
}

}  // namespace qx::op::internal
