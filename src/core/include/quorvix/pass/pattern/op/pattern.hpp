#pragma once
// Pattern nodes and their predicates.
//
// A pattern is a graph of qx::Node objects; the nodes derived from Pattern match in their own
// way (Label: any value, WrapType: a node of given types, Or, Optional, True), every other node
// matches a node of the same type whose inputs match its inputs. A Matcher walks a pattern from
// its root towards its inputs (matcher.hpp).
//
// A Predicate is an extra test of a candidate value. Predicates see the matcher's symbol map:
// names bound to dimensions or values while one match is tried; a failed branch leaves the map
// as it was before the branch.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvix/core/node.hpp"

namespace qx {
class Symbol;
}

namespace qx::pass::pattern {

class Matcher;

// One value bound to a name while a pattern matches: a symbol of a dynamic dimension, an
// integer, a double or a group of values.
class PatternSymbolValue {
public:
    PatternSymbolValue();
    PatternSymbolValue(const std::shared_ptr<Symbol>& symbol);
    PatternSymbolValue(int64_t value);
    PatternSymbolValue(double value);
    PatternSymbolValue(const std::vector<PatternSymbolValue>& group);

    bool is_dynamic() const { return m_kind == Kind::symbol; }
    bool is_static() const { return m_kind == Kind::integer || m_kind == Kind::real; }
    bool is_group() const { return m_kind == Kind::group; }
    bool is_integer() const { return m_kind == Kind::integer; }
    bool is_double() const { return m_kind == Kind::real; }

    // qx::Exception when the value is of another kind.
    int64_t i() const;
    double d() const;
    std::shared_ptr<Symbol> s() const;
    const std::vector<PatternSymbolValue>& g() const;

    // Same kind and value; symbols compare by qx::symbol::are_equal.
    bool operator==(const PatternSymbolValue& other) const;
    bool operator!=(const PatternSymbolValue& other) const { return !(*this == other); }

private:
    enum class Kind { none, symbol, integer, real, group };
    Kind m_kind = Kind::none;
    std::shared_ptr<Symbol> m_symbol;
    int64_t m_integer = 0;
    double m_real = 0;
    std::vector<PatternSymbolValue> m_group;
};

using PatternSymbolMap = std::unordered_map<std::string, PatternSymbolValue>;

namespace op {

class Predicate {
public:
    using Function = std::function<bool(PatternSymbolMap&, const Output<Node>&)>;

    // Always true.
    Predicate();
    Predicate(std::nullptr_t);
    // A test of the value alone, or of the symbol map and the value. An empty function fails
    // with std::bad_function_call when the predicate is evaluated.
    template <class F>
        requires std::is_invocable_r_v<bool, F, const Output<Node>&>
    Predicate(F function, std::string name = "no_name")
        : m_requires_map(false),
          m_name(std::move(name)),
          m_function([f = std::function<bool(const Output<Node>&)>(std::move(function))](
                         PatternSymbolMap&, const Output<Node>& value) { return f(value); }) {}
    template <class F>
        requires(std::is_invocable_r_v<bool, F, PatternSymbolMap&, const Output<Node>&> &&
                 !std::is_invocable_r_v<bool, F, const Output<Node>&>)
    Predicate(F function, std::string name = "no_name")
        : m_requires_map(true),
          m_name(std::move(name)),
          m_function(Function(std::move(function))) {}

    bool operator()(PatternSymbolMap& symbols, const Output<Node>& value) const;
    // Without a symbol map: a predicate that binds names sees a map of its own.
    bool operator()(const Output<Node>& value) const;

    const std::string& get_name() const { return m_name; }
    bool requires_symbol_map() const { return m_requires_map; }

    // Both / either, evaluated left to right; a failed left side leaves the map unchanged.
    Predicate operator&&(const Predicate& other) const;
    Predicate operator||(const Predicate& other) const;

private:
    bool m_requires_map = false;
    std::string m_name = "always_true";
    Function m_function;  // empty: always true
};

// The base of pattern nodes: a Node whose match_value decides the match.
class Pattern : public Node {
public:
    QX_RTTI("patternAnyType", "0");
    Pattern();
    explicit Pattern(const OutputVector& patterns, const Predicate& predicate = Predicate());
    ~Pattern() override;

    // Pattern nodes have no type inference; they are never copied.
    void validate_and_infer_types() override {}
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    const Predicate& get_predicate() const { return m_predicate; }

protected:
    // The predicate on `value`, with the matcher's symbol map.
    bool predicate_holds(Matcher* matcher, const Output<Node>& value) const;
    // Output 0 of a pattern node: any element type, any shape.
    void set_any_output();

    Predicate m_predicate;
};

}  // namespace op
}  // namespace qx::pass::pattern
