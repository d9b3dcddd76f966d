#pragma once
// A small strict JSON reader for the program files paddle writes (RFC 8259: no comments, no
// trailing commas, nothing after the value). Every failure, and every lookup of something that
// is not there, is a GeneralFailure that names the file and what was wrong; nothing is read past
// the text. Nesting deeper than kMaxDepth is refused, so hostile input cannot exhaust the stack.
// Members of an object keep their order; integers without fraction or exponent are kept exactly.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::frontend::paddle {

class Json {
public:
    enum class Kind { null, boolean, number, string, array, object };
    static constexpr int kMaxDepth = 200;

    // The value of the whole text; `source` names it in messages.
    static Json parse(std::string_view text, const std::string& source);

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }

    // Typed reads: GeneralFailure when the value is of another kind (or, for as_int, a number
    // that is not an integer). `what` names the value in the message.
    bool as_bool(const char* what) const;
    double as_double(const char* what) const;
    int64_t as_int(const char* what) const;
    const std::string& as_string(const char* what) const;
    const std::vector<Json>& as_array(const char* what) const;

    // The member of an object, or null when absent (or when this is not an object).
    const Json* find(std::string_view key) const;
    // The member of an object; GeneralFailure naming the key when absent.
    const Json& at(std::string_view key) const;

private:
    friend class JsonParser;
    Kind m_kind = Kind::null;
    bool m_bool = false;
    bool m_integral = false;
    int64_t m_int = 0;
    double m_double = 0.0;
    std::string m_string;
    std::vector<Json> m_items;
    std::vector<std::pair<std::string, Json>> m_members;
};

}  // namespace qx::frontend::paddle
