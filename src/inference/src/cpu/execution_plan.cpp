// The CPU plan: constants folded once, the graph optimised (passes/pipeline.hpp), then one step
// per remaining node in topological order, each with its kernel and the slots (values) it reads
// and writes.
//
// Every output port of the plan's model is a slot:
//   - constants are views of their data, shared by all states; a constant read only by kernels
//     that keep it in a form of their own (a product's laid-out weights) has no value, and the
//     plan's models hold a stand-in for its bytes (plan/released_constants.hpp);
//   - parameters are the caller's input tensors, used in place (kernels only read them, except
//     PagedAttentionExtension, which stores new keys and values into the caches the caller owns);
//   - static intermediates live in one arena per state, at offsets a memory plan gives, so
//     buffers of values that are never alive at once share memory;
//   - a value that is another value's memory seen in another shape (an operation declared a
//     view, such as Reshape, on static shapes), or the result of a step declared in place
//     written over an input that nothing reads afterwards, is an alias: it shares its source's
//     place in the arena and needs no step (a view) or no buffer of its own (in place);
//   - a view at open shapes (a Reshape sized on each run) of a computed value, a Transpose that
//     attention steps read as strided heads, or a Slice that takes one dense block of the value
//     (the channel halves of a batch of one), is that value's memory in the run's shape: a
//     step that makes no copy and has no tensor of its own, the value's memory kept from reuse
//     until the view's last reader;
//   - dynamic intermediates (and strings) are tensors of the state that the kernels size on
//     each run and that keep their memory between runs; values of one element type whose
//     lifetimes do not overlap share one such tensor (values that variables or sub-graph bodies
//     touch keep their own);
//   - a value that feeds a model output is written by its producer straight into the caller's
//     output tensor, or into a new tensor that becomes the output (never into the arena, so an
//     output stays valid after the next run).
// A product or convolution with its bias and activation runs as one step (plan/fusion.hpp);
// the values in between are never stored.
// A state builds all its tensors and the tensor vectors of every step once; a run on static
// shapes then only binds inputs and outputs and calls the kernels.
#include "execution_plan.hpp"

#include <time.h>

#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "passes/pipeline.hpp"
#include "plan/fusion.hpp"
#include "plan/kernel.hpp"
#include "plan/memory_plan.hpp"
#include "plan/released_constants.hpp"
#include "plan/node_match.hpp"
#include "plan/variable_state.hpp"
#include "quorvix/base/aligned_buffer.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/read_value.hpp"
#include "quorvix/op/util/multi_subgraph_base.hpp"
#include "quorvix/op/util/variable_context.hpp"
#include "quorvix/pass/constant_folding.hpp"

