#include "fusion.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "epilogue.hpp"
#include "node_match.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/base/shared_buffer.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "quorvix/kernels/elementwise.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/normalization.hpp"
#include "quorvix/kernels/prepared_cache.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/hswish.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/op/tanh.hpp"
#include "quorvix/op/util/window_geometry.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::cpu::plan {

namespace {

bool is_static_f32(const Output<Node>& value) {
    return value.get_element_type() == element::f32 && value.get_partial_shape().is_static();
}

// --- the epilogue of a chain ------------------------------------------------------------------

// The activation `node` computes, if it is one an epilogue runs.
bool read_activation(const Node& node, Epilogue& epilogue) {
    if (node.get_input_size() != 1 || node.get_output_element_type(0) != element::f32)
        return false;
    if (is_type<op::v0::Relu>(&node)) {
        epilogue.activation = Activation::relu;
    } else if (is_type<op::v0::Sigmoid>(&node)) {
        epilogue.activation = Activation::sigmoid;
    } else if (is_type<op::v0::Tanh>(&node)) {
        epilogue.activation = Activation::tanh;
    } else if (is_type<op::v4::HSwish>(&node)) {
        epilogue.activation = Activation::hswish;
    } else if (is_type<op::v4::Swish>(&node)) {  // one input: beta 1
        epilogue.activation = Activation::swish;
    } else if (is_type<op::v0::Gelu>(&node)) {
        epilogue.activation = Activation::gelu_erf;
    } else if (const auto* gelu = dynamic_cast<const op::v7::Gelu*>(&node)) {
        const bool tanh = gelu->get_approximation_mode() == op::GeluApproximationMode::TANH;
        epilogue.activation = tanh ? Activation::gelu_tanh : Activation::gelu_erf;
    } else if (const auto* clamp = dynamic_cast<const op::v0::Clamp*>(&node)) {
        epilogue.activation = Activation::clamp;
        epilogue.low = static_cast<float>(clamp->get_min());
        epilogue.high = static_cast<float>(clamp->get_max());
    } else {
        return false;
    }
    return true;
}

// The bias and activation that follow `head`, added to `nodes`; the bias values in `bias`.
Epilogue follow_chain(Node& head, size_t channel_axis, NodeVector& nodes, std::vector<float>& bias) {
    Epilogue epilogue;
    Node* next = sole_reader(head);
    if (next && is_type<op::v1::Add>(next)) {
        bias = channel_values(*next, head.output(0), channel_axis);
        if (!bias.empty()) {
            nodes.push_back(next->shared_from_this());
            next = sole_reader(*next);
        }
    }
    if (next && read_activation(*next, epilogue))
        nodes.push_back(next->shared_from_this());
    return epilogue;
}

// --- a product by constant weights ------------------------------------------------------------

// The plan's epilogue as the kernels take it: the bias per column of a product (per channel of
// a convolution), then the activation, inside the kernel while each tile is in registers or cache.
kernels::Epilogue<float> kernel_epilogue(const Epilogue& e) {
    kernels::Epilogue<float> out;
    out.bias = e.bias;
    out.low = e.low;
    out.high = e.high;
    out.max_pool_2x2 = e.max_pool_2x2;
    out.activation = e.activation;
    return out;
}

// rows x K times the constant weights (K x N, or N x K transposed). The weights live once: where
// the product kernel serves the product (one row to some hundreds, or leading axes of dynamic
// size, a batch or a sequence taken from the data on each run), the kernel lays them out in
// panels on its first run and then lets the constant's bytes go (held_constants: the plan lets go
// of them too, and they can be rebuilt from the panels); otherwise it reads the constant's own
// bytes through the BLAS, never a copy. The layout waits for the first run so that a caller that
// drops its source model after compiling never holds both forms of all weights at once.
class ProductKernel final : public Kernel {
public:
    // out_shape: the product's, its last axis static (N); a dynamic one makes a dynamic kernel.
    // With `add`, the step's second input, the Add's input `residual_port`, is added to the result
    // after the bias; with `reshape` too, the product reaches the Add through that Reshape, whose
    // target shape is the step's third input: the result takes the Reshape's shape (same bytes).
    ProductKernel(const PartialShape& out_shape, size_t K, const op::v0::Constant& weights, bool transposed,
                  std::vector<float> bias, Epilogue epilogue, const Node* add, size_t residual_port,
                  const op::v1::Reshape* reshape)
        : m_dynamic(out_shape.is_dynamic()),
          m_shape(m_dynamic ? Shape{} : out_shape.to_shape()),
          m_K(K),
          m_N(static_cast<size_t>(out_shape[out_shape.size() - 1].get_length())),
          m_rows(m_dynamic ? 0 : shape_size(m_shape) / std::max<size_t>(m_N, 1)),
          m_transposed(transposed),
          m_lays_out(kernels::reads_prepared_alone(shape(m_rows))),
          m_constant(&weights),
          m_weights(m_lays_out ? Tensor() : weights.get_tensor_view()),
          m_source(m_lays_out ? weights.get_buffer() : nullptr),
          m_row_owner(m_dynamic && !m_lays_out && kernels::narrow_row(shape(1)) ? weights.get_buffer() : nullptr),
          m_bias(std::move(bias)),
          m_add(add),
          m_residual_port(residual_port),
          m_reshape(reshape) {
        epilogue.bias = m_bias.empty() ? nullptr : m_bias.data();
        m_epilogue = kernel_epilogue(epilogue);
    }

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        const Tensor& data = inputs[0];
        Shape out_shape = m_shape;
        if (m_dynamic) {
            out_shape = data.get_shape();
            QX_ASSERT(!out_shape.empty() && out_shape.back() == m_K, "The product by constant weights of ", m_K,
                      " rows got data of shape ", out_shape);
            out_shape.back() = m_N;
        }
        if (m_reshape)
            out_shape = m_reshape->output_shape(out_shape, inputs[2]);
        if (m_add && inputs[1].get_shape() != out_shape)
            return add_apart(outputs, inputs, out_shape, context);
        Tensor& out = qx::prepare_output(outputs[0], element::f32, out_shape);
        kernels::Epilogue<float> epilogue = m_epilogue;
        if (m_add)
            epilogue.residual = inputs[1].data<const float>();
        multiply(data, out, epilogue);
    }
    const char* name() const override { return "gemm"; }

    std::vector<HeldConstant> held_constants() const override {
        if (!m_lays_out)
            return {};
        return {{m_constant, [this](void* bytes) { kernels::unpack_b(prepared(), shape(0), static_cast<float*>(bytes)); },
                 [this] { return m_spending.load(); }}};
    }

private:
    kernels::GemmShape shape(size_t rows) const {
        return {false, m_transposed, rows, m_N, m_K, m_K, m_transposed ? m_K : m_N, m_N};
    }

    void multiply(const Tensor& data, Tensor& out, const kernels::Epilogue<float>& epilogue) const {
        const size_t rows = m_N == 0 ? 0 : out.get_size() / m_N;
        if (rows == 0)
            return;
        if (m_lays_out)
            kernels::gemm<float>(shape(rows), data.data<const float>(), nullptr, out.data<float>(), epilogue,
                                 &prepared());
        else
            kernels::gemm(shape(rows), data.data<const float>(), m_weights.data<const float>(), out.data<float>(),
                          epilogue, row_panels(rows).get());
    }

    // An open product of few columns run on a single row reads narrow panels, as MatMul's own
    // evaluation does on that row: both give the same values. Null on other rows.
    std::shared_ptr<const kernels::PreparedB> row_panels(size_t rows) const {
        if (rows != 1 || !m_row_owner)
            return nullptr;
        return kernels::cached_prepare_b(m_row_owner, shape(1), m_weights.data<const float>());
    }

