/*
 * Implements v0 MatMul. Both inputs share one element type. A 1-D input is promoted to a row
 * (first input) or a column (second input), an optional transpose swaps the last two axes, and the
 * leading batch axes broadcast against each other. product_shape gives the inferred output shape
 * during validation and the concrete shape during evaluation. multiply turns the batch into
 * pointer arrays for kernels::gemm_batch. When one B matrix serves every A and A is not
 * transposed, it runs a single tall gemm instead, whose B may come pre-laid-out from a constant.
 */
#include "quorvix/op/matmul.hpp"

#include <cstdint>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/prepared_cache.hpp"
#include "util/constant_input.hpp"
#include "util/eval.hpp"

namespace qx::op::v0 {

namespace {

// The shape of a product, or a reason it has none.
struct ProductShape {
    PartialShape shape;
    // An empty string means success. Callers test error.empty() and use shape only in that case.
    std::string error;
};

// An input as a matrix stack: a 1-D input becomes a row (A) or a column (B); a transposed
// input has its last two axes swapped.
PartialShape as_matrices(PartialShape shape, bool transpose, bool is_a) {
    // Example: an A of shape [3] becomes [1,3], and a B of shape [3] becomes [3,1]. A 1-D input is
    // never transposed.
    if (shape.size() == 1) {
        shape.insert(is_a ? shape.begin() : shape.end(), Dimension(1));
    } else if (transpose) {
        std::swap(shape[-1], shape[-2]);
    }
    return shape;
}

ProductShape product_shape(const PartialShape& a_in, const PartialShape& b_in, bool transpose_a, bool transpose_b) {
    // An unknown rank gives a fully dynamic shape with no error, so validation passes until the
    // ranks are known.
    if (a_in.rank().is_dynamic() || b_in.rank().is_dynamic())
        return {PartialShape::dynamic(), {}};
    if (a_in.size() == 0 || b_in.size() == 0)
        return {{}, "Scalar inputs are not matrices; MatMul needs inputs of rank 1 or more."};
    const PartialShape a = as_matrices(a_in, transpose_a, true);
    const PartialShape b = as_matrices(b_in, transpose_b, false);
    // This checks the contracted axis after promotion and transposes. Example: [2,3] times [3,4]
    // compares a[-1]=3 with b[-2]=3.
    if (!a[-1].compatible(b[-2]))
        return {{}, qx::detail::concat("The inner dimensions of the matrices differ: ", a[-1], " in the first input (shape ",
                                   a_in, ") and ", b[-2], " in the second (shape ", b_in, ").")};
    // batch_a is merged in place with batch_b, and on success it holds the broadcast batch shape.
    PartialShape batch_a(std::vector<Dimension>(a.begin(), a.end() - 2));
    const PartialShape batch_b(std::vector<Dimension>(b.begin(), b.end() - 2));
    if (!PartialShape::broadcast_merge_into(batch_a, batch_b))
        return {{}, qx::detail::concat("The batch dimensions of the inputs do not broadcast: ", a_in, " and ", b_in, ".")};
    PartialShape out = batch_a;
    // The axes added for 1-D inputs are dropped again. [2,3]x[3] gives [2], [3]x[3,4] gives [4],
    // and [3]x[3] gives [].
    if (a_in.size() > 1)
        out.push_back(a[-2]);
    if (b_in.size() > 1)
        out.push_back(b[-1]);
    return {out, {}};
}

// Row-major strides of `shape` in elements, 0 along axes of length 1 (they broadcast).
std::vector<size_t> broadcast_strides(const Shape& shape, size_t rank) {
    // Shapes shorter than rank are right-aligned, and the leading axes they lack keep stride 0.
    // Example: shape [2,1,3] at rank 4 gives strides [0,3,0,1].
    std::vector<size_t> strides(rank, 0);
    size_t stride = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        const size_t axis = shape.size() - 1 - i;
        strides[rank - 1 - i] = shape[axis] == 1 ? 0 : stride;
        stride *= shape[axis];
    }
    return strides;
}

// B laid out for the product kernel when it is a constant's f32 data. Whether B comes laid out
// decides which kernel runs (kernels/gemm.hpp), and the CPU plan lays out every constant B: so a
// node gives the same values in both. Memory that may change under the constant is laid out on
// every call rather than once.
template <class T>
std::shared_ptr<const kernels::PreparedB> constant_b(const Node& node, const Tensor& b, const kernels::GemmShape& s) {
    // Only float data can be laid out ahead. Every other T gets null, just like a B that is not a
    // constant's data.
    if constexpr (std::is_same_v<T, float>) {
        std::shared_ptr<const void> owner;
        // This is null when input 1 is not constant f32 data. When owner is set, the layout comes
        // from cached_prepare_b with that owner; without one, prepare_b lays it out again on every
        // call.
        const float* data = util::constant_f32(node, 1, b, owner);
        if (!data)
            return nullptr;
        return owner ? kernels::cached_prepare_b(owner, s, data) : kernels::prepare_b(s, data);
    }
    return nullptr;
}

// multiply computes the batched product into out_tensor, which must already have the shape from
// product_shape. Batch axes of length 1 in either input are repeated across the other input's
// batch.
template <class T>
void multiply(const Node& node, const Tensor& a_tensor, const Tensor& b_tensor, Tensor& out_tensor, bool ta, bool tb) {
    // These are the promoted, transposed shapes, so both have at least two axes here.
    const Shape a = as_matrices(a_tensor.get_shape(), ta, true).get_shape();
    const Shape b = as_matrices(b_tensor.get_shape(), tb, false).get_shape();
    // op(A) is M x K, op(B) is K x N; 1-D inputs are never transposed.
    ta = ta && a_tensor.get_shape().size() > 1;
    tb = tb && b_tensor.get_shape().size() > 1;
    // Because as_matrices has already swapped the transposed axes, M and K are read from the same
    // positions whether or not ta is set.
    const size_t M = a[a.size() - 2], K = a.back(), N = b.back();
    // These are element counts of one matrix, the unit that the batch strides below are scaled by.
    const size_t a_matrix = M * K, b_matrix = K * N;
    const Shape batch_a(a.begin(), a.end() - 2), batch_b(b.begin(), b.end() - 2);
    const size_t rank = std::max(batch_a.size(), batch_b.size());
    Shape batch(rank, 1);
    for (size_t i = 0; i < rank; ++i) {
        // Batch shapes are right-aligned and padded with 1, and wherever one side is 1 the other
        // side's length is taken. Example: batch_a [2,1] and batch_b [5] give batch [2,5].
        const size_t da = i + batch_a.size() >= rank ? batch_a[i + batch_a.size() - rank] : 1;
        const size_t db = i + batch_b.size() >= rank ? batch_b[i + batch_b.size() - rank] : 1;
        batch[i] = da == 1 ? db : da;
    }
    // The strides count whole matrices: a batch index times its stride, times a_matrix or
    // b_matrix, gives the element offset of that matrix.
    const auto stride_a = broadcast_strides(batch_a, rank), stride_b = broadcast_strides(batch_b, rank);

    eval::Input<T> in_a(a_tensor), in_b(b_tensor);
    eval::Output<T> out(out_tensor);
    const size_t count = shape_size(batch);
    // The last three values are the row lengths of A, B and C as stored. A transposed A is stored
    // K x M, so its rows hold M elements.
    kernels::GemmShape s{ta, tb, M, N, K, ta ? M : K, tb ? K : N, N};
    // With a single B matrix, the batch equals A's batch, so A's matrices lie back to back as one
    // (count*M) x K matrix and the output as count stacked M x N blocks. Example: A [4,2,3] and B
    // [3,5] become one 8x3 by 3x5 product. A transposed A stores K x M blocks, which do not stack
    // this way.
    if (shape_size(batch_b) == 1 && !ta) {
        // One B for every matrix of A: the stack of A is one tall matrix.
        s.M *= count;
        // B is prepared after M has been scaled, so its layout matches the single gemm call.
        const auto prepared = constant_b<T>(node, b_tensor, s);
        kernels::gemm<T>(s, in_a.data(), in_b.data(), out.data(), {}, prepared.get());
        out.commit();
        return;
    }
    std::vector<const T*> as(count), bs(count);
    std::vector<T*> cs(count);
    std::vector<size_t> index(rank, 0);
    // The index walks the broadcast batch in row-major order. n is the output's matrix number, and
    // each input's offset uses that input's own strides, whose zeros repeat a matrix along
    // broadcast axes.
    for (size_t n = 0; n < count; ++n) {
        size_t offset_a = 0, offset_b = 0;
        for (size_t i = 0; i < rank; ++i)
            offset_a += index[i] * stride_a[i], offset_b += index[i] * stride_b[i];
        as[n] = in_a.data() + offset_a * a_matrix;
        bs[n] = in_b.data() + offset_b * b_matrix;
        // Output matrices are dense and in batch order, so matrix n starts at n*M*N.
        cs[n] = out.data() + n * M * N;
        // This steps the last axis first and carries into earlier axes when one reaches its
        // length. After the last matrix the index wraps to all zeros, which is never read.
        for (size_t i = rank; i-- > 0;) {
            if (++index[i] < batch[i])
                break;
            index[i] = 0;
        }
    }
    kernels::gemm_batch<T>(s, count, as.data(), bs.data(), cs.data());
    out.commit();
}

}  // namespace

