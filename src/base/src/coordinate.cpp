// Text forms of the coordinate and axis sequences: the entries joined by ", ", and the stream
// form that adds the class name and braces.

#include <sstream>

#include "quorvix/base/axis_set.hpp"
#include "quorvix/base/axis_vector.hpp"
#include "quorvix/base/coordinate.hpp"
#include "quorvix/base/coordinate_diff.hpp"

namespace qx {

namespace {

template <class Entries>
std::string join_entries(const Entries& entries) {
    std::ostringstream ss;
    // The separator starts empty and becomes ", " after the first entry, so {1, 2, 3} gives "1, 2,
    // 3" and an empty sequence gives an empty string.
    const char* separator = "";
    for (const auto& entry : entries) {
        ss << separator << entry;
        separator = ", ";
    }
    return ss.str();
}

}  // namespace

std::string Coordinate::to_string() const {
    // Every sequence type's to_string goes through join_entries, so all share the same separator.
    return join_entries(*this);
}

std::ostream& operator<<(std::ostream& s, const Coordinate& coordinate) {
    // Wraps the joined entries in the class name, e.g. Coordinate{1, 2, 3}.
    return s << "Coordinate{" << coordinate.to_string() << "}";
}

std::string CoordinateDiff::to_string() const {
    return join_entries(*this);
}

std::ostream& operator<<(std::ostream& s, const CoordinateDiff& diff) {
    return s << "CoordinateDiff{" << diff.to_string() << "}";
}

std::string AxisVector::to_string() const {
    return join_entries(*this);
}

std::ostream& operator<<(std::ostream& s, const AxisVector& axes) {
    return s << "AxisVector{" << axes.to_string() << "}";
}

std::vector<int64_t> AxisSet::to_vector() const {
    // Copies the axes into a new vector in the set's iteration order.
    return std::vector<int64_t>(begin(), end());
}

std::string AxisSet::to_string() const {
    return join_entries(*this);
}

std::ostream& operator<<(std::ostream& s, const AxisSet& axes) {
    return s << "AxisSet{" << axes.to_string() << "}";
}

}  // namespace qx
