#pragma once
// Coordinates of a shape walked in row-major order, and the flat index of a coordinate of a larger
// broadcast shape in a smaller shape that broadcasts to it.
//
//   for (CoordinateOdometer it(shape); it != CoordinateOdometer::finished_sentinel(); ++it)
//       use(it.coordinate());

#include <cstdint>

#include "quorvix/base/coordinate.hpp"
#include "quorvix/base/shape.hpp"

namespace qx::pass {

// The flat index in `shape` of the element that `coordinate` (of a shape that `shape` broadcasts
// to) reads: axes align from the last, and axes of extent 0 or 1 contribute nothing. Values are
// not checked against the extents. std::domain_error when the coordinate has fewer axes.
uint64_t coordinate_flat_index(const Coordinate& coordinate, const Shape& shape);

class CoordinateOdometer {
public:
    // At the all-zero coordinate; finished from the start when an extent is 0 or `finished` is
    // set. `shape` is not copied: it must outlive the odometer.
    explicit CoordinateOdometer(const Shape& shape, bool finished = false);

    const Coordinate& coordinate() const { return m_coordinate; }
    bool finished() const { return m_finished; }

    // The next coordinate (the last axis moves fastest); a rank-0 shape yields its one empty
    // coordinate, then finishes. A finished odometer stays where it is.
    void operator++();
    // Like ++, but the increment starts at `axis` (axes after it keep their values). Returns the
    // axis that took the increment without a carry, or the rank once finished.
    // std::out_of_range for an axis at or past the rank of a running odometer.
    size_t advance(size_t axis);

    // Finished odometers are all equal; running ones are equal when their shapes' extents and
    // their coordinates are.
    bool operator==(const CoordinateOdometer& other) const;
    bool operator!=(const CoordinateOdometer& other) const { return !(*this == other); }

    // The one finished odometer that loops compare with.
    static const CoordinateOdometer& finished_sentinel();

private:
    const Shape& m_shape;
    Coordinate m_coordinate;
    bool m_finished;
};

}  // namespace qx::pass