MatMul::MatMul(const Output<Node>& A, const Output<Node>& B, bool transpose_a, bool transpose_b)
    : Op({A, B}),
      m_transpose_a(transpose_a),
      m_transpose_b(transpose_b) {
    constructor_validate_and_infer_types();
}

MatMul::~MatMul() = default;

bool MatMul::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("transpose_a", m_transpose_a);
    visitor.on_attribute("transpose_b", m_transpose_b);
    return true;
}

void MatMul::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 2, "MatMul takes two inputs; it has ", get_input_size(), ".");
    element::Type type;
    // merge fails when the two types cannot be combined. On success its result becomes the output
    // type.
    NODE_VALIDATION_CHECK(this, element::Type::merge(type, get_input_element_type(0), get_input_element_type(1)),
                          "Arguments do not have the same element type (arg0 element type: ",
                          get_input_element_type(0), ", arg1 element type: ", get_input_element_type(1), ").");
    const auto product = product_shape(get_input_partial_shape(0), get_input_partial_shape(1), m_transpose_a,
                                       m_transpose_b);
    // A shape error from product_shape becomes a validation failure carrying its message.
    NODE_VALIDATION_CHECK(this, product.error.empty(), product.error);
    set_output_type(0, type, product.shape);
}

std::shared_ptr<Node> MatMul::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "MatMul takes two inputs; ", inputs.size(), " given.");
    return std::make_shared<MatMul>(inputs[0], inputs[1], m_transpose_a, m_transpose_b);
}