namespace qx::cpu {

namespace {

// none: a value inside a fused step, never stored.
enum class SlotKind { constant, parameter, arena, owned, result, alias, none };

constexpr size_t no_group = static_cast<size_t>(-1);
constexpr size_t no_slot = static_cast<size_t>(-1);

struct Slot {
    SlotKind kind = SlotKind::arena;
    element::Type type;
    PartialShape shape;
    Shape static_shape;     // when the shape is static
    size_t parameter = 0;   // parameter: the input's index
    size_t producer = 0;    // arena, alias, owned: the step that writes it
    size_t last_use = 0;    // arena, alias, owned: the last step that reads it
    size_t offset = 0;      // arena
    size_t source = 0;      // alias: the slot whose memory it is (an arena slot or an alias)
    size_t group = no_group;  // owned: the tensor it shares with values of other lifetimes
    size_t viewed = no_slot;  // owned: the slot whose memory it is (a view at open shapes)
    Tensor constant;        // constant: a view of the data
};

// A port of a step whose tensor changes from run to run.
struct Binding {
    size_t port;
    size_t slot;
};

struct Step {
    std::shared_ptr<Node> node;   // the node it runs (the first of a fusion)
    NodeVector fused;             // the other nodes of a fusion
    std::unique_ptr<plan::Kernel> kernel;
    std::vector<size_t> inputs;   // slots, one per input
    std::vector<size_t> outputs;  // slots, one per output
    std::vector<Binding> bound_inputs;
    std::vector<Binding> bound_outputs;
    size_t record = 0;  // its profiling record
};

struct ResultPort {
    size_t slot;
    bool direct;  // the producer writes into the output tensor itself
};

bool is_transient(SlotKind kind) {
    return kind == SlotKind::parameter || kind == SlotKind::owned || kind == SlotKind::result;
}

// What an output gets when nobody gives a tensor: an owning tensor of its static shape (the
// dynamic dimensions 0), or an empty handle for a dynamic element type.
Tensor new_tensor(const Slot& slot) {
    if (slot.type.is_dynamic())
        return {};
    if (slot.shape.is_static())
        return Tensor(slot.type, slot.static_shape);
    Shape shape;
    if (slot.shape.rank_is_static())
        for (const auto& dimension : slot.shape)
            shape.push_back(dimension.is_static() ? static_cast<size_t>(dimension.get_length()) : 0);
    return Tensor(slot.type, shape);
}

// Operations whose kernels compute each output element from the input elements at the same
// position only, reading them before writing it: they may write over an input of the output's
// shape.
bool works_in_place(const Node& node) {
    return node.has_trait(OpTrait::in_place) && node.get_output_size() == 1;
}

std::string node_text(const Node& node) {
    return std::string(node.get_type_name()) + " '" + node.get_friendly_name() + "'";
}

using ByteSpan = std::pair<const char*, const char*>;

// The bytes a tensor's elements may touch, [first, last).
ByteSpan byte_span(const Tensor& tensor) {
    const char* begin = static_cast<const char*>(tensor.data());
    const size_t bytes = tensor.get_byte_size();  // 0 exactly when there are no elements
    if (!begin || bytes == 0)
        return {begin, begin};
    if (tensor.get_element_type().bitwidth() < 8 || tensor.is_continuous())
        return {begin, begin + bytes};
    size_t end = tensor.get_element_type().size();
    const Shape& shape = tensor.get_shape();
    const Strides strides = tensor.get_strides();
    for (size_t axis = 0; axis < shape.size(); ++axis)
        end += (shape[axis] - 1) * strides[axis];
    return {begin, begin + end};
}

bool overlaps_any(const Tensor& tensor, const std::vector<ByteSpan>& others) {
    const auto [begin, end] = byte_span(tensor);
    for (const auto& [other_begin, other_end] : others)
        if (begin < other_end && other_begin < end)
            return true;
    return false;
}

// Whether a node's kernel may keep a tensor it reads or writes beyond its step: a variable's
// state, or a sub-graph body's values.
bool may_keep_tensors(const Node& node) {
    return dynamic_cast<const op::util::VariableExtension*>(&node) ||
           dynamic_cast<const op::util::MultiSubGraphOp*>(&node);
}

std::chrono::microseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::microseconds(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

// The precision a node computes in: its first output's element type, else its first input's.
std::string runtime_precision(const Node& node) {
    if (node.get_output_size())
        return node.get_output_element_type(0).to_string();
    if (node.get_input_size())
        return node.get_input_element_type(0).to_string();
    return "undefined";
}

std::string output_precisions(const Node& node) {
    std::string text;
    for (size_t i = 0; i < node.get_output_size(); ++i)
        text += (i ? "," : "") + node.get_output_element_type(i).to_string();
    return text;
}

}  // namespace

struct ExecutionPlan::Impl {
    std::shared_ptr<const Model> model;
    std::shared_ptr<const Model> exported;
    std::shared_ptr<const Model> runtime_model;
    plan::ReleasedConstants released;  // constants only the kernels hold, in forms of their own
    PlanConfig config;

    std::vector<Slot> slots;
    std::vector<Step> steps;
    std::vector<size_t> parameter_slots;  // one per parameter
    std::vector<bool> parameter_read;     // per parameter: whether a step reads it (or a result)
    std::vector<ResultPort> results;      // one per result
    std::vector<size_t> transient_slots;  // values to drop after each run
    size_t arena_bytes = 0;
    size_t intermediate_bytes = 0;
    size_t owned_groups = 0;  // tensors that values of dynamic shapes share

    // One record per node of the plan (in order), then one per folded node.
    std::vector<ProfilingInfo> records;
    // The names of the nodes a fused step runs, by the record of its first node.
    std::unordered_map<size_t, std::string> fused_names;
    // The variables in the model's order, each with the value it starts from (or empty).
    std::vector<std::pair<op::util::VariablePtr, Tensor>> variables;
    // The first run lays weights out and lets their constants and its temporaries go.
    mutable std::once_flag first_run_done;

    void build(const Model& model, const NodeVector& ops);
    void add_slots(const Node& node, size_t parameter_index, SlotKind computed = SlotKind::arena);
    size_t slot_of(const Output<Node>& port) const;
    void read(size_t slot, size_t step);
    bool add_view(const Node& node);
    bool add_open_view(const std::shared_ptr<Node>& node);
    void add_step(std::shared_ptr<Node> node, const OutputVector& inputs, std::unique_ptr<plan::Kernel> kernel,
                  NodeVector fused);
    void add_results(const Model& model);
    void write_in_place();
    size_t root_of(size_t slot) const;
    void plan_arena();
    void share_owned();
    void add_records(const NodeVector& ops, const std::vector<pass::ConstantFolding::Folded>& folded);
    void find_variables(const Model& model, const NodeVector& ops);
    void release_held_constants(const NodeVector& ops);
    std::shared_ptr<const Model> make_runtime_model(Model& model, const NodeVector& ops) const;

    void bind_inputs(State::Data& state, const TensorVector& inputs) const;
    void bind_outputs(State::Data& state, const TensorVector& inputs, TensorVector& outputs) const;
    void run_step(State::Data& state, size_t index) const;
    void deliver_outputs(State::Data& state, TensorVector& outputs) const;
    void unbind(State::Data& state) const;
    // The state's buffers: the arena and its tensors, the tensors of dynamic values, and the
    // tensor lists of the steps.
    void allocate(State::Data& state) const;

