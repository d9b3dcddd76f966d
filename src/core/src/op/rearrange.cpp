// CumSum, DepthToSpace, SpaceToDepth and ReverseSequence.
//
// DepthToSpace and SpaceToDepth are a reshape and one transpose of the fast kernel. CumSum runs
// rows of the inner axes together so that the inner loop is a vector add; the outer blocks run in
// parallel.
#include <algorithm>
#include <cstring>

#include "indexing_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/transpose.hpp"
#include "quorvix/op/cum_sum.hpp"
#include "quorvix/op/depth_to_space.hpp"
#include "quorvix/op/reverse_sequence.hpp"
#include "quorvix/reference/compute_type.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op {

// --- CumSum --------------------------------------------------------------------------------------

namespace v0 {
namespace {

// Treats the data as `outer` blocks, each of `length` rows of `inner` contiguous elements, and
// sums down the rows. One accumulator per inner column keeps the innermost loop a straight pass
// over contiguous memory. The row [1, 2, 3] gives 1, 3, 6 inclusive, 0, 1, 3 exclusive, 6, 5, 3
// reversed, and 5, 3, 0 reversed exclusive.
template <class T>
void cumsum(const T* in, T* out, size_t outer, size_t length, size_t inner, bool exclusive, bool reverse) {
    using C = reference::compute_t<T>;
    parallel_for(outer, grain_for(length * inner), [&](size_t begin, size_t end) {
        // Each parallel chunk owns its accumulator vector and writes only its own outer blocks.
        // Threads therefore share only the read-only input.
        std::vector<C> acc(inner);
        for (size_t o = begin; o < end; ++o) {
            // Accumulators restart at zero for each outer block, since each block is a separate
            // sum.
            std::fill(acc.begin(), acc.end(), C{0});
            for (size_t step = 0; step < length; ++step) {
                const size_t j = reverse ? length - 1 - step : step;
                const T* x = in + (o * length + j) * inner;
                T* y = out + (o * length + j) * inner;
                for (size_t i = 0; i < inner; ++i) {
                    const C value = static_cast<C>(x[i]);
                    if (exclusive) {
                        // Exclusive mode writes the sum of the rows visited before this one and
                        // only then adds the current row, so the first row visited gets 0.
                        y[i] = static_cast<T>(acc[i]);
                        acc[i] += value;
                    } else {
                        acc[i] += value;
                        y[i] = static_cast<T>(acc[i]);
                    }
                }
            }
        }
    });
}

}  // namespace

CumSum::CumSum(const Output<Node>& data, const Output<Node>& axis, bool exclusive, bool reverse)
    : Op({data, axis}),
      m_exclusive(exclusive),
      m_reverse(reverse) {
    constructor_validate_and_infer_types();
}

// Without an axis input, evaluation sums along axis 0.
CumSum::CumSum(const Output<Node>& data, bool exclusive, bool reverse)
    : Op({data}),
      m_exclusive(exclusive),
      m_reverse(reverse) {
    constructor_validate_and_infer_types();
}

CumSum::~CumSum() = default;

void CumSum::validate_and_infer_types() {
    const auto& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || indexing::numeric(type),
                          "Data must have a numeric element type; it has ", type, ".");
    // The axis input is optional; when present it must be an integer scalar.
    if (get_input_size() > 1) {
        shape_ops::check_integer_scalar(this, 1, "axis");
        const PartialShape& data = get_input_partial_shape(0);
        const auto axis = shape_ops::constant_input(this, 1);
        // The axis is range-checked here only when it is a known single value and the data rank is
        // static. Scalar data is treated as rank 1, so axis 0 or -1 is accepted.
        if (axis && axis->size() == 1 && data.rank().is_static())
            shape_ops::normalize_axis(this, axis->front(), std::max<int64_t>(data.rank().get_length(), 1));
    }
    set_output_type(0, type, get_input_partial_shape(0));
}

bool CumSum::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("exclusive", m_exclusive);
    visitor.on_attribute("reverse", m_reverse);
    return true;
}

std::shared_ptr<Node> CumSum::clone_with_new_inputs(const OutputVector& inputs) const {
    // One input means the node was made without an axis, so the clone uses the same constructor.
    if (inputs.size() == 1)
        return std::make_shared<CumSum>(inputs.at(0), m_exclusive, m_reverse);
    return std::make_shared<CumSum>(inputs.at(0), inputs.at(1), m_exclusive, m_reverse);
}

bool CumSum::has_evaluate() const {
    return indexing::numeric(get_input_element_type(0));
}