    // An Add whose shapes agreed only as open axes and that broadcasts on this run: the product
    // and its bias apart, then the Add's own evaluation, then the activation over its result.
    void add_apart(TensorVector& outputs, const TensorVector& inputs, const Shape& out_shape,
                   const EvaluationContext& context) const {
        kernels::Epilogue<float> before_add = m_epilogue;
        before_add.activation = Activation::none;
        Tensor product(element::f32, out_shape);
        multiply(inputs[0], product, before_add);
        TensorVector operands(2);
        operands[m_residual_port] = inputs[1];
        operands[1 - m_residual_port] = product;
        QX_ASSERT(m_add->evaluate(outputs, operands, context), "Evaluation of Add '", m_add->get_friendly_name(),
                  "' failed");
        kernels::apply_epilogue_row<float>(outputs[0].data<float>(), outputs[0].get_size(), nullptr, m_epilogue);
    }

    // The panels, laid out by the first caller; the constant's bytes are let go then. Where the
    // kernel alone holds those bytes (the caller dropped its source model), their pages go back
    // to the system as the layout reads them, so that the weights never live twice: under the
    // lock, which callers of other requests wait on (steps never run inside a parallel loop's
    // chunk, so the layout's loop cannot wait on them). Otherwise laid out outside the lock, and
    // two callers may both lay them out; the first result stays.
    const kernels::PreparedB& prepared() const {
        if (const kernels::PreparedB* ready = m_ready.load(std::memory_order_acquire))
            return *ready;
        std::shared_ptr<AlignedBuffer> source;
        {
            std::lock_guard lock(m_mutex);
            if (m_prepared)
                return *m_prepared;
            if (spend_source())
                return keep(kernels::prepare_b_consuming(shape(m_rows), m_source->get_ptr<float>()));
            source = m_source;
        }
        auto made = kernels::prepare_b(shape(m_rows), source->get_ptr<const float>());
        std::lock_guard lock(m_mutex);
        return m_prepared ? *m_prepared : keep(std::move(made));
    }

    // Whether the source bytes may be spent: under m_mutex. The flag goes up before the bytes'
    // holders are counted, and a restore that finds the bytes alive reads the flag after taking
    // hold of them (ReleasedConstants::bytes_of): either the count sees that hold, or the restore
    // sees the flag and unpacks the panels instead.
    bool spend_source() const {
        m_spending.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (holds_memory_alone(m_source))
            return true;
        m_spending.store(false);
        return false;
    }

    // Under m_mutex.
    const kernels::PreparedB& keep(std::shared_ptr<const kernels::PreparedB> made) const {
        m_prepared = std::move(made);
        m_source.reset();
        m_ready.store(m_prepared.get(), std::memory_order_release);
        return *m_prepared;
    }

    bool m_dynamic;  // leading axes sized on each run
    Shape m_shape;   // when static
    size_t m_K, m_N, m_rows;  // m_rows zero when dynamic: the layout then suits any rows
    bool m_transposed;  // the weights are N x K
    bool m_lays_out;    // the product kernel serves every run, over panels
    const Node* m_constant;
    Tensor m_weights;  // the constant's bytes, where the BLAS reads them
    mutable std::shared_ptr<AlignedBuffer> m_source;  // the constant's bytes, until the panels replace them
    mutable std::atomic<bool> m_spending{false};     // the source's pages go back as they are laid out
    std::shared_ptr<const void> m_row_owner;  // the constant's bytes, where a single row reads narrow panels
    std::vector<float> m_bias;
    const Node* m_add;  // the residual's Add, or null
    size_t m_residual_port;
    const op::v1::Reshape* m_reshape;  // between the product and the Add, or null
    kernels::Epilogue<float> m_epilogue;
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<const kernels::PreparedB> m_prepared;
    mutable std::atomic<const kernels::PreparedB*> m_ready{nullptr};
};

// Whether `value` is f32 of a static rank of at least `rank` axes, the last one static.
bool f32_static_last_axis(const Output<Node>& value, size_t rank) {
    const PartialShape& shape = value.get_partial_shape();
    return value.get_element_type() == element::f32 && shape.rank().is_static() && shape.size() >= rank &&
           shape[shape.size() - 1].is_static();
}

// A MatMul of f32 data (any leading axes, static or not, not transposed) by a constant f32 matrix.
// The data's last axis may be dynamic where shape inference lost it (a Reshape to a computed
// shape): the weights fix it, and the kernel checks it on each run.
std::unique_ptr<Kernel> product_kernel(const op::v0::MatMul& matmul,
                                       const std::vector<float>& bias,
                                       const Epilogue& epilogue,
                                       const PartialShape& out_shape,
                                       const Node* add,
                                       size_t residual_port,
                                       const op::v1::Reshape* reshape) {
    const auto* weights = as_constant(matmul.input_value(1));
    const Output<Node> data = matmul.input_value(0);
    const PartialShape& in = data.get_partial_shape();
    if (!weights || weights->get_element_type() != element::f32 || weights->get_shape().size() != 2 ||
        data.get_element_type() != element::f32 || in.rank().is_dynamic() || in.size() < 2 ||
        matmul.get_transpose_a())
        return nullptr;
    const Shape& w = weights->get_shape();
    const bool transposed = matmul.get_transpose_b();
    const size_t K = transposed ? w[1] : w[0];
    const Dimension& last = in[in.size() - 1];
    if ((last.is_static() && static_cast<size_t>(last.get_length()) != K) || out_shape.size() != in.size())
        return nullptr;
    return std::make_unique<ProductKernel>(out_shape, K, *weights, transposed, bias, epilogue, add, residual_port,
                                           reshape);
}

// --- a convolution ------------------------------------------------------------------------------

// out = filters (rows of `columns` values) times diag(scale), the rows split over the threads.
void scale_columns(const float* filters, const float* scale, size_t rows, size_t columns, float* out) {
    parallel_for(rows, std::max<size_t>(1, kernels::elementwise_grain / std::max<size_t>(columns, 1)),
                 [&](size_t begin, size_t end) {
                     for (size_t r = begin; r < end; ++r) {
                         const float* row = filters + r * columns;
                         float* to = out + r * columns;
                         for (size_t c = 0; c < columns; ++c)
                             to[c] = row[c] * scale[c];
                     }
                 });
}

// Image `image` of `images` (the first axis), or the only one where there is one: a view.
Tensor image_of(const Tensor& images, size_t image) {
    const Shape& shape = images.get_shape();
    Coordinate begin(shape.size(), 0), end(shape);
    begin[0] = shape[0] == 1 ? 0 : image;
    end[0] = begin[0] + 1;
    return Tensor(images, begin, end);
}

// A run of a convolution step at an open batch whose residual Add broadcasts: one side holds one
// image, the other several (their batches agreed at compile time only as open ones). The step runs
// once per image of the Add's result, on one image of each of the `batched` inputs (an input of
// one image serves every run); `shape` is the step's result for one image.
void run_images_apart(const Kernel& step, TensorVector& outputs, const TensorVector& inputs,
                      const std::vector<size_t>& batched, Shape shape, const EvaluationContext& context) {
    size_t images = 1;
    for (size_t port : batched)
        images = inputs[port].get_shape()[0] == 1 ? images : inputs[port].get_shape()[0];
    for (size_t port : batched)
        QX_ASSERT(inputs[port].get_shape()[0] == 1 || inputs[port].get_shape()[0] == images,
                  "A convolution's residual Add of batches that do not broadcast: input ", port, " of shape ",
                  inputs[port].get_shape(), " against ", images, " images");
    shape[0] = images;
    Tensor& out = qx::prepare_output(outputs[0], element::f32, shape);
    TensorVector one = inputs;
    for (size_t image = 0; image < images; ++image) {
        for (size_t port : batched)
            one[port] = image_of(inputs[port], image);
        TensorVector result{image_of(out, image)};
        step.execute(result, one, context);
    }
}