    // While building: the first slot of each node, and the values that results read.
    std::unordered_map<const Node*, size_t> first_slot;
    std::set<std::pair<const Node*, size_t>> result_values;
};

struct ExecutionPlan::State::Data {
    bool allocated = false;  // false after release_memory, until the next run
    std::shared_ptr<AlignedBuffer> arena;
    std::vector<Tensor> storage;  // per slot: the tensor its producer writes into
    std::vector<Tensor> values;   // per slot: its value in this run
    std::vector<TensorVector> step_inputs;
    std::vector<TensorVector> step_outputs;
    std::vector<ByteSpan> input_spans;  // the memory of a run's inputs that steps read: no output goes there
    std::shared_ptr<op::util::VariableContext> variables = std::make_shared<op::util::VariableContext>();
    std::shared_ptr<plan::CancelFlag> cancel = std::make_shared<plan::CancelFlag>();
    EvaluationContext context;
    std::vector<ProfilingInfo> records;
};

// --- building ------------------------------------------------------------------------------

void ExecutionPlan::Impl::add_slots(const Node& node, size_t parameter_index, SlotKind computed) {
    first_slot.emplace(&node, slots.size());
    const bool is_parameter = is_type<op::v0::Parameter>(&node);
    for (size_t i = 0; i < node.get_output_size(); ++i) {
        Slot slot;
        slot.type = node.get_output_element_type(i);
        slot.shape = node.get_output_partial_shape(i);
        if (slot.shape.is_static())
            slot.static_shape = slot.shape.get_shape();
        if (op::util::is_constant(&node)) {
            slot.kind = SlotKind::constant;
            slot.constant = static_cast<const op::v0::Constant&>(node).get_tensor_view();
        } else if (is_parameter) {
            slot.kind = SlotKind::parameter;
            slot.parameter = parameter_index;
        } else if (computed == SlotKind::none) {
            slot.kind = SlotKind::none;
        } else {
            const bool fixed = slot.type.is_static() && slot.shape.is_static() && slot.type != element::string;
            slot.kind = fixed ? SlotKind::arena : SlotKind::owned;
            slot.producer = slot.last_use = steps.size();
        }
        slots.push_back(std::move(slot));
    }
}

// A Result's output is the value it consumes.
size_t ExecutionPlan::Impl::slot_of(const Output<Node>& port) const {
    const Node* node = port.get_node();
    if (is_type<op::v0::Result>(node))
        return slot_of(node->input_value(0));
    const auto found = first_slot.find(node);
    QX_ASSERT(found != first_slot.end(), "No value for output ", port.get_index(), " of ", node_text(*node));
    return found->second + port.get_index();
}

// `step` reads `slot`: the memory it is in stays in use until then.
void ExecutionPlan::Impl::read(size_t slot, size_t step) {
    for (size_t i = slot; i != no_slot; i = slots[i].kind == SlotKind::alias ? slots[i].source : slots[i].viewed)
        slots[i].last_use = std::max(slots[i].last_use, step);
}

// A view of a value in the arena that no result reads (a result's producer writes into the
// caller's tensor, where a view could not follow) becomes an alias of it, with no step.
bool ExecutionPlan::Impl::add_view(const Node& node) {
    if (!plan::is_static_view(node) || result_values.count({&node, 0}))
        return false;
    const Output<Node> input = node.input_value(0);
    const size_t source = slot_of(input);
    const SlotKind kind = slots[source].kind;
    if ((kind != SlotKind::arena && kind != SlotKind::alias) ||
        result_values.count({input.get_node(), input.get_index()}))
        return false;
    add_slots(node, 0);
    Slot& view = slots.back();
    view.kind = SlotKind::alias;
    view.source = source;
    view.producer = slots[source].producer;
    return true;
}

// A view at open shapes (or a strided one) of a value the plan computes, unless a reader may keep
// it past the run. Views of model inputs stay copies: a kernel may write an input
// (PagedAttentionExtension's caches).
bool ExecutionPlan::Impl::add_open_view(const std::shared_ptr<Node>& node) {
    auto kernel = plan::open_view_kernel(*node);
    if (!kernel)
        return false;
    const size_t source = slot_of(node->input_value(0));
    const SlotKind kind = slots[source].kind;
    if (kind != SlotKind::arena && kind != SlotKind::alias && kind != SlotKind::owned)
        return false;
    for (const auto& reader : node->output(0).get_target_inputs())
        if (may_keep_tensors(*reader.get_node()))
            return false;
    add_step(node, node->input_values(), std::move(kernel), {});
    Slot& view = slots[steps.back().outputs[0]];
    view.viewed = source;
    view.kind = SlotKind::owned;  // never a place in the arena, even at static shapes
    return true;
}

void ExecutionPlan::Impl::add_step(std::shared_ptr<Node> node,
                                   const OutputVector& inputs,
                                   std::unique_ptr<plan::Kernel> kernel,
                                   NodeVector fused) {
    Step step;
    for (const auto& input : inputs) {
        step.inputs.push_back(slot_of(input));
        read(step.inputs.back(), steps.size());
    }
    const Node& last = fused.empty() ? *node : *fused.back();
    add_slots(last, 0);
    for (size_t i = 0; i < last.get_output_size(); ++i)
        step.outputs.push_back(first_slot.at(&last) + i);
    step.node = std::move(node);
    step.fused = std::move(fused);
    step.kernel = std::move(kernel);
    steps.push_back(std::move(step));
}

void ExecutionPlan::Impl::build(const Model& model, const NodeVector& ops) {
    std::unordered_map<const Node*, size_t> parameter_index;
    for (const auto& parameter : model.get_parameters())
        parameter_index.emplace(parameter.get(), parameter_index.size());
    for (const auto& result : model.get_results())
        result_values.emplace(result->get_input_node_ptr(0), result->input_value(0).get_index());

    // Each fusion runs where its last node stands; its other nodes keep no values.
    std::vector<plan::Fusion> fusions = plan::find_fusions(ops);
    std::unordered_map<const Node*, plan::Fusion*> fusion_ending_at;
    std::unordered_set<const Node*> fused_away;
    for (auto& fusion : fusions) {
        fusion_ending_at.emplace(fusion.nodes.back().get(), &fusion);
        for (size_t i = 0; i + 1 < fusion.nodes.size(); ++i)
            fused_away.insert(fusion.nodes[i].get());
    }

    for (const auto& node : ops) {
        if (is_type<op::v0::Result>(node))
            continue;
        if (is_type<op::v0::Parameter>(node)) {
            const auto found = parameter_index.find(node.get());
            QX_ASSERT(found != parameter_index.end(), "Parameter '", node->get_friendly_name(),
                      "' is not an input of the model");
            add_slots(*node, found->second);
            continue;
        }
        if (op::util::is_constant(node)) {
            add_slots(*node, 0);
            continue;
        }
        if (fused_away.count(node.get())) {
            add_slots(*node, 0, SlotKind::none);
            continue;
        }
        if (const auto found = fusion_ending_at.find(node.get()); found != fusion_ending_at.end()) {
            plan::Fusion& fusion = *found->second;
            NodeVector rest(fusion.nodes.begin() + 1, fusion.nodes.end());
            add_step(fusion.nodes.front(), fusion.inputs, std::move(fusion.kernel), std::move(rest));
            continue;
        }
        if (add_view(*node) || add_open_view(node))
            continue;
        add_step(node, node->input_values(), plan::make_kernel(*node, {config.threads}), {});
    }
    for (const auto& parameter : model.get_parameters())
        parameter_slots.push_back(first_slot.at(parameter.get()));
    add_results(model);
    parameter_read.assign(parameter_slots.size(), false);
    const auto reads = [&](size_t slot) {
        if (slots[slot].kind == SlotKind::parameter)
            parameter_read[slots[slot].parameter] = true;
    };
    for (const Step& step : steps)
        std::for_each(step.inputs.begin(), step.inputs.end(), reads);
    for (const ResultPort& port : results)
        reads(port.slot);

    for (Step& step : steps) {
        for (size_t i = 0; i < step.inputs.size(); ++i)
            if (is_transient(slots[step.inputs[i]].kind))
                step.bound_inputs.push_back({i, step.inputs[i]});
        for (size_t i = 0; i < step.outputs.size(); ++i)
            if (is_transient(slots[step.outputs[i]].kind))
                step.bound_outputs.push_back({i, step.outputs[i]});
    }
    for (size_t i = 0; i < slots.size(); ++i)
        if (is_transient(slots[i].kind))
            transient_slots.push_back(i);
    write_in_place();
    plan_arena();
    share_owned();
}

// The first output of a computed value is written in place; further outputs of the same value,
// and outputs of inputs or constants, are copies (an output never aliases another tensor).
void ExecutionPlan::Impl::add_results(const Model& model) {
    for (const auto& result : model.get_results()) {
        const size_t index = slot_of(result->input_value(0));
        Slot& slot = slots[index];
        const bool direct = slot.kind == SlotKind::arena || slot.kind == SlotKind::owned;
        if (direct)
            slot.kind = SlotKind::result;
        results.push_back({index, direct});
    }
}

size_t ExecutionPlan::Impl::root_of(size_t slot) const {
    while (slots[slot].kind == SlotKind::alias)
        slot = slots[slot].source;
    return slot;
}

// An element-wise step whose input of the output's shape and type is in the arena and is read
// by nothing later writes its output over that input; so does a step whose kernel names such an
// input (Kernel::writes_over_input).
void ExecutionPlan::Impl::write_in_place() {
    // The last step that reads each arena buffer, through any of its aliases.
    std::vector<size_t> end(slots.size(), 0);
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].kind == SlotKind::arena || slots[i].kind == SlotKind::alias) {
            const size_t root = root_of(i);
            end[root] = std::max(end[root], slots[i].last_use);
        }
    for (size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        const bool element_wise = step.fused.empty() && works_in_place(*step.node);
        const std::optional<size_t> over = element_wise ? std::nullopt : step.kernel->writes_over_input();
        if (step.outputs.size() != 1 || !(element_wise || over))
            continue;
        Slot& out = slots[step.outputs[0]];
        if (out.kind != SlotKind::arena)
            continue;
        for (size_t port = 0; port < step.inputs.size(); ++port) {
            if (over && port != *over)
                continue;
            const size_t input = step.inputs[port];
            const Slot& in = slots[input];
            const size_t root = root_of(input);
            if ((in.kind != SlotKind::arena && in.kind != SlotKind::alias) || end[root] != s ||
                in.type != out.type || in.static_shape != out.static_shape)
                continue;
            // Another input in the same memory would be read after being overwritten.
            bool shared = false;
            for (const size_t other : step.inputs)
                shared |= other != input && slots[other].kind != SlotKind::constant && root_of(other) == root;
            if (shared)
                continue;
            const size_t out_index = step.outputs[0];
            out.kind = SlotKind::alias;
            out.source = input;
            end[root] = std::max(end[root], end[out_index]);
            break;
        }
    }
}