bool CumSum::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    const Shape& shape = data.get_shape();
    int64_t axis = 0;
    if (inputs.size() > 1) {
        const auto value = shape_ops::values_i64(inputs[1]);
        NODE_VALIDATION_CHECK(this, value.size() == 1, "The axis input must hold one value.");
        axis = value[0];
    }
    const auto rank = static_cast<int64_t>(shape.size());
    axis = shape_ops::normalize_axis(this, axis, std::max<int64_t>(rank, 1));
    const size_t a = static_cast<size_t>(axis);
    // Shape [2, 3, 4] with axis 1 gives outer 2, length 3 and inner 4. For scalar data, the min
    // keeps the outer product range empty, and length and inner fall back to 1.
    const size_t outer = indexing::product(shape, 0, std::min(a, shape.size()));
    const size_t length = rank ? shape[a] : 1;
    const size_t inner = rank ? indexing::product(shape, a + 1, shape.size()) : 1;
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), shape);
    // Dispatch instantiates the kernel for the element type among numeric_types.
    return dispatch_element_type(element::numeric_types{}, data.get_element_type(), [&]<class T>() {
        cumsum(data.data<const T>(), out.data<T>(), outer, length, inner, m_exclusive, m_reverse);
    });
}

}  // namespace v0

// --- DepthToSpace and SpaceToDepth ---------------------------------------------------------------

namespace util {
namespace {

// The input is viewed as `split` and transposed by `order`, and the result is read in the output's
// row-major shape. This works because the permuted axes merge back into the output's dimensions.
struct SpaceDepthPlan {
    Shape split;                // the input reshaped so that one transpose moves the blocks
    std::vector<size_t> order;  // the transpose of `split`
};

// Input [N, C, D1..Dk] with block b. DepthToSpace splits C into the blocks and C / b^k; SpaceToDepth
// splits every Di into Di / b and b.
SpaceDepthPlan space_depth_plan(const Shape& shape, size_t b, bool to_space, bool blocks_first) {
    // k is the number of spatial axes, which all follow N and C.
    const size_t k = shape.size() - 2;
    SpaceDepthPlan plan;
    plan.split.push_back(shape[0]);
    plan.order.push_back(0);
    // For [N, C, H, W] with b = 2, blocks_first splits the input to [N, 2, 2, C/4, H, W] with
    // order [0, 3, 4, 1, 5, 2]. depth_first splits it to [N, C/4, 2, 2, H, W] with order [0, 1, 4,
    // 2, 5, 3]. Both give [N, C/4, H, 2, W, 2], which is [N, C/4, 2H, 2W].
    if (to_space) {
        const size_t channels = shape[1] / indexing::product(Shape(k, b), 0, k);
        if (blocks_first) {
            plan.split.insert(plan.split.end(), k, b);
            plan.split.push_back(channels);
        } else {
            plan.split.push_back(channels);
            plan.split.insert(plan.split.end(), k, b);
        }
        plan.split.insert(plan.split.end(), shape.begin() + 2, shape.end());
        // c_pos is where the reduced channel axis sits in split, and b_pos is where the first
        // block axis sits. Each spatial axis is placed right before its block axis.
        const size_t c_pos = blocks_first ? k + 1 : 1, b_pos = blocks_first ? 1 : 2;
        plan.order.push_back(c_pos);
        for (size_t i = 0; i < k; ++i) {
            plan.order.push_back(k + 2 + i);
            plan.order.push_back(b_pos + i);
        }
    } else {
        // For [N, C, H, W] with b = 2, split is [N, C, H/2, 2, W/2, 2]. depth_first orders it [0,
        // 1, 3, 5, 2, 4], giving [N, C, 2, 2, H/2, W/2]. blocks_first orders it [0, 3, 5, 1, 2,
        // 4], giving [N, 2, 2, C, H/2, W/2]. Both read as [N, 4C, H/2, W/2].
        plan.split.push_back(shape[1]);
        for (size_t i = 0; i < k; ++i) {
            plan.split.push_back(shape[2 + i] / b);
            plan.split.push_back(b);
        }
        // The mode only decides whether the channel axis goes before or after the block axes.
        if (!blocks_first)
            plan.order.push_back(1);
        for (size_t i = 0; i < k; ++i)
            plan.order.push_back(3 + 2 * i);
        if (blocks_first)
            plan.order.push_back(1);
        for (size_t i = 0; i < k; ++i)
            plan.order.push_back(2 + 2 * i);
    }
    return plan;
}

}  // namespace

SpaceDepthBase::~SpaceDepthBase() = default;

void SpaceDepthBase::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, m_mode == "blocks_first" || m_mode == "depth_first",
                          "The mode must be 'blocks_first' or 'depth_first'; it is '", m_mode, "'.");
    // A zero block size would make the divisibility checks below divide by zero.
    NODE_VALIDATION_CHECK(this, m_block_size > 0, "The block size must be positive.");
    PartialShape shape = get_input_partial_shape(0);
    if (shape.rank().is_static()) {
        NODE_VALIDATION_CHECK(this, shape.size() >= 3, "Data must have a rank of at least 3; it has ", shape.size(),
                              ".");
        const auto b = static_cast<int64_t>(m_block_size);
        const size_t k = shape.size() - 2;
        // blocks is b^k: b = 2 over two spatial axes gives 4.
        int64_t blocks = 1;
        for (size_t i = 0; i < k; ++i)
            blocks *= b;
        if (to_space()) {
            const Dimension& c = shape[1];
            // For DepthToSpace, C = 12 with b = 2 and k = 2 gives 3 channels, and each spatial
            // dimension doubles.
            NODE_VALIDATION_CHECK(this, c.is_dynamic() || c.get_length() % blocks == 0, "The channels (", c,
                                  ") must be divisible by block_size ^ ", k, " = ", blocks, ".");
            // Static lengths are divided exactly once the check has passed; dynamic ones use
            // Dimension division.
            shape[1] = c.is_static() ? Dimension(c.get_length() / blocks) : c / blocks;
            for (size_t i = 2; i < shape.size(); ++i)
                shape[i] = shape[i] * b;
        } else {
            for (size_t i = 2; i < shape.size(); ++i) {
                const Dimension& d = shape[i];
                NODE_VALIDATION_CHECK(this, d.is_dynamic() || d.get_length() % b == 0, "Spatial dimension ", i,
                                      " (", d, ") must be divisible by the block size ", b, ".");
                shape[i] = d.is_static() ? Dimension(d.get_length() / b) : d / b;
            }
            // SpaceToDepth multiplies the channels by b^k after each spatial dimension has been
            // divided by b.
            shape[1] = shape[1] * blocks;
        }
    }
    set_output_type(0, get_input_element_type(0), shape);
}