// The convolution with the epilogue inside it; constant filters laid out once for its kernel.
// With an open batch the geometry is the one of a single image, and each run takes its batch
// from the data (the filters' layout serves every batch). Where the laid-out filters hold them
// whole and serve every run alone, the constant's bytes live there only (held_constants).
class ConvolutionKernel final : public Kernel {
public:
    // out_shape: the convolution's, or the pooled one when the epilogue pools; in_shape: the
    // data's (both of batch 1 when the batch is open). With `residual` the step's third input is
    // added to the result (after the bias, before the activation). With `scaled_channels` the
    // step's last input scales the data's channels (excited_convolution_at): the filters are then
    // scaled per call instead, and none are laid out.
    ConvolutionKernel(reference::ConvGeometry geometry, Shape in_shape, Shape out_shape, bool open_batch,
                      std::vector<float> bias, Epilogue epilogue, bool residual, const op::v0::Constant* filters,
                      bool scaled_channels = false)
        : m_geometry(geometry),
          m_in_shape(std::move(in_shape)),
          m_shape(std::move(out_shape)),
          m_open_batch(open_batch),
          m_bias(std::move(bias)),
          m_residual(residual),
          m_scaled_channels(scaled_channels),
          m_constant(scaled_channels ? nullptr : filters) {
        epilogue.bias = m_bias.empty() ? nullptr : m_bias.data();
        m_epilogue = kernel_epilogue(epilogue);
        if (m_constant)
            m_prepared = kernels::prepare_filters(filters->get_data_ptr<float>(), m_geometry, !m_open_batch,
                                                  m_epilogue.max_pool_2x2);
    }

    std::vector<HeldConstant> held_constants() const override {
        if (!m_prepared || !m_prepared->restorable() || !m_prepared->serves_alone(m_geometry))
            return {};
        return {{m_constant, [prepared = m_prepared](void* bytes) { prepared->unpack(static_cast<float*>(bytes)); }}};
    }

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        if (m_open_batch && m_residual && inputs[residual_port].get_shape()[0] != inputs[0].get_shape()[0]) {
            std::vector<size_t> batched{0, residual_port};
            if (m_scaled_channels)
                batched.push_back(inputs.size() - 1);
            return run_images_apart(*this, outputs, inputs, batched, m_shape, context);
        }
        reference::ConvGeometry g = m_geometry;
        Shape shape = m_shape;
        if (m_open_batch) {
            const Shape& data = inputs[0].get_shape();
            QX_ASSERT(data.size() == m_in_shape.size() && std::equal(data.begin() + 1, data.end(), m_in_shape.begin() + 1),
                      "A convolution of data of shape ", m_in_shape, " at any batch got data of shape ", data);
            g.batch = shape[0] = data[0];
        }
        Tensor& out = qx::prepare_output(outputs[0], element::f32, shape);
        if (g.batch == 0)
            return;
        kernels::Epilogue<float> epilogue = m_epilogue;
        Tensor residual_copy;
        if (m_residual) {
            const Tensor& residual = inputs[residual_port];
            QX_ASSERT(residual.get_shape() == shape, "A convolution's residual of shape ", residual.get_shape(),
                      " does not match its result of shape ", shape);
            epilogue.residual = residual.data<const float>();
            // Written over by a path that adds it apart (another cap of the instruction set than
            // the plan's): that path reads a copy.
            if (epilogue.residual == out.data<const float>() && !kernels::adds_residual_in_place(g)) {
                residual_copy = Tensor(element::f32, shape);
                residual.copy_to(residual_copy);
                epilogue.residual = residual_copy.data<const float>();
            }
        }
        // The filters' input is empty where the plan let their bytes go.
        const float* filters = inputs[1] ? inputs[1].data<const float>() : nullptr;
        if (m_scaled_channels)
            return run_scaled(inputs[0], filters, inputs.back(), out, g, epilogue);
        kernels::convolution(inputs[0].data<const float>(), filters, out.data<float>(), g, epilogue, m_prepared.get());
    }
    const char* name() const override { return "conv"; }

    // The residual, at a static batch, where the 1x1 tiles add it.
    std::optional<size_t> writes_over_input() const override {
        if (m_residual && !m_open_batch && kernels::adds_residual_in_place(m_geometry))
            return residual_port;
        return std::nullopt;
    }

private:
    static constexpr size_t residual_port = 2;

    // The convolution of data whose channels `scale` multiplies (one value per channel shared by
    // the images, or one set per image): filters * diag(scale) read the data as it is.
    void run_scaled(const Tensor& data, const float* filters, const Tensor& scale, Tensor& out,
                    reference::ConvGeometry g, kernels::Epilogue<float> epilogue) const {
        const size_t channels = g.in_channels, images = g.batch;
        const bool per_image = scale.get_size() != channels;
        QX_ASSERT(scale.get_size() == (per_image ? images * channels : channels), "A convolution of ", channels,
                  " channels scaled by values of shape ", scale.get_shape(), " at a batch of ", images);
        const size_t in_image = data.get_size() / images, out_image = out.get_size() / images;
        const float* x = data.data<const float>();
        const float* s = scale.data<const float>();
        float* y = out.data<float>();
        // Each calling thread keeps its copy: steps of several requests may run at once.
        thread_local std::vector<float> scaled;
        scaled.resize(g.out_channels * channels);
        if (per_image)
            g.batch = 1;
        for (size_t image = 0; image < (per_image ? images : 1); ++image) {
            scale_columns(filters, s + image * channels, g.out_channels, channels, scaled.data());
            kernels::Epilogue<float> e = epilogue;
            if (e.residual)
                e.residual += image * out_image;
            kernels::convolution(x + image * in_image, scaled.data(), y + image * out_image, g, e);
        }
    }

    reference::ConvGeometry m_geometry;
    Shape m_in_shape;
    Shape m_shape;
    bool m_open_batch;
    std::vector<float> m_bias;
    kernels::Epilogue<float> m_epilogue;
    bool m_residual;
    bool m_scaled_channels;
    const op::v0::Constant* m_constant;  // the filters, where constant and laid out
    std::shared_ptr<const kernels::PreparedFilters> m_prepared;  // of constant filters, where the kernel uses them
};

// The geometry of the convolution `node` on data of shape `data` with a result of shape out_shape,
// or none where the kernels take no such convolution.
std::optional<reference::ConvGeometry> geometry_of(const Node& node, const Shape& data, const Shape& out_shape) {
    const auto* conv = dynamic_cast<const op::util::ConvolutionBase*>(&node);
    const bool grouped = is_type<op::v1::GroupConvolution>(&node);
    const Shape& filters = node.get_input_shape(1);
    const size_t spatial = data.size() - 2;
    if (spatial < 1 || spatial > 3 || conv->get_strides().size() != spatial || conv->get_dilations().size() != spatial ||
        conv->get_pads_begin().size() != spatial)
        return std::nullopt;
    const Shape kernel(filters.end() - static_cast<std::ptrdiff_t>(spatial), filters.end());
    reference::ConvGeometry g = op::window::conv_geometry(data, out_shape, kernel, conv->get_strides(),
                                                          conv->get_dilations(), conv->get_pads_begin());
    g.groups = grouped ? filters[0] : 1;
    g.in_channels = grouped ? filters[2] : filters[1];
    g.out_channels = grouped ? filters[1] : filters[0];
    if (g.groups * g.in_channels != data[1] || g.groups * g.out_channels != out_shape[1])
        return std::nullopt;
    return g;
}

// The convolution step of `node` on data of shape `data` (batch 1 where `open_batch`), its
// result of shape out_shape (step_shape where it pools), the pads the node's own; with
// `scaled_channels`, the step's last input scales the data's channels (an excitation's Multiply).
std::unique_ptr<Kernel> convolution_kernel_for(const Node& node,
                                               const std::vector<float>& bias,
                                               const Epilogue& epilogue,
                                               bool residual,
                                               const Shape& data,
                                               bool open_batch,
                                               const Shape& out_shape,
                                               const Shape& step_shape,
                                               bool scaled_channels = false) {
    const std::optional<reference::ConvGeometry> g = geometry_of(node, data, out_shape);
    if (!g)
        return nullptr;
    const auto* constant = as_constant(node.input_value(1));
    return std::make_unique<ConvolutionKernel>(*g, data, step_shape, open_batch, bias, epilogue, residual, constant,
                                               scaled_channels);
}

