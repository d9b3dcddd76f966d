#pragma once
// Text forms of attribute values in IR files, shared by the writer and the reader
// (docs/ir-format.md describes them). Parsers return false on malformed text; the caller names
// the attribute in its error.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvix/base/dimension.hpp"
#include "quorvix/base/partial_shape.hpp"

namespace qx::ir {

// --- numbers -----------------------------------------------------------------------------------

// Shortest text that reads back to the same value ("0.1", "1e+30", "inf", "-nan").
template <class T>
std::string number_to_text(T value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)error;  // 64 characters hold every number
    return std::string(buffer, end);
}

template <class T>
bool number_from_text(std::string_view text, T& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+')
        ++first;
    auto [end, error] = std::from_chars(first, last, value);
    return first != last && error == std::errc() && end == last;
}

// --- lists -------------------------------------------------------------------------------------

// Items separated by commas; a comma or backslash inside an item is escaped with a backslash.
std::string join_escaped(const std::vector<std::string>& items);
// The empty text is no item.
std::vector<std::string> split_escaped(std::string_view text);

template <class T>
std::string numbers_to_text(const std::vector<T>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            text += ',';
        text += number_to_text(values[i]);
    }
    return text;
}

std::string_view trim(std::string_view text);

// Blanks around the items are allowed ("1, 2"); the empty text is no item.
template <class T>
bool numbers_from_text(std::string_view text, std::vector<T>& values) {
    values.clear();
    if (trim(text).empty())
        return true;
    while (true) {
        const size_t comma = text.find(',');
        T value{};
        if (!number_from_text(trim(text.substr(0, comma)), value))
            return false;
        values.push_back(value);
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

// --- other scalars -----------------------------------------------------------------------------

inline std::string bool_to_text(bool value) {
    return value ? "true" : "false";
}
// "true"/"false", also "1"/"0".
bool bool_from_text(std::string_view text, bool& value);

// --- shapes ------------------------------------------------------------------------------------

// Dimensions: "5", "?", "1..10", "1.."; with `intervals` false (IR 10) every dynamic dimension
// is "-1".
std::string dimension_to_text(const Dimension& dimension, bool intervals);
bool dimension_from_text(std::string_view text, Dimension& dimension);

// Dimensions separated by commas, "" for rank 0, "..." for a dynamic rank.
std::string shape_to_text(const PartialShape& shape, bool intervals);
bool shape_from_text(std::string_view text, PartialShape& shape);

}  // namespace qx::ir
