/*
 * Matches a pattern graph against a graph value by recursion over pattern values. Each pattern
 * node's match_value decides how it matches and calls back into match_value or match_arguments for
 * its inputs. The matcher keeps a map from pattern node to matched value, a list of matched
 * values, and symbol bindings. m_recorded lists the map's keys in insertion order so save_state
 * and restore_state can undo a failed branch. Each top-level match clears all of this, seeds the
 * map with previous matches and resets the depth counter.
 */
#include "quorvix/pass/pattern/matcher.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/pass/pattern/op/label.hpp"

namespace qx::pass::pattern {

namespace {
// Deeper than any real pattern: matching this deep means the pattern runs in a cycle.
constexpr size_t max_pattern_depth = 1024;
}  // namespace

Matcher::Matcher() = default;

Matcher::Matcher(const Output<Node>& pattern, const std::string& name) : m_pattern(pattern), m_name(name) {}

Matcher::Matcher(const std::shared_ptr<Node>& pattern, const std::string& name)
    : Matcher(pattern ? pattern->get_default_output() : Output<Node>(), name) {}

// m_depth is not copied; match resets it before each run.
Matcher::Matcher(const Matcher& other)
    : m_pattern(other.m_pattern),
      m_name(other.m_name),
      m_match_root(other.m_match_root),
      m_pattern_value_map(other.m_pattern_value_map),
      m_matched_values(other.m_matched_values),
      m_symbols(other.m_symbols),
      m_recorded(other.m_recorded) {}

Matcher::~Matcher() = default;

void Matcher::clear_state() {
    m_match_root = Output<Node>();
    m_pattern_value_map.clear();
    m_matched_values.clear();
    m_symbols.clear();
    m_recorded.clear();
}

// A snapshot is two counts plus a copy of the symbol map, so restoring trims lists rather than
// rebuilding them.
Matcher::State Matcher::save_state() const {
    return {m_recorded.size(), m_matched_values.size(), m_symbols};
}

void Matcher::restore_state(State&& state) {
    // Popping recorded keys undoes exactly the entries added after the snapshot. Keys seeded from
    // previous matches are never in m_recorded, so restoring keeps them.
    while (m_recorded.size() > state.recorded_count) {
        m_pattern_value_map.erase(m_recorded.back());
        m_recorded.pop_back();
    }
    m_matched_values.resize(state.matched_count);
    m_symbols = std::move(state.symbols);
}

void Matcher::record(const std::shared_ptr<Node>& pattern_node, const Output<Node>& graph_value, bool listed) {
    // emplace keeps an existing entry, so a pattern node stays bound to its first value. Only new
    // keys are recorded for undo.
    if (m_pattern_value_map.emplace(pattern_node, graph_value).second)
        m_recorded.push_back(pattern_node);
    // Only listed values reach get_matched_nodes; Label and Or record themselves unlisted.
    if (listed)
        m_matched_values.push_back(graph_value);
}

bool Matcher::match_value(const Output<Node>& pattern_value, const Output<Node>& graph_value) {
    Node* pattern_node = pattern_value.get_node();
    QX_ASSERT(pattern_node, "A pattern value without a node cannot match.");
    if (!graph_value.get_node())
        return false;
    // A pattern node met again must meet the value it matched first.
    const auto found = m_pattern_value_map.find(pattern_value.get_node_shared_ptr());
    if (found != m_pattern_value_map.end())
        return found->second == graph_value;
    // The check comes after the revisit lookup, so a revisited node costs no depth.
    if (m_depth >= max_pattern_depth)
        QX_THROW("Pattern matching went ", max_pattern_depth, " nodes deep in pattern ", m_name,
                 ": the pattern has a cycle.");
    ++m_depth;
    // The guard lowers the depth on every exit, including exceptions from nested matches.
    struct Leave {
        size_t& depth;
        ~Leave() { --depth; }
    } leave{m_depth};
    return pattern_node->match_value(this, pattern_value, graph_value);
}

// Inputs are matched in order and stop at the first failure. Undoing bindings is left to the
// caller.
bool Matcher::match_arguments(Node* pattern_node, const std::shared_ptr<Node>& graph_node) {
    const size_t count = pattern_node->get_input_size();
    if (count != graph_node->get_input_size())
        return false;
    for (size_t i = 0; i < count; ++i)
        if (!match_value(pattern_node->input_value(i), graph_node->input_value(i)))
            return false;
    return true;
}

bool Matcher::match(const Output<Node>& graph_value) {
    return match(graph_value, PatternValueMap());
}

bool Matcher::match(const std::shared_ptr<Node>& graph_node) {
    if (!graph_node)
        return false;
    const size_t index = m_pattern.get_index();
    // The pattern's output index picks the graph node's output; a node without that output fails
    // with state cleared.
    if (index >= graph_node->get_output_size()) {
        clear_state();
        return false;
    }
    return match(graph_node->output(index));
}

bool Matcher::match(const Output<Node>& graph_value, const PatternValueMap& previous_matches) {
    clear_state();
    QX_ASSERT(m_pattern.get_node(), "The matcher ", m_name, " has no pattern.");
    // Seeded pattern nodes must meet the values they were given.
    m_pattern_value_map = previous_matches;
    m_depth = 0;
    if (!match_value(m_pattern, graph_value)) {
        // Clearing on failure also drops the seeded matches.
        clear_state();
        return false;
    }
    m_match_root = graph_value;
    return true;
}

NodeVector Matcher::get_matched_nodes() const {
    return as_node_vector(m_matched_values);
}

// Values become their nodes, so output indices are lost.
PatternMap Matcher::get_pattern_map() const {
    PatternMap map;
    for (const auto& [pattern, value] : m_pattern_value_map)
        map[pattern] = value.get_node_shared_ptr();
    return map;
}

}  // namespace qx::pass::pattern

namespace qx {

// Default matching for ordinary graph nodes used as patterns. Output indices must agree, and the
// node records itself before its inputs are matched, so cycles back to it hit the revisit check.
bool Node::match_value(pass::pattern::Matcher* matcher,
                       const Output<Node>& pattern_value,
                       const Output<Node>& graph_value) {
    if (pattern_value.get_index() != graph_value.get_index())
        return false;
    auto state = matcher->save_state();
    matcher->record(shared_from_this(), graph_value, true);
    if (match_node(matcher, graph_value))
        return true;
    matcher->restore_state(std::move(state));
    return false;
}

bool Node::match_node(pass::pattern::Matcher* matcher, const Output<Node>& graph_value) {
    const std::shared_ptr<Node> graph_node = graph_value.get_node_shared_ptr();
    // Compares type info for equality, so a subtype does not match; WrapType accepts castable
    // types.
    return get_type_info() == graph_node->get_type_info() && matcher->match_arguments(this, graph_node);
}

}  // namespace qx
