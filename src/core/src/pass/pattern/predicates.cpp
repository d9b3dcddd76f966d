/*
 * Supplies Predicate factories for patterns: consumer counts, static dimensions, rank and shape,
 * rank comparisons, element types, shape notation and node attributes. Shape notation is parsed
 * once into DimensionEntry items when its predicate is built. Each check fits those items to a
 * PartialShape, with '...' absorbing the middle dimensions and named entries binding values in the
 * shared PatternSymbolMap. attribute_equals compares Any values across representations: numbers as
 * doubles, shapes against strings or number lists, strings against element types.
 */
#include "quorvix/pass/pattern/predicates.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "quorvix/core/attribute_reader.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/partial_shape.hpp"

namespace qx::pass::pattern {

namespace {

using op::Predicate;

const PartialShape& shape_of(const Output<Node>& value) {
    return value.get_partial_shape();
}

// --- shape notation ------------------------------------------------------------------------------

struct DimensionEntry {
    // length is a fixed number, any is '?', ellipsis is '...', and name is an identifier whose
    // value is bound across the match.
    enum class Kind { length, any, ellipsis, name } kind;
    int64_t length = 0;
    std::string name;
};

// Whitespace is dropped and one pair of outer brackets is stripped before splitting on commas.
// "[N, ?, 3, ...]" gives name N, any, length 3 and ellipsis. Empty text gives no entries, which
// fits only rank-0 shapes.
std::vector<DimensionEntry> parse_shape_notation(const std::string& notation) {
    std::string text;
    for (char c : notation)
        if (!std::isspace(static_cast<unsigned char>(c)))
            text += c;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::vector<DimensionEntry> entries;
    if (text.empty())
        return entries;
    bool ellipsis = false;
    size_t start = 0;
    // `<=` lets a trailing empty word through, so "1,,2" or "1," reaches the identifier check and
    // asserts. The loop ends when start passes the end.
    while (start <= text.size()) {
        const size_t end = std::min(text.find(',', start), text.size());
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        DimensionEntry entry{DimensionEntry::Kind::any, 0, {}};
        if (word == "?") {
        } else if (word == "...") {
            QX_ASSERT(!ellipsis, "Shape notation '", notation, "' has more than one '...'.");
            ellipsis = true;
            entry.kind = DimensionEntry::Kind::ellipsis;
        } else if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(c); })) {
            entry.kind = DimensionEntry::Kind::length;
            entry.length = std::stoll(word);
        } else {
            const bool identifier =
                !word.empty() && !std::isdigit(static_cast<unsigned char>(word[0])) &&
                std::all_of(word.begin(), word.end(), [](char c) { return std::isalnum(c) || c == '_'; });
            QX_ASSERT(identifier, "Shape notation '", notation, "' has an invalid entry '", word, "'.");
            entry.kind = DimensionEntry::Kind::name;
            entry.name = word;
        }
        entries.push_back(entry);
    }
    return entries;
}

// The value a named dimension binds: its length, or its symbol; nothing for a dynamic dimension
// without a symbol.
std::optional<PatternSymbolValue> bound_value(const Dimension& dimension) {
    if (dimension.is_static())
        return PatternSymbolValue(static_cast<int64_t>(dimension.get_length()));
    if (dimension.has_symbol())
        return PatternSymbolValue(dimension.get_symbol());
    return std::nullopt;
}

// A name binds on first use and must then equal its binding. Example: N against 4 binds 4, passes
// on a later 4, and fails on 5. A dynamic dimension without a symbol never fits a name.
bool dimension_matches(const DimensionEntry& entry, const Dimension& dimension, PatternSymbolMap& symbols) {
    switch (entry.kind) {
    case DimensionEntry::Kind::any:
    case DimensionEntry::Kind::ellipsis:
        return true;
    case DimensionEntry::Kind::length:
        return dimension.is_static() && dimension.get_length() == entry.length;
    case DimensionEntry::Kind::name: {
        const auto value = bound_value(dimension);
        if (!value)
            return false;
        const auto [found, inserted] = symbols.emplace(entry.name, *value);
        return inserted || found->second == *value;
    }
    }
    return false;
}

