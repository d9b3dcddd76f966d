// Translators of the sequence and optional operators, and the CompositeValue that carries a
// sequence of known elements or an absent optional value through the conversion (sequence.hpp).
#include <limits>

#include "ops_helpers.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/node_validation.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/cum_sum.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/tensor_iterator.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/variadic_split.hpp"
#include "sequence.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {

// --- CompositeValue -------------------------------------------------------------------------------

CompositeValue::CompositeValue(Kind kind, const OutputVector& elements, element::Type type, PartialShape element_shape)
    : Op(elements), m_kind(kind), m_type(type), m_element_shape(std::move(element_shape)) {
    constructor_validate_and_infer_types();
}
CompositeValue::~CompositeValue() = default;

// The element type and shape the elements share (the declared ones when there are none); the
// shape is dynamic where they differ.
void CompositeValue::validate_and_infer_types() {
    if (get_input_size() > 0) {
        m_type = get_input_element_type(0);
        m_element_shape = get_input_partial_shape(0);
    }
    for (size_t i = 1; i < get_input_size(); ++i) {
        NODE_VALIDATION_CHECK(this, element::Type::merge(m_type, m_type, get_input_element_type(i)),
                              "The elements of a sequence must share one element type; ", m_type, " and ",
                              get_input_element_type(i), " differ.");
        if (!PartialShape::merge_into(m_element_shape, get_input_partial_shape(i)))
            m_element_shape = PartialShape::dynamic();
    }
    PartialShape stacked_shape = m_element_shape;
    if (stacked_shape.rank().is_static())
        stacked_shape.insert(stacked_shape.begin(), Dimension(static_cast<int64_t>(get_input_size())));
    set_output_type(0, m_type, stacked_shape);
}

std::shared_ptr<Node> CompositeValue::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<CompositeValue>(m_kind, inputs, m_type, m_element_shape);
}

Output<Node> CompositeValue::stacked() const {
    NODE_VALIDATION_CHECK(this, m_kind != Kind::absent_tensor, "An absent optional tensor cannot be computed.");
    if (get_input_size() == 0) {
        NODE_VALIDATION_CHECK(this, m_element_shape.is_static(),
                              "An empty sequence of elements of unknown shape cannot be computed.");
        Shape shape = m_element_shape.to_shape();
        shape.insert(shape.begin(), 0);
        return std::make_shared<op::v0::Constant>(m_type, shape, std::vector<int64_t>{});
    }
    OutputVector items;
    for (size_t i = 0; i < get_input_size(); ++i) {
        NODE_VALIDATION_CHECK(this, get_input_partial_shape(i).compatible(m_element_shape),
                              "The elements of a sequence must share one shape to be computed; ", m_element_shape,
                              " and ", get_input_partial_shape(i), " differ.");
        items.push_back(std::make_shared<op::v0::Unsqueeze>(input_value(i), i64_const({0})));
    }
    return items.size() == 1 ? items[0] : std::make_shared<op::v0::Concat>(items, 0)->output(0);
}

std::shared_ptr<CompositeValue> as_composite(const Output<Node>& value) {
    return value.get_node() ? as_type_ptr<CompositeValue>(value.get_node_shared_ptr()) : nullptr;
}

void materialize(const std::shared_ptr<Model>& model) {
    bool replaced = false;
    for (const auto& node : model->get_ordered_ops()) {
        if (const auto composite = as_type_ptr<CompositeValue>(node)) {
            const auto stacked = composite->stacked();
            stacked.get_node()->set_friendly_name(composite->get_friendly_name());
            composite->output(0).replace(stacked);
            replaced = true;
        }
    }
    if (replaced)
        model->validate_nodes_and_infer_types();
}

