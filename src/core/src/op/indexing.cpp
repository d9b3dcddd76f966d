// GatherElements, GatherND, ScatterElementsUpdate, ScatterNDUpdate, NonZero and OneHot.
//
// Indices are read once as int64 and checked against their axis before any element moves, so an
// index outside its axis fails the evaluation with a message naming the node and nothing is read
// or written outside a tensor. Elements move as whole words of their size; GatherND and
// ScatterNDUpdate copy whole contiguous slices. Scatter reductions run in index order, so
// repeated indices combine deterministically.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "indexing_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/op/gather_elements.hpp"
#include "quorvix/op/gather_nd.hpp"
#include "quorvix/op/non_zero.hpp"
#include "quorvix/op/one_hot.hpp"
#include "quorvix/op/scatter_elements_update.hpp"
#include "quorvix/op/scatter_nd_update.hpp"
#include "quorvix/reference/compute_type.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op {
namespace indexing {

// Reports whether the element type is one of element::numeric_types. The lambda does nothing, so
// dispatch_element_type is called just for its boolean result, which tells whether the type
// matched the list.
bool numeric(const element::Type& type) {
    return dispatch_element_type(element::numeric_types{}, type, []<class T>() {});
}

// Accepts types whose elements can be copied as one whole word of 1, 2, 4 or 8 bytes. Dynamic and
// string types are refused. So is any type whose bitwidth is not a multiple of 8, such as a 4-bit
// type, because its elements do not start on byte boundaries.
bool movable(const element::Type& type) {
    if (type.is_dynamic() || type == element::string || type.bitwidth() % 8 != 0)
        return false;
    const size_t size = type.size();
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// Expects an index that lies outside [low, length). The check's condition is then false, so
// NODE_VALIDATION_CHECK raises the error naming the node, the index, the range and the axis.
void index_out_of_range(const Node* node, int64_t index, int64_t low, int64_t length, size_t axis) {
    NODE_VALIDATION_CHECK(node, index >= low && index < length, "Index ", index, " is out of range [", low, ", ", length,
                          ") of axis ", axis, ".");
    std::abort();  // not reached: the caller found the index out of range
}

// Computes row-major strides in elements. The last stride is 1, and each earlier stride is the
// next stride times the next dimension, so Shape{2,3,4} gives {12,4,1}. An empty shape gives an
// empty vector, and rank 1 gives {1}.
std::vector<int64_t> strides_of(const Shape& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t i = shape.size(); i-- > 1;)
        strides[i - 1] = strides[i] * static_cast<int64_t>(shape[i]);
    return strides;
}

// Multiplies the dimensions in [begin, end). An empty range gives 1. For Shape{2,3,4},
// product(shape, 1, 3) is 12, the number of elements that follow one step along axis 0.
size_t product(const Shape& shape, size_t begin, size_t end) {
    size_t n = 1;
    for (size_t i = begin; i < end; ++i)
        n *= shape[i];
    return n;
}

// Turns a reduction name into its enum value. It first checks the name against the caller's
// allowed list, which can be narrower than the full table: element scatters omit "sub" and ND
// scatters omit "mean".
Reduction reduction_from(const Node* node, const std::string& name, const std::vector<std::string>& allowed) {
    // Holds every reduction name the enum supports. It is static, so it is built once and shared
    // by all calls.
    static const std::vector<std::pair<std::string, Reduction>> names = {
        {"none", Reduction::none}, {"sum", Reduction::sum}, {"sub", Reduction::sub}, {"prod", Reduction::prod},
        {"min", Reduction::min},   {"max", Reduction::max}, {"mean", Reduction::mean}};
    const bool known = std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    // The comma-joined list of allowed names is built only when the check is about to fail, so
    // valid names pay no string cost.
    if (!known) {
        std::string all;
        for (const auto& a : allowed)
            all += (all.empty() ? "" : ", ") + a;
        NODE_VALIDATION_CHECK(node, known, "Unknown reduction '", name, "'; expected one of ", all, ".");
    }
    // Once the check passes, the name is in `allowed`. Every name in both allowed lists appears in
    // the table, so find_if does not reach end() here.
    return std::find_if(names.begin(), names.end(), [&](const auto& p) { return p.first == name; })->second;
}

}  // namespace indexing

