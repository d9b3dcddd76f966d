#include "kernel.hpp"

#include <cstring>
#include <optional>

#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/concat.hpp"
#include "quorvix/kernels/elementwise.hpp"
#include "quorvix/kernels/pooling.hpp"
#include "quorvix/kernels/resize.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/fused_attention.hpp"
#include "quorvix/op/interpolate.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/rotary_embedding.hpp"
#include "quorvix/op/scaled_dot_product_attention.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/util/multi_subgraph_base.hpp"
#include "quorvix/op/util/rnn_cell_base.hpp"
#include "quorvix/op/util/window_geometry.hpp"
#include "node_match.hpp"
#include "../execution_plan.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::cpu::plan {

Kernel::~Kernel() = default;

std::vector<HeldConstant> Kernel::held_constants() const {
    return {};
}

std::optional<size_t> Kernel::writes_over_input() const {
    return std::nullopt;
}

namespace {

// The operation's own evaluate (its reference implementation).
class ReferenceKernel final : public Kernel {
public:
    explicit ReferenceKernel(const Node& node) : m_node(node) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        if (m_node.evaluate(outputs, inputs, context))
            return;
        if (!m_node.has_evaluate())
            QX_THROW("Cannot evaluate ", m_node.get_type_name(), " '", m_node.get_friendly_name(),
                     "': the operation has no evaluate");
        QX_THROW("Evaluation of ", m_node.get_type_name(), " '", m_node.get_friendly_name(), "' failed");
    }
    const char* name() const override { return "ref"; }
    std::vector<HeldConstant> held_constants() const override {
        const auto* holder = dynamic_cast<const HoldsConstants*>(&m_node);
        return holder ? holder->held_constants() : std::vector<HeldConstant>{};
    }

private:
    const Node& m_node;
};

// Add, Subtract, Multiply or Divide of f32 values: the operation's own arithmetic over a
// broadcast plan made once for static shapes, or on each run for dynamic ones.
template <class F>
class BinaryKernel final : public Kernel {
public:
    BinaryKernel(const op::AutoBroadcastSpec& autob, Shape out_shape, reference::BroadcastPlan plan, bool dynamic)
        : m_autob(autob),
          m_shape(std::move(out_shape)),
          m_plan(std::move(plan)),
          m_dynamic(dynamic) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext&) const override {
        if (!m_dynamic)
            return run(outputs[0], inputs, m_shape, m_plan);
        Shape shape;
        reference::BroadcastPlan plan;
        QX_ASSERT(reference::make_broadcast_plan({inputs[0].get_shape(), inputs[1].get_shape()}, m_autob, shape, plan),
                  "Values of shapes ", inputs[0].get_shape(), " and ", inputs[1].get_shape(), " do not broadcast");
        run(outputs[0], inputs, shape, plan);
    }
    const char* name() const override { return "eltwise"; }

private:
    static void run(Tensor& output, const TensorVector& inputs, const Shape& shape, const reference::BroadcastPlan& plan) {
        Tensor& out = qx::prepare_output(output, element::f32, shape);
        const float* a = inputs[0].data<const float>();
        const float* b = inputs[1].data<const float>();
        float* y = out.data<float>();
        F f;
        if (plan.out_size == 0)
            return;
        if (plan.dims.size() == 1 && plan.out_size <= kernels::binary_grain) {
            // One row that one thread runs: no walk over rows.
            reference::binary_row(a, b, y, plan.out_size, plan.row_moves(0), plan.row_moves(1), f);
            return;
        }
        kernels::broadcast_binary(a, b, y, plan, f);
    }

    op::AutoBroadcastSpec m_autob;
    Shape m_shape;
    reference::BroadcastPlan m_plan;
    bool m_dynamic;
};

