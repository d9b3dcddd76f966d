#pragma once
// Closed intervals of non-negative lengths, the value of a dimension.
//
// An interval [min, max] holds every length from min to max, both included. The largest int64
// value, `Interval::s_max`, stands for "no upper bound": arithmetic saturates at it and never
// overflows. An interval whose minimum exceeds its maximum is empty; every empty interval is kept
// in one canonical form so that equality needs no special case.

#include <cstdint>
#include <iosfwd>
#include <limits>

namespace qx {

class Interval {
public:
    using value_type = std::int64_t;

    // Stands for an unbounded maximum (and is the minimum of an empty interval).
    static constexpr value_type s_max = std::numeric_limits<value_type>::max();

    // [0, unbounded]: any length.
    Interval() = default;
    // [value, value]; a negative value gives the empty interval.
    Interval(value_type value);
    // A negative minimum counts as 0; a negative maximum or min > max gives the empty interval.
    Interval(value_type min_val, value_type max_val);

    value_type get_min_val() const { return m_min_val; }
    value_type get_max_val() const { return m_max_val; }

    bool empty() const { return m_min_val > m_max_val; }
    bool is_static() const { return m_min_val == m_max_val; }
    bool has_upper_bound() const { return m_max_val != s_max; }

    bool contains(value_type value) const { return m_min_val <= value && value <= m_max_val; }
    // The empty interval is contained in every interval.
    bool contains(const Interval& other) const;

    bool operator==(const Interval& other) const = default;

    // Arithmetic over every pair of lengths; an empty operand gives the empty interval.
    Interval operator+(const Interval& other) const;
    // Lengths cannot be negative: the result keeps only the non-negative differences, and is
    // empty when every difference is negative.
    Interval operator-(const Interval& other) const;
    Interval operator*(const Interval& other) const;
    Interval& operator+=(const Interval& other) { return *this = *this + other; }
    Interval& operator-=(const Interval& other) { return *this = *this - other; }
    Interval& operator*=(const Interval& other) { return *this = *this * other; }

    // Intersection.
    Interval operator&(const Interval& other) const;
    Interval& operator&=(const Interval& other) { return *this = *this & other; }
    // Hull: the smallest interval that contains both.
    Interval operator|(const Interval& other) const;
    Interval& operator|=(const Interval& other) { return *this = *this | other; }

private:
    void canonicalize();

    value_type m_min_val{0};
    value_type m_max_val{s_max};
};

// "[1, 10]", "[1, inf]", "[]" (empty).
std::ostream& operator<<(std::ostream& s, const Interval& interval);

}  // namespace qx
