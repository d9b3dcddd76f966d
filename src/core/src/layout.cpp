/*
 * Parses layout text such as "NCHW", "NC...HW" or "[batch,?,...]" into the axis names before an
 * optional "...", the names after it and a flag telling whether the ellipsis is present, and turns
 * a Layout back into text. The constructor picks the compact or the bracket tokenizer by the first
 * character and feeds every token to add_axis, which files it left or right of the ellipsis. Names
 * are stored upper-case and looked up case-insensitively; unnamed axes are stored as empty
 * strings. The layout namespace answers queries about the N, C, D, H and W axes and converts
 * layouts between axis orders.
 */
#include "quorvix/core/layout.hpp"

#include <algorithm>
#include <cctype>

#include "quorvix/base/except.hpp"

namespace qx {

namespace {

// The ellipsis token and the spelling of an unnamed axis; parsing reads both and to_string writes
// them back.
const std::string ellipsis = "...";
const std::string unnamed = "?";

std::string to_upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Strips spaces and tabs only; a string of nothing else gives "".
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// "NC...HW": one token per character, "..." as one token.
std::vector<std::string> compact_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < text.size(); ++i) {
        // "..." is matched before any single character, so "N...C" gives N, ..., C; a lone "."
        // fails the check below.
        if (text.compare(i, ellipsis.size(), ellipsis) == 0) {
            tokens.push_back(ellipsis);
            i += ellipsis.size() - 1;
            continue;
        }
        // Only letters, digits, '_' and '?' are allowed as single characters.
        QX_ASSERT(is_name_char(text[i]) || text[i] == '?', "Layout '", text,
                  "' has an invalid character '", text[i], "' at position ", i);
        tokens.emplace_back(1, text[i]);
    }
    return tokens;
}

// "[batch, ?, ...]": the comma-separated tokens between the brackets; "[]" gives none.
std::vector<std::string> bracket_tokens(const std::string& text) {
    // The caller has already seen '['; the first ']' must also be the last character, so both
    // "[N]C" and "[N" fail.
    const auto close = text.find(']');
    QX_ASSERT(close != std::string::npos, "Layout '", text, "' has no closing ']'");
    QX_ASSERT(close + 1 == text.size(), "Layout '", text, "' has text after the closing ']'");
    const std::string inner = text.substr(1, close - 1);
    std::vector<std::string> tokens;
    // "[]" and "[ ]" give no tokens, which the constructor keeps as the scalar layout.
    if (trim(inner).empty())
        return tokens;
    for (size_t start = 0;;) {
        const auto comma = inner.find(',', start);
        // For the last token comma is npos and substr takes the rest; "[N, ,C]" and "[N,]" fail on
        // the empty-name check.
        const std::string token = trim(inner.substr(start, comma - start));
        QX_ASSERT(!token.empty(), "Layout '", text, "' has an empty dimension name");
        // Besides "?" and "...", a bracketed name may have several characters, such as "batch";
        // any other character fails.
        QX_ASSERT(token == unnamed || token == ellipsis ||
                      std::all_of(token.begin(), token.end(), is_name_char),
                  "Layout '", text, "' has an invalid dimension name '", token, "'");
        tokens.push_back(token);
        if (comma == std::string::npos)
            return tokens;
        start = comma + 1;
    }
}

}  // namespace

Layout::Layout(const std::string& layout_str) : m_dynamic(false) {
    // Text starting with '[' uses the bracket form; everything else, "" included, is read one
    // character per axis.
    const bool brackets = !layout_str.empty() && layout_str.front() == '[';
    const auto tokens = brackets ? bracket_tokens(layout_str) : compact_tokens(layout_str);
    for (const auto& token : tokens)
        add_axis(token, layout_str);
    // "" is the default layout; "[]" stays the scalar one.
    if (!brackets && tokens.empty())
        m_dynamic = true;
}

// While parsing, m_dynamic tells whether "..." was seen already.
void Layout::add_axis(const std::string& token, const std::string& layout_str) {
    // A second "..." fails because m_dynamic is already true from the first.
    if (token == ellipsis) {
        QX_ASSERT(!m_dynamic, "Layout '", layout_str, "' has more than one '...'");
        m_dynamic = true;
        return;
    }
    // "?" becomes an empty name that never counts as a duplicate; "n" and "N" are one name after
    // upper-casing, so "Nn" fails.
    const std::string name = token == unnamed ? std::string() : to_upper(token);
    QX_ASSERT(name.empty() || !has_name(name), "Layout '", layout_str, "' names dimension '",
              name, "' more than once");
    (m_dynamic ? m_right : m_left).push_back(name);
}

// With m_dynamic cleared it no longer counts as empty(), and when it has no axes to_string writes
// it as "[]".
Layout Layout::scalar() {
    Layout layout;
    layout.m_dynamic = false;
    return layout;
}

// Case-insensitive; an empty name matches nothing, so unnamed axes cannot be looked up.
bool Layout::has_name(const std::string& dimension_name) const {
    const std::string name = to_upper(dimension_name);
    return !name.empty() && (std::find(m_left.begin(), m_left.end(), name) != m_left.end() ||
                             std::find(m_right.begin(), m_right.end(), name) != m_right.end());
}

// Axes left of "..." count from 0, axes right of it count back from the end: in "NC...HW" C gives
// 1 and H gives 0 - 2 = -2.
int64_t Layout::get_index_by_name(const std::string& dimension_name) const {
    QX_ASSERT(has_name(dimension_name), "Layout '", to_string(), "' has no dimension '",
              dimension_name, "'");
    const std::string name = to_upper(dimension_name);
    const auto left = std::find(m_left.begin(), m_left.end(), name);
    if (left != m_left.end())
        return left - m_left.begin();
    const auto right = std::find(m_right.begin(), m_right.end(), name);
    return (right - m_right.begin()) - static_cast<int64_t>(m_right.size());
}