struct Plus {
    float operator()(float a, float b) const { return a + b; }
};
struct Minus {
    float operator()(float a, float b) const { return a - b; }
};
struct Times {
    float operator()(float a, float b) const { return a * b; }
};
struct Over {
    float operator()(float a, float b) const { return a / b; }
};
// Add then Relu's own formula (NaN and -0 pass through).
struct PlusRelu {
    float operator()(float a, float b) const {
        const float sum = a + b;
        return sum < 0.0f ? 0.0f : sum;
    }
};

template <class F>
std::unique_ptr<Kernel> binary_kernel(const Node& node) {
    bool dynamic = false;
    for (size_t i = 0; i < 2; ++i) {
        if (node.get_input_element_type(i) != element::f32)
            return nullptr;
        dynamic |= !node.get_input_partial_shape(i).is_static();
    }
    const auto& autob = static_cast<const op::util::BinaryElementwiseArithmetic&>(node).get_autob();
    if (dynamic)
        return std::make_unique<BinaryKernel<F>>(autob, Shape{}, reference::BroadcastPlan{}, true);
    Shape out_shape;
    reference::BroadcastPlan plan;
    if (!reference::make_broadcast_plan({node.get_input_shape(0), node.get_input_shape(1)}, autob, out_shape, plan) ||
        out_shape != node.get_output_shape(0))
        return nullptr;
    return std::make_unique<BinaryKernel<F>>(autob, std::move(out_shape), std::move(plan), false);
}

}  // namespace

std::unique_ptr<Kernel> add_relu_kernel(const Node& add) {
    return binary_kernel<PlusRelu>(add);
}

namespace {

// Max or average pooling of f32 data whose shapes are static but perhaps the batch, and whose
// indices (MaxPool-8's second output) nobody reads: the indices are not computed at all. The
// geometry is the one of a single image; each run takes the batch from the data.
class PoolKernel final : public Kernel {
public:
    // `in_shape` and `out_shape` of batch 1 where the batch is open; `average` with `exclude_pad`.
    PoolKernel(reference::PoolGeometry geometry, Shape in_shape, Shape out_shape, bool open_batch,
               std::optional<bool> average)
        : m_geometry(geometry),
          m_in_shape(std::move(in_shape)),
          m_shape(std::move(out_shape)),
          m_open_batch(open_batch),
          m_average(average) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext&) const override {
        reference::PoolGeometry g = m_geometry;
        Shape shape = m_shape;
        if (m_open_batch) {
            const Shape& data = inputs[0].get_shape();
            QX_ASSERT(data.size() == m_in_shape.size() && std::equal(data.begin() + 1, data.end(), m_in_shape.begin() + 1),
                      "A pooling of data of shape ", m_in_shape, " at any batch got data of shape ", data);
            shape[0] = data[0];
            g.planes = data[0] * m_in_shape[1];
        }
        Tensor& out = qx::prepare_output(outputs[0], element::f32, shape);
        if (g.planes == 0)
            return;
        if (m_average)
            kernels::avg_pool(inputs[0].data<const float>(), out.data<float>(), g, *m_average);
        else
            kernels::max_pool(inputs[0].data<const float>(), out.data<float>(), nullptr, g, 1);
    }
    const char* name() const override { return "pool"; }

private:
    reference::PoolGeometry m_geometry;
    Shape m_in_shape;
    Shape m_shape;
    bool m_open_batch;
    std::optional<bool> m_average;
};

// The pooling's attributes as validation resolved them for static spatial axes.
struct PoolAttributes {
    Shape kernel;
    Strides strides;
    Strides dilations;
    Shape pads_begin;
    Shape pads_end;
    std::optional<bool> average;  // exclude_pad of an average pooling
};