namespace {

using Kind = CompositeValue::Kind;

// A sequence input: its elements when the converter knows them, else a stacked tensor.
struct Sequence {
    std::optional<OutputVector> elements;
    Output<Node> stacked;
    element::Type type = element::dynamic;
    PartialShape element_shape = PartialShape::dynamic();
};

Sequence sequence_input(const NodeContext& ctx, size_t index) {
    const auto& value = ctx.input(index);
    const auto composite = as_composite(value);
    if (!composite)
        return {std::nullopt, value, value.get_element_type(), PartialShape::dynamic()};
    FRONT_END_OP_CONVERSION_CHECK(composite->kind() == Kind::sequence, ctx.where(), ": the input ", index,
                                  " is an absent optional value");
    return {composite->input_values(), Output<Node>(), composite->type(), composite->element_shape()};
}

Output<Node> stacked(const Sequence& sequence) {
    if (!sequence.elements)
        return sequence.stacked;
    return std::make_shared<CompositeValue>(Kind::sequence, *sequence.elements, sequence.type, sequence.element_shape)
        ->stacked();
}

OutputVector make_sequence(const OutputVector& elements, const element::Type& type, const PartialShape& shape) {
    return {std::make_shared<CompositeValue>(Kind::sequence, elements, type, shape)};
}

// The value of a position input that folds to a constant; nullopt when it does not or is omitted.
std::optional<int64_t> constant_position(const NodeContext& ctx, size_t index) {
    if (!ctx.has_input(index))
        return std::nullopt;
    const auto constant = util::get_constant_from_source(ctx.input(index));
    if (!constant)
        return std::nullopt;
    FRONT_END_OP_CONVERSION_CHECK(shape_size(constant->get_shape()) == 1, ctx.where(),
                                  ": the position must be a scalar");
    return constant->cast_vector<int64_t>()[0];
}

// A position in [-length, last] made one in [0, last]; `last` is length - 1, or length when
// inserting.
size_t checked_position(const NodeContext& ctx, int64_t position, size_t length, bool inserting) {
    const auto count = static_cast<int64_t>(length);
    const int64_t last = inserting ? count : count - 1;
    FRONT_END_OP_CONVERSION_CHECK(position >= -count && position <= last, ctx.where(), ": the position ", position,
                                  " is outside a sequence of ", length, " elements");
    return static_cast<size_t>(position < 0 ? position + count : position);
}

// [position] for Slice bounds.
Output<Node> as_bound(const Output<Node>& position) {
    return std::make_shared<op::v1::Reshape>(as_i64(position), i64_const({1}), false);
}

Output<Node> slice_rows(const Output<Node>& stack, const Output<Node>& from, const Output<Node>& to) {
    return std::make_shared<op::v8::Slice>(stack, from, to, i64_const({1}));
}

Output<Node> end_bound() { return i64_const({std::numeric_limits<int64_t>::max()}); }

// A position counted from the back when negative, made an index at run time (one still negative
// lies before the front).
Output<Node> runtime_position(const Output<Node>& position, const Output<Node>& length) {
    const auto p = as_i64(position);
    const auto negative = std::make_shared<op::v1::Less>(p, i64_scalar(0));
    return std::make_shared<op::v1::Select>(negative, std::make_shared<op::v1::Add>(p, length), p);
}

// Row `index` (made non-negative by runtime_position) of a stack. An index outside the stack
// leaves no row to squeeze, so the run fails rather than reading past the stack; the failing
// step is named after the node ("name/position_check").
Output<Node> row_at(const NodeContext& ctx, const Output<Node>& stack, const Output<Node>& index) {
    const auto length = dim_of(stack, 0);
    const auto before_front = std::make_shared<op::v1::Less>(index, i64_scalar(0));
    const auto from = as_bound(std::make_shared<op::v1::Select>(before_front, length, index));
    const auto row = slice_rows(stack, from, std::make_shared<op::v1::Add>(from, i64_const({1})));
    const auto squeezed = std::make_shared<op::v0::Squeeze>(row, i64_const({0}));
    squeezed->set_friendly_name(ctx.node().name() + "/position_check");
    return squeezed;
}

// The rows of `parts` joined, computed only once row `index` of `stack` exists: the checked row
// joins them as an empty slice.
Output<Node> join_checked(const NodeContext& ctx, OutputVector parts, const Output<Node>& stack,
                          const Output<Node>& index) {
    const auto checked = std::make_shared<op::v0::Unsqueeze>(row_at(ctx, stack, index), i64_const({0}));
    parts.push_back(slice_rows(checked, i64_const({0}), i64_const({0})));
    return std::make_shared<op::v0::Concat>(parts, 0);
}

int64_t static_rank(const NodeContext& ctx, const PartialShape& shape, const std::string& what) {
    FRONT_END_OP_CONVERSION_CHECK(shape.rank().is_static(), ctx.where(), " needs ", what, " of known rank");
    return shape.rank().get_length();
}

// x with axis `from` moved to position `to`, the other axes in order.
Output<Node> move_axis(const Output<Node>& x, int64_t rank, int64_t from, int64_t to) {
    std::vector<int64_t> order;
    for (int64_t i = 0; i < rank; ++i)
        if (i != from)
            order.push_back(i);
    order.insert(order.begin() + to, from);
    return transposed(x, order);
}

// --- the translators ------------------------------------------------------------------------------

OutputVector sequence_construct(const NodeContext& ctx) {
    FRONT_END_OP_CONVERSION_CHECK(ctx.input_size() >= 1, ctx.where(), " needs at least one input");
    return make_sequence(ctx.inputs(), ctx.input(0).get_element_type(), ctx.input(0).get_partial_shape());
}

OutputVector sequence_empty(const NodeContext& ctx) {
    const auto type = element_type_of(static_cast<int>(ctx.get_int("dtype", 1)));
    return make_sequence({}, type, PartialShape::dynamic());
}

OutputVector sequence_length(const NodeContext& ctx) {
    const auto sequence = sequence_input(ctx, 0);
    if (sequence.elements)
        return {i64_scalar(static_cast<int64_t>(sequence.elements->size()))};
    return {dim_of(sequence.stacked, 0)};
}

// Element `index` (made non-negative by runtime_position) of known elements that may differ in
// shape at run time, so cannot be stacked: their data one after the other, and a table of one row
// per element, its shape then where its data starts and ends. The row is taken as row_at takes
// one (a position outside fails the run), the data sliced by it and reshaped to its shape.
Output<Node> packed_element(const NodeContext& ctx, const OutputVector& elements, const Output<Node>& index) {
    const auto rank = static_rank(ctx, elements[0].get_partial_shape(), "elements");
    OutputVector data, shapes;
    for (const auto& element : elements) {
        FRONT_END_OP_CONVERSION_CHECK(element.get_partial_shape().rank().compatible(rank), ctx.where(),
                                      " needs elements of one rank, not ", elements[0].get_partial_shape(), " and ",
                                      element.get_partial_shape());
        data.push_back(std::make_shared<op::v1::Reshape>(element, i64_const({-1}), false));
        const auto shape = std::make_shared<op::v3::ShapeOf>(element);
        shapes.push_back(std::make_shared<op::v0::Unsqueeze>(shape, i64_const({0})));
    }
    const auto shape_rows = std::make_shared<op::v0::Concat>(shapes, 0);
    const auto sizes = std::make_shared<op::v1::ReduceProd>(shape_rows, i64_const({1}), true);
    const auto starts = std::make_shared<op::v0::CumSum>(sizes, i64_scalar(0), true);
    const auto ends = std::make_shared<op::v1::Add>(starts, sizes);
    const auto table = std::make_shared<op::v0::Concat>(OutputVector{shape_rows, starts, ends}, 1);
    const auto row = row_at(ctx, table, index);
    const auto shape = slice_rows(row, i64_const({0}), i64_const({rank}));
    const auto start = slice_rows(row, i64_const({rank}), i64_const({rank + 1}));
    const auto end = slice_rows(row, i64_const({rank + 1}), i64_const({rank + 2}));
    const auto values = slice_rows(std::make_shared<op::v0::Concat>(data, 0), start, end);
    return std::make_shared<op::v1::Reshape>(values, shape, false);
}

OutputVector sequence_at(const NodeContext& ctx) {
    const auto sequence = sequence_input(ctx, 0);
    const auto position = constant_position(ctx, 1);
    if (sequence.elements && position)
        return {sequence.elements->at(checked_position(ctx, *position, sequence.elements->size(), false))};
    if (sequence.elements && !sequence.elements->empty()) {
        const auto count = i64_scalar(static_cast<int64_t>(sequence.elements->size()));
        return {packed_element(ctx, *sequence.elements, runtime_position(ctx.input(1), count))};
    }
    const auto stack = stacked(sequence);
    return {row_at(ctx, stack, runtime_position(ctx.input(1), dim_of(stack, 0)))};
}

OutputVector sequence_insert(const NodeContext& ctx) {
    const auto sequence = sequence_input(ctx, 0);
    const auto& tensor = ctx.input(1);
    const auto position = constant_position(ctx, 2);
    if (sequence.elements && (position || !ctx.has_input(2))) {
        OutputVector elements = *sequence.elements;
        const size_t at = position ? checked_position(ctx, *position, elements.size(), true) : elements.size();
        elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(at), tensor);
        return make_sequence(elements, tensor.get_element_type(), tensor.get_partial_shape());
    }
    const auto stack = stacked(sequence);
    const auto row = std::make_shared<op::v0::Unsqueeze>(tensor, i64_const({0}));
    if (!ctx.has_input(2))
        return {std::make_shared<op::v0::Concat>(OutputVector{stack, row}, 0)};
    // The position may be the length itself: it is checked against the stack with the row appended.
    const auto index = runtime_position(ctx.input(2), dim_of(stack, 0));
    const auto at = as_bound(index);
    const auto appended = std::make_shared<op::v0::Concat>(OutputVector{stack, row}, 0);
    return {join_checked(ctx, {slice_rows(stack, i64_const({0}), at), row, slice_rows(stack, at, end_bound())}, appended,
                         index)};
}