namespace {

using indexing::Reduction;

// A dynamic element type passes here. has_evaluate separately requires an integral index type
// before evaluation is offered.
void check_integer_indices(const Node* node, size_t index) {
    const auto& type = node->get_input_element_type(index);
    NODE_VALIDATION_CHECK(node, type.is_dynamic() || type.is_integral_number(),
                          "Indices must have an integer element type; they have ", type, ".");
}

// Either type may still be dynamic at validation. Only two known types that differ are rejected.
void check_same_type(const Node* node, size_t a, size_t b, const char* what) {
    const auto& ta = node->get_input_element_type(a);
    const auto& tb = node->get_input_element_type(b);
    NODE_VALIDATION_CHECK(node, ta.is_dynamic() || tb.is_dynamic() || ta == tb, "The ", what,
                          " must have the data's element type ", ta, "; they have ", tb, ".");
}

// Gives a byte pointer so slice and element offsets can be scaled by the element size for memcpy.
const char* bytes_of(const Tensor& tensor) {
    return static_cast<const char*>(tensor.data());
}

// --- combining an update with an element -----------------------------------------------------

template <class T>
T combine(Reduction reduction, T current, T update) {
    using C = reference::compute_t<T>;
    // Both operands are converted to reference::compute_t<T>, combined, and converted back to T.
    const C a = static_cast<C>(current), b = static_cast<C>(update);
    switch (reduction) {
    case Reduction::sum:
    // "mean" accumulates as a sum here. scatter_reduce divides by the number of terms after all
    // updates are applied.
    case Reduction::mean: return static_cast<T>(a + b);
    case Reduction::sub: return static_cast<T>(a - b);
    case Reduction::prod: return static_cast<T>(a * b);
    case Reduction::min: return static_cast<T>(std::min(a, b));
    case Reduction::max: return static_cast<T>(std::max(a, b));
    // "none" leaves the switch and returns the update, replacing the current element.
    case Reduction::none: break;
    }
    return update;
}

// out[targets[i]] combined with updates[i] for every i, in order. Without the initial value, an
// element's first update replaces it; "mean" divides each touched element by its number of terms.
template <class T>
void scatter_reduce(T* out, const T* updates, const std::vector<int64_t>& targets, Reduction reduction,
                    bool use_init_val, size_t out_size) {
    // Counts the terms each output element has received. The counts are needed without the initial
    // value, to spot an element's first update, and for "mean", to divide at the end. With the
    // initial value, the original element is one term, so counts start at 1; without it they start
    // at 0. Otherwise the vector stays empty and every update combines with the current value.
    std::vector<int64_t> terms;
    if (!use_init_val || reduction == Reduction::mean)
        terms.assign(out_size, use_init_val ? 1 : 0);
    for (size_t i = 0; i < targets.size(); ++i) {
        T& element = out[targets[i]];
        // The post-increment both tests for the first term and counts it. For example, with sum,
        // no initial value, targets {2,2} and updates {5,7}, element 2 is first set to 5 (count 1)
        // and then becomes 12 (count 2).
        if (!terms.empty() && terms[targets[i]]++ == 0)
            element = updates[i];
        else
            element = combine(reduction, element, updates[i]);
    }
    // Only "mean" needs the division pass over the counts.
    if (reduction != Reduction::mean)
        return;
    using C = reference::compute_t<T>;
    // Divides each element by its number of terms, in compute_t<T>. An element with one term is
    // left as it is, since it already holds that one value. For example, with the initial value 4
    // and updates 2 and 6 to that element, there are 3 terms, the sum is 12, and the result is 4.
    for (size_t i = 0; i < out_size; ++i)
        if (terms[i] > 1)
            out[i] = static_cast<T>(static_cast<C>(out[i]) / static_cast<C>(terms[i]));
}

// updates scattered into a copy of data at the flat element offsets `targets`, element i of
// updates to targets[i] (or, with `slice` > 1, a slice of that many elements to each).
bool scatter_into(Tensor& out, const Tensor& data, const Tensor& updates_tensor, const std::vector<int64_t>& targets,
                  size_t slice, Reduction reduction, bool use_init_val) {
    // Both inputs go through reference::dense before their bytes are read directly.
    const Tensor updates = reference::dense(updates_tensor);
    const Tensor source = reference::dense(data);
    // Copies data into out in parallel blocks of 4096 bytes, rounding the block count up. For
    // 10000 bytes there are 3 blocks. A range [2,3) copies from byte 8192 to byte 10000, 1808
    // bytes, because min clips the last block to the tensor's end.
    const size_t bytes = source.get_byte_size(), block = 4096;
    parallel_for((bytes + block - 1) / block, grain_for(block), [&](size_t begin, size_t end) {
        std::memcpy(static_cast<char*>(out.data()) + begin * block, bytes_of(source) + begin * block,
                    std::min(end * block, bytes) - begin * block);
    });
    const size_t size = data.get_element_type().size();
    // Without a reduction no arithmetic is needed, so each slice is copied as raw bytes and any
    // movable type works. The copies run in target order, so when targets repeat, the last update
    // wins.
    if (reduction == Reduction::none) {
        char* dst = static_cast<char*>(out.data());
        for (size_t i = 0; i < targets.size(); ++i)
            std::memcpy(dst + targets[i] * size, bytes_of(updates) + i * slice * size, slice * size);
        return true;
    }
    // Reductions work element by element. Each slice start t is therefore expanded to t, t+1, ...,
    // t+slice-1, which matches the updates laid out slice after slice. Targets {0,6} with slice 3
    // become {0,1,2,6,7,8}.
    std::vector<int64_t> flat = targets;
    if (slice != 1) {
        flat.clear();
        for (const int64_t t : targets)
            for (size_t j = 0; j < slice; ++j)
                flat.push_back(t + static_cast<int64_t>(j));
    }
    // Returns false when the data type is not numeric. In that case evaluate reports that it could
    // not compute the result, after out already holds the copy of data.
    return dispatch_element_type(element::numeric_types{}, data.get_element_type(), [&]<class T>() {
        scatter_reduce(out.data<T>(), updates.data<const T>(), flat, reduction, use_init_val, out.get_size());
    });
}

// visit(n, offset) for every element n of indices, with the flat offset in data of the element's
// own coordinate with the index in place of the coordinate of `axis`. Rows of the last axis run in
// parallel, each row's coordinate decomposed once.
template <class Visit>
void for_each_element_offset(const Node* node, const Shape& data_shape, const Shape& indices_shape,
                             const std::vector<int64_t>& indices, size_t axis, Visit&& visit) {
    // Strides of data are used with coordinates taken from indices. This is valid because callers
    // run check_element_shapes first: the ranks match, and each indices dimension except the axis
    // fits within data's.
    const auto strides = indexing::strides_of(data_shape);
    const size_t rank = indices_shape.size();
    const size_t last = indices_shape[rank - 1];
    // An empty last axis gives zero rows, which also avoids dividing by zero. No element is
    // visited.
    const size_t rows = last ? indices.size() / last : 0;
    // Within a row, element j adds j times the stride of the last axis, and that stride is 1. When
    // the axis is the last axis, the index replaces that coordinate, so the step is 0.
    const int64_t step = axis == rank - 1 ? 0 : strides[rank - 1];
    const auto length = static_cast<int64_t>(data_shape[axis]);
    // Rows are split across threads. Each n belongs to exactly one row, so visit may write slot n
    // without sharing it, but it must allow concurrent calls for different n.
    parallel_for(rows, grain_for(last), [&](size_t begin, size_t end) {
        for (size_t row = begin; row < end; ++row) {
            int64_t base = 0;
            size_t rest = row;
            // Decomposes the row number into coordinates, from the second-to-last axis back to
            // axis 0, skipping the axis. Example: indices {2,3,4}, data {2,5,4}, axis 1, strides
            // {20,4,1}. Row 4 is at coordinates (1,1), so base is 20. Element j=2 with index 3
            // then maps to 20 + 2 + 3*4 = 34.
            for (size_t d = rank - 1; d-- > 0;) {
                if (d != axis)
                    base += static_cast<int64_t>(rest % indices_shape[d]) * strides[d];
                rest /= indices_shape[d];
            }
            for (size_t j = 0; j < last; ++j) {
                const size_t n = row * last + j;
                visit(n, base + static_cast<int64_t>(j) * step +
                             indexing::checked_index(node, indices[n], length, axis) * strides[axis]);
            }
        }
    });
}

// Shapes of data and indices for the element-wise gathers and scatters: equal ranks, and every
// dimension of indices but the axis no larger than data's.
void check_element_shapes(const Node* node, const PartialShape& data, const PartialShape& indices,
                          std::optional<int64_t> axis) {
    // With an unknown rank nothing can be compared, so every check is deferred until shapes are
    // known.
    if (data.rank().is_dynamic() || indices.rank().is_dynamic())
        return;
    NODE_VALIDATION_CHECK(node, data.size() == indices.size(), "Data and indices must have the same rank; they have ",
                          data.size(), " and ", indices.size(), ".");
    NODE_VALIDATION_CHECK(node, data.size() > 0, "Data must have a rank of at least 1.");
    // When no axis is given, a is -1. That matches no dimension, so every dimension is compared.
    const int64_t a = axis ? shape_ops::normalize_axis(node, *axis, static_cast<int64_t>(data.size())) : -1;
    for (size_t d = 0; d < data.size(); ++d) {
        // The axis dimension is not compared, because its extent along data comes from the index
        // values. Dynamic dimensions are skipped.
        if (static_cast<int64_t>(d) == a || data[d].is_dynamic() || indices[d].is_dynamic())
            continue;
        NODE_VALIDATION_CHECK(node, indices[d].get_length() <= data[d].get_length(), "Dimension ", d,
                              " of indices ", indices, " is larger than that of data ", data, ".");
    }
}

// --- GatherND and ScatterNDUpdate --------------------------------------------------------------

// The flat offsets in data (from `first_axis` on) of the slices the index tuples address, one per
// tuple, with the batch offset added for each tuple's batch.
std::vector<int64_t> tuple_offsets(const Node* node, const Shape& data_shape, const std::vector<int64_t>& indices,
                                   size_t batch_dims, const Shape& indices_shape) {
    // The batch stride is the element count of one batch, that is, the product of data's
    // dimensions from batch_dims on. Example: data {2,3,4}, indices {2,1,1}, batch_dims 1. The
    // strides are {12,4,1}, so the batch stride is 12. Tuple 1 with index 2 gets offset 1*12 + 2*4
    // = 20.
    const auto strides = indexing::strides_of(data_shape);
    const int64_t batch_stride = batch_dims ? strides[batch_dims - 1] : 0;
    const size_t tuple_size = indices_shape.back();
    // Tuples of no coordinates (an empty last axis) each address all of data after the batch axes.
    const size_t tuples = indexing::product(indices_shape, 0, indices_shape.size() - 1);
    // Batch dimensions of data and indices are validated as compatible. This lets a tuple's flat
    // batch number, t / tuples_per_batch, stand for the same batch in data.
    const size_t tuples_per_batch = indexing::product(indices_shape, batch_dims, indices_shape.size() - 1);
    std::vector<int64_t> offsets(tuples);
    for (size_t t = 0; t < tuples; ++t) {
        // The guard avoids dividing by zero. When tuples_per_batch is zero, tuples is zero as
        // well, so the loop does not run.
        int64_t offset = static_cast<int64_t>(tuples_per_batch ? t / tuples_per_batch : 0) * batch_stride;
        for (size_t j = 0; j < tuple_size; ++j) {
            const size_t axis = batch_dims + j;
            const auto length = static_cast<int64_t>(data_shape[axis]);
            offset += indexing::checked_index(node, indices[t * tuple_size + j], length, axis) * strides[axis];
        }
        offsets[t] = offset;
    }
    return offsets;
}

}  // namespace

