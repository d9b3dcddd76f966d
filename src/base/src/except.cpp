/*
 * Formats the message text shared by the qx exception types and throws them. Each create() passes
 * file, line and an optional check and context through make_what into a single what() string, then
 * throws the matching type.
 */
#include "quorvix/base/except.hpp"

namespace qx {

// Empty context for the create() overloads that take none, so make_what leaves out the context
// line.
const std::string Exception::default_msg{};

Exception::Exception(const std::string& what_arg) : std::runtime_error(what_arg) {}
Exception::~Exception() = default;
AssertFailure::~AssertFailure() = default;
NotImplemented::~NotImplemented() = default;
Cancelled::~Cancelled() = default;

std::string Exception::make_what(const char* file,
                                 int line,
                                 const char* check_string,
                                 const std::string& context_info,
                                 const std::string& explanation) {
    std::ostringstream ss;
    // A non-null check_string marks a failed check (NotImplemented passes a fixed one); null gives
    // the plain heading.
    if (check_string)
        ss << "Check '" << check_string << "' failed at " << file << ":" << line;
    else
        ss << "Exception from " << file << ":" << line;
    if (!context_info.empty())
        ss << ":\n" << context_info;
    // The explanation line is always written, even when empty, giving e.g. "Exception from
    // a.cpp:7:\n<explanation>\n".
    ss << ":\n" << explanation << "\n";
    return ss.str();
}

void Exception::create(const char* file, int line, const std::string& explanation) {
    throw Exception(make_what(file, line, nullptr, default_msg, explanation));
}

void AssertFailure::create(const char* file,
                           int line,
                           const char* check_string,
                           const std::string& context_info,
                           const std::string& explanation) {
    throw AssertFailure(make_what(file, line, check_string, context_info, explanation));
}

void NotImplemented::create(const char* file, int line, const std::string& explanation) {
    throw NotImplemented(make_what(file, line, "not implemented", default_msg, explanation));
}

void Cancelled::create(const char* file, int line, const std::string& explanation) {
    throw Cancelled(make_what(file, line, nullptr, default_msg, explanation));
}

}  // namespace qx