OutputVector sequence_erase(const NodeContext& ctx) {
    const auto sequence = sequence_input(ctx, 0);
    const auto position = constant_position(ctx, 1);
    if (sequence.elements && (position || !ctx.has_input(1))) {
        OutputVector elements = *sequence.elements;
        FRONT_END_OP_CONVERSION_CHECK(!elements.empty(), ctx.where(), " erases from an empty sequence");
        elements.erase(elements.begin() +
                       static_cast<std::ptrdiff_t>(checked_position(ctx, position.value_or(-1), elements.size(), false)));
        return make_sequence(elements, sequence.type, sequence.element_shape);
    }
    const auto stack = stacked(sequence);
    const Output<Node> given = ctx.has_input(1) ? ctx.input(1) : i64_scalar(-1);
    const auto index = runtime_position(given, dim_of(stack, 0));
    const auto at = as_bound(index);
    const auto after = std::make_shared<op::v1::Add>(at, i64_const({1}));
    return {join_checked(ctx, {slice_rows(stack, i64_const({0}), at), slice_rows(stack, after, end_bound())}, stack, index)};
}

OutputVector concat_from_sequence(const NodeContext& ctx) {
    const auto sequence = sequence_input(ctx, 0);
    const bool new_axis = ctx.get_int("new_axis", 0) != 0;
    FRONT_END_OP_CONVERSION_CHECK(ctx.has_attr("axis"), ctx.where(), " needs the attribute axis");
    const int64_t axis = ctx.get_int("axis", 0);
    if (sequence.elements) {
        FRONT_END_OP_CONVERSION_CHECK(!sequence.elements->empty(), ctx.where(), " concatenates an empty sequence");
        const auto rank = static_rank(ctx, sequence.element_shape, "elements");
        const int64_t at = normalized_axis(ctx, axis, rank + (new_axis ? 1 : 0));
        OutputVector parts = *sequence.elements;
        if (new_axis)
            for (auto& part : parts)
                part = std::make_shared<op::v0::Unsqueeze>(part, i64_const({at}));
        return {std::make_shared<op::v0::Concat>(parts, at)};
    }
    // A stack [n, e0, e1, ...]: the sequence axis moved to `at`, then merged with the next one
    // unless it is the new axis.
    const auto rank = static_rank(ctx, sequence.stacked.get_partial_shape(), "a stacked sequence") - 1;
    const int64_t at = normalized_axis(ctx, axis, rank + (new_axis ? 1 : 0));
    const auto moved = move_axis(sequence.stacked, rank + 1, 0, at);
    if (new_axis)
        return {moved};
    const auto shape = std::make_shared<op::v3::ShapeOf>(moved);
    const auto before = slice_rows(shape, i64_const({0}), i64_const({at}));
    const auto rest = slice_rows(shape, i64_const({at + 2}), end_bound());
    const auto target = std::make_shared<op::v0::Concat>(OutputVector{before, i64_const({-1}), rest}, 0);
    return {std::make_shared<op::v1::Reshape>(moved, target, false)};
}

