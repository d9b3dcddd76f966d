#pragma once
// A position in a tensor: one index per axis.

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "quorvix/base/shape.hpp"

namespace qx {

class Coordinate : public std::vector<size_t> {
public:
    Coordinate() = default;
    Coordinate(std::initializer_list<size_t> indices) : std::vector<size_t>(indices) {}
    Coordinate(const std::vector<size_t>& indices) : std::vector<size_t>(indices) {}
    // The position whose index on each axis equals that axis' length in the shape (the end
    // corner of a region of that shape that starts at the origin).
    Coordinate(const Shape& shape) : std::vector<size_t>(shape.begin(), shape.end()) {}
    Coordinate(size_t n, size_t initial_value = 0) : std::vector<size_t>(n, initial_value) {}
    template <class InputIterator>
    Coordinate(InputIterator first, InputIterator last) : std::vector<size_t>(first, last) {}

    // "1, 2, 3"
    std::string to_string() const;
};

// "Coordinate{1, 2, 3}"
std::ostream& operator<<(std::ostream& s, const Coordinate& coordinate);

}  // namespace qx
