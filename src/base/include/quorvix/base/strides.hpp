#pragma once
// Strides of a tensor, in bytes or elements as the owner documents.

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace qx {

class Strides : public std::vector<size_t> {
public:
    Strides() = default;
    Strides(std::initializer_list<size_t> values) : std::vector<size_t>(values) {}
    Strides(const std::vector<size_t>& values) : std::vector<size_t>(values) {}
    Strides(size_t n, size_t initial_value = 0) : std::vector<size_t>(n, initial_value) {}
    template <class InputIterator>
    Strides(InputIterator first, InputIterator last) : std::vector<size_t>(first, last) {}

    // "1, 2, 3"
    std::string to_string() const;
};

// "Strides{1, 2, 3}"
std::ostream& operator<<(std::ostream& s, const Strides& strides);

}  // namespace qx
