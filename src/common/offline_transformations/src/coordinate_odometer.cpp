/*
 * Maps a coordinate to a row-major flat index with broadcasting, and steps through every
 * coordinate of a shape like an odometer, last axis fastest. An odometer starts at all zeros and
 * is finished at once when any extent is zero. Loops end by comparing against the shared finished
 * sentinel, which equals any finished odometer whatever its shape.
 */
#include "quorvix/offline/coordinate_odometer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qx::pass {

uint64_t coordinate_flat_index(const Coordinate& coordinate, const Shape& shape) {
    if (coordinate.size() < shape.size())
        throw std::domain_error("Coordinate rank is less than shape rank.");
    const size_t offset = coordinate.size() - shape.size();
    uint64_t index = 0;
    uint64_t stride = 1;
    // Example: shape {2,1,3} and coordinate (1,0,2). Axis 2 adds 2 and sets the stride to 3, axis
    // 1 is skipped, and axis 0 adds 1*3, giving 5.
    for (size_t axis = shape.size(); axis-- > 0;) {
        if (shape[axis] <= 1)
            continue;
        index += coordinate[axis + offset] * stride;
        stride *= shape[axis];
    }
    return index;
}

CoordinateOdometer::CoordinateOdometer(const Shape& shape, bool finished)
    : m_shape(shape),
      m_coordinate(shape.size(), 0),
      m_finished(finished || std::any_of(shape.begin(), shape.end(), [](size_t extent) { return extent == 0; })) {}

void CoordinateOdometer::operator++() {
    // A rank-0 shape has exactly one, empty, coordinate, so the first increment finishes it.
    if (m_shape.empty()) {
        m_finished = true;
        return;
    }
    advance(m_shape.size() - 1);
}

size_t CoordinateOdometer::advance(size_t axis) {
    const size_t rank = m_shape.size();
    if (m_finished || rank == 0) {
        m_finished = true;
        return rank;
    }
    if (axis >= rank)
        throw std::out_of_range("The axis " + std::to_string(axis) + " is outside the rank " + std::to_string(rank));
    // Carries from `axis` toward axis 0, resetting each axis that overflows. Returns the axis that
    // advanced, or the rank once every axis has wrapped.
    for (size_t moving = axis + 1; moving-- > 0;) {
        if (++m_coordinate[moving] < m_shape[moving])
            return moving;
        m_coordinate[moving] = 0;
    }
    m_finished = true;
    return rank;
}

bool CoordinateOdometer::operator==(const CoordinateOdometer& other) const {
    if (m_finished || other.m_finished)
        return m_finished && other.m_finished;
    return m_shape == other.m_shape && m_coordinate == other.m_coordinate;
}

const CoordinateOdometer& CoordinateOdometer::finished_sentinel() {
    static const Shape no_shape;
    static const CoordinateOdometer sentinel(no_shape, true);
    return sentinel;
}

}  // namespace qx::pass