bool shape_fits(const std::vector<DimensionEntry>& entries, const PartialShape& shape, PatternSymbolMap& symbols) {
    const auto ellipsis = std::find_if(entries.begin(), entries.end(), [](const DimensionEntry& entry) {
        return entry.kind == DimensionEntry::Kind::ellipsis;
    });
    // A dynamic-rank shape fits only a notation that is '...' alone.
    if (!shape.rank_is_static())
        return ellipsis != entries.end() && entries.size() == 1;
    const size_t rank = shape.size();
    // Without an ellipsis the rank must equal the entry count; with one it needs at least that
    // many dimensions.
    const size_t fixed = entries.size() - (ellipsis != entries.end() ? 1 : 0);
    if (ellipsis == entries.end() ? rank != fixed : rank < fixed)
        return false;
    // With no ellipsis, head covers every entry and tail is zero. Example: "[N,...,3]" against
    // {2,7,9,3} checks N against 2 and 3 against 3.
    const size_t head = static_cast<size_t>(ellipsis - entries.begin());
    for (size_t i = 0; i < head; ++i)
        if (!dimension_matches(entries[i], shape[i], symbols))
            return false;
    const size_t tail = fixed - head;
    for (size_t i = 0; i < tail; ++i)
        if (!dimension_matches(entries[entries.size() - tail + i], shape[rank - tail + i], symbols))
            return false;
    return true;
}

// --- attribute values ------------------------------------------------------------------------------

std::optional<double> number_of(const Any& value) {
    // Bools are kept out, so true never equals 1.
    if (value.empty() || value.is<bool>())
        return std::nullopt;
    const auto number = value.impl()->number();
    switch (number.kind) {
    case Any::Number::Kind::signed_integral:
        return static_cast<double>(number.signed_value);
    case Any::Number::Kind::unsigned_integral:
        return static_cast<double>(number.unsigned_value);
    case Any::Number::Kind::floating_point:
        return number.floating_value;
    default:
        return std::nullopt;
    }
}

template <class T>
bool append_numbers(const Any& value, std::vector<double>& out) {
    // Matches only the exact vector element type, so each numbers_of attempt before a match adds
    // nothing.
    if (!value.is<std::vector<T>>())
        return false;
    for (const auto& element : value.as<std::vector<T>>())
        out.push_back(static_cast<double>(element));
    return true;
}

std::optional<std::vector<double>> numbers_of(const Any& value) {
    std::vector<double> out;
    // The first vector type that fits fills out; any type outside the list gives nullopt.
    if (append_numbers<int64_t>(value, out) || append_numbers<int32_t>(value, out) ||
        append_numbers<int16_t>(value, out) || append_numbers<int8_t>(value, out) ||
        append_numbers<uint64_t>(value, out) || append_numbers<uint32_t>(value, out) ||
        append_numbers<uint16_t>(value, out) || append_numbers<uint8_t>(value, out) ||
        append_numbers<double>(value, out) || append_numbers<float>(value, out))
        return out;
    return std::nullopt;
}

std::vector<double> lengths_of(const PartialShape& shape) {
    std::vector<double> out;
    for (const auto& dimension : shape)
        out.push_back(dimension.is_static() ? static_cast<double>(dimension.get_length()) : -1.0);
    return out;
}

bool attribute_equals(const Any& actual, const Any& expected) {
    // Bools compare only with bools.
    if (actual.is<bool>() || expected.is<bool>())
        return actual.is<bool>() && expected.is<bool>() && actual.as<bool>() == expected.as<bool>();
    // A scalar number equals any scalar of equal value: int64 3 equals float 3.0.
    if (const auto number = number_of(actual))
        return number_of(expected) == number;
    if (actual.is<std::string>()) {
        // A string may be compared against an element type through its type name.
        if (expected.is<element::Type>())
            return actual.as<std::string>() == expected.as<element::Type>().get_type_name();
        return expected.is<std::string>() && actual.as<std::string>() == expected.as<std::string>();
    }
    if (actual.is<PartialShape>()) {
        const auto& shape = actual.as<PartialShape>();
        // Two shapes must agree on rank staticness and on their string form.
        if (expected.is<PartialShape>())
            return shape.rank_is_static() == expected.as<PartialShape>().rank_is_static() &&
                   shape.to_string() == expected.as<PartialShape>().to_string();
        if (expected.is<std::string>())
            return shape.to_string() == expected.as<std::string>();
        // A non-numeric expected value gives nullopt here, which never equals a vector.
        return shape.rank_is_static() && numbers_of(expected) == lengths_of(shape);
    }
    // Numeric vectors compare across element types as doubles, so {1,2} as int32 equals {1.0,2.0}.
    if (const auto numbers = numbers_of(actual)) {
        if (expected.is<std::vector<std::string>>() || expected.is<std::vector<bool>>())
            return false;
        return numbers_of(expected) == numbers;
    }
    if (actual.is<std::vector<std::string>>())
        return expected.is<std::vector<std::string>>() &&
               expected.as<std::vector<std::string>>() == actual.as<std::vector<std::string>>();
    // A Dimension compares to a Dimension directly, or to a number with -1 standing for dynamic.
    if (actual.is<Dimension>())
        return expected.is<Dimension>() ? actual.as<Dimension>() == expected.as<Dimension>()
                                        : number_of(expected) == number_of(Any(actual.as<Dimension>().is_static()
                                                                                   ? actual.as<Dimension>().get_length()
                                                                                   : int64_t{-1}));
    return false;
}

}  // namespace