void ExecutionPlan::Impl::plan_arena() {
    // A buffer lives from its producer to the last read of any alias of it.
    std::vector<size_t> end(slots.size(), 0);
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].kind == SlotKind::arena || slots[i].kind == SlotKind::alias) {
            const size_t root = root_of(i);
            end[root] = std::max({end[root], slots[i].last_use, slots[root].last_use});
        }
    std::vector<plan::BufferRequest> requests;
    std::vector<size_t> placed;
    for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        if (slot.kind != SlotKind::arena && slot.kind != SlotKind::alias)
            continue;
        const size_t bytes = (slot.type.bitwidth() * shape_size(slot.static_shape) + 7) / 8;
        intermediate_bytes += (bytes + plan::arena_alignment - 1) / plan::arena_alignment * plan::arena_alignment;
        if (slot.kind != SlotKind::arena)
            continue;
        requests.push_back({bytes, slot.producer, end[i]});
        placed.push_back(i);
    }
    const plan::MemoryPlan memory = plan::plan_memory(requests);
    for (size_t i = 0; i < placed.size(); ++i)
        slots[placed[i]].offset = memory.offsets[i];
    arena_bytes = memory.arena_bytes;
}

void ExecutionPlan::Impl::add_records(const NodeVector& ops, const std::vector<pass::ConstantFolding::Folded>& folded) {
    std::unordered_map<const Node*, size_t> record_of;
    for (const auto& node : ops) {
        record_of.emplace(node.get(), records.size());
        ProfilingInfo record;
        record.node_name = node->get_friendly_name();
        record.node_type = node->get_type_name();
        record.exec_type = "none";
        records.push_back(std::move(record));
    }
    std::unordered_set<const Node*> stepped;
    for (Step& step : steps) {
        step.record = record_of.at(step.node.get());
        records[step.record].exec_type = std::string(step.kernel->name()) + "_" + runtime_precision(*step.node);
        stepped.insert(step.node.get());
        // A fused step names every node it runs.
        if (!step.fused.empty()) {
            std::string names = step.node->get_friendly_name();
            for (const auto& node : step.fused)
                names += "," + node->get_friendly_name();
            fused_names.emplace(step.record, std::move(names));
        }
    }
    // Nodes inside a fusion, and views, run in no step of their own.
    for (const auto& node : ops)
        if (!stepped.count(node.get()) && !is_type<op::v0::Parameter>(node) && !op::util::is_constant(node) &&
            !is_type<op::v0::Result>(node))
            records[record_of.at(node.get())].status = ProfilingInfo::Status::OPTIMIZED_OUT;
    for (const auto& node : folded) {
        ProfilingInfo record;
        record.status = ProfilingInfo::Status::OPTIMIZED_OUT;
        record.node_name = node.name;
        record.node_type = node.type;
        record.exec_type = "none";
        records.push_back(std::move(record));
    }
}

