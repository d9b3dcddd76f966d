/*
 * Holds one signed offset per axis in a plain std::vector of ptrdiff_t, with constructors matching
 * Coordinate's and a text form for printing.
 */
#pragma once
// Signed per-axis offsets (paddings, shifts between coordinates).

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace qx {

// Public inheritance keeps every std::vector operation usable directly; entries may be negative,
// unlike Coordinate's size_t indices.
class CoordinateDiff : public std::vector<std::ptrdiff_t> {
public:
    CoordinateDiff() = default;
    CoordinateDiff(std::initializer_list<std::ptrdiff_t> offsets)
        : std::vector<std::ptrdiff_t>(offsets) {}
    CoordinateDiff(const std::vector<std::ptrdiff_t>& offsets)
        : std::vector<std::ptrdiff_t>(offsets) {}
    // n equal offsets, e.g. CoordinateDiff(3) is {0, 0, 0}.
    CoordinateDiff(size_t n, std::ptrdiff_t initial_value = 0)
        : std::vector<std::ptrdiff_t>(n, initial_value) {}
    template <class InputIterator>
    CoordinateDiff(InputIterator first, InputIterator last)
        : std::vector<std::ptrdiff_t>(first, last) {}

    // "-1, 2, 3"
    std::string to_string() const;
};

// "CoordinateDiff{-1, 2, 3}"
std::ostream& operator<<(std::ostream& s, const CoordinateDiff& diff);

}  // namespace qx
