#pragma once
// Helpers of the shape and data-movement operations: integer inputs known while validating,
// axis normalisation, slicing arithmetic, and bounds and symbols computed through evaluate.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::op::shape_ops {

// The values of input `index` as int64 when they are known while validating: a constant, or a
// value that folds to one. Nothing otherwise.
std::optional<std::vector<int64_t>> constant_input(const Node* node, size_t index);

// Input `index`, a 1-D integer value (a shape), element by element from its bounds: the exact
// value where both bounds agree, and as a dimension the interval between them (negative lower
// bounds read as 0, an unbounded or negative upper bound as none) with the value's symbol.
struct BoundedValue {
    bool exact;
    int64_t value;
    Dimension dim;
};
// Nothing when the bounds are unknown.
std::optional<std::vector<BoundedValue>> bounded_values(const Node* node, size_t index);


// "[1,-2,3]": integer values for messages.
std::string to_text(const std::vector<int64_t>& values);

// The elements of an integer (or boolean) tensor as int64.
std::vector<int64_t> values_i64(const Tensor& tensor);

// `axis` in [-rank, rank) as a non-negative axis; a validation failure otherwise.
int64_t normalize_axis(const Node* node, int64_t axis, int64_t rank);
std::vector<int64_t> normalize_axes(const Node* node, const std::vector<int64_t>& axes, int64_t rank);

// Checks that input `index` is an integer scalar or 1-D value ("<what>" names it in the
// message); `allow_scalar` admits rank 0 as well.
void check_integer_list(const Node* node, size_t index, const char* what, bool allow_scalar);

// Checks that input `index` is an integer scalar.
void check_integer_scalar(const Node* node, size_t index, const char* what);

// Python-style slicing of an axis of length `length` from `start` to `stop` (excluded) by `step`
// (non-zero); negative start and stop count from the end, and both are clamped to the axis.
struct SliceRange {
    int64_t first;   // index of the first element taken
    int64_t length;  // number of elements taken
};
SliceRange slice_range(int64_t length, int64_t start, int64_t stop, int64_t step);
// The lengths a slice of a dimension may have: exact for a static one, an interval otherwise.
Dimension slice_dimension(const Dimension& dim, int64_t start, int64_t stop, int64_t step);

// Bounds of a data-movement node: the node evaluated on the lower (or upper) values of its
// `data_inputs` and on the values of its other inputs, which must be known exactly.
bool evaluate_bound(const Node* node, TensorVector& outputs, bool upper, const std::vector<size_t>& data_inputs);

// Value symbols of a data-movement node: the node evaluated on the symbols of its
// `data_inputs` (static shapes) numbered as i64 values, its other inputs known exactly.
bool evaluate_symbols(const Node* node, TensorSymbolVector& symbols, const std::vector<size_t>& data_inputs);

}  // namespace qx::op::shape_ops