// --- GatherElements ------------------------------------------------------------------------------

namespace v6 {

// Stores the axis before validation, because validation reads m_axis.
GatherElements::GatherElements(const Output<Node>& data, const Output<Node>& indices, int64_t axis)
    : Op({data, indices}),
      m_axis(axis) {
    constructor_validate_and_infer_types();
}

GatherElements::~GatherElements() = default;

// The output takes data's element type and the shape of indices, because each index yields one
// element.
void GatherElements::validate_and_infer_types() {
    check_integer_indices(this, 1);
    const PartialShape& data = get_input_partial_shape(0);
    PartialShape indices = get_input_partial_shape(1);
    check_element_shapes(this, data, indices, m_axis);
    // The ranks must match, so unknown indices dimensions still give an output of data's rank with
    // dynamic dimensions.
    if (indices.rank().is_dynamic() && data.rank().is_static())
        indices = PartialShape::dynamic(data.rank());
    set_output_type(0, get_input_element_type(0), indices);
}

bool GatherElements::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    return true;
}

std::shared_ptr<Node> GatherElements::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<GatherElements>(inputs.at(0), inputs.at(1), m_axis);
}

// Data elements are moved as words, so the data type must be movable. Index values are read as
// integers, so the index type must be integral.
bool GatherElements::has_evaluate() const {
    return indexing::movable(get_input_element_type(0)) && get_input_element_type(1).is_integral_number();
}