bool is_f32_convolution(const Node& node) {
    return (is_type<op::v1::Convolution>(&node) || is_type<op::v1::GroupConvolution>(&node)) &&
           node.get_input_element_type(0) == element::f32 && is_static_f32(node.input_value(1));
}

// Convolution or GroupConvolution of static f32 shapes but perhaps the batch (the pads resolved
// by validation); out_shape and step_shape of batch 1 where it is open.
std::unique_ptr<Kernel> convolution_kernel(const Node& node,
                                           const std::vector<float>& bias,
                                           const Epilogue& epilogue,
                                           bool residual,
                                           const Shape& out_shape,
                                           const Shape& step_shape,
                                           bool scaled_channels = false) {
    if (!is_f32_convolution(node) || !f32_static_but_batch(node.input_value(0)))
        return nullptr;
    return convolution_kernel_for(node, bias, epilogue, residual, with_batch(node.get_input_partial_shape(0), 1),
                                  node.get_input_partial_shape(0)[0].is_dynamic(), out_shape, step_shape,
                                  scaled_channels);
}

// A 1x1 convolution and the depthwise convolution that alone reads its result (through the
// first's bias and activation), or a depthwise convolution and the 1x1 convolution that alone reads
// its result, each with its own bias and activation after it, as one step
// (kernels::pointwise_depthwise, kernels::depthwise_pointwise): the result in between lives in
// each thread's cache a strip of rows at a time and never in a buffer of the plan's; or all three
// of a 1x1, a depthwise and a 1x1 convolution (kernels::pointwise_depthwise_pointwise). A 1x1 layer
// last may add a residual connection's other branch (the step's last input). Shapes static but the
// batch.
class PairKernel final : public Kernel {
public:
    struct Layer {
        reference::ConvGeometry geometry;  // of batch 1 where the batch is open
        std::vector<float> bias;
        Epilogue epilogue;
    };

    PairKernel(std::vector<Layer> layers, bool pointwise_first, bool residual, Shape out_shape, bool open_batch)
        : m_layers(std::move(layers)),
          m_pointwise_first(pointwise_first),
          m_residual(residual),
          m_shape(std::move(out_shape)),
          m_open_batch(open_batch) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        const size_t residual_port = m_layers.size() + 1;
        if (m_open_batch && m_residual && inputs[residual_port].get_shape()[0] != inputs[0].get_shape()[0])
            return run_images_apart(*this, outputs, inputs, {0, residual_port}, m_shape, context);
        std::vector<kernels::ConvLayer> layers;
        for (size_t i = 0; i < m_layers.size(); ++i)
            layers.push_back({inputs[i + 1].data<const float>(), m_layers[i].geometry, epilogue_of(m_layers[i])});
        Shape shape = m_shape;
        if (m_open_batch) {
            const Shape& data = inputs[0].get_shape();
            const reference::ConvGeometry& first = m_layers[0].geometry;
            const size_t channels = first.groups * first.in_channels;
            QX_ASSERT(data.size() == 4 && data[1] == channels && data[2] == first.in[1] && data[3] == first.in[2],
                      "A run of convolutions of ", channels, " channels of ", first.in[1], "x", first.in[2],
                      " got data of shape ", data);
            for (auto& layer : layers)
                layer.geometry.batch = data[0];
            shape[0] = data[0];
        }
        Tensor& out = qx::prepare_output(outputs[0], element::f32, shape);
        if (shape[0] == 0)
            return;
        if (m_residual) {
            const Tensor& residual = inputs[residual_port];
            QX_ASSERT(residual.get_shape() == shape, "A residual of shape ", residual.get_shape(),
                      " for a result of shape ", shape);
            layers.back().epilogue.residual = residual.data<const float>();
        }
        const float* data = inputs[0].data<const float>();
        if (layers.size() == 3)
            return kernels::pointwise_depthwise_pointwise(data, layers[0], layers[1], layers[2], out.data<float>());
        const auto run = m_pointwise_first ? kernels::pointwise_depthwise : kernels::depthwise_pointwise;
        run(data, layers[0].filters, layers[0].geometry, layers[0].epilogue, layers[1].filters, layers[1].geometry,
            layers[1].epilogue, out.data<float>());
    }
    const char* name() const override { return "conv"; }

    static kernels::Epilogue<float> epilogue_of(const Layer& layer) {
        Epilogue e = layer.epilogue;
        e.bias = layer.bias.empty() ? nullptr : layer.bias.data();
        return kernel_epilogue(e);
    }

private:
    std::vector<Layer> m_layers;
    bool m_pointwise_first;
    bool m_residual;
    Shape m_shape;
    bool m_open_batch;
};

// The layer of the convolution `conv` (static f32 shapes but the batch) and the bias and activation
// after it, appended to `nodes`; none where the kernels take no such convolution.
std::optional<PairKernel::Layer> layer_at(Node& conv, NodeVector& nodes) {
    if (!is_f32_convolution(conv) || !f32_static_but_batch(conv.input_value(0)) ||
        !f32_static_but_batch(conv.output(0)))
        return std::nullopt;
    const auto g = geometry_of(conv, with_batch(conv.get_input_partial_shape(0), 1),
                               with_batch(conv.get_output_partial_shape(0), 1));
    if (!g)
        return std::nullopt;
    nodes.push_back(conv.shared_from_this());
    PairKernel::Layer layer{*g, {}, {}};
    layer.epilogue = follow_chain(conv, 1, nodes, layer.bias);
    return layer;
}

// A convolution of images whose sizes are open (as the front ends of frameworks convert models),
// constant filters, explicit pads: for each image size it meets, the step of that size (filters
// laid out once, the batch open), the last few sizes kept; the operation's own evaluate where no
// step takes a size.
class OpenImageConvolutionKernel final : public Kernel {
public:
    OpenImageConvolutionKernel(const Node& node, std::vector<float> bias, const Epilogue& epilogue)
        : m_node(node),
          m_bias(std::move(bias)),
          m_epilogue(epilogue),
          m_fallback(make_kernel(node)) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        if (const Kernel* step = step_for(inputs[0].get_shape()))
            return step->execute(outputs, inputs, context);
        // The operation's own checks refuse the data no step takes; an empty result is all that
        // may pass them.
        m_fallback->execute(outputs, inputs, context);
        QX_ASSERT(shape_size(outputs[0].get_shape()) == 0 || (m_bias.empty() && m_epilogue.activation == Activation::none),
                  "A convolution of data of shape ", inputs[0].get_shape(), " has no step for its bias and activation");
    }
    const char* name() const override { return "conv"; }

