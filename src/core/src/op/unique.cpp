// Unique: the data seen as [outer, length, inner] around the axis (flat: [1, size, 1]); entry j
// of the axis is the slice data[:, j, :]. Slices are compared element by element in the
// computation type; a stable sort keeps the first occurrence of equal slices first.
#include "quorvix/op/unique.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "indexing_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/compute_type.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v10 {
namespace {

struct UniqueResult {
    std::vector<size_t> first;    // per unique slice, the index of its first occurrence
    std::vector<size_t> inverse;  // per slice of data, its unique slice
    std::vector<size_t> counts;   // per unique slice
};

// Sorts the slice indices 0..length-1 by content, groups equal slices, then reorders the groups by
// first occurrence when unsorted output is asked for; first, counts and inverse all come from this
// one grouping.
template <class T>
UniqueResult find_unique(const T* data, size_t outer, size_t length, size_t inner, bool sorted) {
    using C = reference::compute_t<T>;
    // Element e of slice j sits at outer position e / inner and inner position e % inner. Example:
    // shape [2,3,4] on axis 1 gives outer 2, length 3, inner 4, and slice 1, element 5 reads the
    // flat index (1*3+1)*4+1 = 17, which is data[1][1][1].
    auto value = [&](size_t j, size_t e) { return static_cast<C>(data[(e / inner * length + j) * inner + e % inner]); };
    const size_t slice = outer * inner;
    // Compares two slices element by element in slice order and returns -1, 0 or 1 at the first
    // difference, so slices sort lexicographically.
    auto compare = [&](size_t a, size_t b) {
        for (size_t e = 0; e < slice; ++e) {
            const C x = value(a, e), y = value(b, e);
            if (x != y)
                return x < y ? -1 : 1;
        }
        return 0;
    };
    std::vector<size_t> order(length);
    std::iota(order.begin(), order.end(), size_t{0});
    // The sort is stable, so equal slices keep their index order and the first member of each
    // group is its first occurrence.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return compare(a, b) < 0; });
    // Groups of equal slices in sorted order, each named by its first occurrence.
    UniqueResult result;
    std::vector<size_t> group_of(length);
    for (size_t i = 0; i < length; ++i) {
        // A slice starts a new group when it differs from the slice before it in sorted order;
        // comparing neighbours is enough because the sort puts equal slices next to each other.
        if (i == 0 || compare(order[i - 1], order[i]) != 0) {
            result.first.push_back(order[i]);
            result.counts.push_back(0);
        }
        group_of[order[i]] = result.first.size() - 1;
        ++result.counts.back();
    }
    // Unsorted: groups by first occurrence.
    std::vector<size_t> rank(result.first.size());
    std::iota(rank.begin(), rank.end(), size_t{0});
    // Example: data [3,1,3,2] forms groups with first {1,3,0} and counts {1,1,2}, so inverse is
    // [2,0,2,1]. Unsorted output orders the groups by first index, giving first {0,1,3}, counts
    // {2,1,1} and inverse [0,1,0,2].
    if (!sorted) {
        std::vector<size_t> groups = rank;
        // An unstable sort is enough here because no two groups share a first index.
        std::sort(groups.begin(), groups.end(), [&](size_t a, size_t b) { return result.first[a] < result.first[b]; });
        UniqueResult reordered;
        for (size_t r = 0; r < groups.size(); ++r) {
            rank[groups[r]] = r;
            reordered.first.push_back(result.first[groups[r]]);
            reordered.counts.push_back(result.counts[groups[r]]);
        }
        result.first = std::move(reordered.first);
        result.counts = std::move(reordered.counts);
    }
    result.inverse.resize(length);
    for (size_t j = 0; j < length; ++j)
        result.inverse[j] = rank[group_of[j]];
    return result;
}

// Writes a 1-D index output; validation allows only i32 and i64, so every type other than i64 is
// written as i32.
void write_indices(TensorVector& outputs, size_t index, const element::Type& type, const std::vector<size_t>& values) {
    Tensor& out = qx::prepare_output(outputs[index], type, Shape{values.size()});
    for (size_t i = 0; i < values.size(); ++i) {
        if (type == element::i64)
            out.data<int64_t>()[i] = static_cast<int64_t>(values[i]);
        else
            out.data<int32_t>()[i] = static_cast<int32_t>(values[i]);
    }
}

}  // namespace

// With no axis input the data is treated as flattened.
Unique::Unique(const Output<Node>& data, bool sorted, const element::Type& index_element_type,
               const element::Type& count_element_type)
    : Op({data}),
      m_sorted(sorted),
      m_index_element_type(index_element_type),
      m_count_element_type(count_element_type) {
    constructor_validate_and_infer_types();
}

Unique::Unique(const Output<Node>& data, const Output<Node>& axis, bool sorted, const element::Type& index_element_type,
               const element::Type& count_element_type)
    : Op({data, axis}),
      m_sorted(sorted),
      m_index_element_type(index_element_type),
      m_count_element_type(count_element_type) {
    constructor_validate_and_infer_types();
}

Unique::~Unique() = default;

