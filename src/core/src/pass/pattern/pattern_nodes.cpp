/*
 * Defines the pattern node kinds that Matcher dispatches to, and two helpers: PatternSymbolValue
 * for values bound to names, and Predicate for checks on a value. Predicates join with && and ||,
 * restoring the symbol map when the joined check fails. Label checks its predicate, then matches
 * its wrapped pattern against the same value. True accepts anything, and WrapType accepts nodes of
 * listed types whose inputs match. Or tries alternatives in order and keeps the first success.
 * Optional matches a node of listed types or else lets its single input pattern stand for the
 * value. Each kind snapshots the matcher before recording and restores it on failure.
 */
#include "quorvix/base/except.hpp"
#include "quorvix/base/symbol.hpp"
#include "quorvix/pass/pattern/matcher.hpp"
#include "quorvix/pass/pattern/op/label.hpp"
#include "quorvix/pass/pattern/op/optional.hpp"
#include "quorvix/pass/pattern/op/or.hpp"
#include "quorvix/pass/pattern/op/wrap_type.hpp"

namespace qx::pass::pattern {

// --- PatternSymbolValue ------------------------------------------------------------------------

PatternSymbolValue::PatternSymbolValue() = default;
// Each constructor sets the kind that the accessors and equality check.
PatternSymbolValue::PatternSymbolValue(const std::shared_ptr<Symbol>& symbol)
    : m_kind(Kind::symbol),
      m_symbol(symbol) {}
PatternSymbolValue::PatternSymbolValue(int64_t value) : m_kind(Kind::integer), m_integer(value) {}
PatternSymbolValue::PatternSymbolValue(double value) : m_kind(Kind::real), m_real(value) {}
PatternSymbolValue::PatternSymbolValue(const std::vector<PatternSymbolValue>& group)
    : m_kind(Kind::group),
      m_group(group) {}

// Each accessor asserts the kind, so reading the wrong one throws rather than returning a default.
int64_t PatternSymbolValue::i() const {
    QX_ASSERT(is_integer(), "The pattern value is not an integer.");
    return m_integer;
}

double PatternSymbolValue::d() const {
    QX_ASSERT(is_double(), "The pattern value is not a double.");
    return m_real;
}

std::shared_ptr<Symbol> PatternSymbolValue::s() const {
    QX_ASSERT(is_dynamic(), "The pattern value is not a symbol.");
    return m_symbol;
}

const std::vector<PatternSymbolValue>& PatternSymbolValue::g() const {
    QX_ASSERT(is_group(), "The pattern value is not a group.");
    return m_group;
}

bool PatternSymbolValue::operator==(const PatternSymbolValue& other) const {
    // Values of different kinds never compare equal, so the integer 2 differs from the real 2.0.
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::none:
        return true;
    case Kind::symbol:
        // Symbols compare equal when they are the same object or when symbol::are_equal says so.
        return m_symbol == other.m_symbol || symbol::are_equal(m_symbol, other.m_symbol);
    case Kind::integer:
        return m_integer == other.m_integer;
    case Kind::real:
        return m_real == other.m_real;
    case Kind::group:
        // Groups compare element by element through this operator.
        return m_group == other.m_group;
    }
    return false;
}

namespace op {

// --- Predicate ---------------------------------------------------------------------------------

Predicate::Predicate() = default;
// With no function, the predicate accepts every value.
Predicate::Predicate(std::nullptr_t) {}

bool Predicate::operator()(PatternSymbolMap& symbols, const Output<Node>& value) const {
    return !m_function || m_function(symbols, value);
}

// Bindings made here go to a throwaway map and are lost.
bool Predicate::operator()(const Output<Node>& value) const {
    PatternSymbolMap symbols;
    return (*this)(symbols, value);
}

Predicate Predicate::operator&&(const Predicate& other) const {
    Predicate joined;
    joined.m_requires_map = m_requires_map || other.m_requires_map;
    joined.m_name = m_name + " && " + other.m_name;
    // Right runs on the map as left left it, so it sees left's bindings. On failure the map goes
    // back to its state before left.
    joined.m_function = [left = *this, right = other](PatternSymbolMap& symbols, const Output<Node>& value) {
        PatternSymbolMap saved = symbols;
        if (left(symbols, value) && right(symbols, value))
            return true;
        symbols = std::move(saved);
        return false;
    };
    return joined;
}

Predicate Predicate::operator||(const Predicate& other) const {
    Predicate joined;
    joined.m_requires_map = m_requires_map || other.m_requires_map;
    joined.m_name = m_name + " || " + other.m_name;
    // Right gets a fresh copy of the original map, so left's partial bindings from a failed try do
    // not leak. A copy is taken first because saved is needed again if right fails.
    joined.m_function = [left = *this, right = other](PatternSymbolMap& symbols, const Output<Node>& value) {
        PatternSymbolMap saved = symbols;
        if (left(symbols, value))
            return true;
        symbols = saved;
        if (right(symbols, value))
            return true;
        symbols = std::move(saved);
        return false;
    };
    return joined;
}

// --- Pattern -----------------------------------------------------------------------------------

Pattern::Pattern() = default;

Pattern::Pattern(const OutputVector& patterns, const Predicate& predicate)
    : Node(patterns),
      m_predicate(predicate) {}

Pattern::~Pattern() = default;

std::shared_ptr<Node> Pattern::clone_with_new_inputs(const OutputVector&) const {
    // Pattern nodes live only inside patterns, so cloning them throws.
    QX_THROW("Pattern nodes cannot be cloned: ", get_type_name());
}

bool Pattern::predicate_holds(Matcher* matcher, const Output<Node>& value) const {
    return m_predicate(matcher->get_symbols(), value);
}

void Pattern::set_any_output() {
    // Gives output 0 dynamic element type and shape.
    set_output_type(0, element::dynamic, PartialShape::dynamic());
}

// --- True and Label ----------------------------------------------------------------------------

True::True() {
    set_any_output();
}

// Accepts without recording, so True never appears in the pattern map.
bool True::match_value(Matcher*, const Output<Node>&, const Output<Node>&) {
    return true;
}

Label::Label(const element::Type& type,
             const PartialShape& shape,
             const Predicate& predicate,
             const OutputVector& wrapped_values)
    : Pattern(OutputVector{wrap_values(wrapped_values)}, predicate) {
    // The given type and shape become the Label's output type.
    set_output_type(0, type, shape);
}

Label::Label(const OutputVector& wrapped_values, const Predicate& predicate)
    : Pattern(OutputVector{wrap_values(wrapped_values)}, predicate) {}

// No wrapped values become True, one stays as is, and several become an Or of them.
Output<Node> Label::wrap_values(const OutputVector& values) {
    if (values.empty())
        return std::make_shared<True>()->output(0);
    if (values.size() == 1)
        return values[0];
    return std::make_shared<Or>(values)->output(0);
}

bool Label::match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) {
    auto state = matcher->save_state();
    if (predicate_holds(matcher, graph_value)) {
        // The Label is recorded before the wrapped pattern runs, so a path back to it compares
        // values instead of recursing. Passing false keeps it out of the matched nodes.
        matcher->record(pattern_value.get_node_shared_ptr(), graph_value, false);
        // The wrapped pattern looks at the same value.
        if (get_input_size() == 0 || matcher->match_value(input_value(0), graph_value))
            return true;
    }
    matcher->restore_state(std::move(state));
    return false;
}

