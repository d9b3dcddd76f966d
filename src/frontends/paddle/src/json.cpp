/*
 * Parses the text into a Json tree by recursive descent. JsonParser keeps one byte position,
 * m_pos, into the text, and parse_value picks a reader by the first byte: object, array, string,
 * literal or number. Each reader moves m_pos past what it consumed and calls parse_value again for
 * nested values, passing the depth on. document then requires nothing but whitespace after the top
 * value. Every failure goes through fail, which names the source and the byte offset. The typed
 * accessors of Json check the kind the parser recorded before they return the stored field.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>

#include "quorvix/frontend/exception.hpp"

namespace qx::frontend::paddle {

class JsonParser {
public:
    JsonParser(std::string_view text, const std::string& source) : m_text(text), m_source(source) {}

    Json document() {
        Json value = parse_value(0);
        skip_space();
        // Only whitespace may follow the value: "1 2" stops after the 1, skips the space and fails
        // here at byte 2.
        expect(m_pos == m_text.size(), "text after the value");
        return value;
    }

private:
    // The reported byte is m_pos as it stands when the check fails; inside hex4 that is already
    // past the offending digit.
    [[noreturn]] void fail(const std::string& what) const {
        FRONT_END_THROW(m_source, " is not valid JSON: ", what, " at byte ", m_pos);
    }
    void expect(bool condition, const char* what) const {
        if (!condition)
            fail(what);
    }

    void skip_space() {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }
    bool at_end() const { return m_pos >= m_text.size(); }
    // At the end this gives '\0', which matches no delimiter, so a truncated text fails a later
    // check with a message instead of reading past the end.
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }

    // substr clamps at the end of the text, so a truncated "tru" compares unequal and is refused.
    void literal(std::string_view word) {
        expect(m_text.substr(m_pos, word.size()) == word, "an unknown word");
        m_pos += word.size();
    }

    Json parse_value(int depth) {
        // The top value is depth 0 and each value inside a container is one deeper, so a value
        // nested kMaxDepth (200) containers deep is refused.
        expect(depth < Json::kMaxDepth, "nesting too deep");
        skip_space();
        expect(!at_end(), "the text ends where a value was expected");
        Json value;
        switch (peek()) {
        case '{': parse_object(value, depth); break;
        case '[': parse_array(value, depth); break;
        case '"':
            value.m_kind = Json::Kind::string;
            value.m_string = parse_string();
            break;
        case 't': literal("true"); value.m_kind = Json::Kind::boolean; value.m_bool = true; break;
        case 'f': literal("false"); value.m_kind = Json::Kind::boolean; break;
        // null keeps the default kind set by the Json constructor, so only the word has to be
        // checked.
        case 'n': literal("null"); break;
        // Any other first byte goes to parse_number, which refuses anything that does not begin
        // with '-' or a digit.
        default: parse_number(value); break;
        }
        return value;
    }

    void parse_object(Json& value, int depth) {
        value.m_kind = Json::Kind::object;
        ++m_pos;
        skip_space();
        // "{}" is handled before the loop, because the loop requires a key.
        if (peek() == '}') {
            ++m_pos;
            return;
        }
        while (true) {
            skip_space();
            expect(peek() == '"', "an object key that is not a string");
            std::string key = parse_string();
            skip_space();
            expect(peek() == ':', "a missing ':' after an object key");
            ++m_pos;
            // Duplicate keys are all kept in order; find returns the first of them.
            value.m_members.emplace_back(std::move(key), parse_value(depth + 1));
            skip_space();
            if (peek() == '}') {
                ++m_pos;
                return;
            }
            expect(peek() == ',', "a missing ',' or '}' in an object");
            ++m_pos;
        }
    }

    void parse_array(Json& value, int depth) {
        value.m_kind = Json::Kind::array;
        ++m_pos;
        skip_space();
        if (peek() == ']') {
            ++m_pos;
            return;
        }
        while (true) {
            value.m_items.push_back(parse_value(depth + 1));
            skip_space();
            if (peek() == ']') {
                ++m_pos;
                return;
            }
            expect(peek() == ',', "a missing ',' or ']' in an array");
            ++m_pos;
        }
    }

    // Reads four hex digits, most significant first; "00e9" gives 0xE9 (233).
    unsigned hex4() {
        expect(m_pos + 4 <= m_text.size(), "a truncated \\u escape");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("a bad \\u escape");
        }
        return code;
    }

    // Encodes one code point as UTF-8. For example, 0xE9 takes the two-byte branch: 0xC0|(0xE9>>6)
    // is 0xC3 and 0x80|(0xE9&0x3F) is 0xA9.
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    unsigned escaped_code_point() {
        unsigned code = hex4();
        if (code >= 0xD800 && code < 0xDC00) {  // a high surrogate needs its low half
            expect(m_text.substr(m_pos, 2) == "\\u", "an unpaired surrogate");
            m_pos += 2;
            const unsigned low = hex4();
            expect(low >= 0xDC00 && low < 0xE000, "an unpaired surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else {
            expect(code < 0xDC00 || code >= 0xE000, "an unpaired surrogate");
        }
        return code;
    }

    std::string parse_string() {
        ++m_pos;  // the opening quote
        std::string out;
        while (true) {
            expect(!at_end(), "an unterminated string");
            const char c = m_text[m_pos++];
            if (c == '"')
                return out;
            // Bytes below 0x20 must be escaped; bytes 0x80 and above pass through unchanged.
            expect(static_cast<unsigned char>(c) >= 0x20, "a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            expect(!at_end(), "an unterminated string");
            switch (m_text[m_pos++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': append_utf8(out, escaped_code_point()); break;
            default: fail("a bad escape in a string");
            }
        }
    }

    bool digits() {
        const size_t start = m_pos;
        while (!at_end() && peek() >= '0' && peek() <= '9')
            ++m_pos;
        return m_pos > start;
    }

    // The grammar is an optional '-', integer digits without a leading zero, then an optional
    // fraction and exponent. "01" and a bare "-" are refused; "-0.5e3" is accepted as a double.
    void parse_number(Json& value) {
        const size_t start = m_pos;
        if (peek() == '-')
            ++m_pos;
        const size_t int_start = m_pos;
        expect(digits(), "an unexpected character");
        // digits() has succeeded, so int_start holds a digit; a leading '0' must be the only
        // integer digit.
        expect(m_text[int_start] != '0' || m_pos == int_start + 1, "a number with a leading zero");
        bool integral = true;
        if (peek() == '.') {
            ++m_pos;
            expect(digits(), "a number without digits after '.'");
            integral = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (peek() == '+' || peek() == '-')
                ++m_pos;
            expect(digits(), "a number without exponent digits");
            integral = false;
        }
        const char* first = m_text.data() + start;
        const char* last = m_text.data() + m_pos;
        value.m_kind = Json::Kind::number;
        // An integral text holds only digits with an optional '-', so from_chars consumes all of
        // it. "9223372036854775808" overflows int64 and falls through to the double, leaving
        // m_integral false, so as_int refuses it.
        if (integral && std::from_chars(first, last, value.m_int).ec == std::errc()) {
            value.m_integral = true;
            value.m_double = static_cast<double>(value.m_int);
            return;
        }
        // Out of the integer range, or with a fraction: a double (infinite when too large).
        const auto result = std::from_chars(first, last, value.m_double);
        if (result.ec == std::errc::result_out_of_range)
            value.m_double = (*first == '-') ? -HUGE_VAL : HUGE_VAL;
        else
            expect(result.ec == std::errc() && result.ptr == last, "a malformed number");
    }

    std::string_view m_text;
    // Held by reference; the parser is used only inside Json::parse, while `source` is alive.
    const std::string& m_source;
    size_t m_pos = 0;
};

Json Json::parse(std::string_view text, const std::string& source) { return JsonParser(text, source).document(); }

namespace {
// Names a kind in type-mismatch messages.
const char* kind_name(Json::Kind kind) {
    switch (kind) {
    case Json::Kind::null: return "null";
    case Json::Kind::boolean: return "a boolean";
    case Json::Kind::number: return "a number";
    case Json::Kind::string: return "a string";
    case Json::Kind::array: return "an array";
    case Json::Kind::object: return "an object";
    }
    return "?";
}
}  // namespace

// Relies on the `what` parameter and m_kind of the member function that expands it.
#define QX_JSON_EXPECT(kind_wanted, wanted_text) \
    FRONT_END_GENERAL_CHECK(m_kind == kind_wanted, what, " must be ", wanted_text, ", not ", kind_name(m_kind))

bool Json::as_bool(const char* what) const {
    QX_JSON_EXPECT(Kind::boolean, "a boolean");
    return m_bool;
}

double Json::as_double(const char* what) const {
    QX_JSON_EXPECT(Kind::number, "a number");
    return m_double;
}

int64_t Json::as_int(const char* what) const {
    QX_JSON_EXPECT(Kind::number, "a number");
    FRONT_END_GENERAL_CHECK(m_integral, what, " must be an integer in the 64-bit range");
    return m_int;
}

const std::string& Json::as_string(const char* what) const {
    QX_JSON_EXPECT(Kind::string, "a string");
    return m_string;
}

const std::vector<Json>& Json::as_array(const char* what) const {
    QX_JSON_EXPECT(Kind::array, "an array");
    return m_items;
}

#undef QX_JSON_EXPECT

// A linear scan in member order, so the first of duplicate keys wins. For any non-object,
// m_members is empty, so the result is null.
const Json* Json::find(std::string_view key) const {
    for (const auto& [name, value] : m_members)
        if (name == key)
            return &value;
    return nullptr;
}

const Json& Json::at(std::string_view key) const {
    const Json* value = find(key);
    FRONT_END_GENERAL_CHECK(value, "the program has no member \"", std::string(key), "\" where one is required");
    return *value;
}

}  // namespace qx::frontend::paddle