private:
    static constexpr size_t kept_sizes = 4;

    // The step for data of this shape, made on its first run; null where none takes it.
    const Kernel* step_for(const Shape& data) const {
        Shape image = data;
        image[0] = 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [size, step] : m_steps)
            if (size == image)
                return step.get();
        auto step = make_step(image);
        if (!step)
            return nullptr;
        if (m_steps.size() == kept_sizes)
            m_steps.erase(m_steps.begin());
        m_steps.emplace_back(image, std::move(step));
        return m_steps.back().second.get();
    }

    std::unique_ptr<Kernel> make_step(const Shape& image) const {
        const auto& conv = static_cast<const op::util::ConvolutionBase&>(m_node);
        const Shape& filters = m_node.get_input_shape(1);
        const bool grouped = is_type<op::v1::GroupConvolution>(&m_node);
        const size_t spatial = image.size() - 2;
        if (image.size() != filters.size() - (grouped ? 1 : 0) || conv.get_strides().size() != spatial ||
            conv.get_dilations().size() != spatial || conv.get_pads_begin().size() != spatial ||
            conv.get_pads_end().size() != spatial)
            return nullptr;
        Shape out{1, grouped ? filters[0] * filters[1] : filters[0]};
        for (size_t i = 0; i < spatial; ++i) {
            const Dimension extent = op::window::dilated(Dimension(static_cast<int64_t>(filters[filters.size() - spatial + i])),
                                                         conv.get_dilations()[i]);
            const Dimension length =
                op::window::output_length(Dimension(static_cast<int64_t>(image[2 + i])), extent, conv.get_strides()[i],
                                          conv.get_pads_begin()[i], conv.get_pads_end()[i], op::PadType::EXPLICIT);
            if (!length.is_static() || length.get_length() <= 0)
                return nullptr;
            out.push_back(static_cast<size_t>(length.get_length()));
        }
        return convolution_kernel_for(m_node, m_bias, m_epilogue, false, image, true, out, out);
    }

    const Node& m_node;
    std::vector<float> m_bias;
    Epilogue m_epilogue;
    std::unique_ptr<Kernel> m_fallback;
    mutable std::mutex m_mutex;
    mutable std::vector<std::pair<Shape, std::unique_ptr<Kernel>>> m_steps;
};

// An f32 convolution of constant filters and explicit pads whose image sizes
// (or more) are open, with the bias and activation after it: one step of open image sizes. A
// residual Add or a pooling does not join it (open shapes could broadcast there).
std::optional<Fusion> open_image_convolution_at(Node& head) {
    const auto* conv = dynamic_cast<const op::util::ConvolutionBase*>(&head);
    const PartialShape& data = head.get_input_partial_shape(0);
    if (!conv || !is_f32_convolution(head) || conv->get_auto_pad() != op::PadType::EXPLICIT ||
        data.rank().is_dynamic() || data.size() < 3 || data.size() > 5 ||
        !as_constant(head.input_value(1)))
        return std::nullopt;
    Fusion fusion;
    fusion.nodes.push_back(head.shared_from_this());
    std::vector<float> bias;
    const Epilogue epilogue = follow_chain(head, 1, fusion.nodes, bias);
    fusion.kernel = std::make_unique<OpenImageConvolutionKernel>(head, std::move(bias), epilogue);
    fusion.inputs = {head.input_value(0), head.input_value(1)};
    return fusion;
}

// A residual connection after `last`, the end of a product's or convolution's chain before any
// activation: the Add that alone reads it and adds another f32 value of the same shape, static
// but an open batch on both sides, then the activation after that Add, both appended to `nodes`.
// Returns the other value, which the step adds to each piece of its result while the piece is in
// cache; a run where the open batches differ (one side of one image) goes image by image
// (run_images_apart). Where `open` (a product), the shapes may be open axes that agree (the kernel
// compares them on each run): a run where the Add broadcasts takes the product, the Add and the
// activation apart. A product's result may reach the Add through a Reshape that alone reads it (a 2-D
// product of a sequence's rows, reshaped back): the Reshape is appended before the Add.
std::optional<Output<Node>> residual_after(Node& last, Epilogue& epilogue, NodeVector& nodes, bool open = false) {
    Node* add = sole_reader(last);
    auto* reshape = open ? as_type<op::v1::Reshape>(add) : nullptr;
    if (reshape) {
        if (reshape->input_value(0) != last.output(0))
            return std::nullopt;
        add = sole_reader(*reshape);
    }
    const Output<Node> result = reshape ? reshape->output(0) : last.output(0);
    const auto fits = [&](const Output<Node>& value) {
        const PartialShape& shape = value.get_partial_shape();
        return value.get_element_type() == element::f32 && (open ? shape.rank().is_static() : static_but_batch(shape)) &&
               shape == result.get_partial_shape();
    };
    if (!add || !is_type<op::v1::Add>(add) || !fits(add->output(0)))
        return std::nullopt;
    const size_t other = add->input_value(0) == result ? 1 : 0;
    const Output<Node> value = add->input_value(other);
    if (add->input_value(1 - other) != result || value == result || !fits(value))
        return std::nullopt;
    if (reshape)
        nodes.push_back(reshape->shared_from_this());
    nodes.push_back(add->shared_from_this());
    if (Node* next = sole_reader(*add); next && read_activation(*next, epilogue))
        nodes.push_back(next->shared_from_this());
    return value;
}

// The convolution of type Conv that alone reads the end of `nodes`' chain, or null.
template <class Conv>
Node* next_convolution(const NodeVector& nodes) {
    Node* next = sole_reader(*nodes.back());
    return next && is_type<Conv>(next) && next->input_value(0) == nodes.back()->output(0) ? next : nullptr;
}

// The run of convolutions that starts at `head`: a 1x1 convolution then a depthwise one (then a 1x1
// one where all three run as one), or a depthwise convolution then a 1x1 one; a 1x1 one last with
// the residual Add (and activation) after it where `residual_add`.
std::optional<Fusion> convolution_pair_at(Node& head, bool residual_add) {
    const bool pointwise_first = is_type<op::v1::Convolution>(&head);
    if (!pointwise_first && !is_type<op::v1::GroupConvolution>(&head))
        return std::nullopt;
    Fusion fusion;
    std::vector<PairKernel::Layer> layers;
    std::vector<Node*> convolutions;
    const auto take = [&](Node* conv) {
        auto layer = conv ? layer_at(*conv, fusion.nodes) : std::nullopt;
        if (layer) {
            layers.push_back(std::move(*layer));
            convolutions.push_back(conv);
        }
        return layer.has_value();
    };
    const auto epilogue = [&](size_t i) { return PairKernel::epilogue_of(layers[i]); };
    const bool paired = take(&head) && (pointwise_first ? take(next_convolution<op::v1::GroupConvolution>(fusion.nodes))
                                                        : take(next_convolution<op::v1::Convolution>(fusion.nodes)));
    if (!paired || layers[0].geometry.in[0] != 1)
        return std::nullopt;
    const size_t pair_nodes = fusion.nodes.size();
    bool triple = pointwise_first && take(next_convolution<op::v1::Convolution>(fusion.nodes));
    std::optional<Output<Node>> residual;
    if ((triple || !pointwise_first) && residual_add && layers.back().epilogue.activation == Activation::none)
        residual = residual_after(*fusion.nodes.back(), layers.back().epilogue, fusion.nodes);
    if (triple && !kernels::triple_applies({nullptr, layers[0].geometry, epilogue(0)},
                                           {nullptr, layers[1].geometry, epilogue(1)},
                                           {nullptr, layers[2].geometry, epilogue(2)})) {
        // The first two alone, as a pair.
        triple = false;
        fusion.nodes.resize(pair_nodes);
        layers.pop_back();
        convolutions.pop_back();
        residual.reset();
    }
    const auto applies = pointwise_first ? kernels::pair_applies : kernels::reverse_pair_applies;
    if (!triple && !applies(layers[0].geometry, epilogue(0), layers[1].geometry, epilogue(1)))
        return std::nullopt;
    fusion.inputs = {head.input_value(0)};
    for (Node* conv : convolutions)
        fusion.inputs.push_back(conv->input_value(1));
    if (residual)
        fusion.inputs.push_back(*residual);
    const bool open_batch = head.get_input_partial_shape(0)[0].is_dynamic();
    fusion.kernel = std::make_unique<PairKernel>(std::move(layers), pointwise_first, residual.has_value(),
                                                 with_batch(convolutions.back()->get_output_partial_shape(0), 1),
                                                 open_batch);
    return fusion;
}

