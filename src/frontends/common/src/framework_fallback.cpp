/*
 * Keeps track of operations left as framework nodes. keep passes a node's outputs through and,
 * only in full conversion mode, records its op type. check_complete then fails with a message
 * naming every recorded type. attributes_as_text renders a node's attributes as text.
 */
#include "quorvix/frontend/framework_fallback.hpp"

#include <sstream>

namespace qx::frontend {
namespace {

std::string unconverted_message(const std::set<std::string>& op_types, UnconvertedReport report) {
    std::ostringstream message;
    if (report == UnconvertedReport::detailed_log) {
        message << "Model wasn't fully converted. Failed operations detailed log:";
        for (const auto& op_type : op_types)
            message << "\n-- " << op_type << " with a message:\nNo conversion rule found for this operation";
        return message.str();
    }
    // The separator starts empty, so there is no leading newline. For {A, B} this gives "No
    // translator found for A node.\nNo translator found for B node.".
    const char* separator = "";
    for (const auto& op_type : op_types) {
        message << separator << "No translator found for " << op_type << " node.";
        separator = "\n";
    }
    return message.str();
}

}  // namespace

OutputVector FrameworkFallback::keep(const std::string& op_type, const std::shared_ptr<FrameworkNode>& node) {
    ++m_kept;
    if (m_mode == ConversionMode::full)
        m_unconverted.insert(op_type);
    return node->outputs();
}

std::map<std::string, std::string> attributes_as_text(const NodeContext& context,
                                                      const std::vector<std::string>& names) {
    std::map<std::string, std::string> attributes;
    for (const auto& name : names)
        if (const Any value = context.get_raw_attribute(name); !value.empty())
            attributes[name] = util::any_to_text(value);
    return attributes;
}

void FrameworkFallback::check_complete() const {
    FRONT_END_OP_CONVERSION_CHECK(m_unconverted.empty(), unconverted_message(m_unconverted, m_report));
}

}  // namespace qx::frontend