bool MatMul::has_evaluate() const {
    const auto& type = get_input_element_type(0);
    // The same set of types that evaluate dispatches on.
    return eval::is_float_computed(type) || type == element::f64 || type == element::i32 || type == element::i64;
}

bool MatMul::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Evaluation needs exactly equal types, while validation only needed them to merge.
    if (inputs.size() != 2 || outputs.size() != 1)
        return false;
    const auto type = inputs[0].get_element_type();
    if (inputs[1].get_element_type() != type)
        return false;
    const auto product = product_shape(inputs[0].get_shape(), inputs[1].get_shape(), m_transpose_a, m_transpose_b);
    // Concrete shapes are fully static, so product_shape either fails or gives a shape that
    // get_shape can take.
    QX_ASSERT(product.error.empty(), product.error);
    qx::prepare_output(outputs[0], type, product.shape.get_shape());
    // Types accepted by is_float_computed run in float. f64, i32 and i64 each run in their own
    // type, so integer products use integer arithmetic.
    if (eval::is_float_computed(type))
        multiply<float>(*this, inputs[0], inputs[1], outputs[0], m_transpose_a, m_transpose_b);
    else if (type == element::f64)
        multiply<double>(*this, inputs[0], inputs[1], outputs[0], m_transpose_a, m_transpose_b);
    else if (type == element::i32)
        multiply<int32_t>(*this, inputs[0], inputs[1], outputs[0], m_transpose_a, m_transpose_b);
    else if (type == element::i64)
        multiply<int64_t>(*this, inputs[0], inputs[1], outputs[0], m_transpose_a, m_transpose_b);
    else
        return false;
    return true;
}

}  // namespace qx::op::v0

QX_REGISTER_OPERATION(qx::op::v0::MatMul, 1);