void ExecutionPlan::Impl::find_variables(const Model& model, const NodeVector& ops) {
    std::unordered_map<const op::util::Variable*, Tensor> initial;
    for (const auto& node : ops) {
        const auto* read = dynamic_cast<const op::util::ReadValueBase*>(node.get());
        if (read && read->get_input_size() == 1 && op::util::is_constant(read->get_input_node_ptr(0)))
            initial.emplace(read->get_variable().get(),
                            static_cast<const op::v0::Constant*>(read->get_input_node_ptr(0))->get_tensor_view());
    }
    for (const auto& variable : model.get_variables()) {
        const auto found = initial.find(variable.get());
        variables.emplace_back(variable, found == initial.end() ? Tensor() : found->second);
    }
}

// Constants that only kernels holding their own form read keep no bytes in the plan's models.
void ExecutionPlan::Impl::release_held_constants(const NodeVector& ops) {
    std::vector<plan::HeldConstant> held;
    for (const Step& step : steps)
        for (auto& entry : step.kernel->held_constants())
            held.push_back(std::move(entry));
    std::vector<std::shared_ptr<Model>> others;
    if (exported)
        others.push_back(std::const_pointer_cast<Model>(exported));
    for (const Node* constant : released.release(ops, held, others))
        slots[first_slot.at(constant)].constant = {};
}

