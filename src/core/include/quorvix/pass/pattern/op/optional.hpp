#pragma once
// Optional: a node of one of the given types that may be missing. With it, it matches as a
// WrapType would; without it (tried second), its single input pattern matches the value itself
// and the Optional gets no entry in the pattern map.

#include <vector>

#include "quorvix/pass/pattern/op/pattern.hpp"

namespace qx::pass::pattern::op {

class Optional : public Pattern {
public:
    QX_RTTI("patternOptional", "0", Pattern);
    Optional(std::vector<DiscreteTypeInfo> types,
             const OutputVector& inputs = {},
             const Predicate& predicate = Predicate());

    bool match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) override;
    const std::vector<DiscreteTypeInfo>& get_optional_types() const { return m_types; }

private:
    std::vector<DiscreteTypeInfo> m_types;
};

}  // namespace qx::pass::pattern::op