bool GatherElements::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    const Shape& data_shape = data.get_shape();
    const Shape& indices_shape = inputs.at(1).get_shape();
    // Repeats the shape checks on concrete shapes, since validation may have seen only dynamic
    // dimensions.
    check_element_shapes(this, data_shape, indices_shape, m_axis);
    // The result is used to index data_shape and the strides, so it is relied on to lie in [0,
    // rank).
    const auto axis = static_cast<size_t>(shape_ops::normalize_axis(this, m_axis, static_cast<int64_t>(data_shape.size())));
    const auto indices = shape_ops::values_i64(inputs.at(1));
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), indices_shape);
    // with_word selects a word type W for the element size, so one copy loop serves every movable
    // type.
    indexing::with_word(data.get_element_type().size(), [&]<class W>() {
        const W* src = static_cast<const W*>(data.data());
        W* dst = static_cast<W*>(out.data());
        // Output element n takes the data element at its own coordinate, with the index in place
        // of the axis coordinate.
        for_each_element_offset(this, data_shape, indices_shape, indices, axis,
                                [&](size_t n, int64_t offset) { dst[n] = src[offset]; });
    });
    return true;
}

}  // namespace v6

// --- GatherND ------------------------------------------------------------------------------------

namespace util {
namespace {

// Builds the output shape in three parts: the batch part, then the indices dimensions between the
// batch axes and the last one, then the data dimensions after batch_dims + k. Example: data
// {2,3,4,5}, indices {2,3,7,1}, batch_dims 2, k 1. Keeping the batch axes gives {2,3,7,5}; merging
// them gives {6,7,5}.
PartialShape gather_nd_shape(const Node* node, const PartialShape& data, const PartialShape& indices,
                             size_t batch_dims, bool keep_batch_axes) {
    if (data.rank().is_dynamic() || indices.rank().is_dynamic())
        return PartialShape::dynamic();
    const size_t r = data.size(), q = indices.size();
    NODE_VALIDATION_CHECK(node, q >= 1, "Indices must have a rank of at least 1.");
    // Requiring batch_dims below both ranks leaves indices a last axis after the batch axes and
    // leaves data at least one axis to index.
    NODE_VALIDATION_CHECK(node, batch_dims < std::min(r, q), "batch_dims ", batch_dims,
                          " must be less than the ranks of data (", r, ") and indices (", q, ").");
    for (size_t d = 0; d < batch_dims; ++d)
        NODE_VALIDATION_CHECK(node, data[d].compatible(indices[d]), "The first ", batch_dims,
                              " dimensions of data ", data, " and indices ", indices, " must be equal.");
    const Dimension& tuple = indices[q - 1];
    // Without the tuple length it is unknown which data dimensions remain, so the whole shape is
    // dynamic.
    if (tuple.is_dynamic())
        return PartialShape::dynamic();
    const auto k = static_cast<size_t>(tuple.get_length());
    NODE_VALIDATION_CHECK(node, k >= 1 && k <= r - batch_dims, "The last dimension of indices (", k,
                          ") must be in [1, ", r - batch_dims, "], the rank of data after the batch axes.");
    std::vector<Dimension> dims;
    // With no batch axes the two layouts are the same.
    if (keep_batch_axes || batch_dims == 0) {
        dims.assign(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(q - 1));
    } else {
        Dimension batch = 1;
        // The batch dimensions are compatible, so the static one of each pair is used. The merged
        // dimension becomes dynamic when neither is static.
        for (size_t d = 0; d < batch_dims; ++d)
            batch *= data[d].is_static() ? data[d] : indices[d];
        dims.push_back(batch);
        dims.insert(dims.end(), indices.begin() + static_cast<std::ptrdiff_t>(batch_dims),
                    indices.begin() + static_cast<std::ptrdiff_t>(q - 1));
    }
    dims.insert(dims.end(), data.begin() + static_cast<std::ptrdiff_t>(batch_dims + k), data.end());
    return PartialShape(dims);
}

}  // namespace

GatherNDBase::~GatherNDBase() = default;

// keeps_batch_axes() chooses between the two output layouts of gather_nd_shape.
void GatherNDBase::validate_and_infer_types() {
    check_integer_indices(this, 1);
    set_output_type(0, get_input_element_type(0),
                    gather_nd_shape(this, get_input_partial_shape(0), get_input_partial_shape(1), m_batch_dims,
                                    keeps_batch_axes()));
}

bool GatherNDBase::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("batch_dims", m_batch_dims);
    return true;
}

// Slices are copied as raw bytes and indices are read as integers, so the same limits as
// GatherElements apply.
bool GatherNDBase::has_evaluate() const {
    return indexing::movable(get_input_element_type(0)) && get_input_element_type(1).is_integral_number();
}

