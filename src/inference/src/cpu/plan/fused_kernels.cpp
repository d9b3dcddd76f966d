// The kernels of the plan's fused steps: a product by constant weights, a convolution (alone, in
// a run of 1x1 and depthwise layers, or of open image sizes), the normalizations and a per-channel
// scale and shift, each with its epilogue inside. fusion.cpp decides which nodes a step takes and
// builds it through the functions of fused_kernels.hpp. A kernel is built once with its plan and
// runs the requests of every thread at once: what it lays out lazily (a product's panels, an open
// image size's steps) it guards itself.
#include "fused_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "node_match.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/base/shared_buffer.hpp"
#include "quorvix/base/tensor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "quorvix/kernels/elementwise.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/normalization.hpp"
#include "quorvix/kernels/prepared_cache.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/util/window_geometry.hpp"

namespace qx::cpu::plan {

namespace {

// --- a product by constant weights ---------------------------------------------------------------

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

// --- a convolution -------------------------------------------------------------------------------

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
    using Layer = PairLayer;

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
            layers.push_back({inputs[i + 1].data<const float>(), m_layers[i].geometry, layer_epilogue(m_layers[i])});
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

private:
    std::vector<Layer> m_layers;
    bool m_pointwise_first;
    bool m_residual;
    Shape m_shape;
    bool m_open_batch;
};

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

// --- a normalization with its scale and bias -----------------------------------------------------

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

}  // namespace

kernels::Epilogue<float> kernel_epilogue(const Epilogue& e) {
    kernels::Epilogue<float> out;
    out.bias = e.bias;
    out.low = e.low;
    out.high = e.high;
    out.max_pool_2x2 = e.max_pool_2x2;
    out.activation = e.activation;
    return out;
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

std::unique_ptr<Kernel> convolution_kernel_for(const Node& node,
                                               const std::vector<float>& bias,
                                               const Epilogue& epilogue,
                                               bool residual,
                                               const Shape& data,
                                               bool open_batch,
                                               const Shape& out_shape,
                                               const Shape& step_shape,
                                               bool scaled_channels) {
    const std::optional<reference::ConvGeometry> g = geometry_of(node, data, out_shape);
    if (!g)
        return nullptr;
    const auto* constant = as_constant(node.input_value(1));
    return std::make_unique<ConvolutionKernel>(*g, data, step_shape, open_batch, bias, epilogue, residual, constant,
                                               scaled_channels);
}

kernels::Epilogue<float> layer_epilogue(const PairLayer& layer) {
    Epilogue e = layer.epilogue;
    e.bias = layer.bias.empty() ? nullptr : layer.bias.data();
    return kernel_epilogue(e);
}

std::unique_ptr<Kernel> pair_kernel(std::vector<PairLayer> layers, bool pointwise_first, bool residual,
                                    Shape out_shape, bool open_batch) {
    return std::make_unique<PairKernel>(std::move(layers), pointwise_first, residual, std::move(out_shape), open_batch);
}

std::unique_ptr<Kernel> open_image_convolution_kernel(const Node& node, std::vector<float> bias,
                                                      const Epilogue& epilogue) {
    return std::make_unique<OpenImageConvolutionKernel>(node, std::move(bias), epilogue);
}

std::unique_ptr<Kernel> normalization_kernel(size_t rank, size_t length, float eps, bool inside,
                                             std::vector<float> gamma, std::vector<float> beta) {
    return std::make_unique<NormalizationKernel>(rank, length, eps, inside, std::move(gamma), std::move(beta));
}

std::unique_ptr<Kernel> rms_norm_kernel(size_t length, float eps, std::vector<float> gamma) {
    return std::make_unique<RmsNormKernel>(length, eps, std::move(gamma));
}

std::unique_ptr<Kernel> scale_shift_kernel(std::vector<float> scale, std::vector<float> shift, Epilogue epilogue) {
    return std::make_unique<ScaleShiftKernel>(std::move(scale), std::move(shift), epilogue);
}

}  // namespace qx::cpu::plan