// A clone of the model whose nodes carry what the plan made of them. The clone keeps node
// order only through the graph, so each node is tagged with its plan index while cloning.
std::shared_ptr<const Model> ExecutionPlan::Impl::make_runtime_model(Model& model, const NodeVector& ops) const {
    static const std::string tag = "qx.plan.index";
    for (size_t i = 0; i < ops.size(); ++i)
        ops[i]->get_rt_info()[tag] = static_cast<int64_t>(i);
    std::shared_ptr<Model> runtime_model;
    try {
        runtime_model = model.clone();
    } catch (...) {
        for (const auto& node : ops)
            node->get_rt_info().erase(tag);
        throw;
    }
    for (const auto& node : ops)
        node->get_rt_info().erase(tag);

    for (const auto& node : runtime_model->get_ordered_ops()) {
        AnyMap& info = node->get_rt_info();
        const auto found = info.find(tag);
        if (found == info.end())
            continue;
        const auto index = static_cast<size_t>(found->second.as<int64_t>());
        info.erase(found);
        const ProfilingInfo& record = records[index];
        info["layerType"] = record.node_type;
        info["execType"] = record.exec_type;
        info["primitiveType"] = record.exec_type.substr(0, record.exec_type.find('_'));
        info["execOrder"] = std::to_string(index);
        info["runtimePrecision"] = runtime_precision(*node);
        info["outputPrecisions"] = output_precisions(*node);
        const auto fused = fused_names.find(index);
        info["originalLayersNames"] = fused != fused_names.end() ? fused->second : node->get_friendly_name();
    }
    return runtime_model;
}

ExecutionPlan::ExecutionPlan(std::shared_ptr<Model> model, PlanConfig config) : m_impl(std::make_unique<Impl>()) {
    QX_ASSERT(model, "The CPU plan needs a model");
    Impl& plan = *m_impl;
    plan.config = config;
    plan.exported = passes::optimize_before_folding(model);
    pass::ConstantFolding folding;
    folding.run_on_model(model);
    std::vector<pass::ConstantFolding::Folded> folded = folding.folded();
    for (auto& removed : passes::optimize(model))
        folded.push_back(std::move(removed));
    const NodeVector ops = model->get_ordered_ops();
    plan.build(*model, ops);
    plan.add_records(ops, folded);
    plan.find_variables(*model, ops);
    plan.release_held_constants(ops);
    plan.runtime_model = plan.make_runtime_model(*model, ops);
    plan.first_slot.clear();
    plan.model = std::move(model);
}

ExecutionPlan::~ExecutionPlan() = default;

// --- states ----------------------------------------------------------------------------------

ExecutionPlan::State::State(std::unique_ptr<Data> data) : m_data(std::move(data)) {}

ExecutionPlan::State::~State() = default;

std::unique_ptr<ExecutionPlan::State> ExecutionPlan::make_state() const {
    auto state = std::make_unique<State::Data>();
    m_impl->allocate(*state);
    state->context = EvaluationContext{{op::util::variable_context_key, state->variables},
                                       {plan::cancel_key, state->cancel}};
    if (m_impl->config.profiling)
        state->records = m_impl->records;
    return std::make_unique<State>(std::move(state));
}

// Values of dynamic shapes have no place in the arena: each has a tensor that grows to its
// largest size and keeps that memory between runs. Values of one element type whose lifetimes
// do not overlap share a tensor (the first whose last reader ran before the value's producer), so
// that a request holds about the memory of the values alive at once, not of all of them.
void ExecutionPlan::Impl::share_owned() {
    std::vector<bool> kept(slots.size(), false);
    for (const Step& step : steps)
        if (may_keep_tensors(*step.node)) {
            for (const size_t slot : step.inputs)
                kept[slot] = true;
            for (const size_t slot : step.outputs)
                kept[slot] = true;
        }
    std::vector<size_t> group_end;
    std::vector<element::Type> group_type;
    for (size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (slot.kind != SlotKind::owned || kept[i] || slot.viewed != no_slot || slot.type.is_dynamic() ||
            slot.type == element::string)
            continue;
        size_t g = 0;
        while (g < group_end.size() && (group_end[g] >= slot.producer || group_type[g] != slot.type))
            ++g;
        if (g == group_end.size()) {
            group_end.push_back(0);
            group_type.push_back(slot.type);
        }
        group_end[g] = std::max(slot.producer, slot.last_use);
        slot.group = g;
    }
    owned_groups = group_end.size();
}