std::optional<PoolAttributes> pool_attributes(const Node& node) {
    if (const auto* pool = dynamic_cast<const op::util::MaxPoolBase*>(&node)) {
        const auto* v8 = dynamic_cast<const op::v8::MaxPool*>(&node);
        if (v8 && !node.output(1).get_target_inputs().empty())
            return std::nullopt;
        return PoolAttributes{pool->get_kernel(), pool->get_strides(), v8 ? v8->get_dilations() : Strides{},
                              pool->get_pads_begin(), pool->get_pads_end(), std::nullopt};
    }
    const auto from = [](const auto& pool, const Strides& dilations) {
        return PoolAttributes{pool.get_kernel(), pool.get_strides(), dilations, pool.get_pads_begin(),
                              pool.get_pads_end(), pool.get_exclude_pad()};
    };
    if (const auto* v1 = dynamic_cast<const op::v1::AvgPool*>(&node))
        return from(*v1, Strides{});
    if (const auto* v16 = dynamic_cast<const op::v16::AvgPool*>(&node))
        return from(*v16, v16->get_dilations());
    return std::nullopt;
}

std::unique_ptr<Kernel> pool_kernel(const Node& node) {
    const auto attrs = pool_attributes(node);
    if (!attrs || !f32_static_but_batch(node.input_value(0)) || !static_but_batch(node.get_output_partial_shape(0)))
        return nullptr;
    const Shape data = with_batch(node.get_input_partial_shape(0), 1);
    const Shape out = with_batch(node.get_output_partial_shape(0), 1);
    const size_t spatial = attrs->kernel.size();
    if (spatial < 1 || spatial > 3 || data.size() != spatial + 2 || attrs->strides.size() != spatial ||
        attrs->pads_begin.size() != spatial || attrs->pads_end.size() != spatial ||
        (!attrs->dilations.empty() && attrs->dilations.size() != spatial))
        return nullptr;
    const auto g = op::window::pool_geometry(data, out, attrs->kernel, attrs->strides, attrs->dilations,
                                             attrs->pads_begin, attrs->pads_end);
    return std::make_unique<PoolKernel>(g, data, out, node.get_input_partial_shape(0)[0].is_dynamic(), attrs->average);
}

// Interpolate of u8 or f32 data that filters (every mode but nearest) at most two neighbouring
// axes without padding: the separable kernel, channel-last data included. Anything else takes
// the operation's own evaluate.
class ResizeKernel final : public Kernel {
public:
    explicit ResizeKernel(const op::util::InterpolateBase& node) : m_node(node), m_fallback(node) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        Shape out_shape;
        op::util::InterpolateBase::AxisPlans plans;
        kernels::ResizeGeometry g;
        const Tensor& data = inputs[0];
        if (!data.is_continuous() || !m_node.resample_plans(inputs, out_shape, plans) || !geometry(data.get_shape(), plans, g))
            return m_fallback.execute(outputs, inputs, context);
        const auto* height = &plans.front().second;
        const auto* width = plans.size() == 2 ? &plans.back().second : nullptr;
        Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), out_shape);
        if (data.get_element_type() == element::u8)
            kernels::resize(data.data<const uint8_t>(), out.data<uint8_t>(), g, height, width);
        else
            kernels::resize(data.data<const float>(), out.data<float>(), g, height, width);
    }
    const char* name() const override { return "resize"; }

private:
    // The data as [outer, height, width, inner] around the filtered axes (height the first one;
    // with one axis, width has length 1).
    static bool geometry(const Shape& shape, const op::util::InterpolateBase::AxisPlans& plans,
                         kernels::ResizeGeometry& g) {
        if (plans.empty() || plans.size() > 2 || (plans.size() == 2 && plans[1].first != plans[0].first + 1))
            return false;
        const size_t first = plans.front().first, last = plans.back().first;
        g.outer = shape_size(Shape(shape.begin(), shape.begin() + first));
        g.height = shape[first];
        g.width = plans.size() == 2 ? shape[last] : 1;
        g.inner = shape_size(Shape(shape.begin() + last + 1, shape.end()));
        return true;
    }

    const op::util::InterpolateBase& m_node;
    ReferenceKernel m_fallback;
};