bool SpaceDepthBase::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("block_size", m_block_size);
    visitor.on_attribute("mode", m_mode);
    return true;
}

bool SpaceDepthBase::has_evaluate() const {
    // Evaluation only moves elements, so only the element type's movability is checked.
    return indexing::movable(get_input_element_type(0));
}

bool SpaceDepthBase::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    const Shape& shape = data.get_shape();
    // The checks are repeated on the concrete shape because shape inference may have seen dynamic
    // dimensions.
    const size_t b = m_block_size, blocks = indexing::product(Shape(shape.size() - 2, b), 0, shape.size() - 2);
    Shape out_shape = shape;
    if (to_space()) {
        NODE_VALIDATION_CHECK(this, shape[1] % blocks == 0, "The channels (", shape[1], ") must be divisible by ", blocks, ".");
        out_shape[1] /= blocks;
    } else {
        out_shape[1] *= blocks;
    }
    for (size_t i = 2; i < shape.size(); ++i) {
        // Only SpaceToDepth needs spatial divisibility; DepthToSpace multiplies the spatial
        // dimensions instead.
        NODE_VALIDATION_CHECK(this, to_space() || shape[i] % b == 0, "Spatial dimension ", i, " (", shape[i],
                              ") must be divisible by the block size ", b, ".");
        out_shape[i] = to_space() ? shape[i] * b : shape[i] / b;
    }
    const auto plan = space_depth_plan(shape, b, to_space(), m_mode == "blocks_first");
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), out_shape);
    // The transpose moves raw elements of the type's byte size, so the element type matters only
    // through its width.
    return kernels::transpose(data.data(), out.data(), data.get_element_type().size(), plan.split, plan.order);
}

}  // namespace util

namespace v0 {

DepthToSpace::DepthToSpace(const Output<Node>& data, const std::string& mode, size_t block_size)
    : SpaceDepthBase(data, mode, block_size) {
    constructor_validate_and_infer_types();
}
DepthToSpace::~DepthToSpace() = default;
std::shared_ptr<Node> DepthToSpace::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<DepthToSpace>(inputs.at(0), m_mode, m_block_size);
}

SpaceToDepth::SpaceToDepth(const Output<Node>& data, const std::string& mode, size_t block_size)
    : SpaceDepthBase(data, mode, block_size) {
    constructor_validate_and_infer_types();
}
SpaceToDepth::~SpaceToDepth() = default;
std::shared_ptr<Node> SpaceToDepth::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<SpaceToDepth>(inputs.at(0), m_mode, m_block_size);
}

// --- ReverseSequence -----------------------------------------------------------------------------

ReverseSequence::ReverseSequence(const Output<Node>& data, const Output<Node>& seq_lengths, int64_t batch_axis,
                                 int64_t seq_axis)
    : Op({data, seq_lengths}),
      m_batch_axis(batch_axis),
      m_seq_axis(seq_axis) {
    constructor_validate_and_infer_types();
}