// The max pooling over 2x2 windows at stride 2 without padding (the last row and column of an
// odd size dropped) that alone reads `last`, the end of a 2-D convolution's chain, with indices
// nobody reads; null if there is none. Only comparison activations are fused with it: the
// convolution pools in its registers after them.
Node* pool_after(Node& last, const Epilogue& epilogue) {
    if (!kernels::in_registers(kernel_epilogue(epilogue).activation))
        return nullptr;
    Node* next = sole_reader(last);
    const auto* pool = dynamic_cast<const op::util::MaxPoolBase*>(next);
    const auto* v1 = dynamic_cast<const op::v1::MaxPool*>(next);
    const auto* v8 = dynamic_cast<const op::v8::MaxPool*>(next);
    if (!pool || !(v1 || v8) || !f32_static_but_batch(next->output(0)))
        return nullptr;
    const Shape in = with_batch(last.get_output_partial_shape(0), 1);
    const Shape pooled{in[0], in[1], in[2] / 2, in[3] / 2};
    const Shape two{2, 2}, zero{0, 0};
    const bool plain = in.size() == 4 && pool->get_kernel() == two && pool->get_strides() == Strides{2, 2} &&
                       pool->get_pads_begin() == zero && pool->get_pads_end() == zero &&
                       with_batch(next->get_output_partial_shape(0), 1) == pooled && (!v8 || v8->get_dilations() == Strides{1, 1});
    if (!plain || (v8 && !next->output(1).get_target_inputs().empty()))
        return nullptr;
    return next;
}

// --- a normalization with its scale and bias ---------------------------------------------------

// MVN over trailing axes of f32 data whose sizes are static (the leading ones sized on each run),
// then a Multiply by a constant that varies along the last axis only and, optionally, an Add of
// another such constant (layer normalization): one pass per row for the statistics, one that
// writes the scaled and shifted result.
class NormalizationKernel final : public Kernel {
public:
    NormalizationKernel(size_t rank, size_t length, float eps, bool inside, std::vector<float> gamma,
                        std::vector<float> beta)
        : m_rank(rank),
          m_length(length),
          m_eps(eps),
          m_inside(inside),
          m_gamma(std::move(gamma)),
          m_beta(std::move(beta)) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext&) const override {
        const Shape& shape = inputs[0].get_shape();
        const size_t size = shape_size(shape);
        QX_ASSERT(shape.size() == m_rank && (m_length == 0 ? size == 0 : size % m_length == 0),
                  "A normalization of rows of ", m_length, " got data of shape ", shape);
        Tensor& out = qx::prepare_output(outputs[0], element::f32, shape);
        const size_t rows = m_length == 0 ? 0 : size / m_length;
        kernels::mvn_rows_affine(inputs[0].data<const float>(), out.data<float>(), rows, m_length, m_eps, m_inside,
                                 m_gamma.data(), m_beta.empty() ? nullptr : m_beta.data(), m_gamma.size());
    }
    const char* name() const override { return "norm"; }

private:
    size_t m_rank;
    size_t m_length;
    float m_eps;
    bool m_inside;
    std::vector<float> m_gamma, m_beta;
};

std::optional<Fusion> normalization_at(Node& head) {
    const auto* mvn = dynamic_cast<const op::v6::MVN*>(&head);
    const auto* axes = mvn ? as_constant(head.input_value(1)) : nullptr;
    const PartialShape& shape = head.get_output_partial_shape(0);
    if (!axes || !mvn->get_normalize_variance() || head.get_output_element_type(0) != element::f32 ||
        head.get_input_element_type(0) != element::f32 || shape.rank().is_dynamic() ||
        head.get_input_partial_shape(0) != shape)
        return std::nullopt;
    const auto rank = static_cast<int64_t>(shape.size());
    if (rank == 0)
        return std::nullopt;
    // The axes must be the trailing ones, of static sizes.
    std::vector<int64_t> sorted = axes->cast_vector<int64_t>();
    for (auto& a : sorted)
        a = a < 0 ? a + rank : a;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.empty() || sorted.front() < 0 || sorted.back() != rank - 1 ||
        sorted.back() - sorted.front() + 1 != static_cast<int64_t>(sorted.size()))
        return std::nullopt;
    size_t length = 1;
    for (int64_t axis = sorted.front(); axis < rank; ++axis) {
        if (shape[axis].is_dynamic())
            return std::nullopt;
        length *= static_cast<size_t>(shape[axis].get_length());
    }
    Fusion fusion;
    fusion.nodes.push_back(head.shared_from_this());
    Node* scale = sole_reader(head);
    if (!scale || !is_type<op::v1::Multiply>(scale))
        return std::nullopt;
    std::vector<float> gamma = channel_values(*scale, head.output(0), shape.size() - 1), beta;
    if (gamma.empty())
        return std::nullopt;
    fusion.nodes.push_back(scale->shared_from_this());
    if (Node* shift = sole_reader(*scale); shift && is_type<op::v1::Add>(shift)) {
        beta = channel_values(*shift, scale->output(0), shape.size() - 1);
        if (!beta.empty())
            fusion.nodes.push_back(shift->shared_from_this());
    }
    fusion.kernel = std::make_unique<NormalizationKernel>(shape.size(), length, mvn->get_eps(),
                                                          mvn->get_eps_mode() == op::MVNEpsMode::INSIDE_SQRT,
                                                          std::move(gamma), std::move(beta));
    fusion.inputs = {head.input_value(0)};
    return fusion;
}

// --- a root-mean-square normalization with its scale ---------------------------------------------

// x / sqrt(mean(x * x) + eps) * gamma over the last axis of f32 rows (RMSNormalization as the
// ONNX reader writes it), the leading axes sized on each run: one pass per row for the mean
// square, one that writes the result; rows split over the threads. The quotient and product
// round as the separate nodes do.
class RmsNormKernel final : public Kernel {
public:
    RmsNormKernel(size_t length, float eps, std::vector<float> gamma)
        : m_length(length),
          m_eps(eps),
          m_gamma(std::move(gamma)) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext&) const override {
        const Shape& shape = inputs[0].get_shape();
        QX_ASSERT(!shape.empty() && shape.back() == m_length, "A normalization of rows of ", m_length,
                  " got data of shape ", shape);
        Tensor& out = qx::prepare_output(outputs[0], element::f32, shape);
        const size_t rows = m_length == 0 ? 0 : shape_size(shape) / m_length;
        kernels::rms_rows(inputs[0].data<const float>(), out.data<float>(), rows, m_length, m_eps, m_gamma.data(),
                          m_gamma.size());
    }
    const char* name() const override { return "norm"; }

private:
    size_t m_length;
    float m_eps;
    std::vector<float> m_gamma;
};

// The next node of a chain: the sole reader of `node` if it is of type Op.
template <class Op>
Node* next_of_type(const Node& node) {
    Node* next = sole_reader(node);
    return next && is_type<Op>(next) ? next : nullptr;
}

// Whether `mean` is a ReduceMean of `value` over its last axis, the axes kept.
bool mean_of_last_axis(const Node* mean, const Output<Node>& value) {
    const auto* axes = mean && is_type<op::v1::ReduceMean>(mean) ? as_constant(mean->input_value(1)) : nullptr;
    if (!axes || !static_cast<const op::v1::ReduceMean*>(mean)->get_keep_dims() || shape_size(axes->get_shape()) != 1 ||
        mean->input_value(0) != value)
        return false;
    const int64_t axis = axes->cast_vector<int64_t>()[0];
    return axis == -1 || axis == static_cast<int64_t>(value.get_partial_shape().size()) - 1;
}

// x / sqrt(mean(x * x) + eps) * gamma over the last axis: its nodes from Multiply(x, x) on.
struct RmsChain {
    NodeVector nodes;
    float eps;
    std::vector<float> gamma;
    size_t length;  // of the rows
};

