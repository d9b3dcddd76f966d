#pragma once
// Shapes that may be partly unknown: the rank may be dynamic, and each dimension may be dynamic.
//
// A shape of dynamic rank stores no dimensions (size() is 0). A shape is static when its rank is
// static and every dimension is static.
//
// Text form (written by to_string and operator<<, read by the string constructor): the
// dimensions in their text form (see dimension.hpp) separated by commas inside brackets,
// "[1,?,3..5]"; "[]" for rank 0 and "[...]" for a dynamic rank. The reader also accepts blanks,
// braces instead of brackets or no brackets at all ("1, ?, 3"), and "?" or "..." for a dynamic rank.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "quorvix/base/dimension.hpp"
#include "quorvix/base/shape.hpp"

namespace qx {

class PartialShape {
    using Dimensions = std::vector<Dimension>;

public:
    using value_type = Dimension;
    using iterator = Dimensions::iterator;
    using const_iterator = Dimensions::const_iterator;

    // Static rank 0.
    PartialShape() = default;
    PartialShape(std::initializer_list<Dimension> dimensions) : m_dimensions(dimensions) {}
    PartialShape(std::vector<Dimension> dimensions) : m_dimensions(std::move(dimensions)) {}
    // One dimension per number, as Dimension(value) reads it (-1 is a dynamic dimension).
    PartialShape(const std::vector<Dimension::value_type>& dimensions);
    PartialShape(const Shape& shape);
    // Parses the text form; qx::Exception for anything else.
    explicit PartialShape(const std::string& text);

    // A shape of `rank` dynamic dimensions, or of dynamic rank when `rank` is not static.
    static PartialShape dynamic(Dimension rank = Dimension::dynamic());

    bool rank_is_static() const { return m_rank_is_static; }
    // The number of dimensions, or a dynamic dimension for a dynamic rank.
    Dimension rank() const;
    bool is_static() const;
    bool is_dynamic() const { return !is_static(); }
    // True if all static dimensions are non-negative (always so for dimensions built by
    // qx::Dimension; kept for callers that check it).
    bool all_non_negative() const;

    // Some static shape is allowed by both.
    bool compatible(const PartialShape& s) const;
    // Dynamic ranks agree, or static ranks are equal with dimensions pairwise of the same scheme.
    bool same_scheme(const PartialShape& s) const;
    // Every shape `s` allows, this allows too. a.relaxes(b) is b.refines(a).
    bool relaxes(const PartialShape& s) const;
    bool refines(const PartialShape& s) const { return s.relaxes(*this); }

    // Equal ranks and pairwise equal dimensions (symbols take no part); two dynamic ranks are equal.
    bool operator==(const PartialShape& s) const;

    // Bounding shapes: the lower and the upper bound of each dimension; an unbounded dimension
    // gives Interval::s_max. qx::Exception for a dynamic rank.
    Shape get_min_shape() const;
    Shape get_max_shape() const;
    // The one shape this describes; qx::Exception when it is not static.
    Shape get_shape() const;
    Shape to_shape() const { return get_shape(); }

    // Number of stored dimensions (0 for a dynamic rank).
    size_t size() const { return m_dimensions.size(); }
    iterator begin() { return m_dimensions.begin(); }
    iterator end() { return m_dimensions.end(); }
    const_iterator begin() const { return m_dimensions.begin(); }
    const_iterator end() const { return m_dimensions.end(); }
    const_iterator cbegin() const { return m_dimensions.cbegin(); }
    const_iterator cend() const { return m_dimensions.cend(); }

    // A negative index counts from the end; qx::Exception when no dimension is addressed.
    Dimension& operator[](std::ptrdiff_t index);
    const Dimension& operator[](std::ptrdiff_t index) const;

    // These edit the dimensions and make the rank static.
    void resize(size_t count);
    void push_back(const Dimension& dimension);
    iterator insert(const_iterator position, const Dimension& dimension);
    template <class InputIterator>
    iterator insert(const_iterator position, InputIterator first, InputIterator last) {
        m_rank_is_static = true;
        return m_dimensions.insert(position, first, last);
    }
    iterator erase(const_iterator position) { return m_dimensions.erase(position); }
    iterator erase(const_iterator first, const_iterator last) {
        return m_dimensions.erase(first, last);
    }

    // Gives a dynamic rank the dimensions of a static `rank`; false when the ranks conflict.
    bool merge_rank(const Dimension& rank);
    // Refines `dst` by `src`: dimensions merged pairwise (qx::Dimension::merge), a dynamic rank
    // taking the other's dimensions. False, with `dst` unchanged, when the shapes conflict.
    static bool merge_into(PartialShape& dst, const PartialShape& src);
    // The shape of broadcasting both with numpy rules (aligned at the last dimension); a dynamic
    // rank on either side gives a dynamic rank. False, with `dst` unchanged, when they cannot
    // broadcast.
    static bool broadcast_merge_into(PartialShape& dst, const PartialShape& src);

    std::string to_string() const;

private:
    size_t checked_index(std::ptrdiff_t index) const;

    bool m_rank_is_static{true};
    Dimensions m_dimensions;
};

std::ostream& operator<<(std::ostream& s, const PartialShape& shape);

}  // namespace qx
