/*
 * Arithmetic over closed ranges of non-negative values. Every constructor clamps the minimum to
 * zero, and canonicalize() turns any inverted or negative range into the single empty form (min
 * s_max, max 0). The operators test empty() before combining bounds, and sums and products
 * saturate at s_max instead of overflowing.
 */
#include "quorvix/base/interval.hpp"

#include <algorithm>
#include <ostream>

namespace qx {

namespace {
using value_type = Interval::value_type;
constexpr value_type inf = Interval::s_max;

// Both operands are non-negative; results saturate at `inf`.
value_type add(value_type a, value_type b) {
    // Testing a > inf - b avoids computing a + b first: with b = 5, any a above s_max - 5 yields
    // s_max.
    return (a > inf - b) ? inf : a + b;
}

value_type mul(value_type a, value_type b) {
    // Zero is handled first because the product is zero, and so the overflow test never divides by
    // b = 0.
    if (a == 0 || b == 0)
        return 0;
    return (a > inf / b) ? inf : a * b;
}

Interval empty_interval() {
    // Min 0 and max -1 fail the max < 0 test, so canonicalize stores the single empty form.
    return Interval(0, -1);
}
}  // namespace

Interval::Interval(value_type value) : m_min_val(value), m_max_val(value) {
    canonicalize();
}

Interval::Interval(value_type min_val, value_type max_val)
    : m_min_val(std::max<value_type>(min_val, 0)), m_max_val(max_val) {
    canonicalize();
}

void Interval::canonicalize() {
    if (m_max_val < 0 || m_min_val > m_max_val) {
        m_min_val = s_max;
        m_max_val = 0;
    }
}

bool Interval::contains(const Interval& other) const {
    return other.empty() || (m_min_val <= other.m_min_val && other.m_max_val <= m_max_val);
}

Interval Interval::operator+(const Interval& other) const {
    if (empty() || other.empty())
        return empty_interval();
    return {add(m_min_val, other.m_min_val), add(m_max_val, other.m_max_val)};
}

Interval Interval::operator-(const Interval& other) const {
    if (empty() || other.empty())
        return empty_interval();
    const value_type min_val =
        other.has_upper_bound() ? std::max<value_type>(m_min_val - other.m_max_val, 0) : 0;
    const value_type max_val = has_upper_bound() ? m_max_val - other.m_min_val : inf;
    return {min_val, max_val};
}

Interval Interval::operator*(const Interval& other) const {
    if (empty() || other.empty())
        return empty_interval();
    return {mul(m_min_val, other.m_min_val), mul(m_max_val, other.m_max_val)};
}

Interval Interval::operator&(const Interval& other) const {
    // No empty check is needed: disjoint ranges give min > max, which the constructor turns into
    // the empty form.
    return {std::max(m_min_val, other.m_min_val), std::min(m_max_val, other.m_max_val)};
}

Interval Interval::operator|(const Interval& other) const {
    if (empty())
        return other;
    if (other.empty())
        return *this;
    return {std::min(m_min_val, other.m_min_val), std::max(m_max_val, other.m_max_val)};
}

std::ostream& operator<<(std::ostream& s, const Interval& interval) {
    if (interval.empty())
        return s << "[]";
    s << "[" << interval.get_min_val() << ", ";
    if (interval.has_upper_bound())
        s << interval.get_max_val();
    else
        s << "inf";
    return s << "]";
}

}  // namespace qx