// Without split: parts of length 1 (the axis dropped unless keepdims). A 1-D split gives one part
// per entry; a scalar one parts of that length, the last one shorter when the axis does not
// divide evenly.
OutputVector split_to_sequence(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto& shape = x.get_partial_shape();
    const int64_t rank = static_rank(ctx, shape, "an input");
    const int64_t axis = normalized_axis(ctx, ctx.get_int("axis", 0), rank);
    const bool keepdims = ctx.get_int("keepdims", 1) != 0;
    const auto& length = shape[axis];
    const auto split_axis = i64_scalar(axis);
    auto parts_of = [&](const Output<Node>& lengths, size_t count, bool squeeze) {
        const auto split = std::make_shared<op::v1::VariadicSplit>(x, split_axis, lengths);
        OutputVector parts;
        for (size_t i = 0; i < count; ++i)
            parts.push_back(squeeze ? std::make_shared<op::v0::Squeeze>(split->output(i), i64_const({axis}))->output(0)
                                    : split->output(i));
        return make_sequence(parts, x.get_element_type(), PartialShape::dynamic());
    };
    if (!ctx.has_input(1)) {
        if (length.is_static()) {
            const auto count = static_cast<size_t>(length.get_length());
            return parts_of(i64_const(std::vector<int64_t>(count, 1)), count, !keepdims);
        }
        const auto moved = move_axis(x, rank, axis, 0);
        return {keepdims ? std::make_shared<op::v0::Unsqueeze>(moved, i64_const({axis + 1}))->output(0) : moved};
    }
    const auto& split = ctx.input(1);
    const auto& split_shape = split.get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(split_shape.rank().compatible(0) || split_shape.rank().compatible(1), ctx.where(),
                                  ": split must be a scalar or 1-D");
    if (split_shape.rank().is_static() && split_shape.rank().get_length() == 1) {
        FRONT_END_OP_CONVERSION_CHECK(split_shape[0].is_static(), ctx.where(),
                                      " needs a split of known length");
        return parts_of(as_i64(split), static_cast<size_t>(split_shape[0].get_length()), false);
    }
    const auto constant = util::get_constant_from_source(split);
    if (constant && length.is_static()) {
        const int64_t part = constant->cast_vector<int64_t>().at(0), total = length.get_length();
        FRONT_END_OP_CONVERSION_CHECK(part > 0, ctx.where(), ": split must be positive, not ", part);
        std::vector<int64_t> lengths(static_cast<size_t>(total / part), part);
        if (total % part)
            lengths.push_back(total % part);
        return parts_of(i64_const(lengths), lengths.size(), false);
    }
    // Parts of equal length, known at run time: [.., n, part, ..] with n moved to the front. An
    // axis that the length does not divide is refused by the reshape.
    std::vector<int64_t> target(static_cast<size_t>(rank), 0);
    target[static_cast<size_t>(axis)] = -1;
    target.insert(target.begin() + axis + 1, 0);
    const auto xs = std::make_shared<op::v3::ShapeOf>(x);
    OutputVector pieces{slice_rows(xs, i64_const({0}), i64_const({axis})), i64_const({-1}), as_bound(split),
                        slice_rows(xs, i64_const({axis + 1}), end_bound())};
    const auto reshaped = std::make_shared<op::v1::Reshape>(x, std::make_shared<op::v0::Concat>(pieces, 0), false);
    return {move_axis(reshaped, rank + 1, axis, 0)};
}