bool GatherNDBase::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    const Shape& data_shape = data.get_shape();
    const Shape& indices_shape = inputs.at(1).get_shape();
    // Recomputing the shape from concrete shapes also repeats the rank and batch checks before any
    // offset is taken.
    const Shape shape = gather_nd_shape(this, data_shape, indices_shape, m_batch_dims, keeps_batch_axes()).to_shape();
    const size_t k = indices_shape.back();
    const auto offsets = tuple_offsets(this, data_shape, shape_ops::values_i64(inputs.at(1)), m_batch_dims, indices_shape);
    // Each tuple addresses a contiguous slice of the data dimensions after batch_dims + k. When k
    // uses up all of those dimensions, the product is 1 and each tuple addresses a single element.
    const size_t slice = indexing::product(data_shape, m_batch_dims + k, data_shape.size());
    const size_t bytes = slice * data.get_element_type().size();
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), shape);
    const char* src = bytes_of(data);
    char* dst = static_cast<char*>(out.data());
    // Tuple t's slice goes to output bytes starting at t * bytes, matching the tuple-major order
    // of the output's leading dimensions. Slices do not overlap in the output, so tuples can be
    // copied in parallel.
    parallel_for(offsets.size(), grain_for(slice), [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t)
            std::memcpy(dst + t * bytes, src + offsets[t] * static_cast<int64_t>(data.get_element_type().size()),
                        bytes);
    });
    return true;
}

}  // namespace util

namespace v5 {
// Forwards both inputs and batch_dims to GatherNDBase, then validates.
GatherND::GatherND(const Output<Node>& data, const Output<Node>& indices, size_t batch_dims)
    : GatherNDBase(data, indices, batch_dims) {
    constructor_validate_and_infer_types();
}
GatherND::~GatherND() = default;
std::shared_ptr<Node> GatherND::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<GatherND>(inputs.at(0), inputs.at(1), m_batch_dims);
}
}  // namespace v5

namespace v8 {
// Forwards both inputs and batch_dims to GatherNDBase, then validates.
GatherND::GatherND(const Output<Node>& data, const Output<Node>& indices, size_t batch_dims)
    : GatherNDBase(data, indices, batch_dims) {
    constructor_validate_and_infer_types();
}
GatherND::~GatherND() = default;
std::shared_ptr<Node> GatherND::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<GatherND>(inputs.at(0), inputs.at(1), m_batch_dims);
}
}  // namespace v8

// --- ScatterElementsUpdate -----------------------------------------------------------------------

namespace {

// Reduction names that ScatterElementsUpdate accepts.
const std::vector<std::string> element_reductions = {"none", "sum", "prod", "min", "max", "mean"};
// Reduction names that ScatterNDUpdate accepts.
const std::vector<std::string> nd_reductions = {"none", "sum", "sub", "prod", "min", "max"};

// "none" only copies bytes, so any movable type can be evaluated. Every other reduction does
// arithmetic through dispatch over numeric types, so it also needs a numeric data type.
bool has_scatter_evaluate(const Node* node, const std::string& reduction) {
    const auto& type = node->get_input_element_type(0);
    const bool typed = reduction == "none" || indexing::numeric(type);
    return indexing::movable(type) && typed && node->get_input_element_type(1).is_integral_number();
}

}  // namespace

namespace v3 {

ScatterElementsUpdate::ScatterElementsUpdate(const Output<Node>& data,
                                             const Output<Node>& indices,
                                             const Output<Node>& updates,
                                             const Output<Node>& axis)
    : Op({data, indices, updates, axis}) {
    constructor_validate_and_infer_types();
}

ScatterElementsUpdate::~ScatterElementsUpdate() = default;

// The axis arrives as input 3, not as an attribute. Its value is used for the shape check only
// when it is a constant holding one value; otherwise the check runs with no axis.
void ScatterElementsUpdate::validate_and_infer_types() {
    check_integer_indices(this, 1);
    check_same_type(this, 0, 2, "updates");
    shape_ops::check_integer_scalar(this, 3, "axis");
    const PartialShape& data = get_input_partial_shape(0);
    const PartialShape& indices = get_input_partial_shape(1);
    const PartialShape& updates = get_input_partial_shape(2);
    // compatible lets dynamic dimensions through. evaluate requires the concrete shapes to be
    // equal.
    NODE_VALIDATION_CHECK(this, indices.compatible(updates), "Indices ", indices, " and updates ", updates,
                          " must have the same shape.");
    std::optional<int64_t> axis;
    if (const auto value = shape_ops::constant_input(this, 3); value && value->size() == 1)
        axis = value->front();
    check_element_shapes(this, data, indices, axis);
    set_output_type(0, get_input_element_type(0), data);
}

// There are no attributes to visit; the axis is an input.
bool ScatterElementsUpdate::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> ScatterElementsUpdate::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ScatterElementsUpdate>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3));
}

bool ScatterElementsUpdate::has_evaluate() const {
    return has_scatter_evaluate(this, m_reduction);
}

// Repeats every shape check on concrete shapes before any element moves.
bool ScatterElementsUpdate::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape& data_shape = data.get_shape();
    const Shape& indices_shape = inputs.at(1).get_shape();
    NODE_VALIDATION_CHECK(this, indices_shape == inputs.at(2).get_shape(), "Indices ", indices_shape,
                          " and updates ", inputs.at(2).get_shape(), " must have the same shape.");
    const auto axis_value = shape_ops::values_i64(inputs.at(3));
    NODE_VALIDATION_CHECK(this, axis_value.size() == 1, "The axis input must hold one value.");
    check_element_shapes(this, data_shape, indices_shape, axis_value[0]);
    const auto axis = static_cast<size_t>(
        shape_ops::normalize_axis(this, axis_value[0], static_cast<int64_t>(data_shape.size())));
    const auto indices = shape_ops::values_i64(inputs.at(1));
    // Records one flat output offset per update element. Each n is written by exactly one task, so
    // the parallel walk needs no locking.
    std::vector<int64_t> targets(indices.size());
    for_each_element_offset(this, data_shape, indices_shape, indices, axis,
                            [&](size_t n, int64_t offset) { targets[n] = offset; });
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), data_shape);
    // Each element is its own slice, so the slice size is 1. The reduction name is parsed on each
    // evaluation, and an unknown name fails the evaluation.
    return scatter_into(out, data, inputs.at(2), targets, 1, indexing::reduction_from(this, m_reduction, element_reductions),
                        m_use_init_val);
}

}  // namespace v3