void Unique::validate_and_infer_types() {
    for (const auto& type : {m_index_element_type, m_count_element_type})
        NODE_VALIDATION_CHECK(this, type == element::i32 || type == element::i64,
                              "Index and count element types must be i32 or i64; one is ", type, ".");
    const PartialShape& data = get_input_partial_shape(0);
    // Static data gives [min(1, size), size] unique entries: a zero-size input gives exactly 0,
    // any other gives at least 1. Example: [2,3] gives [1,6].
    Dimension total = Dimension::dynamic();
    if (data.is_static()) {
        const auto size = static_cast<int64_t>(shape_size(data.to_shape()));
        total = Dimension(std::min<int64_t>(1, size), size);
    }
    PartialShape unique_shape{total};
    Dimension length = total;
    // With an axis input the rank is kept, but every dimension is dynamic unless the axis is a
    // constant holding one value and the data rank is static.
    if (get_input_size() > 1) {
        shape_ops::check_integer_scalar(this, 1, "axis");
        unique_shape = PartialShape::dynamic(data.rank());
        length = Dimension::dynamic();
        const auto axis = shape_ops::constant_input(this, 1);
        if (axis && axis->size() == 1 && data.rank().is_static()) {
            const auto a = shape_ops::normalize_axis(this, axis->front(), static_cast<int64_t>(data.size()));
            unique_shape = data;
            const Dimension& d = data[a];
            length = d;
            // Only the axis dimension shrinks; its range starts at 0 when the dimension is
            // dynamic, because its length is then unknown.
            unique_shape[a] = d.is_static() ? Dimension(std::min<int64_t>(1, d.get_length()), d.get_length())
                                            : Dimension(0, d.get_max_length());
        }
    }
    // The first-index and count outputs have one entry per unique element; their length is known
    // only without an axis, where it equals the one dimension of the unique output.
    const Dimension count = unique_shape.rank().is_static() && get_input_size() == 1 ? unique_shape[0] : Dimension::dynamic();
    set_output_type(0, get_input_element_type(0), unique_shape);
    set_output_type(1, m_index_element_type, PartialShape{count});
    // The inverse has one entry per element of the flattened data, or per entry along the axis.
    set_output_type(2, m_index_element_type, PartialShape{length});
    set_output_type(3, m_count_element_type, PartialShape{count});
}

bool Unique::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("sorted", m_sorted);
    visitor.on_attribute("index_element_type", m_index_element_type);
    visitor.on_attribute("count_element_type", m_count_element_type);
    return true;
}

std::shared_ptr<Node> Unique::clone_with_new_inputs(const OutputVector& inputs) const {
    if (inputs.size() == 1)
        return std::make_shared<Unique>(inputs.at(0), m_sorted, m_index_element_type, m_count_element_type);
    return std::make_shared<Unique>(inputs.at(0), inputs.at(1), m_sorted, m_index_element_type, m_count_element_type);
}

bool Unique::has_evaluate() const {
    return indexing::numeric(get_input_element_type(0));
}

bool Unique::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    const Shape& shape = data.get_shape();
    // Without an axis the data is seen as [1, size, 1], so every element is a slice of its own.
    size_t outer = 1, length = data.get_size(), inner = 1, axis = 0;
    const bool by_axis = inputs.size() > 1;
    if (by_axis) {
        const auto value = shape_ops::values_i64(inputs[1]);
        NODE_VALIDATION_CHECK(this, value.size() == 1, "The axis input must hold one value.");
        axis = static_cast<size_t>(shape_ops::normalize_axis(this, value[0], static_cast<int64_t>(shape.size())));
        outer = indexing::product(shape, 0, axis);
        length = shape[axis];
        inner = indexing::product(shape, axis + 1, shape.size());
    }
    UniqueResult result;
    // An element type outside the numeric types gives false before any output is made.
    const bool done = dispatch_element_type(element::numeric_types{}, data.get_element_type(), [&]<class T>() {
        result = find_unique(data.data<const T>(), outer, length, inner, m_sorted);
    });
    if (!done)
        return false;
    Shape unique_shape{result.first.size()};
    if (by_axis) {
        unique_shape = shape;
        unique_shape[axis] = result.first.size();
    }
    outputs.resize(4);
    Tensor& unique = qx::prepare_output(outputs[0], data.get_element_type(), unique_shape);
    const size_t size = data.get_element_type().size();
    const char* src = static_cast<const char*>(data.data());
    char* dst = static_cast<char*>(unique.data());
    // Copies raw bytes of the input type, inner elements at a time: for each outer position,
    // unique entry u takes the slice of its first occurrence.
    for (size_t o = 0; o < outer; ++o)
        for (size_t u = 0; u < result.first.size(); ++u)
            std::memcpy(dst + (o * result.first.size() + u) * inner * size,
                        src + (o * length + result.first[u]) * inner * size, inner * size);
    write_indices(outputs, 1, m_index_element_type, result.first);
    write_indices(outputs, 2, m_index_element_type, result.inverse);
    write_indices(outputs, 3, m_count_element_type, result.counts);
    return true;
}

}  // namespace qx::op::v10

QX_REGISTER_OPERATION(qx::op::v10::Unique, 10);
