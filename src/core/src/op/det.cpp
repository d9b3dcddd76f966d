// Det: shape inference and the determinant of each matrix by LU factorisation (in f64).

#include "quorvix/op/det.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "quorvix/core/evaluate.hpp"

namespace qx::op::internal {

namespace {

// The determinant of the n x n matrix `a` (row-major), which is overwritten.
double determinant(std::vector<double>& a, size_t n) {
    // Gaussian elimination with partial pivoting: the determinant is the product of the pivots,
    // negated once per row swap; an empty 0 x 0 matrix returns 1.
    double det = 1.0;
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        // The largest absolute entry in the column is chosen as pivot to limit rounding error.
        for (size_t row = col + 1; row < n; ++row)
            if (std::abs(a[row * n + col]) > std::abs(a[pivot * n + col]))
                pivot = row;
        // A whole zero column below the diagonal means a singular matrix.
        if (a[pivot * n + col] == 0.0)
            return 0.0;
        if (pivot != col) {
            for (size_t k = 0; k < n; ++k)
                std::swap(a[pivot * n + k], a[col * n + k]);
            det = -det;
        }
        det *= a[col * n + col];
        // Columns left of col are already zero, so the update starts at col; for [[0,2],[3,4]] the
        // rows swap (det -1), the pivot 3 gives -3, then the remaining 2 gives -6.
        for (size_t row = col + 1; row < n; ++row) {
            const double factor = a[row * n + col] / a[col * n + col];
            for (size_t k = col; k < n; ++k)
                a[row * n + k] -= factor * a[col * n + k];
        }
    }
    return det;
}

template <class T>
void determinants(const T* in, T* out, size_t count, size_t n) {
    std::vector<double> matrix(n * n);
    for (size_t m = 0; m < count; ++m) {
        // Each matrix is copied into doubles, so f32 input is also factorised in f64 and the input
        // tensor is left untouched.
        matrix.assign(in + m * n * n, in + (m + 1) * n * n);
        out[m] = static_cast<T>(determinant(matrix, n));
    }
}

}  // namespace

Det::Det(const Output<Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }

Det::~Det() = default;

void Det::validate_and_infer_types() {
    const element::Type& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "Det needs a floating-point input, got ", type,
                          ".");
    const PartialShape& shape = get_input_partial_shape(0);
    // With an unknown rank, the number of batch dimensions is unknown too.
    if (shape.rank().is_dynamic()) {
        set_output_type(0, type, PartialShape::dynamic());
        return;
    }
    const auto rank = shape.rank().get_length();
    // The last two dimensions must be compatible, not necessarily static, so [2, ?, 3] passes.
    NODE_VALIDATION_CHECK(this, rank >= 2 && shape[rank - 1].compatible(shape[rank - 2]),
                          "Det needs square matrices [..., M, M], got ", shape, ".");
    // The output keeps only the batch dimensions, so a rank-2 input yields a scalar.
    std::vector<Dimension> batch(shape.begin(), shape.end() - 2);
    set_output_type(0, type, PartialShape(batch));
}

std::shared_ptr<Node> Det::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Det>(inputs.at(0));
}

bool Det::has_evaluate() const {
    const element::Type& type = get_input_element_type(0);
    return type == element::f32 || type == element::f64;
}

bool Det::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& input = inputs.at(0);
    const Shape& shape = input.get_shape();
    const element::Type& type = input.get_element_type();
    if ((type != element::f32 && type != element::f64) || shape.size() < 2)
        return false;
    const size_t n = shape.back();
    // Validation accepted compatible dimensions, so the real sizes are checked again before
    // reading.
    NODE_VALIDATION_CHECK(this, shape[shape.size() - 2] == n, "Det needs square matrices [..., M, M], got ", shape,
                          ".");
    const Shape batch(shape.begin(), shape.end() - 2);
    outputs.resize(1);
    Tensor& output = qx::prepare_output(outputs[0], type, batch);
    const size_t count = shape_size(batch);
    if (type == element::f32)
        determinants(input.data<const float>(), output.data<float>(), count, n);
    else
        determinants(input.data<const double>(), output.data<double>(), count, n);
    return true;
}

}  // namespace qx::op::internal