ReverseSequence::~ReverseSequence() = default;

void ReverseSequence::validate_and_infer_types() {
    const PartialShape& data = get_input_partial_shape(0);
    const PartialShape& lengths = get_input_partial_shape(1);
    const auto& lengths_type = get_input_element_type(1);
    // Lengths may be integral or real; evaluation reads them through values_i64.
    NODE_VALIDATION_CHECK(this, lengths_type.is_dynamic() || lengths_type.is_integral_number() || lengths_type.is_real(),
                          "Sequence lengths must have a numeric element type; they have ", lengths_type, ".");
    NODE_VALIDATION_CHECK(this, lengths.rank().compatible(1), "Sequence lengths must be 1-D; their shape is ", lengths,
                          ".");
    if (data.rank().is_static()) {
        NODE_VALIDATION_CHECK(this, data.size() >= 2, "Data must have a rank of at least 2.");
        const auto rank = static_cast<int64_t>(data.size());
        // Both axes are normalized so that out-of-range values are rejected; only the batch axis
        // is used afterwards here.
        const auto batch = shape_ops::normalize_axis(this, m_batch_axis, rank);
        shape_ops::normalize_axis(this, m_seq_axis, rank);
        // When both ranks are known, data's batch dimension must be compatible with the number of
        // lengths.
        if (lengths.rank().is_static())
            NODE_VALIDATION_CHECK(this, data[batch].compatible(lengths[0]), "Sequence lengths ", lengths,
                                  " must have one entry per batch entry of data ", data, ".");
    }
    set_output_type(0, get_input_element_type(0), data);
}

bool ReverseSequence::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("batch_axis", m_batch_axis);
    visitor.on_attribute("seq_axis", m_seq_axis);
    return true;
}

std::shared_ptr<Node> ReverseSequence::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ReverseSequence>(inputs.at(0), inputs.at(1), m_batch_axis, m_seq_axis);
}

bool ReverseSequence::has_evaluate() const {
    return indexing::movable(get_input_element_type(0));
}

bool ReverseSequence::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    const Shape& shape = data.get_shape();
    const auto rank = static_cast<int64_t>(shape.size());
    const auto batch_axis = static_cast<size_t>(shape_ops::normalize_axis(this, m_batch_axis, rank));
    const auto seq_axis = static_cast<size_t>(shape_ops::normalize_axis(this, m_seq_axis, rank));
    const auto lengths = shape_ops::values_i64(reference::dense(inputs.at(1)));
    // There must be one length per batch entry, each within [0, seq_length]; a length of 0 leaves
    // that batch entry unchanged.
    NODE_VALIDATION_CHECK(this, lengths.size() == shape[batch_axis], "Sequence lengths must have ", shape[batch_axis],
                          " entries; they have ", lengths.size(), ".");
    const auto seq_length = static_cast<int64_t>(shape[seq_axis]);
    for (const int64_t length : lengths)
        NODE_VALIDATION_CHECK(this, length >= 0 && length <= seq_length, "Sequence length ", length,
                              " is out of range [0, ", seq_length, "].");
    const auto strides = indexing::strides_of(shape);
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), shape);
    // Elements are copied as opaque words of the element's byte size, so one loop serves every
    // movable type.
    indexing::with_word(data.get_element_type().size(), [&]<class W>() {
        const W* src = static_cast<const W*>(data.data());
        W* dst = static_cast<W*>(out.data());
        for (size_t n = 0; n < data.get_size(); ++n) {
            const auto i = static_cast<int64_t>(n);
            // The flat index n decodes, through the row-major strides, to batch index b and
            // position p along the sequence axis.
            const int64_t b = i / strides[batch_axis] % static_cast<int64_t>(shape[batch_axis]);
            const int64_t p = i / strides[seq_axis] % seq_length;
            // Positions before the length are mirrored and the rest are kept: a length of 3 over 5
            // positions reads from 2, 1, 0, 3, 4.
            const int64_t from = p < lengths[b] ? lengths[b] - 1 - p : p;
            // Adding (from - p) times the sequence stride moves only along the sequence axis,
            // leaving every other coordinate of n unchanged.
            dst[n] = src[i + (from - p) * strides[seq_axis]];
        }
    });
    return true;
}

}  // namespace v0
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v0::CumSum, 3);
QX_REGISTER_OPERATION(qx::op::v0::DepthToSpace, 1);
QX_REGISTER_OPERATION(qx::op::v0::SpaceToDepth, 1);
QX_REGISTER_OPERATION(qx::op::v0::ReverseSequence, 1);
