#pragma once
// A set of axis indices: each axis at most once, in ascending order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace qx {

class AxisSet : public std::set<size_t> {
public:
    AxisSet() = default;
    AxisSet(std::initializer_list<size_t> axes) : std::set<size_t>(axes) {}
    AxisSet(const std::set<size_t>& axes) : std::set<size_t>(axes) {}
    AxisSet(const std::vector<size_t>& axes) : std::set<size_t>(axes.begin(), axes.end()) {}
    template <class InputIterator>
    AxisSet(InputIterator first, InputIterator last) : std::set<size_t>(first, last) {}

    // The axes in ascending order.
    std::vector<int64_t> to_vector() const;

    // "1, 3"
    std::string to_string() const;
};

// "AxisSet{1, 3}"
std::ostream& operator<<(std::ostream& s, const AxisSet& axes);

}  // namespace qx