std::unique_ptr<Kernel> resize_kernel(const Node& node) {
    const auto& interpolate = static_cast<const op::util::InterpolateBase&>(node);
    const auto type = node.get_input_element_type(0);
    if ((type != element::u8 && type != element::f32) ||
        interpolate.get_attrs().mode == op::util::InterpolateBase::InterpolateMode::NEAREST)
        return nullptr;
    return std::make_unique<ResizeKernel>(interpolate);
}

// A copy of body `index` of `node` in which each invariant input that is a constant outside is
// that constant inside: the body's plan then folds and fuses with it (a product by constant
// weights laid out once) instead of taking it as a parameter on every iteration. The parameter
// stays, read by nothing, so that the body's inputs keep their places.
std::shared_ptr<Model> body_with_constants(const op::util::MultiSubGraphOp& node, size_t index) {
    auto body = node.get_function(index)->clone();
    bool changed = false;
    for (const auto& description : node.get_input_descriptions(index)) {
        using Invariant = op::util::MultiSubGraphOp::InvariantInputDescription;
        const auto* constant = as_constant(node.input_value(description->m_input_index));
        if (!constant || !dynamic_cast<const Invariant*>(description.get()))
            continue;
        const auto& parameter = body->get_parameters().at(description->m_body_parameter_index);
        if (parameter->get_element_type() != constant->get_element_type() ||
            !parameter->get_partial_shape().compatible(constant->get_shape()))
            continue;
        parameter->output(0).replace(constant->clone_with_new_inputs({})->output(0));
        changed = true;
    }
    if (changed)
        body->validate_nodes_and_infer_types();
    return body;
}

// Elementary operations of one run of a body whose shapes are all static: a product's
// multiply-adds, the elements read and written by any other step. None where a shape is open or
// a step's cost is not told by its sizes (convolutions, recurrent cells and sequences, nested bodies).
std::optional<size_t> body_work(const Model& body) {
    size_t work = 0;
    for (const auto& node : body.get_ordered_ops()) {
        if (is_type<op::v0::Constant>(node) || is_type<op::v0::Parameter>(node) || is_type<op::v0::Result>(node))
            continue;
        const std::string type = node->get_type_name();
        if (type.find("Convolution") != std::string::npos || dynamic_cast<const op::util::RNNCellBase*>(node.get()) ||
            dynamic_cast<const op::util::MultiSubGraphOp*>(node.get()))
            return std::nullopt;
        size_t elements = 0;
        for (const auto& value : node->inputs())
            if (value.get_partial_shape().is_static())
                elements += shape_size(value.get_shape());
            else
                return std::nullopt;
        for (const auto& value : node->outputs())
            if (value.get_partial_shape().is_static())
                elements += shape_size(value.get_shape());
            else
                return std::nullopt;
        work += elements;
        if (const auto* product = dynamic_cast<const op::v0::MatMul*>(node.get())) {
            const Shape& a = product->get_input_shape(0);
            const size_t depth = a.size() < 2 ? shape_size(a) : a[a.size() - (product->get_transpose_a() ? 2 : 1)];
            work += shape_size(product->get_output_shape(0)) * depth;
        }
    }
    return work;
}