// The type an Optional without input declares.
std::pair<Kind, std::pair<element::Type, PartialShape>> absent_type(const NodeContext& ctx) {
    for (const auto& attr : ctx.node().attribute())
        if (attr.name() == "type" && attr.has_tp()) {
            const auto& type = attr.tp();
            if (type.has_sequence_type())
                return {Kind::absent_sequence, declared_type(type.sequence_type().elem_type())};
            return {Kind::absent_tensor, declared_type(type)};
        }
    FRONT_END_OP_CONVERSION_CHECK(false, ctx.where(), " needs an input or the attribute type");
    return {};
}

OutputVector optional(const NodeContext& ctx) {
    if (ctx.has_input(0))
        return {ctx.input(0)};
    const auto [kind, type] = absent_type(ctx);
    return {std::make_shared<CompositeValue>(kind, OutputVector{}, type.first, type.second)};
}

bool is_absent(const NodeContext& ctx) {
    if (!ctx.has_input(0))
        return true;
    const auto composite = as_composite(ctx.input(0));
    return composite && composite->kind() != Kind::sequence;
}

OutputVector optional_has_element(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Constant>(element::boolean, Shape{}, std::vector<char>{is_absent(ctx) ? '\0' : '\1'})};
}

OutputVector optional_get_element(const NodeContext& ctx) {
    FRONT_END_OP_CONVERSION_CHECK(!is_absent(ctx), ctx.where(), " reads an optional value that is absent");
    return {ctx.input(0)};
}