namespace v12 {

// Stores reduction and use_init_val before validation, because validation reads m_reduction.
ScatterElementsUpdate::ScatterElementsUpdate(const Output<Node>& data,
                                             const Output<Node>& indices,
                                             const Output<Node>& updates,
                                             const Output<Node>& axis,
                                             const std::string& reduction,
                                             bool use_init_val) {
    set_arguments(OutputVector{data, indices, updates, axis});
    m_reduction = reduction;
    m_use_init_val = use_init_val;
    constructor_validate_and_infer_types();
}

ScatterElementsUpdate::~ScatterElementsUpdate() = default;

// Rejects an unknown reduction name before the shared shape and type checks run.
void ScatterElementsUpdate::validate_and_infer_types() {
    indexing::reduction_from(this, m_reduction, element_reductions);
    v3::ScatterElementsUpdate::validate_and_infer_types();
}

bool ScatterElementsUpdate::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("reduction", m_reduction);
    visitor.on_attribute("use_init_val", m_use_init_val);
    return true;
}

std::shared_ptr<Node> ScatterElementsUpdate::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ScatterElementsUpdate>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3), m_reduction,
                                                   m_use_init_val);
}

}  // namespace v12

// --- ScatterNDUpdate -----------------------------------------------------------------------------

namespace v3 {

ScatterNDUpdate::ScatterNDUpdate(const Output<Node>& data, const Output<Node>& indices, const Output<Node>& updates)
    : Op({data, indices, updates}) {
    constructor_validate_and_infer_types();
}

ScatterNDUpdate::~ScatterNDUpdate() = default;

// The updates must have the shape indices.shape[:-1] + data.shape[k:]. For data {4,5,6} and
// indices {3,2}, k is 2, so updates must be {3,6}.
void ScatterNDUpdate::validate_and_infer_types() {
    check_integer_indices(this, 1);
    check_same_type(this, 0, 2, "updates");
    const PartialShape& data = get_input_partial_shape(0);
    const PartialShape& indices = get_input_partial_shape(1);
    const PartialShape& updates = get_input_partial_shape(2);
    if (indices.rank().is_static())
        NODE_VALIDATION_CHECK(this, indices.size() >= 1, "Indices must have a rank of at least 1.");
    // The expected shape can be built only when both ranks and the tuple length k are known.
    if (data.rank().is_static() && indices.rank().is_static() && indices[indices.size() - 1].is_static()) {
        const auto k = static_cast<size_t>(indices[indices.size() - 1].get_length());
        NODE_VALIDATION_CHECK(this, k <= data.size(), "The last dimension of indices (", k,
                              ") must not exceed the rank of data (", data.size(), ").");
        std::vector<Dimension> expected(indices.begin(), indices.end() - 1);
        expected.insert(expected.end(), data.begin() + static_cast<std::ptrdiff_t>(k), data.end());
        NODE_VALIDATION_CHECK(this, updates.compatible(PartialShape(expected)), "Updates ", updates,
                              " must have the shape ", PartialShape(expected), ".");
    }
    set_output_type(0, get_input_element_type(0), data);
}

bool ScatterNDUpdate::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> ScatterNDUpdate::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ScatterNDUpdate>(inputs.at(0), inputs.at(1), inputs.at(2));
}

bool ScatterNDUpdate::has_evaluate() const {
    return has_scatter_evaluate(this, m_reduction);
}

bool ScatterNDUpdate::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape& data_shape = data.get_shape();
    const Shape& indices_shape = inputs.at(1).get_shape();
    // Requires indices to have at least one axis, and requires the tuple length not to exceed
    // data's rank.
    NODE_VALIDATION_CHECK(this, !indices_shape.empty() && indices_shape.back() <= data_shape.size(),
                          "The last dimension of indices ", indices_shape, " must not exceed the rank of data ",
                          data_shape, ".");
    const size_t k = indices_shape.back();
    Shape expected(indices_shape.begin(), indices_shape.end() - 1);
    expected.insert(expected.end(), data_shape.begin() + static_cast<std::ptrdiff_t>(k), data_shape.end());
    NODE_VALIDATION_CHECK(this, inputs.at(2).get_shape() == expected, "Updates ", inputs.at(2).get_shape(),
                          " must have the shape ", expected, ".");
    // With no batch axes, each tuple gives the start of a slice in data. For data {4,5,6}, strides
    // {30,6,1}, tuple (1,2) starts at 42 and covers elements 42 to 47.
    const auto targets = tuple_offsets(this, data_shape, shape_ops::values_i64(inputs.at(1)), 0, indices_shape);
    const size_t slice = indexing::product(data_shape, k, data_shape.size());
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), data_shape);
    // The initial value is always used here, so the original data element counts as the first term
    // of any reduction.
    return scatter_into(out, data, inputs.at(2), targets, slice, indexing::reduction_from(this, m_reduction, nd_reductions),
                        true);
}

}  // namespace v3