// If, Loop and TensorIterator: each body compiled once into a plan of its own; a run makes one
// state per body and reuses it for every iteration. A cancelled request stops before the next
// body run.
class SubGraphKernel final : public Kernel {
public:
    SubGraphKernel(const op::util::MultiSubGraphOp& node, const KernelConfig& config) : m_node(node) {
        node.check_parameters_fed();
        PlanConfig body_config;
        body_config.threads = config.threads;
        for (size_t i = 0; i < node.get_internal_subgraphs_size(); ++i) {
            const auto body = node.get_function(i) ? body_with_constants(node, i) : nullptr;
            m_plans.push_back(body ? std::make_unique<ExecutionPlan>(body, body_config) : nullptr);
            const auto work = body ? body_work(*body) : std::nullopt;
            m_one_thread.push_back(work && threads_for(*work) == 1);
        }
    }

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        const std::atomic<bool>* cancelled = nullptr;
        const auto found = context.find(cancel_key);
        if (found != context.end() && found->second.is<std::shared_ptr<CancelFlag>>())
            cancelled = found->second.as<std::shared_ptr<CancelFlag>>()->cancelled;
        std::vector<std::unique_ptr<ExecutionPlan::State>> states(m_plans.size());
        m_node.evaluate_with(outputs, inputs, [&](size_t body, const TensorVector& body_inputs, TensorVector& body_outputs) {
            if (cancelled && cancelled->load(std::memory_order_relaxed))
                QX_CANCELLED("Infer Request was canceled");
            QX_ASSERT(m_plans.at(body), m_node.get_type_name(), " '", m_node.get_friendly_name(), "' has no body ", body);
            if (!states[body])
                states[body] = m_plans[body]->make_state();
            const auto run = [&] { m_plans[body]->run(*states[body], body_inputs, body_outputs, cancelled); };
            // A body too small for two threads: the iterations of a loop wait for each other, so
            // its steps' forks would only add their cost to every iteration.
            if (m_one_thread[body])
                run_with_threads(1, run);
            else
                run();
        });
    }
    const char* name() const override { return "subgraph"; }

private:
    const op::util::MultiSubGraphOp& m_node;
    std::vector<std::unique_ptr<ExecutionPlan>> m_plans;
    std::vector<bool> m_one_thread;  // per body: runs on the calling thread alone
};

// A view the plan could not make an alias (its input is a model input, or its value a model
// output): the bytes copied in the static shape, without the operation's evaluation (which reads
// and checks its shape or axes input on every run).
class ViewCopyKernel final : public Kernel {
public:
    explicit ViewCopyKernel(const Node& node) : m_type(node.get_output_element_type(0)), m_shape(node.get_output_shape(0)) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext&) const override {
        Tensor& out = qx::prepare_output(outputs[0], m_type, m_shape);
        const Tensor& in = inputs[0];
        if (out.get_byte_size() == 0)  // an empty value may have no buffer to copy from or to
            return;
        if (in.is_continuous()) {
            std::memcpy(out.data(), in.data(), out.get_byte_size());
            return;
        }
        Tensor dense(m_type, in.get_shape());
        in.copy_to(dense);
        std::memcpy(out.data(), dense.data(), out.get_byte_size());
    }
    const char* name() const override { return "view"; }

private:
    element::Type m_type;
    Shape m_shape;
};

// A view at open shapes: the input's memory in the shape the operation gives for this run. The
// output holds the input's memory block, so the block outlives it whatever happens to the input.
template <class View>
class OpenViewKernel final : public Kernel {
public:
    explicit OpenViewKernel(const View& node) : m_node(node), m_copy(node) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        const Tensor& in = inputs[0];
        if (!in.is_continuous())
            return m_copy.execute(outputs, inputs, context);
        const Shape shape = m_node.output_shape(inputs);
        QX_ASSERT(shape_size(shape) == in.get_size(), m_node.get_type_name(), " '", m_node.get_friendly_name(),
                  "' of data of shape ", in.get_shape(), " gives shape ", shape);
        outputs[0] = Tensor(in.get_element_type(), shape, in.data(), {}, std::make_shared<Tensor>(in.view()));
    }
    const char* name() const override { return "view"; }

private:
    const View& m_node;
    ReferenceKernel m_copy;
};

