/*
 * Pools image regions. Each region is five values: a batch index, then x1, y1, x2, y2. Data is
 * batch × channels × height × width planes, and every kernel writes out sequentially by region,
 * channel, bin row and bin column. The max and average kernels cut regions into bins with integer
 * bounds clamped to the map. The bilinear kernels sample points through bilinear_sample.
 */
#pragma once
// Region pooling kernels (ROIPooling, PSROIPooling); see their operation headers for the rules.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "quorvix/base/except.hpp"

namespace qx::reference {

// Each plane holds height * width contiguous elements.
struct RoiMaps {
    size_t batch, channels, height, width;
    size_t plane() const { return height * width; }
};

// The index must lie in [0, batch), otherwise the assertion fires. A fractional index is
// truncated, so 1.7 selects batch 1.
inline size_t roi_batch(double index, size_t batch) {
    QX_ASSERT(index >= 0 && index < static_cast<double>(batch), "A region names batch ", index, " of a batch of ", batch);
    return static_cast<size_t>(index);
}

// Bilinear sample of a plane at (y, x), both inside [0, size - 1].
template <class T>
T bilinear_sample(const T* plane, size_t width, double y, double x, size_t height) {
    // Callers keep y and x non-negative, so floor followed by the unsigned cast is exact.
    const auto y0 = static_cast<size_t>(std::floor(y)), x0 = static_cast<size_t>(std::floor(x));
    // The neighbour is clamped to the last row or column. With height 4 and y = 3, y0 = y1 = 3 and
    // fy = 0, so an edge sample reads only its own row.
    const size_t y1 = std::min(y0 + 1, height - 1), x1 = std::min(x0 + 1, width - 1);
    const double fy = y - static_cast<double>(y0), fx = x - static_cast<double>(x0);
    // The sample interpolates along x in the top and bottom rows, then along y between them.
    const double top = plane[y0 * width + x0] + (plane[y0 * width + x1] - plane[y0 * width + x0]) * fx;
    const double bottom = plane[y1 * width + x0] + (plane[y1 * width + x1] - plane[y1 * width + x0]) * fx;
    return static_cast<T>(top + (bottom - top) * fy);
}

// Corners are scaled and rounded to integer cells with inclusive ends, so a region spans x2 - x1 +
// 1 cells, at least 1. Bins use floor and ceil bounds, so neighbours can share a cell. With x1 =
// 0, x2 = 4 and pooled_w = 2, bin_w = 2.5, giving bins [0,3) and [2,5).
template <class T>
void roi_pooling_max(const T* data, const T* rois, size_t count, T* out, const RoiMaps& m, size_t pooled_h,
                     size_t pooled_w, double scale) {
    const auto h = static_cast<int64_t>(m.height), w = static_cast<int64_t>(m.width);
    for (size_t r = 0; r < count; ++r) {
        const T* roi = rois + r * 5;
        const size_t n = roi_batch(roi[0], m.batch);
        const auto x1 = static_cast<int64_t>(std::round(roi[1] * scale));
        const auto y1 = static_cast<int64_t>(std::round(roi[2] * scale));
        const auto x2 = static_cast<int64_t>(std::round(roi[3] * scale));
        const auto y2 = static_cast<int64_t>(std::round(roi[4] * scale));
        const double bin_h = static_cast<double>(std::max<int64_t>(y2 - y1 + 1, 1)) / pooled_h;
        const double bin_w = static_cast<double>(std::max<int64_t>(x2 - x1 + 1, 1)) / pooled_w;
        for (size_t c = 0; c < m.channels; ++c) {
            const T* plane = data + (n * m.channels + c) * m.plane();
            for (size_t ph = 0; ph < pooled_h; ++ph) {
                // Clamping to [0, h] turns a bin lying outside the map into an empty range.
                const int64_t hs = std::clamp<int64_t>(static_cast<int64_t>(std::floor(ph * bin_h)) + y1, 0, h);
                const int64_t he = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((ph + 1) * bin_h)) + y1, 0, h);
                for (size_t pw = 0; pw < pooled_w; ++pw) {
                    const int64_t ws = std::clamp<int64_t>(static_cast<int64_t>(std::floor(pw * bin_w)) + x1, 0, w);
                    const int64_t we = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((pw + 1) * bin_w)) + x1, 0, w);
                    // An empty bin keeps best = 0.
                    T best = T(0);
                    bool any = false;
                    for (int64_t y = hs; y < he; ++y)
                        for (int64_t x = ws; x < we; ++x) {
                            const T v = plane[y * w + x];
                            // The first cell is taken unconditionally, so an all-negative bin
                            // keeps its true maximum.
                            if (!any || v > best)
                                best = v, any = true;
                        }
                    *out++ = best;
                }
            }
        }
    }
}

