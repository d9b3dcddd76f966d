#pragma once
// qx::pass::pattern::Matcher: finds a pattern (op/pattern.hpp) at a place of a graph.
//
// match(value) walks the pattern from its root towards its inputs. Each pattern node is matched
// once per match: the pattern value map then holds the graph value it matched, and a pattern
// node met again must meet the same value. A node is matched on the output whose index the
// pattern root's output has (output 0 for pattern nodes).
//
// After a successful match: the match root (the graph value given), the pattern value map, the
// matched values (the values matched by pattern nodes other than labels, in matching order; the
// root first) and the symbol map. After a failed match all of them are empty.
//
// A pattern with a cycle is refused with qx::Exception when matching reaches it.

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvix/pass/pattern/op/pattern.hpp"

namespace qx::pass::pattern {

using PatternValueMap = std::map<std::shared_ptr<Node>, Output<Node>>;
using PatternMap = std::map<std::shared_ptr<Node>, std::shared_ptr<Node>>;

class Matcher {
public:
    Matcher();
    Matcher(const Output<Node>& pattern, const std::string& name = "Unnamed");
    Matcher(const std::shared_ptr<Node>& pattern, const std::string& name = "Unnamed");
    template <class T>
        requires(std::is_base_of_v<Node, T> && !std::is_same_v<Node, T>)
    Matcher(const std::shared_ptr<T>& pattern, const std::string& name = "Unnamed")
        : Matcher(std::static_pointer_cast<Node>(pattern), name) {}
    Matcher(const Matcher& other);
    Matcher& operator=(const Matcher&) = delete;

    // Virtual operations in a fixed order: destructor, match_value, match_arguments.
    virtual ~Matcher();
    // Whether pattern_value matches graph_value; records the match on success.
    virtual bool match_value(const Output<Node>& pattern_value, const Output<Node>& graph_value);
    // Whether the inputs of graph_node match those of pattern_node, in order.
    virtual bool match_arguments(Node* pattern_node, const std::shared_ptr<Node>& graph_node);

    bool match(const Output<Node>& graph_value);
    bool match(const std::shared_ptr<Node>& graph_node);
    template <class T>
        requires(std::is_base_of_v<Node, T> && !std::is_same_v<Node, T>)
    bool match(const std::shared_ptr<T>& graph_node) {
        return match(std::static_pointer_cast<Node>(graph_node));
    }
    // A match that starts from pattern nodes already bound (their values must agree).
    bool match(const Output<Node>& graph_value, const PatternValueMap& previous_matches);

    const std::string& get_name() const { return m_name; }
    std::shared_ptr<Node> get_pattern() const { return m_pattern.get_node_shared_ptr(); }
    const Output<Node>& get_pattern_value() const { return m_pattern; }

    std::shared_ptr<Node> get_match_root() const { return m_match_root.get_node_shared_ptr(); }
    const Output<Node>& get_match_value() const { return m_match_root; }
    NodeVector get_matched_nodes() const;
    const OutputVector& get_matched_values() const { return m_matched_values; }
    PatternValueMap& get_pattern_value_map() { return m_pattern_value_map; }
    const PatternValueMap& get_pattern_value_map() const { return m_pattern_value_map; }
    // Pattern nodes and the nodes of the values they matched.
    PatternMap get_pattern_map() const;
    PatternSymbolMap& get_symbols() { return m_symbols; }
    const PatternSymbolMap& get_symbols() const { return m_symbols; }

    void clear_state();

    // Used by pattern nodes: record a matched value (labels are not listed among the matched
    // values), and save or restore the state around a branch that may fail.
    void record(const std::shared_ptr<Node>& pattern_node, const Output<Node>& graph_value, bool listed);
    struct State {
        size_t recorded_count;
        size_t matched_count;
        PatternSymbolMap symbols;
    };
    State save_state() const;
    void restore_state(State&& state);

private:
    Output<Node> m_pattern;
    std::string m_name;
    Output<Node> m_match_root;
    PatternValueMap m_pattern_value_map;
    OutputVector m_matched_values;
    PatternSymbolMap m_symbols;
    // Pattern nodes in the order they were recorded, so that a failed branch can be undone.
    std::vector<std::shared_ptr<Node>> m_recorded;
    size_t m_depth = 0;
};

}  // namespace qx::pass::pattern