Predicate consumers_count(size_t n) {
    // The count must be exact: n = 1 fails for an output with no readers or with two.
    return Predicate(
        [n](const Output<Node>& value) { return value.get_target_inputs().size() == n; }, "consumers_count");
}

Predicate has_static_dim(size_t pos) {
    return Predicate(
        [pos](const Output<Node>& value) {
            const auto& shape = shape_of(value);
            // A position at or past the rank fails.
            return shape.rank_is_static() && pos < shape.size() && shape[pos].is_static();
        },
        "has_static_dim");
}

Predicate has_static_dims(const std::vector<size_t>& dims) {
    return Predicate(
        [dims](const Output<Node>& value) {
            const auto& shape = shape_of(value);
            // An empty list only requires a static rank.
            if (!shape.rank_is_static())
                return false;
            return std::all_of(dims.begin(), dims.end(),
                               [&](size_t pos) { return pos < shape.size() && shape[pos].is_static(); });
        },
        "has_static_dims");
}

Predicate has_static_shape() {
    return Predicate([](const Output<Node>& value) { return shape_of(value).is_static(); }, "has_static_shape");
}

Predicate has_static_rank() {
    return Predicate([](const Output<Node>& value) { return shape_of(value).rank_is_static(); }, "has_static_rank");
}

Predicate rank_equals(const Dimension& expected_rank) {
    // Compares the rank as a Dimension against the expected one.
    return Predicate([expected_rank](const Output<Node>& value) { return shape_of(value).rank() == expected_rank; },
                     "rank_equals");
}

Predicate rank_more_than(const Dimension& expected_rank) {
    return Predicate(
        [expected_rank](const Output<Node>& value) {
            const auto rank = shape_of(value).rank();
            // Both ranks must be static; a dynamic rank never counts as more.
            return rank.is_static() && expected_rank.is_static() && rank.get_length() > expected_rank.get_length();
        },
        "rank_more_than");
}

Predicate type_matches(const element::Type& type) {
    return Predicate([type](const Output<Node>& value) { return value.get_element_type() == type; },
                     "type_matches");
}

Predicate type_matches_any(const std::vector<element::Type>& types) {
    return Predicate(
        [types](const Output<Node>& value) {
            // The value's type must be one of the listed types.
            return std::find(types.begin(), types.end(), value.get_element_type()) != types.end();
        },
        "type_matches_any");
}

Predicate shape_matches(const std::string& shape_notation) {
    // Parsing happens here, so malformed notation asserts when the predicate is built, not when it
    // runs.
    auto entries = parse_shape_notation(shape_notation);
    return Predicate(
        [entries](PatternSymbolMap& symbols, const Output<Node>& value) {
            // Fitting binds into a copy, and the caller's map changes only on success.
            PatternSymbolMap bound = symbols;
            if (!shape_fits(entries, shape_of(value), bound))
                return false;
            symbols = std::move(bound);
            return true;
        },
        "shape_matches");
}

Predicate attrs_match(const std::unordered_map<std::string, Any>& expected_attrs) {
    return Predicate(
        [expected_attrs](const Output<Node>& value) {
            // An empty map passes without reading any attribute.
            if (expected_attrs.empty())
                return true;
            const AttributeReader reader(*value.get_node());
            for (const auto& [name, expected] : expected_attrs) {
                const Any* actual = reader.find(name);
                // Every expected name must exist on the node and compare equal under
                // attribute_equals.
                if (!actual || !attribute_equals(*actual, expected))
                    return false;
            }
            return true;
        },
        "attrs_match");
}

}  // namespace qx::pass::pattern