template <class T>
void roi_pooling_bilinear(const T* data, const T* rois, size_t count, T* out, const RoiMaps& m, size_t pooled_h,
                          size_t pooled_w) {
    // Region coordinates here are fractions of the map, multiplied by size - 1.
    const double hmax = static_cast<double>(m.height) - 1, wmax = static_cast<double>(m.width) - 1;
    for (size_t r = 0; r < count; ++r) {
        const T* roi = rois + r * 5;
        const size_t n = roi_batch(roi[0], m.batch);
        const double x1 = roi[1], y1 = roi[2], x2 = roi[3], y2 = roi[4];
        const auto point = [](size_t i, size_t pooled, double lo, double hi, double extent) {
            // With several points, they are spread evenly from lo to hi. With pooled_w = 3, x1 =
            // 0, x2 = 1 and width 5, the x positions are 0, 2 and 4. A single point sits at the
            // midpoint.
            return pooled > 1 ? lo * extent + i * (hi - lo) * extent / (pooled - 1) : 0.5 * (lo + hi) * extent;
        };
        for (size_t c = 0; c < m.channels; ++c) {
            const T* plane = data + (n * m.channels + c) * m.plane();
            for (size_t ph = 0; ph < pooled_h; ++ph) {
                const double y = point(ph, pooled_h, y1, y2, hmax);
                for (size_t pw = 0; pw < pooled_w; ++pw) {
                    const double x = point(pw, pooled_w, x1, x2, wmax);
                    // Points that fall off the map yield 0 rather than a clamped sample.
                    const bool inside = y >= 0 && y <= hmax && x >= 0 && x <= wmax;
                    *out++ = inside ? bilinear_sample(plane, m.width, y, x, m.height) : T(0);
                }
            }
        }
    }
}

template <class T>
void psroi_pooling_average(const T* data, const T* rois, size_t count, T* out, const RoiMaps& m, size_t output_dim,
                           size_t group, double scale) {
    const auto h = static_cast<int64_t>(m.height), w = static_cast<int64_t>(m.width);
    for (size_t r = 0; r < count; ++r) {
        const T* roi = rois + r * 5;
        const size_t n = roi_batch(roi[0], m.batch);
        // Corners are rounded before scaling, and the +1 makes the far edge inclusive. Each side
        // is at least 0.1 before it is split into group × group bins.
        const double x1 = std::round(roi[1]) * scale, y1 = std::round(roi[2]) * scale;
        const double x2 = (std::round(roi[3]) + 1) * scale, y2 = (std::round(roi[4]) + 1) * scale;
        const double bin_h = std::max(y2 - y1, 0.1) / group, bin_w = std::max(x2 - x1, 0.1) / group;
        for (size_t c = 0; c < output_dim; ++c)
            for (size_t ph = 0; ph < group; ++ph) {
                const int64_t hs = std::clamp<int64_t>(static_cast<int64_t>(std::floor(ph * bin_h + y1)), 0, h);
                const int64_t he = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((ph + 1) * bin_h + y1)), 0, h);
                for (size_t pw = 0; pw < group; ++pw) {
                    const int64_t ws = std::clamp<int64_t>(static_cast<int64_t>(std::floor(pw * bin_w + x1)), 0, w);
                    const int64_t we = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((pw + 1) * bin_w + x1)), 0, w);
                    // This is position-sensitive: output channel c at bin (ph, pw) reads only
                    // input channel (c * group + ph) * group + pw.
                    const T* plane = data + (n * m.channels + (c * group + ph) * group + pw) * m.plane();
                    double sum = 0;
                    for (int64_t y = hs; y < he; ++y)
                        for (int64_t x = ws; x < we; ++x)
                            sum += plane[y * w + x];
                    // A bin clamped to nothing has area 0 and outputs 0.
                    const int64_t area = (he - hs) * (we - ws);
                    *out++ = area > 0 ? static_cast<T>(sum / area) : T(0);
                }
            }
    }
}

// The region is split into bins_x × bins_y boxes, and each box reads its own channel. Output (c,
// ph, pw) is the mean, over all boxes, of each box's sample at point (ph, pw).
template <class T>
void psroi_pooling_bilinear(const T* data, const T* rois, size_t count, T* out, const RoiMaps& m, size_t output_dim,
                            size_t group, size_t bins_x, size_t bins_y, double scale) {
    const double hmax = static_cast<double>(m.height) - 1, wmax = static_cast<double>(m.width) - 1;
    for (size_t r = 0; r < count; ++r) {
        const T* roi = rois + r * 5;
        const size_t n = roi_batch(roi[0], m.batch);
        const double x1 = roi[1] * scale, y1 = roi[2] * scale;
        const double box_w = (roi[3] * scale - x1) / bins_x, box_h = (roi[4] * scale - y1) / bins_y;
        // Point i of `group` points spanning [start, start + extent]; the centre for one point.
        const auto point = [group](size_t i, double start, double extent) {
            return group > 1 ? start + i * extent / (group - 1) : start + extent / 2;
        };
        for (size_t c = 0; c < output_dim; ++c)
            for (size_t ph = 0; ph < group; ++ph)
                for (size_t pw = 0; pw < group; ++pw) {
                    double sum = 0;
                    for (size_t by = 0; by < bins_y; ++by)
                        for (size_t bx = 0; bx < bins_x; ++bx) {
                            const T* plane = data + (n * m.channels + (c * bins_y + by) * bins_x + bx) * m.plane();
                            // Clamping to [0, hmax] and [0, wmax] keeps bilinear_sample's range
                            // precondition. Points beyond the map therefore read the edge instead
                            // of becoming 0.
                            const double y = std::clamp(point(ph, y1 + by * box_h, box_h), 0.0, hmax);
                            const double x = std::clamp(point(pw, x1 + bx * box_w, box_w), 0.0, wmax);
                            sum += bilinear_sample(plane, m.width, y, x, m.height);
                        }
                    *out++ = static_cast<T>(sum / static_cast<double>(bins_x * bins_y));
                }
    }
}

}  // namespace qx::reference