// Whether input `index` of a SequenceMap is a sequence: the first always; another when the
// converter keeps it as elements, or when it has one axis more than the body's input declares
// (a stacked sequence, whose rows are the body's elements).
bool mapped_sequence(const NodeContext& ctx, size_t index, const qx_onnx::ValueInfoProto& body_input) {
    if (index == 0 || as_composite(ctx.input(index)))
        return true;
    const auto outer = ctx.input(index).get_partial_shape().rank();
    const auto inner = declared_type(body_input).second.rank();
    return outer.is_static() && inner.is_static() && outer.get_length() == inner.get_length() + 1;
}

// The elements of every sequence input when the converter knows them all, checked to be of one
// count; nullopt when a sequence input is stacked.
std::optional<std::vector<OutputVector>> known_elements(const NodeContext& ctx, const std::vector<bool>& sequences) {
    std::vector<OutputVector> elements(ctx.input_size());
    for (size_t i = 0; i < ctx.input_size(); ++i) {
        if (!sequences[i])
            continue;
        const auto sequence = sequence_input(ctx, i);
        if (!sequence.elements)
            return std::nullopt;
        elements[i] = *sequence.elements;
        FRONT_END_OP_CONVERSION_CHECK(elements[i].size() == elements[0].size(), ctx.where(), ": the sequence input ",
                                      i, " holds ", elements[i].size(), " elements, the first one ",
                                      elements[0].size());
    }
    return elements;
}

// The body converted once per element and inlined, its parameters taking the elements and the
// tensor inputs, so the elements may differ in shape: the values of its outputs, step by step.
std::vector<OutputVector> unrolled_steps(const NodeContext& ctx, const std::vector<bool>& sequences,
                                         const std::vector<OutputVector>& elements) {
    std::vector<OutputVector> steps;
    for (size_t k = 0; k < elements[0].size(); ++k) {
        OutputVector given;
        BodyInputs inputs;
        for (size_t i = 0; i < ctx.input_size(); ++i) {
            given.push_back(sequences[i] ? elements[i][k] : ctx.input(i));
            auto parameter = std::make_shared<op::v0::Parameter>(given.back().get_element_type(),
                                                                 given.back().get_partial_shape());
            inputs.emplace_back(parameter, parameter->output(0));
        }
        steps.push_back(inlined(ctx.convert_body("body", inputs), given));
    }
    return steps;
}