void ExecutionPlan::Impl::allocate(State::Data& state) const {
    if (arena_bytes)
        state.arena = std::make_shared<AlignedBuffer>(arena_bytes, plan::arena_alignment);
    char* base = state.arena ? state.arena->get_ptr<char>() : nullptr;

    state.storage.assign(slots.size(), Tensor());
    state.values.assign(slots.size(), Tensor());
    for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        if (slot.kind == SlotKind::constant)
            state.storage[i] = state.values[i] = slot.constant;
        else if (slot.kind == SlotKind::arena)
            state.storage[i] = state.values[i] = Tensor(slot.type, slot.static_shape, base + slot.offset, {}, state.arena);
        else if (slot.kind == SlotKind::owned && slot.group == no_group && slot.viewed == no_slot)
            state.storage[i] = new_tensor(slot);  // a view's kernel gives its own tensor
    }
    std::vector<Tensor> shared(owned_groups);
    for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        if (slot.kind == SlotKind::owned && slot.group != no_group) {
            Tensor& tensor = shared[slot.group];
            if (!tensor)
                tensor = new_tensor(slot);
            state.storage[i] = tensor;
        }
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        if (slot.kind == SlotKind::alias)
            state.storage[i] = state.values[i] =
                Tensor(slot.type, slot.static_shape, base + slots[root_of(i)].offset, {}, state.arena);
    }
    state.step_inputs.assign(steps.size(), TensorVector());
    state.step_outputs.assign(steps.size(), TensorVector());
    for (size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        for (const size_t slot : step.inputs)
            state.step_inputs[s].push_back(state.values[slot]);
        for (const size_t slot : step.outputs)
            state.step_outputs[s].push_back(state.storage[slot]);
    }
    state.allocated = true;
}

void ExecutionPlan::release_memory(State& request_state) const {
    State::Data& state = request_state.data();
    state.step_inputs.clear();
    state.step_outputs.clear();
    state.storage.clear();
    state.values.clear();
    state.arena.reset();
    state.allocated = false;
}

// --- running ---------------------------------------------------------------------------------

namespace {

void check_input(const op::v0::Parameter& parameter, const Slot& slot, const Tensor& input, size_t index) {
    QX_ASSERT(input, "Input tensor ", index, " is empty");
    QX_ASSERT(slot.type.is_dynamic() || input.get_element_type() == slot.type, "Input tensor ", index,
              " has element type ", input.get_element_type(), ", but parameter '", parameter.get_friendly_name(),
              "' has element type ", slot.type);
    const bool fits = slot.shape.is_static() ? input.get_shape() == slot.static_shape
                                             : slot.shape.compatible(PartialShape(input.get_shape()));
    QX_ASSERT(fits, "Input tensor ", index, " has shape ", input.get_shape(), ", which does not fit parameter '",
              parameter.get_friendly_name(), "' of shape ", slot.shape);
}

// After a step: the value of one output. A kernel that put a tensor of its own in place of the
// one it was given has its values copied where the plan keeps them.
void settle_output(const Step& step, size_t port, SlotKind kind, Tensor& given, Tensor& produced, Tensor& value) {
    QX_ASSERT(produced, "Evaluation of ", node_text(*step.node), " gave no value for output ", port);
    if (produced == given || !given || kind == SlotKind::owned) {
        value = produced;
        return;
    }
    qx::prepare_output(given, produced.get_element_type(), produced.get_shape());
    produced.copy_to(given);
    produced = given;
    value = given;
}

}  // namespace

void ExecutionPlan::run(State& request_state,
                        const TensorVector& inputs,
                        TensorVector& outputs,
                        const std::atomic<bool>* cancelled) const {
    const Impl& plan = *m_impl;
    State::Data& state = request_state.data();
    QX_ASSERT(inputs.size() == plan.parameter_slots.size(), "The model has ", plan.parameter_slots.size(),
              " parameters, but ", inputs.size(), " input tensors were given");
    if (outputs.empty())
        outputs.resize(plan.results.size());
    QX_ASSERT(outputs.size() == plan.results.size(), "The model has ", plan.results.size(), " results, but ",
              outputs.size(), " output tensors were given");

    if (!state.allocated)
        plan.allocate(state);
    struct Unbind {
        const Impl& plan;
        State::Data& state;
        ~Unbind() { plan.unbind(state); }
    } unbind{plan, state};
    state.cancel->cancelled = cancelled;
    plan.bind_inputs(state, inputs);
    plan.bind_outputs(state, inputs, outputs);
    if (plan.config.profiling)
        for (const Step& step : plan.steps) {
            ProfilingInfo& record = state.records[step.record];
            record.status = ProfilingInfo::Status::NOT_RUN;
            record.real_time = record.cpu_time = std::chrono::microseconds(0);
        }
    for (size_t s = 0; s < plan.steps.size(); ++s) {
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            QX_CANCELLED("Infer Request was canceled");
        plan.run_step(state, s);
    }
    plan.deliver_outputs(state, outputs);
    std::call_once(plan.first_run_done, hand_back_freed_pages);
}

void hand_back_freed_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Inputs are used in place: kernels only read them.
void ExecutionPlan::Impl::bind_inputs(State::Data& state, const TensorVector& inputs) const {
    const auto& parameters = model->get_parameters();
    for (size_t i = 0; i < inputs.size(); ++i) {
        const size_t index = parameter_slots[i];
        check_input(*parameters[i], slots[index], inputs[i], i);
        Tensor& value = state.values[index];
        value = inputs[i];
        if (!value.is_continuous()) {  // kernels read dense memory
            value = Tensor(inputs[i].get_element_type(), inputs[i].get_shape());
            inputs[i].copy_to(value);
        }
    }
}