// Multiply(x, x), ReduceMean over the last axis kept, Add of a scalar eps, Sqrt, Divide of x by
// it, Multiply by a constant along the last axis; x f32 with its last axis static.
std::optional<RmsChain> rms_chain_at(Node& head) {
    const Output<Node> x = head.input_value(0);
    if (head.input_value(1) != x || !f32_static_last_axis(x, 1))
        return std::nullopt;
    const size_t rank = x.get_partial_shape().size();
    Node* mean = sole_reader(head);
    if (!mean_of_last_axis(mean, head.output(0)))
        return std::nullopt;
    Node* add = next_of_type<op::v1::Add>(*mean);
    const std::vector<float> eps = add ? channel_values(*add, mean->output(0), rank - 1) : std::vector<float>{};
    Node* root = eps.size() == 1 ? next_of_type<op::v0::Sqrt>(*add) : nullptr;
    Node* divide = root ? next_of_type<op::v1::Divide>(*root) : nullptr;
    if (!divide || divide->input_value(0) != x || divide->input_value(1) != root->output(0))
        return std::nullopt;
    Node* scale = next_of_type<op::v1::Multiply>(*divide);
    std::vector<float> gamma = scale ? channel_values(*scale, divide->output(0), rank - 1) : std::vector<float>{};
    if (gamma.empty())
        return std::nullopt;
    RmsChain chain{{}, eps[0], std::move(gamma), static_cast<size_t>(x.get_partial_shape()[rank - 1].get_length())};
    for (Node* node : {&head, mean, add, root, divide, scale})
        chain.nodes.push_back(node->shared_from_this());
    return chain;
}

std::optional<Fusion> rms_norm_at(Node& head) {
    auto chain = rms_chain_at(head);
    if (!chain)
        return std::nullopt;
    Fusion fusion;
    fusion.nodes = std::move(chain->nodes);
    fusion.kernel = std::make_unique<RmsNormKernel>(chain->length, chain->eps, std::move(chain->gamma));
    fusion.inputs = {head.input_value(0)};
    return fusion;
}

// Layer normalization written out (as older exporters and TensorFlow write it): d = x - mean(x)
// over the last axis, then the RMS chain of d (d / sqrt(mean(d * d) + eps) * gamma), then perhaps
// an Add of beta along the last axis. d is read by the chain alone. One normalization step.
std::optional<Fusion> written_out_layer_norm_at(Node& head) {
    const Output<Node> x = head.input_value(0);
    Node* center = sole_reader(head);
    if (!mean_of_last_axis(&head, x) || !f32_static_last_axis(x, 1) || !center ||
        !is_type<op::v1::Subtract>(center) || center->input_value(0) != x || center->input_value(1) != head.output(0))
        return std::nullopt;
    // Of d's readers, the chain's square (both its inputs) and its Divide.
    const auto readers = center->output(0).get_target_inputs();
    Node* square = nullptr;
    for (const Input<Node>& reader : readers)
        if (is_type<op::v1::Multiply>(reader.get_node()))
            square = reader.get_node();
    auto chain = square && readers.size() == 3 ? rms_chain_at(*square) : std::nullopt;
    if (!chain)
        return std::nullopt;
    const size_t rank = x.get_partial_shape().size();
    std::vector<float> beta;
    Fusion fusion;
    fusion.nodes = {head.shared_from_this(), center->shared_from_this()};
    fusion.nodes.insert(fusion.nodes.end(), chain->nodes.begin(), chain->nodes.end());
    if (Node* shift = next_of_type<op::v1::Add>(*chain->nodes.back())) {
        beta = channel_values(*shift, chain->nodes.back()->output(0), rank - 1);
        if (!beta.empty())
            fusion.nodes.push_back(shift->shared_from_this());
    }
    fusion.kernel = std::make_unique<NormalizationKernel>(rank, chain->length, chain->eps, true,
                                                          std::move(chain->gamma), std::move(beta));
    fusion.inputs = {x};
    return fusion;
}

// --- a per-channel scale and shift ---------------------------------------------------------------

// y = activation(x * scale[c] + shift[c]) with channels on axis 1 (a BatchNorm that follows no
// convolution, as the passes write it): one pass over the data, planes split over the threads.
// The other axes may be dynamic.
class ScaleShiftKernel final : public Kernel {
public:
    ScaleShiftKernel(std::vector<float> scale, std::vector<float> shift, Epilogue epilogue)
        : m_scale(std::move(scale)),
          m_shift(std::move(shift)),
          m_epilogue(epilogue) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext&) const override {
        const Shape& shape = inputs[0].get_shape();
        const size_t channels = m_scale.size();
        QX_ASSERT(shape.size() >= 2 && shape[1] == channels, "A scale and shift of ", channels,
                  " channels got data of shape ", shape);
        Tensor& out = qx::prepare_output(outputs[0], element::f32, shape);
        const size_t inner = shape_size(Shape(shape.begin() + 2, shape.end()));
        const size_t planes = shape[0] * channels;
        const float* x = inputs[0].data<const float>();
        float* y = out.data<float>();
        const bool relu = m_epilogue.activation == Activation::relu;
        const bool clamp = m_epilogue.activation == Activation::clamp;
        const float low = m_epilogue.low, high = m_epilogue.high;
        parallel_for(planes, std::max<size_t>(1, kernels::elementwise_grain / std::max<size_t>(inner, 1)),
                     [&](size_t begin, size_t end) {
                         for (size_t p = begin; p < end; ++p) {
                             const float scale = m_scale[p % channels], shift = m_shift[p % channels];
                             const float* in = x + p * inner;
                             float* o = y + p * inner;
                             for (size_t i = 0; i < inner; ++i) {
                                 float v = in[i] * scale + shift;
                                 if (relu)
                                     v = v < 0.0f ? 0.0f : v;
                                 else if (clamp)
                                     v = v < low ? low : (v > high ? high : v);
                                 o[i] = v;
                             }
                         }
                     });
    }
    const char* name() const override { return "eltwise"; }

private:
    std::vector<float> m_scale, m_shift;
    Epilogue m_epilogue;
};

// A Multiply and an Add by per-channel constants (channels on axis 1), then a Relu or Clamp.
std::optional<Fusion> scale_shift_at(Node& head) {
    const PartialShape& shape = head.get_output_partial_shape(0);
    if (head.get_output_element_type(0) != element::f32 || shape.rank().is_dynamic() || shape.size() < 2 ||
        shape[1].is_dynamic())
        return std::nullopt;
    const Output<Node> data = as_constant(head.input_value(0)) ? head.input_value(1) : head.input_value(0);
    if (data.get_partial_shape() != shape)
        return std::nullopt;
    std::vector<float> scale = channel_values(head, data, 1);
    Node* add = sole_reader(head);
    if (scale.empty() || !add || !is_type<op::v1::Add>(add))
        return std::nullopt;
    std::vector<float> shift = channel_values(*add, head.output(0), 1);
    if (shift.empty())
        return std::nullopt;
    Fusion fusion;
    fusion.nodes = {head.shared_from_this(), add->shared_from_this()};
    Epilogue epilogue;
    if (Node* next = sole_reader(*add); next && read_activation(*next, epilogue) &&
        (epilogue.activation == Activation::relu || epilogue.activation == Activation::clamp))
        fusion.nodes.push_back(next->shared_from_this());
    else
        epilogue.activation = Activation::none;
    fusion.kernel = std::make_unique<ScaleShiftKernel>(std::move(scale), std::move(shift), epilogue);
    fusion.inputs = {data};
    return fusion;
}

// An Add of two values followed by a Relu: one pass over the data instead of two.
std::optional<Fusion> add_relu_at(Node& head) {
    Node* relu = sole_reader(head);
    if (!relu || !is_type<op::v0::Relu>(relu) || relu->get_output_element_type(0) != element::f32)
        return std::nullopt;
    Fusion fusion;
    fusion.kernel = add_relu_kernel(head);
    if (!fusion.kernel)
        return std::nullopt;
    fusion.nodes = {head.shared_from_this(), relu->shared_from_this()};
    fusion.inputs = {head.input_value(0), head.input_value(1)};
    return fusion;
}

