#pragma once
// Label: matches any value its predicate accepts (and, when it wraps patterns, that one of them
// matches the same value). True: matches every value.

#include "quorvix/pass/pattern/op/pattern.hpp"

namespace qx::pass::pattern::op {

class True : public Pattern {
public:
    QX_RTTI("patternTrue", "0", Pattern);
    True();
    bool match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) override;
};

class Label : public Pattern {
public:
    QX_RTTI("Label", "0", Pattern);
    // Any value; output 0 has the given type and shape.
    explicit Label(const element::Type& type = element::dynamic,
                   const PartialShape& shape = PartialShape::dynamic(),
                   const Predicate& predicate = Predicate(),
                   const OutputVector& wrapped_values = {});
    // A label over wrapped patterns (see wrap_values); output 0 is left to the caller.
    Label(const OutputVector& wrapped_values, const Predicate& predicate);

    bool match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) override;

    // One output a label can wrap: True for none, the value for one, an Or of them for several.
    static Output<Node> wrap_values(const OutputVector& values);
};

// A label matching any value.
std::shared_ptr<Node> any_input();
std::shared_ptr<Node> any_input(const Predicate& predicate);

}  // namespace qx::pass::pattern::op
