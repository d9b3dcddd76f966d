#pragma once
// Or: matches a value that one of its input patterns matches, trying them in order.

#include "quorvix/pass/pattern/op/pattern.hpp"

namespace qx::pass::pattern::op {

class Or : public Pattern {
public:
    QX_RTTI("patternOr", "0", Pattern);
    explicit Or(const OutputVector& patterns);
    bool match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) override;
};

}  // namespace qx::pass::pattern::op