// A Transpose that keeps the last axis last, read only as query, key or value by attention steps
// or as data by RotaryEmbedding, which take strided heads, by Concats, which copy strided rows,
// (and by ShapeOf, which reads no element): the input's memory with the axes' strides reordered.
class StridedTransposeKernel final : public Kernel {
public:
    StridedTransposeKernel(const Node& node, std::vector<size_t> order) : m_order(std::move(order)), m_copy(node) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        const Tensor& in = inputs[0];
        if (!in.is_continuous())
            return m_copy.execute(outputs, inputs, context);
        const Strides in_strides = in.get_strides();
        Shape shape;
        Strides strides;
        for (const size_t axis : m_order) {
            shape.push_back(in.get_shape()[axis]);
            strides.push_back(in_strides[axis]);
        }
        outputs[0] = Tensor(in.get_element_type(), shape, in.data(), strides, std::make_shared<Tensor>(in.view()));
    }
    const char* name() const override { return "view"; }

private:
    std::vector<size_t> m_order;
    ReferenceKernel m_copy;
};

std::unique_ptr<Kernel> strided_transpose_kernel(const Node& node) {
    const auto* order = as_constant(node.input_value(1));
    const PartialShape& in = node.get_input_partial_shape(0);
    if (!order || node.get_output_element_type(0) != element::f32 || in.rank().is_dynamic() || in.size() < 2)
        return nullptr;
    std::vector<size_t> axes;
    for (const int64_t axis : order->cast_vector<int64_t>())
        axes.push_back(static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(in.size()) : axis));
    if (axes.size() != in.size() || axes.back() != in.size() - 1)
        return nullptr;
    // A Concat copies the rows of a strided input one by one: worth it where a row is long, and
    // only where its kernel takes the type (the reference reads dense inputs alone).
    const bool long_rows = in[in.size() - 1].is_static() && in[in.size() - 1].get_length() >= 16 &&
                           kernels::concat_takes(node.get_input_element_type(0));
    for (const auto& reader : node.output(0).get_target_inputs()) {
        const Node* next = reader.get_node();
        const bool attention =
            is_type<op::v13::ScaledDotProductAttention>(next) || is_type<op::internal::FusedAttention>(next);
        const bool heads = (attention && reader.get_index() <= 2) ||
                           (is_type<op::internal::RotaryEmbedding>(next) && reader.get_index() == 0);
        const bool joined = long_rows && is_type<op::v0::Concat>(next);
        if (!heads && !joined && !is_shape_of(*next))
            return nullptr;
    }
    return std::make_unique<StridedTransposeKernel>(node, std::move(axes));
}

// A Slice of data of static shape whose window is one dense block of the data: the block's
// memory, no copy. A batch of one cut along the channels (the halves of ShuffleNet's units) is
// such a block.
class SliceViewKernel final : public Kernel {
public:
    SliceViewKernel(const Node& node, Shape shape, size_t offset)
        : m_shape(std::move(shape)),
          m_offset(offset),
          m_copy(node) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        const Tensor& in = inputs[0];
        if (!in.is_continuous())
            return m_copy.execute(outputs, inputs, context);
        char* block = static_cast<char*>(in.data()) + m_offset * in.get_element_type().size();
        outputs[0] = Tensor(in.get_element_type(), m_shape, block, {}, std::make_shared<Tensor>(in.view()));
    }
    const char* name() const override { return "view"; }

private:
    Shape m_shape;
    size_t m_offset;  // elements
    ReferenceKernel m_copy;
};

// Where the window of a slice of data of shape `in` starts (in elements) if it is one dense block
// that is not empty: the axes before the first one cut have length 1, those after it are whole.
std::optional<size_t> block_offset(const Shape& in, const op::v8::Slice::Window& window) {
    if (shape_size(window.shape) == 0)
        return std::nullopt;
    const auto whole = [&](size_t axis) {
        return window.first[axis] == 0 && window.shape[axis] == in[axis] && (window.step[axis] == 1 || in[axis] == 1);
    };
    size_t cut = 0;
    while (cut < in.size() && whole(cut))
        ++cut;
    if (cut == in.size())
        return 0;
    if (window.step[cut] != 1 && window.shape[cut] != 1)
        return std::nullopt;
    for (size_t axis = 0; axis < in.size(); ++axis)
        if ((axis < cut && in[axis] != 1) || (axis > cut && !whole(axis)))
            return std::nullopt;
    return static_cast<size_t>(window.first[cut]) * shape_size(Shape(in.begin() + cut + 1, in.end()));
}

