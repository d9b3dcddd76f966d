#pragma once
// Small readers shared by the text constructors of dimensions and shapes (internal to the core).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qx::text {

inline std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\n\r");
    return s.substr(first, last - first + 1);
}

// A whole token as a decimal int64 ("-1", "42"); nothing for any other text or an overflow.
inline std::optional<std::int64_t> parse_int64(std::string_view s) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// The items of "[a,b,c]", "{a, b}" or "a,b", trimmed; "[]", "{}" and blank text have no items.
// Nothing when the brackets do not pair up.
inline std::optional<std::vector<std::string_view>> split_list(std::string_view text) {
    text = trim(text);
    const bool opens = !text.empty() && (text.front() == '[' || text.front() == '{');
    const bool closes = !text.empty() && (text.back() == ']' || text.back() == '}');
    if (opens != closes)
        return std::nullopt;
    if (opens) {
        if (text.size() < 2 || (text.front() == '[') != (text.back() == ']'))
            return std::nullopt;
        text = trim(text.substr(1, text.size() - 2));
    }
    std::vector<std::string_view> items;
    if (text.empty())
        return items;
    for (;;) {
        const auto comma = text.find(',');
        items.push_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos)
            return items;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace qx::text