// Each output of the unrolled body a sequence of known elements, typed as the body declares it
// when there are none.
OutputVector unrolled_map(const NodeContext& ctx, const std::vector<bool>& sequences,
                          const std::vector<OutputVector>& elements) {
    const auto steps = unrolled_steps(ctx, sequences, elements);
    const auto& graph = ctx.get_graph("body");
    OutputVector outputs;
    for (int j = 0; j < graph.output_size(); ++j) {
        OutputVector items;
        for (const auto& step : steps)
            items.push_back(step.at(static_cast<size_t>(j)));
        const auto [type, shape] = declared_type(graph.output(j));
        outputs.push_back(make_sequence(items, type, shape)[0]);
    }
    return outputs;
}

// The body run on the rows of the stacked sequences (a TensorIterator over their first axis),
// the tensors given whole to every step; each output a stacked sequence of the steps' values.
// When every sequence's elements are known, the body is unrolled over them instead.
OutputVector sequence_map(const NodeContext& ctx) {
    const auto& graph = ctx.get_graph("body");
    FRONT_END_OP_CONVERSION_CHECK(static_cast<size_t>(graph.input_size()) == ctx.input_size(), ctx.where(),
                                  ": the body takes ", graph.input_size(), " inputs, the node gives ",
                                  ctx.input_size());
    std::vector<bool> sequences;
    for (size_t i = 0; i < ctx.input_size(); ++i)
        sequences.push_back(mapped_sequence(ctx, i, graph.input(static_cast<int>(i))));
    if (const auto elements = known_elements(ctx, sequences))
        return unrolled_map(ctx, sequences, *elements);
    BodyInputs inputs;
    OutputVector values;
    std::vector<bool> sliced;
    for (size_t i = 0; i < ctx.input_size(); ++i) {
        const bool sequence = sequences[i];
        const Output<Node> value = sequence ? stacked(sequence_input(ctx, i)) : ctx.input(i);
        PartialShape shape = value.get_partial_shape();
        if (sequence && shape.rank().is_static())
            shape[0] = 1;
        auto parameter = std::make_shared<op::v0::Parameter>(value.get_element_type(), shape);
        const Output<Node> inside =
            sequence ? std::make_shared<op::v0::Squeeze>(parameter, i64_const({0}))->output(0) : parameter->output(0);
        inputs.emplace_back(parameter, inside);
        values.push_back(value);
        sliced.push_back(sequence);
    }
    const Body body = ctx.convert_body("body", inputs);
    const ResultVector results = body.model->get_results();  // outputs below add results
    auto node = std::make_shared<op::v0::TensorIterator>();
    node->set_body(body.model);
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (sliced[i])
            node->set_sliced_input(inputs[i].first, values[i], 0, 1, 1, -1, 0);
        else
            node->set_invariant_input(inputs[i].first, values[i]);
    }
    const auto& parameters = body.model->get_parameters();
    for (size_t i = 0; i < body.outer.size(); ++i)
        node->set_invariant_input(parameters.at(inputs.size() + i), body.outer[i]);
    OutputVector outputs;
    for (const auto& result : results) {
        const auto row = std::make_shared<op::v0::Unsqueeze>(result->input_value(0), i64_const({0}));
        outputs.push_back(node->get_concatenated_slices(row, 0, 1, 1, -1, 0));
    }
    node->validate_and_infer_types();
    return outputs;
}

}  // namespace

void add_sequence_translators(TranslatorTable& table) {
    table.add("SequenceConstruct", 11, sequence_construct);
    table.add("SequenceEmpty", 11, sequence_empty);
    table.add("SequenceLength", 11, sequence_length);
    table.add("SequenceAt", 11, sequence_at);
    table.add("SequenceInsert", 11, sequence_insert);
    table.add("SequenceErase", 11, sequence_erase);
    table.add("ConcatFromSequence", 11, concat_from_sequence);
    table.add("SplitToSequence", 11, split_to_sequence);
    table.add("SequenceMap", 17, sequence_map);
    table.add("Optional", 15, optional);
    table.add("OptionalHasElement", 15, optional_has_element);
    table.add("OptionalGetElement", 15, optional_get_element);
}

}  // namespace qx::onnx_fe