// A given output tensor is written in place unless a kernel could still read an input there.
void ExecutionPlan::Impl::bind_outputs(State::Data& state, const TensorVector& inputs, TensorVector& outputs) const {
    state.input_spans.clear();
    for (size_t r = 0; r < results.size(); ++r) {
        const ResultPort& port = results[r];
        if (!port.direct)
            continue;
        const Slot& slot = slots[port.slot];
        Tensor& out = outputs[r];
        Tensor& target = state.storage[port.slot];
        if (out && state.input_spans.empty())  // taken once, for the first output given
            for (size_t i = 0; i < inputs.size(); ++i)
                if (parameter_read[i])
                    state.input_spans.push_back(byte_span(inputs[i]));
        if (out && out.is_continuous() && !overlaps_any(out, state.input_spans)) {
            if (slot.type.is_static() && slot.shape.is_static())
                qx::prepare_output(out, slot.type, slot.static_shape);
            target = out;
        } else {
            target = new_tensor(slot);
        }
    }
}

void ExecutionPlan::Impl::run_step(State::Data& state, size_t index) const {
    const Step& step = steps[index];
    TensorVector& step_inputs = state.step_inputs[index];
    TensorVector& step_outputs = state.step_outputs[index];
    for (const Binding& binding : step.bound_inputs)
        step_inputs[binding.port] = state.values[binding.slot];
    for (const Binding& binding : step.bound_outputs)
        step_outputs[binding.port] = state.storage[binding.slot];

    if (config.profiling) {
        const auto wall_start = std::chrono::steady_clock::now();
        const auto cpu_start = thread_cpu_time();
        step.kernel->execute(step_outputs, step_inputs, state.context);
        ProfilingInfo& record = state.records[step.record];
        record.status = ProfilingInfo::Status::EXECUTED;
        record.real_time =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wall_start);
        record.cpu_time = thread_cpu_time() - cpu_start;
    } else {
        step.kernel->execute(step_outputs, step_inputs, state.context);
    }

    QX_ASSERT(step_outputs.size() >= step.outputs.size(), "Evaluation of ", node_text(*step.node), " gave ",
              step_outputs.size(), " outputs instead of ", step.outputs.size());
    for (size_t i = 0; i < step.outputs.size(); ++i) {
        const size_t slot = step.outputs[i];
        settle_output(step, i, slots[slot].kind, state.storage[slot], step_outputs[i], state.values[slot]);
    }
}

void ExecutionPlan::Impl::deliver_outputs(State::Data& state, TensorVector& outputs) const {
    for (size_t r = 0; r < results.size(); ++r) {
        const ResultPort& port = results[r];
        const Tensor& value = state.values[port.slot];
        Tensor& out = outputs[r];
        if (port.direct && out == value)
            continue;
        if (port.direct && !out) {
            out = value;
            continue;
        }
        // A copy: of an input, of a constant, of a value that is already another output, or of
        // one that could not be written in place.
        if (!out)
            out = Tensor(value.get_element_type(), value.get_shape());
        else
            qx::prepare_output(out, value.get_element_type(), value.get_shape());
        value.copy_to(out);
    }
}

// Drops what a run bound (the caller's tensors, per-run values), however the run ended.
void ExecutionPlan::Impl::unbind(State::Data& state) const {
    for (size_t s = 0; s < steps.size(); ++s) {
        for (const Binding& binding : steps[s].bound_inputs)
            state.step_inputs[s][binding.port] = Tensor();
        for (const Binding& binding : steps[s].bound_outputs)
            state.step_outputs[s][binding.port] = Tensor();
    }
    for (const size_t slot : transient_slots) {
        state.values[slot] = Tensor();
        if (slots[slot].kind == SlotKind::result)
            state.storage[slot] = Tensor();
    }
}

// --- inspection ------------------------------------------------------------------------------

std::vector<ProfilingInfo> ExecutionPlan::get_profiling_info(const State& state) const {
    return state.data().records;
}

std::vector<std::shared_ptr<IVariableState>> ExecutionPlan::query_state(State& state) const {
    std::vector<std::shared_ptr<IVariableState>> states;
    states.reserve(m_impl->variables.size());
    for (const auto& [variable, initial] : m_impl->variables)
        states.push_back(std::make_shared<plan::PlanVariableState>(variable, state.data().variables, initial));
    return states;
}

const std::shared_ptr<const Model>& ExecutionPlan::get_model() const {
    return m_impl->model;
}

std::shared_ptr<const Model> ExecutionPlan::get_exported_model() const {
    return m_impl->released.restored(m_impl->exported ? m_impl->exported : m_impl->model);
}

std::shared_ptr<const Model> ExecutionPlan::get_runtime_model() const {
    return m_impl->released.restored(m_impl->runtime_model);
}

const PlanConfig& ExecutionPlan::get_config() const {
    return m_impl->config;
}

size_t ExecutionPlan::get_arena_size() const {
    return m_impl->arena_bytes;
}

size_t ExecutionPlan::get_intermediate_size() const {
    return m_impl->intermediate_bytes;
}

}  // namespace qx::cpu
