#pragma once
// WrapType: matches a node whose type is one of the given types or derives from one of them
// (through the type information's parent chain), accepted by the predicate, whose inputs match
// the pattern's inputs in order; a WrapType without inputs accepts any inputs.

#include <vector>

#include "quorvix/pass/pattern/op/pattern.hpp"
#include "quorvix/pass/pattern/pattern_ops.hpp"

namespace qx::pass::pattern::op {

class WrapType : public Pattern {
public:
    QX_RTTI("WrapType", "0", Pattern);
    explicit WrapType(const DiscreteTypeInfo& type,
                      const Predicate& predicate = Predicate(),
                      const OutputVector& inputs = {});
    explicit WrapType(std::vector<DiscreteTypeInfo> types,
                      const Predicate& predicate = Predicate(),
                      const OutputVector& inputs = {});

    bool match_value(Matcher* matcher, const Output<Node>& pattern_value, const Output<Node>& graph_value) override;

    const std::vector<DiscreteTypeInfo>& get_wrapped_types() const { return m_types; }
    // Whether a node of this type is accepted.
    bool accepts_type(const DiscreteTypeInfo& type) const;

private:
    std::vector<DiscreteTypeInfo> m_types;
};

// A WrapType of the types Ts over the inputs.
template <class... Ts>
std::shared_ptr<Node> wrap_type(const PatternOps& inputs = {}, const Predicate& predicate = Predicate()) {
    return std::make_shared<WrapType>(std::vector<DiscreteTypeInfo>{Ts::get_type_info_static()...}, predicate,
                                      inputs.as_output_vector());
}

}  // namespace qx::pass::pattern::op