std::string Layout::to_string() const {
    // The default layout prints as "" and a layout with no ellipsis and no axes as "[]".
    if (empty())
        return {};
    if (!m_dynamic && m_left.empty())
        return "[]";
    std::vector<std::string> tokens;
    for (const auto& name : m_left)
        tokens.push_back(name.empty() ? unnamed : name);
    if (m_dynamic)
        tokens.push_back(ellipsis);
    for (const auto& name : m_right)
        tokens.push_back(name.empty() ? unnamed : name);

    // Compact text is used when every name has at most one character, unnamed ones included:
    // "NC...HW" stays compact, while one longer name such as BATCH switches the whole layout to
    // "[BATCH,?,...]".
    const bool compact =
        std::all_of(m_left.begin(), m_left.end(), [](const auto& n) { return n.size() <= 1; }) &&
        std::all_of(m_right.begin(), m_right.end(), [](const auto& n) { return n.size() <= 1; });
    std::string text = compact ? "" : "[";
    for (size_t i = 0; i < tokens.size(); ++i)
        text += (compact || i == 0 ? "" : ",") + tokens[i];
    return compact ? text : text + "]";
}

bool Layout::empty() const {
    // True for "" and for "..." alone: any rank fits and no axis has a name.
    return m_dynamic && m_left.empty() && m_right.empty();
}

std::vector<std::string> Layout::axis_names(int64_t rank) const {
    const auto named = static_cast<int64_t>(m_left.size() + m_right.size());
    // With "..." any rank that covers the named axes fits; without it the rank must match exactly.
    // "N...C" fits rank 2 and up, "NCHW" only rank 4.
    QX_ASSERT(m_dynamic ? rank >= named : rank == named, "Layout '", to_string(),
              "' does not fit a tensor of rank ", rank);
    std::vector<std::string> names(m_left);
    // The ellipsis becomes empty names filling the middle: "N...C" at rank 4 gives N, "", "", C.
    names.resize(static_cast<size_t>(rank - static_cast<int64_t>(m_right.size())));
    names.insert(names.end(), m_right.begin(), m_right.end());
    return names;
}

bool Layout::operator==(const Layout& other) const {
    return m_dynamic == other.m_dynamic && m_left == other.m_left && m_right == other.m_right;
}

bool Layout::operator!=(const Layout& other) const {
    return !(*this == other);
}

std::ostream& operator<<(std::ostream& s, const Layout& layout) {
    return s << layout.to_string();
}

namespace layout {

bool has_batch(const Layout& layout) {
    return layout.has_name("N");
}
// Like the other *_idx helpers this asserts when the axis is absent and may return a negative
// index for an axis right of "...".
int64_t batch_idx(const Layout& layout) {
    return layout.get_index_by_name("N");
}
bool has_channels(const Layout& layout) {
    return layout.has_name("C");
}
int64_t channels_idx(const Layout& layout) {
    return layout.get_index_by_name("C");
}
bool has_depth(const Layout& layout) {
    return layout.has_name("D");
}
int64_t depth_idx(const Layout& layout) {
    return layout.get_index_by_name("D");
}
bool has_height(const Layout& layout) {
    return layout.has_name("H");
}
int64_t height_idx(const Layout& layout) {
    return layout.get_index_by_name("H");
}
bool has_width(const Layout& layout) {
    return layout.has_name("W");
}
int64_t width_idx(const Layout& layout) {
    return layout.get_index_by_name("W");
}

// For each destination axis, the index of the source axis that moves there: src "NCHW" and dst
// "NHWC" at rank 4 give {0, 2, 3, 1}.
std::vector<int64_t> find_permutation(const Layout& src, int64_t rank, const Layout& dst) {
    const auto src_names = src.axis_names(rank);
    const auto dst_names = dst.axis_names(rank);
    std::vector<int64_t> order;
    std::vector<bool> taken(src_names.size(), false);
    for (const auto& name : dst_names) {
        // A named axis goes to the source axis of that name, an unnamed one to the next free
        // unnamed source axis.
        int64_t found = -1;
        // Names match exactly and an empty name matches an empty one, so unnamed axes pair in
        // order of appearance.
        for (size_t i = 0; i < src_names.size() && found < 0; ++i) {
            if (!taken[i] && src_names[i] == name)
                found = static_cast<int64_t>(i);
        }
        // A destination name missing from the source, or more unnamed destination axes than free
        // unnamed source ones, fails here.
        QX_ASSERT(found >= 0, "Layout '", src.to_string(), "' cannot be converted to '",
                  dst.to_string(), "': they do not name the same axes");
        taken[found] = true;
        order.push_back(found);
    }
    return order;
}

Layout apply_permutation(const Layout& layout, const std::vector<int64_t>& order) {
    // The rank is the order's length, so the layout must fit a tensor with that many axes.
    const auto rank = static_cast<int64_t>(order.size());
    const auto names = layout.axis_names(rank);
    std::string text = "[";
    for (size_t i = 0; i < order.size(); ++i) {
        QX_ASSERT(order[i] >= 0 && order[i] < rank, "Transpose order ", order[i],
                  " is out of range for rank ", rank);
        const auto& name = names[static_cast<size_t>(order[i])];
        // Output axis i takes the name of source axis order[i]; unnamed axes are written as "?".
        text += (i ? "," : "") + (name.empty() ? unnamed : name);
    }
    // The result never has "...": "N...C" with order {3, 0, 1, 2} yields the layout parsed from
    // "[C,N,?,?]".
    return Layout(text + "]");
}

}  // namespace layout

}  // namespace qx
