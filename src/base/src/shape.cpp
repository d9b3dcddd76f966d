/*
 * Shape is a vector of size_t axis lengths. It adds text parsing, indexing that accepts negative
 * positions and throws when out of range, printing in the "[1,2,3]" form, and shape_size for the
 * element count.
 */
#include "quorvix/base/shape.hpp"

#include <functional>
#include <numeric>
#include <sstream>

#include "quorvix/base/except.hpp"
#include "text_parse.hpp"

namespace qx {

namespace {
// Each item must read as an int64 and be non-negative. Any bad item throws the same message, which
// quotes the whole text.
std::vector<size_t> parse_shape(const std::string& text) {
    const auto fail = [&] {
        QX_THROW("Cannot read '", text, "' as a shape: expected non-negative lengths like [1,2,3].");
    };
    const auto items = text::split_list(text);
    if (!items)
        fail();
    std::vector<size_t> lengths;
    for (const auto item : *items) {
        const auto length = text::parse_int64(item);
        if (!length || *length < 0)
            fail();
        lengths.push_back(static_cast<size_t>(*length));
    }
    return lengths;
}

// A negative index counts back from the end: on 4 axes, -1 gives 3. Any index at or above size, or
// below -size, throws.
size_t checked_position(std::ptrdiff_t index, size_t size) {
    const auto count = static_cast<std::ptrdiff_t>(size);
    const auto position = index < 0 ? index + count : index;
    if (position < 0 || position >= count)
        QX_THROW("Index ", index, " is out of range for a shape of ", size, " axes.");
    return static_cast<size_t>(position);
}
}  // namespace

Shape::Shape(const std::string& text) : std::vector<size_t>(parse_shape(text)) {}

Shape::reference Shape::operator[](std::ptrdiff_t index) {
    return std::vector<size_t>::operator[](checked_position(index, size()));
}

Shape::const_reference Shape::operator[](std::ptrdiff_t index) const {
    return std::vector<size_t>::operator[](checked_position(index, size()));
}

std::string Shape::to_string() const {
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

// Turns a signed length into a size_t and throws for any negative value, so a negative never
// becomes a huge unsigned length.
size_t axis_length(std::int64_t length) {
    if (length < 0)
        QX_THROW("An axis length cannot be negative: ", length, ".");
    return static_cast<size_t>(length);
}

// The product starts at 1, so an empty shape (a scalar) has one element, and any zero length gives
// 0.
size_t shape_size(const Shape& shape) {
    return std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<size_t>());
}

std::ostream& operator<<(std::ostream& s, const Shape& shape) {
    s << "[";
    const char* separator = "";
    for (const auto length : shape) {
        s << separator << length;
        separator = ",";
    }
    return s << "]";
}

}  // namespace qx
