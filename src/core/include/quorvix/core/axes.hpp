#pragma once
// Axis numbers: an axis of a value of rank r is in [-r, r - 1]; a negative one counts from the
// end. The one home of that rule; operations check the range with their own messages and then
// normalise here.

#include <cstdint>

namespace qx::util {

// Whether `axis` names an axis of a value of rank `rank`.
constexpr bool axis_in_range(int64_t axis, int64_t rank) {
    return axis >= -rank && axis < rank;
}

// `axis` as an index in [0, rank - 1]: a negative axis counts from the end. The range is not
// checked (axis_in_range).
constexpr int64_t normalize(int64_t axis, int64_t rank) {
    return axis < 0 ? axis + rank : axis;
}

}  // namespace qx::util