std::unique_ptr<Kernel> slice_view_kernel(const op::v8::Slice& slice) {
    const PartialShape& data = slice.get_input_partial_shape(0);
    if (data.is_dynamic() || !kernels::concat_takes(slice.get_output_element_type(0)))
        return nullptr;
    TensorVector bounds{Tensor()};
    for (size_t i = 1; i < slice.get_input_size(); ++i) {
        const auto* bound = as_constant(slice.input_value(i));
        if (!bound)
            return nullptr;
        bounds.push_back(bound->get_tensor_view());
    }
    const Shape in = data.to_shape();
    const auto window = slice.window(in, bounds);
    const auto offset = block_offset(in, window);
    if (!offset)
        return nullptr;
    return std::make_unique<SliceViewKernel>(slice, window.shape, *offset);
}

std::unique_ptr<Kernel> fast_kernel(const Node& node) {
    const element::Type& element_type = node.get_output_element_type(0);
    if (is_static_view(node) && element_type.is_static() && element_type != element::string)
        return std::make_unique<ViewCopyKernel>(node);
    if (is_type<op::util::InterpolateBase>(&node))
        return resize_kernel(node);
    if (is_type<op::util::MaxPoolBase>(&node) || is_type<op::v1::AvgPool>(&node) || is_type<op::v16::AvgPool>(&node))
        return pool_kernel(node);
    if (node.get_input_size() != 2 || node.get_output_size() != 1 || node.get_output_element_type(0) != element::f32)
        return nullptr;
    const auto& type = node.get_type_info();
    if (type == op::v1::Add::get_type_info_static())
        return binary_kernel<Plus>(node);
    if (type == op::v1::Subtract::get_type_info_static())
        return binary_kernel<Minus>(node);
    if (type == op::v1::Multiply::get_type_info_static())
        return binary_kernel<Times>(node);
    if (type == op::v1::Divide::get_type_info_static())
        return binary_kernel<Over>(node);
    return nullptr;
}

}  // namespace

std::unique_ptr<Kernel> open_view_kernel(const Node& node) {
    const element::Type& type = node.get_output_element_type(0);
    if (is_type<op::v1::Transpose>(&node))
        return strided_transpose_kernel(node);
    if (const auto* slice = dynamic_cast<const op::v8::Slice*>(&node))
        return slice_view_kernel(*slice);
    if (node.get_output_size() != 1 || type.is_dynamic() || type == element::string ||
        node.get_output_partial_shape(0).is_static())
        return nullptr;
    if (const auto* reshape = dynamic_cast<const op::v1::Reshape*>(&node))
        return std::make_unique<OpenViewKernel<op::v1::Reshape>>(*reshape);
    if (const auto* squeeze = dynamic_cast<const op::util::SqueezeBase*>(&node))
        return std::make_unique<OpenViewKernel<op::util::SqueezeBase>>(*squeeze);
    if (const auto* unsqueeze = dynamic_cast<const op::v0::Unsqueeze*>(&node))
        return std::make_unique<OpenViewKernel<op::v0::Unsqueeze>>(*unsqueeze);
    return nullptr;
}

std::unique_ptr<Kernel> make_kernel(const Node& node, const KernelConfig& config) {
    if (const auto* subgraph = dynamic_cast<const op::util::MultiSubGraphOp*>(&node))
        return std::make_unique<SubGraphKernel>(*subgraph, config);
    if (auto kernel = fast_kernel(node))
        return kernel;
    return std::make_unique<ReferenceKernel>(node);
}

}  // namespace qx::cpu::plan
