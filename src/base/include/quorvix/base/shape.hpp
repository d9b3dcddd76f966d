#pragma once
// Static shapes: the length of each axis of a tensor.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace qx {

class Shape : public std::vector<size_t> {
public:
    Shape() = default;
    Shape(std::initializer_list<size_t> axis_lengths) : std::vector<size_t>(axis_lengths) {}
    Shape(const std::vector<size_t>& axis_lengths) : std::vector<size_t>(axis_lengths) {}
    Shape(std::vector<size_t>&& axis_lengths) : std::vector<size_t>(std::move(axis_lengths)) {}
    Shape(size_t n, size_t initial_value = 0) : std::vector<size_t>(n, initial_value) {}
    template <class InputIterator>
    Shape(InputIterator first, InputIterator last) : std::vector<size_t>(first, last) {}

    // Parses "[1,2,3]", "1,2,3" or "{1, 2, 3}" ("[]" or blank text for a scalar); throws
    // qx::Exception on malformed text or a negative length.
    explicit Shape(const std::string& text);

    // Signed index; a negative index counts from the end. Throws qx::Exception out of range.
    reference operator[](std::ptrdiff_t index);
    const_reference operator[](std::ptrdiff_t index) const;

    // "[1,2,3]"
    std::string to_string() const;
};

// An axis length given as a signed number (as dimensions are); throws qx::Exception for a
// negative one instead of letting it wrap around to a huge unsigned length.
size_t axis_length(std::int64_t length);

// Number of elements of a tensor of this shape (1 for a scalar).
size_t shape_size(const Shape& shape);

// "[1,2,3]"
std::ostream& operator<<(std::ostream& s, const Shape& shape);

}  // namespace qx
