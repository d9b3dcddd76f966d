/*
 * Converts attribute values to and from the text kept in IR files: comma lists with backslash
 * escapes, booleans, dimensions and shapes. The writers produce text that the matching parsers
 * accept. The parsers report malformed input by returning false instead of throwing, and they
 * catch the exception from the Dimension constructor to do so. Spaces, tabs and line breaks around
 * values are trimmed before parsing.
 */
#include "ir_text.hpp"

#include <exception>

namespace qx::ir {

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Each escape is written before its character, so {"a,b", "c\"} gives a\,b,c\\. An empty vector
// and a single empty item both give the empty text.
std::string join_escaped(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            text += ',';
        for (char c : items[i]) {
            if (c == ',' || c == '\\')
                text += '\\';
            text += c;
        }
    }
    return text;
}

// Splits on unescaped commas: "a\,b,c" gives "a,b" and "c", and "a," gives "a" and "". A lone
// backslash at the very end is kept as a character.
std::vector<std::string> split_escaped(std::string_view text) {
    std::vector<std::string> items;
    if (text.empty())
        return items;
    std::string item;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            item += text[++i];
        } else if (text[i] == ',') {
            items.push_back(std::move(item));
            item.clear();
        } else {
            item += text[i];
        }
    }
    items.push_back(std::move(item));
    return items;
}

bool bool_from_text(std::string_view text, bool& value) {
    text = trim(text);
    if (text == "true" || text == "1") {
        value = true;
        return true;
    }
    if (text == "false" || text == "0") {
        value = false;
        return true;
    }
    return false;
}

std::string dimension_to_text(const Dimension& dimension, bool intervals) {
    // Without intervals, any dynamic dimension becomes "-1", whether or not it is bounded, so its
    // bounds are lost.
    if (!intervals && dimension.is_dynamic())
        return "-1";
    return dimension.to_string();
}

bool dimension_from_text(std::string_view text, Dimension& dimension) {
    try {
        dimension = Dimension(trim(text));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string shape_to_text(const PartialShape& shape, bool intervals) {
    if (!shape.rank_is_static())
        return "...";
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i)
            text += ',';
        text += dimension_to_text(shape[static_cast<std::ptrdiff_t>(i)], intervals);
    }
    return text;
}

// The empty text is a shape of rank 0. "2, ?,3" gives three dimensions, while "2,3," is refused by
// the trailing-comma check.
bool shape_from_text(std::string_view text, PartialShape& shape) {
    text = trim(text);
    if (text == "...") {
        shape = PartialShape::dynamic();
        return true;
    }
    std::vector<Dimension> dimensions;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        Dimension dimension;
        if (!dimension_from_text(text.substr(0, comma), dimension))
            return false;
        dimensions.push_back(dimension);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
        if (trim(text).empty())
            return false;  // a trailing comma
    }
    shape = PartialShape(std::move(dimensions));
    return true;
}

}  // namespace qx::ir
