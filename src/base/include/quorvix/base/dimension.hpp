#pragma once
// One dimension of a partial shape: static (one length), bounded (a range of lengths) or fully
// dynamic (any length), optionally carrying a symbol shared with the dimensions known to be equal.
//
// Numbers given to the constructors: a length is non-negative, and -1 means "unknown": the
// dimension -1 is fully dynamic, a lower bound -1 is 0 and an upper bound -1 is unbounded. Any
// other negative number, or a lower bound above the upper bound, is refused with qx::Exception.
//
// Text form (written by to_string and operator<<, read by the string constructor):
//   "?"       fully dynamic, [0, unbounded]
//   "5"       static
//   "1..10"   bounded, both limits included; "0..10" when only the upper bound is known
//   "1.."     a lower bound without an upper bound
//   "empty"   the empty dimension, which only arithmetic on dimensions can produce (written only)
// The reader also accepts "-1" (fully dynamic), "..10" (lower bound 0), "1..?" and "?..10";
// blanks around the text are ignored. Symbols have no text form.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "quorvix/base/interval.hpp"

namespace qx {

class Symbol;

class Dimension {
public:
    using value_type = std::int64_t;

    // Fully dynamic.
    Dimension() = default;
    // Static for a non-negative length; fully dynamic for -1.
    Dimension(value_type dimension);
    // Bounded; see the header comment for -1.
    Dimension(value_type min_dimension, value_type max_dimension);
    explicit Dimension(const Interval& interval) : m_interval(interval) {}
    // Parses the text form; qx::Exception for anything else.
    explicit Dimension(std::string_view text);

    static Dimension dynamic() { return Dimension(); }

    bool is_static() const { return m_interval.is_static(); }
    bool is_dynamic() const { return !is_static(); }

    // The length of a static dimension; qx::Exception for any other.
    value_type get_length() const;
    value_type get_min_length() const { return m_interval.get_min_val(); }
    // -1 when the dimension has no upper bound.
    value_type get_max_length() const;
    const Interval& get_interval() const { return m_interval; }

    bool has_symbol() const { return m_symbol != nullptr; }
    const std::shared_ptr<Symbol>& get_symbol() const { return m_symbol; }
    void set_symbol(const std::shared_ptr<Symbol>& s) { m_symbol = s; }

    // Equal intervals; symbols take no part.
    bool operator==(const Dimension& other) const { return m_interval == other.m_interval; }

    // Some length is allowed by both.
    bool compatible(const Dimension& d) const;
    // Every length `d` allows, this allows too (this is at most as precise as `d`).
    // a.relaxes(b) is b.refines(a).
    bool relaxes(const Dimension& d) const { return m_interval.contains(d.m_interval); }
    bool refines(const Dimension& d) const { return d.m_interval.contains(m_interval); }
    // Both dynamic, or both static with the same length.
    bool same_scheme(const Dimension& d) const;

    // Intersection of both: the dimension that satisfies both. False, with `dst` unchanged, when
    // no length satisfies both. When both carry symbols they are declared equal.
    static bool merge(Dimension& dst, const Dimension& d1, const Dimension& d2);
    // The dimension of the result of broadcasting both (numpy rules: a 1 stretches to the
    // other). False, with `dst` unchanged, when they cannot broadcast.
    static bool broadcast_merge(Dimension& dst, const Dimension& d1, const Dimension& d2);

    // Arithmetic over the intervals (see qx::Interval); the result carries no symbol.
    Dimension operator+(const Dimension& d) const { return Dimension(m_interval + d.m_interval); }
    Dimension operator-(const Dimension& d) const { return Dimension(m_interval - d.m_interval); }
    Dimension operator*(const Dimension& d) const { return Dimension(m_interval * d.m_interval); }
    // Each bound divided and rounded down (an unbounded maximum stays unbounded); divisor > 0.
    Dimension operator/(value_type divisor) const;
    // Intersection.
    Dimension operator&(const Dimension& d) const { return Dimension(m_interval & d.m_interval); }
    Dimension& operator+=(const Dimension& d) { return *this = *this + d; }
    Dimension& operator-=(const Dimension& d) { return *this = *this - d; }
    Dimension& operator*=(const Dimension& d) { return *this = *this * d; }
    Dimension& operator&=(const Dimension& d) { return *this = *this & d; }

    std::string to_string() const;

private:
    Interval m_interval;
    std::shared_ptr<Symbol> m_symbol;
};

std::ostream& operator<<(std::ostream& s, const Dimension& dimension);

}  // namespace qx
