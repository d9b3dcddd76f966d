/*
 * Builds and combines dimensions, each an Interval of possible lengths plus an optional symbol.
 * Numbers and text reach the same bound checks: -1 or "?" marks an unknown bound, which becomes 0
 * below or no limit above, while other negatives or a lower bound above the upper one throw.
 * Merging intersects intervals and ties the symbols together; broadcast merging first lets a side
 * that may be 1 stretch. The stream form writes the same text forms the parser reads.
 */
#include "quorvix/base/dimension.hpp"

#include <ostream>
#include <sstream>

#include "quorvix/base/except.hpp"
#include "quorvix/base/symbol.hpp"
#include "text_parse.hpp"

namespace qx {

namespace {
constexpr Dimension::value_type unknown = -1;

// A bound given as a number: -1 stands for `if_unknown`, other negatives are refused.
Dimension::value_type bound(Dimension::value_type value, Dimension::value_type if_unknown) {
    if (value == unknown)
        return if_unknown;
    if (value < 0)
        QX_THROW("A dimension cannot be negative: ", value, " (-1 marks an unknown dimension).");
    return value;
}

Interval interval_from_bounds(Dimension::value_type min_val, Dimension::value_type max_val) {
    const auto lower = bound(min_val, 0);
    // An unknown upper bound becomes Interval::s_max, the no-limit value: (2, -1) gives 2 up to
    // s_max, and (5, 3) throws.
    const auto upper = bound(max_val, Interval::s_max);
    if (lower > upper)
        QX_THROW("The lower bound ", lower, " of a dimension exceeds its upper bound ", upper, ".");
    return Interval(lower, upper);
}

// A bound in the text form: blank or "?" is unknown.
std::optional<Dimension::value_type> parse_bound(std::string_view s) {
    if (s.empty() || s == "?")
        return unknown;
    return text::parse_int64(s);
}

Interval parse_interval(std::string_view text) {
    const auto s = text::trim(text);
    std::optional<Dimension::value_type> min_val, max_val;
    if (s == "?") {
        min_val = max_val = unknown;
    } else if (const auto dots = s.find(".."); dots != std::string_view::npos) {
        // "2..5" gives both bounds, "2.." leaves the upper unknown and "..5" the lower, which then
        // becomes 0.
        min_val = parse_bound(text::trim(s.substr(0, dots)));
        max_val = parse_bound(text::trim(s.substr(dots + 2)));
    } else {
        min_val = max_val = text::parse_int64(s);
    }
    if (!min_val || !max_val)
        QX_THROW("Cannot read '", text, "' as a dimension: expected ?, N, N..M, N.. or ..M.");
    // Both bounds unknown, as from "?", ".." or "-1", yield the default Interval rather than going
    // through the bound checks.
    if (*min_val == *max_val && *min_val == unknown)
        return Interval();
    return interval_from_bounds(*min_val, *max_val);
}

Dimension::value_type floor_div(Dimension::value_type value, Dimension::value_type divisor) {
    // s_max stands for no upper bound and stays so after division; other values round down, e.g.
    // 7..9 divided by 2 gives 3..4.
    return value == Interval::s_max ? Interval::s_max : value / divisor;
}
}  // namespace

Dimension::Dimension(value_type dimension)
    : m_interval(dimension == unknown ? Interval() : interval_from_bounds(dimension, dimension)) {}

Dimension::Dimension(value_type min_dimension, value_type max_dimension)
    : m_interval(interval_from_bounds(min_dimension, max_dimension)) {}

Dimension::Dimension(std::string_view text) : m_interval(parse_interval(text)) {}

Dimension::value_type Dimension::get_length() const {
    if (!is_static())
        QX_THROW("Cannot get the length of the dynamic dimension ", *this, ".");
    return m_interval.get_min_val();
}

Dimension::value_type Dimension::get_max_length() const {
    // -1 is returned when the interval has no upper bound.
    return m_interval.has_upper_bound() ? m_interval.get_max_val() : unknown;
}

bool Dimension::compatible(const Dimension& d) const {
    return !(m_interval & d.m_interval).empty();
}

bool Dimension::same_scheme(const Dimension& d) const {
    if (is_static() && d.is_static())
        return get_length() == d.get_length();
    return is_dynamic() && d.is_dynamic();
}

bool Dimension::merge(Dimension& dst, const Dimension& d1, const Dimension& d2) {
    // Example: 1..4 and 3..8 merge to 3..4. On an empty intersection dst is left untouched;
    // otherwise the tied symbols keep d1's when set, else d2's.
    const Interval both = d1.m_interval & d2.m_interval;
    if (both.empty())
        return false;
    symbol::set_equal(d1.m_symbol, d2.m_symbol);
    Dimension result(both);
    result.m_symbol = d1.m_symbol ? d1.m_symbol : d2.m_symbol;
    dst = std::move(result);
    return true;
}

bool Dimension::broadcast_merge(Dimension& dst, const Dimension& d1, const Dimension& d2) {
    const bool d1_may_be_one = d1.m_interval.contains(1);
    const bool d2_may_be_one = d2.m_interval.contains(1);
    // Example: d1 = 1..4 and d2 = 6: only d1 may be 1, so dst becomes 6.
    if (d1 == Dimension(1) || (d1_may_be_one && !d2_may_be_one)) {
        // d1 stretches (or, if not 1, must equal d2): the result is d2.
        dst = d2;
        return true;
    }
    if (d2 == Dimension(1) || (d2_may_be_one && !d1_may_be_one)) {
        dst = d1;
        return true;
    }
    if (d1_may_be_one && d2_may_be_one) {
        // Either may stretch to the other: any length of either is possible.
        dst = Dimension(d1.m_interval | d2.m_interval);
        return true;
    }
    // Neither side may be 1, so the lengths must agree: 3 and 3 give 3, while 3 and 4 return
    // false.
    return merge(dst, d1, d2);
}

Dimension Dimension::operator/(value_type divisor) const {
    QX_ASSERT(divisor > 0, "A dimension can only be divided by a positive number, not ", divisor, ".");
    if (m_interval.empty())
        return *this;
    return Dimension(Interval(floor_div(m_interval.get_min_val(), divisor),
                              floor_div(m_interval.get_max_val(), divisor)));
}

std::string Dimension::to_string() const {
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

std::ostream& operator<<(std::ostream& s, const Dimension& dimension) {
    const Interval& i = dimension.get_interval();
    if (i.empty())
        return s << "empty";
    if (i.is_static())
        return s << i.get_min_val();
    if (!i.has_upper_bound())
        return i.get_min_val() == 0 ? s << "?" : s << i.get_min_val() << "..";
    return s << i.get_min_val() << ".." << i.get_max_val();
}

}  // namespace qx
