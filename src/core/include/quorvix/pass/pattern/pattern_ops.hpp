#pragma once
// qx::pass::pattern::PatternOps: the inputs of a pattern node given in any handy form (an output,
// a node standing for its default output, or lists of either), for pattern builders.

#include <initializer_list>
#include <memory>

#include "quorvix/core/node.hpp"

namespace qx::pass::pattern {

class PatternOps {
public:
    PatternOps() = default;
    PatternOps(const Output<Node>& value) : m_values{value} {}
    template <class T>
        requires std::is_base_of_v<Node, T>
    PatternOps(const std::shared_ptr<T>& node) : m_values{node->get_default_output()} {}
    PatternOps(const OutputVector& values) : m_values(values) {}
    PatternOps(const NodeVector& nodes) : m_values(qx::as_output_vector(nodes)) {}
    PatternOps(std::initializer_list<PatternOps> parts) {
        for (const auto& part : parts)
            m_values.insert(m_values.end(), part.m_values.begin(), part.m_values.end());
    }

    const OutputVector& as_output_vector() const { return m_values; }
    operator OutputVector() const { return m_values; }

private:
    OutputVector m_values;
};

}  // namespace qx::pass::pattern