std::shared_ptr<Node> any_input() {
    return std::make_shared<Label>();
}

std::shared_ptr<Node> any_input(const Predicate& predicate) {
    return std::make_shared<Label>(element::dynamic, PartialShape::dynamic(), predicate);
}

// --- WrapType ------------------------------------------------------------------------------------

WrapType::WrapType(const DiscreteTypeInfo& type, const Predicate& predicate, const OutputVector& inputs)
    : WrapType(std::vector<DiscreteTypeInfo>{type}, predicate, inputs) {}

WrapType::WrapType(std::vector<DiscreteTypeInfo> types, const Predicate& predicate, const OutputVector& inputs)
    : Pattern(inputs, predicate),
      m_types(std::move(types)) {
    // WrapType always presents a dynamic output, whatever types it wraps.
    set_any_output();
}

// A graph type matches when it is castable to any listed type, not only when it is equal to one.
bool WrapType::accepts_type(const DiscreteTypeInfo& type) const {
    for (const auto& wrapped : m_types)
        if (type.is_castable(wrapped))
            return true;
    return false;
}

// A node of an accepted type, accepted by the predicate, with matching inputs (any inputs when
// the pattern has none). Shared by WrapType and Optional.
static bool match_typed_node(Pattern& pattern,
                             bool accepted,
                             bool predicate_holds,
                             Matcher* matcher,
                             const Output<Node>& pattern_value,
                             const Output<Node>& graph_value) {
    if (!accepted)
        return false;
    auto state = matcher->save_state();
    if (predicate_holds) {
        // Recorded as listed, so the matched graph node appears in get_matched_nodes.
        matcher->record(pattern_value.get_node_shared_ptr(), graph_value, true);
        if (pattern.get_input_size() == 0 ||
            matcher->match_arguments(&pattern, graph_value.get_node_shared_ptr()))
            return true;
    }
    matcher->restore_state(std::move(state));
    return false;
}

bool WrapType::match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) {
    const bool accepted = accepts_type(graph_value.get_node()->get_type_info());
    // The predicate runs only for accepted types, because of `&&`.
    return match_typed_node(*this, accepted, accepted && predicate_holds(matcher, graph_value), matcher,
                            pattern_value, graph_value);
}

// --- Or --------------------------------------------------------------------------------------------

Or::Or(const OutputVector& patterns) : Pattern(patterns) {
    set_any_output();
}

bool Or::match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) {
    // Each alternative starts from the state before it. The Or node is bound to the value before
    // the alternative runs, and a failed try removes that binding again.
    for (const auto& alternative : input_values()) {
        auto state = matcher->save_state();
        matcher->record(pattern_value.get_node_shared_ptr(), graph_value, false);
        if (matcher->match_value(alternative, graph_value))
            return true;
        matcher->restore_state(std::move(state));
    }
    return false;
}

// --- Optional ---------------------------------------------------------------------------------------

Optional::Optional(std::vector<DiscreteTypeInfo> types, const OutputVector& inputs, const Predicate& predicate)
    : Pattern(inputs, predicate),
      m_types(std::move(types)) {}

bool Optional::match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) {
    bool accepted = false;
    // The graph node is accepted when its type is castable to any listed type.
    for (const auto& type : m_types)
        accepted = accepted || graph_value.get_node()->get_type_info().is_castable(type);
    auto state = matcher->save_state();
    if (match_typed_node(*this, accepted, accepted && predicate_holds(matcher, graph_value), matcher,
                         pattern_value, graph_value))
        return true;
    matcher->restore_state(std::move(state));
    // Without the node: its only input pattern stands for the value itself.
    return get_input_size() == 1 && matcher->match_value(input_value(0), graph_value);
}

}  // namespace op
}  // namespace qx::pass::pattern
