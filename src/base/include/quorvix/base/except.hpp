#pragma once
// Errors of the core library and the macros that raise them.
//
// Message format (one for the whole library; tests match on the explanation, never on the
// location):
//   plain exception:    "Exception from <unit>:<line>:\n<explanation>\n"
//   assertion failure:  "Check '<condition>' failed at <unit>:<line>:\n[<context>:\n]<explanation>\n"
// <unit> is the source path relative to the project root with forward slashes; the build maps
// __FILE__ that way. The context line appears only when the context text is not empty.

#include <sstream>
#include <stdexcept>
#include <string>

namespace qx {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& what_arg);
    ~Exception() override;

    [[noreturn]] static void create(const char* file, int line, const std::string& explanation);

    // The context text of assertion failures raised without a context of their own.
    static const std::string default_msg;

protected:
    static std::string make_what(const char* file,
                                 int line,
                                 const char* check_string,
                                 const std::string& context_info,
                                 const std::string& explanation);
};

class AssertFailure : public Exception {
public:
    using Exception::Exception;
    ~AssertFailure() override;

    [[noreturn]] static void create(const char* file,
                                    int line,
                                    const char* check_string,
                                    const std::string& context_info,
                                    const std::string& explanation);
};

class NotImplemented : public AssertFailure {
public:
    using AssertFailure::AssertFailure;
    ~NotImplemented() override;

    [[noreturn]] static void create(const char* file, int line, const std::string& explanation);
};

// A run stopped because its inference request was cancelled.
class Cancelled : public Exception {
public:
    using Exception::Exception;
    ~Cancelled() override;

    [[noreturn]] static void create(const char* file, int line, const std::string& explanation);
};

namespace detail {
// Streams every argument into one text; no argument gives "".
template <typename... Args>
std::string concat(const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return {};
    } else {
        std::ostringstream ss;
        (ss << ... << args);
        return ss.str();
    }
}
}  // namespace detail

}  // namespace qx

#define QX_THROW(...) ::qx::Exception::create(__FILE__, __LINE__, ::qx::detail::concat(__VA_ARGS__))

#define QX_ASSERT(condition, ...)                                                              \
    do {                                                                                       \
        if (!(condition))                                                                      \
            ::qx::AssertFailure::create(__FILE__, __LINE__, #condition,                        \
                                        ::qx::Exception::default_msg,                          \
                                        ::qx::detail::concat(__VA_ARGS__));                    \
    } while (0)

#define QX_NOT_IMPLEMENTED(...) \
    ::qx::NotImplemented::create(__FILE__, __LINE__, ::qx::detail::concat(__VA_ARGS__))

#define QX_CANCELLED(...) ::qx::Cancelled::create(__FILE__, __LINE__, ::qx::detail::concat(__VA_ARGS__))