namespace v15 {

// Stores the reduction before validation, because validation reads m_reduction.
ScatterNDUpdate::ScatterNDUpdate(const Output<Node>& data,
                                 const Output<Node>& indices,
                                 const Output<Node>& updates,
                                 const std::string& reduction) {
    set_arguments(OutputVector{data, indices, updates});
    m_reduction = reduction;
    constructor_validate_and_infer_types();
}

ScatterNDUpdate::~ScatterNDUpdate() = default;

// Rejects an unknown reduction name before the shared checks.
void ScatterNDUpdate::validate_and_infer_types() {
    indexing::reduction_from(this, m_reduction, nd_reductions);
    v3::ScatterNDUpdate::validate_and_infer_types();
}

bool ScatterNDUpdate::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("reduction", m_reduction);
    return true;
}

std::shared_ptr<Node> ScatterNDUpdate::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ScatterNDUpdate>(inputs.at(0), inputs.at(1), inputs.at(2), m_reduction);
}

}  // namespace v15

// --- NonZero -------------------------------------------------------------------------------------

namespace v3 {

NonZero::NonZero(const Output<Node>& data, const element::Type& output_type)
    : Op({data}),
      m_output_type(output_type) {
    constructor_validate_and_infer_types();
}

NonZero::~NonZero() = default;

void NonZero::validate_and_infer_types() {
    // Coordinates are written as i32 or i64, so no other output type is accepted.
    NODE_VALIDATION_CHECK(this, m_output_type == element::i32 || m_output_type == element::i64,
                          "The output type must be i32 or i64; it is ", m_output_type, ".");
    const PartialShape& data = get_input_partial_shape(0);
    Dimension rank = Dimension::dynamic(), count = Dimension::dynamic();
    if (data.rank().is_static()) {
        // A scalar is treated as rank 1, so the output has at least one row. The number of columns
        // lies between 0 and the element count, known only once values are seen.
        rank = std::max<int64_t>(data.rank().get_length(), 1);
        if (data.is_static())
            count = Dimension(0, static_cast<int64_t>(shape_size(data.to_shape())));
    }
    set_output_type(0, m_output_type, PartialShape{rank, count});
}

bool NonZero::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("output_type", m_output_type);
    return true;
}

std::shared_ptr<Node> NonZero::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<NonZero>(inputs.at(0), m_output_type);
}

// Boolean data is scanned as well as numeric data.
bool NonZero::has_evaluate() const {
    const auto& type = get_input_element_type(0);
    return type == element::boolean || indexing::numeric(type);
}

bool NonZero::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    std::vector<size_t> found;
    // Records the flat row-major position of each value that is nonzero in compute_t<T>.
    const auto find = [&]<class T>() {
        const T* values = static_cast<const T*>(data.data());
        for (size_t i = 0; i < data.get_size(); ++i)
            if (static_cast<reference::compute_t<T>>(values[i]) != 0)
                found.push_back(i);
    };
    // Tries the boolean type first and then the numeric types. A type in neither list makes
    // evaluate return false, with no output set.
    const bool done = dispatch_element_type(element::type_list<element::Type_t::boolean>{}, data.get_element_type(), find) ||
                      dispatch_element_type(element::numeric_types{}, data.get_element_type(), find);
    if (!done)
        return false;
    Shape shape = data.get_shape();
    // A scalar is treated as Shape{1}, so a nonzero scalar yields [[0]].
    if (shape.empty())
        shape = Shape{1};
    const size_t rank = shape.size();
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], m_output_type, Shape{rank, found.size()});
    // The output is axis-major: row d holds the d-th coordinate of every element found, in scan
    // order.
    std::vector<int64_t> coords(rank * found.size());
    const auto strides = indexing::strides_of(shape);
    for (size_t n = 0; n < found.size(); ++n)
        for (size_t d = 0; d < rank; ++d)
            coords[d * found.size() + n] = static_cast<int64_t>(found[n]) / strides[d] % static_cast<int64_t>(shape[d]);
    if (m_output_type == element::i64)
        std::copy(coords.begin(), coords.end(), out.data<int64_t>());
    else
        std::transform(coords.begin(), coords.end(), out.data<int32_t>(), [](int64_t v) { return static_cast<int32_t>(v); });
    return true;
}

}  // namespace v3

// --- OneHot --------------------------------------------------------------------------------------

namespace v1 {
namespace {

// The depth when input 1 is known: a scalar or one-element value, not negative.
std::optional<int64_t> known_depth(const Node* node) {
    // Without a constant depth, the depth dimension of the output stays dynamic.
    const auto depth = shape_ops::constant_input(node, 1);
    if (!depth)
        return std::nullopt;
    NODE_VALIDATION_CHECK(node, depth->size() == 1, "Depth must hold one value; it holds ", depth->size(), ".");
    NODE_VALIDATION_CHECK(node, depth->front() >= 0, "Depth must not be negative; it is ", depth->front(), ".");
    return depth->front();
}

}  // namespace

OneHot::OneHot(const Output<Node>& indices,
               const Output<Node>& depth,
               const Output<Node>& on_value,
               const Output<Node>& off_value,
               int64_t axis)
    : Op({indices, depth, on_value, off_value}),
      m_axis(axis) {
    // Stores the axis before validation, because validation reads m_axis.
    constructor_validate_and_infer_types();
}

OneHot::~OneHot() = default;

void OneHot::validate_and_infer_types() {
    check_integer_indices(this, 0);
    const auto& depth_type = get_input_element_type(1);
    NODE_VALIDATION_CHECK(this, depth_type.is_dynamic() || depth_type.is_integral_number(),
                          "Depth must have an integer element type; it has ", depth_type, ".");
    check_same_type(this, 2, 3, "off_value");
    // Each of inputs 1 to 3 must be a scalar or a one-element 1-D tensor. compatible lets dynamic
    // ranks and dimensions pass.
    for (size_t i = 1; i < 4; ++i) {
        const PartialShape& shape = get_input_partial_shape(i);
        NODE_VALIDATION_CHECK(this, shape.rank().compatible(0) || (shape.rank().compatible(1) && shape[0].compatible(1)),
                              "Depth, on_value and off_value must be scalars; input ", i, " has the shape ", shape, ".");
    }
    const PartialShape& indices = get_input_partial_shape(0);
    PartialShape shape = PartialShape::dynamic();
    if (indices.rank().is_static()) {
        // The output has one more axis than indices. The axis is normalized against that larger
        // rank, so -1 means the new last axis.
        const auto rank = static_cast<int64_t>(indices.size()) + 1;
        const auto axis = shape_ops::normalize_axis(this, m_axis, rank);
        std::vector<Dimension> dims(indices.begin(), indices.end());
        const auto depth = known_depth(this);
        dims.insert(dims.begin() + axis, depth ? Dimension(*depth) : Dimension::dynamic());
        shape = PartialShape(dims);
    }
    // The output's element type is that of on_value, which check_same_type ties to off_value.
    set_output_type(0, get_input_element_type(2), shape);
}

bool OneHot::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    return true;
}