// The rest of the chain of `conv` (whose bias and activation are in `epilogue` and `bias`, its
// nodes in `fusion`): a residual Add where `residual_add`, else a max pooling; then its kernel and
// inputs. With `scale` the step reads the data of the Multiply that heads `fusion` and scales its
// channels by `scale` (excited_convolution_at).
void add_convolution_chain(Node& conv, bool residual_add, Epilogue epilogue, const std::vector<float>& bias,
                           Fusion& fusion, const std::optional<Output<Node>>& scale = std::nullopt) {
    const Shape shape = with_batch(conv.get_output_partial_shape(0), 1);
    Shape step_shape = shape;
    std::optional<Output<Node>> residual;
    if (residual_add && epilogue.activation == Activation::none)
        residual = residual_after(*fusion.nodes.back(), epilogue, fusion.nodes);
    if (shape.size() == 4 && !residual) {
        if (Node* pool = pool_after(*fusion.nodes.back(), epilogue)) {
            epilogue.max_pool_2x2 = true;
            step_shape = with_batch(pool->get_output_partial_shape(0), 1);
            fusion.nodes.push_back(pool->shared_from_this());
        }
    }
    // A convolution with nothing after it is a step too: its filters are laid out once.
    fusion.kernel =
        convolution_kernel(conv, bias, epilogue, residual.has_value(), shape, step_shape, scale.has_value());
    const Node& multiply = *fusion.nodes.front();
    const Output<Node> data = scale ? multiply.input_value(multiply.input_value(0) == *scale ? 1 : 0)
                                    : conv.input_value(0);
    fusion.inputs = {data, conv.input_value(1)};
    if (residual)
        fusion.inputs.push_back(*residual);
    if (scale)
        fusion.inputs.push_back(*scale);
}

// x * s read by a convolution of a 1x1 window alone (no groups), s a value per channel of x for
// each image or all (the excitation of a squeeze-and-excitation block): one step that runs the
// convolution on x with the filters' input channels scaled by s, a copy per call, instead of the
// Multiply's pass over the data and its buffer. Taken where the filters hold at most an eighth of
// an image's values: MobileNetV3's 28x28 blocks (a twentieth) gained up to 10 us each at one, two
// and eight threads, where its 14x14 ones (filters of 0.57 images) lost up to 50 us.
std::optional<Fusion> excited_convolution_at(Node& head, bool residual_add) {
    Node* conv = sole_reader(head);
    if (!conv || !is_type<op::v1::Convolution>(conv) || !f32_static_but_batch(conv->output(0)) ||
        !as_constant(conv->input_value(1)) || !f32_static_but_batch(head.output(0)))
        return std::nullopt;
    const Shape image = with_batch(head.get_output_partial_shape(0), 1);
    const Shape& filters = conv->get_input_shape(1);
    if (image.size() < 3 || shape_size(filters) != filters[0] * filters[1] || 8 * shape_size(filters) > shape_size(image))
        return std::nullopt;
    // The data has the product's shape; the scale has its rank, the channels, and its batch either
    // 1 or the data's.
    for (size_t port : {0, 1}) {
        const Output<Node> data = head.input_value(port), scale = head.input_value(1 - port);
        const PartialShape& s = scale.get_partial_shape();
        if (data.get_partial_shape() != head.get_output_partial_shape(0) || scale.get_element_type() != element::f32 ||
            s.rank() != data.get_partial_shape().rank() || s[1] != image[1])
            continue;
        const bool batch_fits = s[0] == 1 || s[0] == head.get_output_partial_shape(0)[0];
        if (!batch_fits || !std::all_of(s.begin() + 2, s.end(), [](const Dimension& d) { return d == 1; }))
            continue;
        Fusion fusion;
        fusion.nodes = {head.shared_from_this(), conv->shared_from_this()};
        std::vector<float> bias;
        const Epilogue epilogue = follow_chain(*conv, 1, fusion.nodes, bias);
        add_convolution_chain(*conv, residual_add, epilogue, bias, fusion, scale);
        if (!fusion.kernel)
            return std::nullopt;
        return fusion;
    }
    return std::nullopt;
}

// The fusion that starts at `head`, if any; a convolution's takes a residual Add where `residual`.
std::optional<Fusion> fusion_at(Node& head, bool residual_add) {
    if (is_type<op::v6::MVN>(&head))
        return normalization_at(head);
    if (is_type<op::v1::Add>(&head))
        return add_relu_at(head);
    if (is_type<op::v1::ReduceMean>(&head))
        return written_out_layer_norm_at(head);
    if (is_type<op::v1::Multiply>(&head)) {
        if (auto fusion = rms_norm_at(head))
            return fusion;
        if (auto fusion = excited_convolution_at(head, residual_add))
            return fusion;
        return scale_shift_at(head);
    }
    const bool product = is_type<op::v0::MatMul>(&head);
    const bool convolution = is_type<op::v1::Convolution>(&head) || is_type<op::v1::GroupConvolution>(&head);
    if (!(product || convolution) || head.get_output_size() != 1)
        return std::nullopt;
    // A product's leading axes may be dynamic, a convolution's shapes are static but the batch
    // (or its image sizes are open, a step of their own).
    if (convolution && !f32_static_but_batch(head.output(0)))
        return open_image_convolution_at(head);
    if (auto pair = convolution_pair_at(head, residual_add))
        return pair;
    if (product && !f32_static_last_axis(head.output(0), 1))
        return std::nullopt;
    Fusion fusion;
    fusion.nodes.push_back(head.shared_from_this());
    const PartialShape& partial = head.get_output_partial_shape(0);
    if (partial.size() < (product ? 1u : 3u))
        return std::nullopt;
    std::vector<float> bias;
    Epilogue epilogue = follow_chain(head, product ? partial.size() - 1 : 1, fusion.nodes, bias);
    if (product) {
        std::optional<Output<Node>> residual;
        const size_t chain_end = fusion.nodes.size();  // then the Reshape (if any), the Add, the activation
        if (residual_add && epilogue.activation == Activation::none)
            residual = residual_after(*fusion.nodes.back(), epilogue, fusion.nodes, true);
        const auto* reshape = residual ? as_type<op::v1::Reshape>(fusion.nodes[chain_end].get()) : nullptr;
        const Node* add = residual ? fusion.nodes[chain_end + (reshape ? 1 : 0)].get() : nullptr;
        const size_t residual_port = add && add->input_value(1) == *residual ? 1 : 0;
        fusion.kernel = product_kernel(static_cast<const op::v0::MatMul&>(head), bias, epilogue, partial, add,
                                       residual_port, reshape);
        fusion.inputs = {head.input_value(0)};
        if (residual)
            fusion.inputs.push_back(*residual);
        if (reshape)
            fusion.inputs.push_back(reshape->input_value(1));
    } else {
        add_convolution_chain(head, residual_add, epilogue, bias, fusion);
    }
    if (!fusion.kernel)
        return std::nullopt;
    return fusion;
}

}  // namespace

std::vector<Fusion> find_fusions(const NodeVector& ops) {
    std::vector<Fusion> fusions;
    // A node joins one fusion at most: the Add and Relu after a convolution are its epilogue,
    // not a fusion of their own.
    std::unordered_set<const Node*> taken;
    for (const auto& node : ops) {
        if (taken.count(node.get()))
            continue;
        auto fusion = fusion_at(*node, true);
        // Both branches of a residual connection may end in convolutions: the Add joins the first.
        const auto joined = [&](const Fusion& f) {
            return std::any_of(f.nodes.begin(), f.nodes.end(), [&](const auto& n) { return taken.count(n.get()) > 0; });
        };
        if (fusion && joined(*fusion))
            fusion = fusion_at(*node, false);
        if (fusion) {
            for (const auto& member : fusion->nodes)
                taken.insert(member.get());
            fusions.push_back(std::move(*fusion));
        }
    }
    return fusions;
}

}  // namespace qx::cpu::plan
