#pragma once
// Validation errors of nodes: NODE_VALIDATION_CHECK(node, condition, explanation...) throws
// qx::NodeValidationFailure, an assertion failure whose context line names the node:
//   "Check '<condition>' failed at <unit>:<line>:\n"
//   "While validating node '<description>' with friendly_name '<name>':\n"
//   "<explanation>\n"
// where <description> is what Node::write_description writes at depth 1 (type, unique name,
// input and output types).

#include <string>

#include "quorvix/base/except.hpp"

namespace qx {

class Node;

class NodeValidationFailure : public AssertFailure {
public:
    using AssertFailure::AssertFailure;
    ~NodeValidationFailure() override;

    [[noreturn]] static void create(const char* file,
                                    int line,
                                    const char* check_string,
                                    const Node* node,
                                    const std::string& explanation);
};

}  // namespace qx

#define NODE_VALIDATION_CHECK(node, condition, ...)                                          \
    do {                                                                                     \
        if (!(condition))                                                                    \
            ::qx::NodeValidationFailure::create(__FILE__, __LINE__, #condition, (node),      \
                                                ::qx::detail::concat(__VA_ARGS__));          \
    } while (0)