std::shared_ptr<Node> OneHot::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<OneHot>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3), m_axis);
}

bool OneHot::has_evaluate() const {
    // on and off values are written as words, so their type must be movable, and the indices must
    // be integral.
    return indexing::movable(get_input_element_type(2)) && get_input_element_type(0).is_integral_number();
}

bool OneHot::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const auto indices = shape_ops::values_i64(inputs.at(0));
    const auto depth_value = shape_ops::values_i64(inputs.at(1));
    NODE_VALIDATION_CHECK(this, depth_value.size() == 1 && depth_value[0] >= 0,
                          "Depth must be one value that is not negative.");
    const int64_t depth = depth_value[0];
    Shape shape = inputs.at(0).get_shape();
    const auto axis = static_cast<size_t>(shape_ops::normalize_axis(this, m_axis, static_cast<int64_t>(shape.size()) + 1));
    // inner is the number of indices elements after the axis. For indices element n, the outer
    // part is n / inner and the inner part is n % inner.
    const size_t inner = indexing::product(shape, axis, shape.size());
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), static_cast<size_t>(depth));
    // In "normalize" mode a negative index has depth added, so -1 with depth 4 becomes 3. Any
    // index still outside [0, depth) leaves its column all off_value.
    const bool normalize = m_negative_indices_mode == "normalize";
    const Tensor on = reference::dense(inputs.at(2)), off = reference::dense(inputs.at(3));
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], on.get_element_type(), shape);
    indexing::with_word(on.get_element_type().size(), [&]<class W>() {
        W* dst = static_cast<W*>(out.data());
        // Every element starts as off_value, then each valid index sets one element to on_value.
        // Both values are read from the first word of their tensors.
        std::fill(dst, dst + out.get_size(), *static_cast<const W*>(off.data()));
        const W hot = *static_cast<const W*>(on.data());
        for (size_t n = 0; n < indices.size(); ++n) {
            int64_t index = indices[n];
            if (normalize && index < 0)
                index += depth;
            if (index >= 0 && index < depth)
                dst[(n / inner * static_cast<size_t>(depth) + static_cast<size_t>(index)) * inner + n % inner] = hot;
        }
    });
    return true;
}

}  // namespace v1

namespace v16 {

OneHot::OneHot(const Output<Node>& indices,
               const Output<Node>& depth,
               const Output<Node>& on_value,
               const Output<Node>& off_value,
               int64_t axis,
               const std::string& negative_indices_mode) {
    // Sets the inputs, axis and mode before validation, because validation reads m_axis and
    // m_negative_indices_mode.
    set_arguments(OutputVector{indices, depth, on_value, off_value});
    m_axis = axis;
    m_negative_indices_mode = negative_indices_mode;
    constructor_validate_and_infer_types();
}

OneHot::~OneHot() = default;

void OneHot::validate_and_infer_types() {
    // Rejects a mode other than the two known ones before the shared checks; evaluate treats any
    // mode other than "normalize" as ignoring negatives.
    NODE_VALIDATION_CHECK(this, m_negative_indices_mode == "ignore_negative" || m_negative_indices_mode == "normalize",
                          "negative_indices_mode must be 'ignore_negative' or 'normalize'; it is '",
                          m_negative_indices_mode, "'.");
    v1::OneHot::validate_and_infer_types();
}

bool OneHot::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    visitor.on_attribute("negative_indices_mode", m_negative_indices_mode);
    return true;
}

std::shared_ptr<Node> OneHot::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<OneHot>(inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3), m_axis,
                                    m_negative_indices_mode);
}

}  // namespace v16
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v6::GatherElements, 6);
QX_REGISTER_OPERATION(qx::op::v5::GatherND, 5);
QX_REGISTER_OPERATION(qx::op::v8::GatherND, 8);
QX_REGISTER_OPERATION(qx::op::v3::ScatterElementsUpdate, 3);
QX_REGISTER_OPERATION(qx::op::v12::ScatterElementsUpdate, 12);
QX_REGISTER_OPERATION(qx::op::v3::ScatterNDUpdate, 3);
QX_REGISTER_OPERATION(qx::op::v15::ScatterNDUpdate, 15);
QX_REGISTER_OPERATION(qx::op::v3::NonZero, 3);
QX_REGISTER_OPERATION(qx::op::v1::OneHot, 1);
QX_REGISTER_OPERATION(qx::op::v16::OneHot, 16);
