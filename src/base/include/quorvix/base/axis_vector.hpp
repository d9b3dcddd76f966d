#pragma once
// An ordered list of axis indices (a permutation, an order of reduction).

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace qx {

class AxisVector : public std::vector<size_t> {
public:
    AxisVector() = default;
    AxisVector(std::initializer_list<size_t> axes) : std::vector<size_t>(axes) {}
    AxisVector(const std::vector<size_t>& axes) : std::vector<size_t>(axes) {}
    AxisVector(size_t n) : std::vector<size_t>(n) {}
    template <class InputIterator>
    AxisVector(InputIterator first, InputIterator last) : std::vector<size_t>(first, last) {}

    // "2, 0, 1"
    std::string to_string() const;
};

// "AxisVector{2, 0, 1}"
std::ostream& operator<<(std::ostream& s, const AxisVector& axes);

}  // namespace qx
