#pragma once
// Kernels of the detection operations (NonMaxSuppression, ROIAlign, GridSample); the rules are in
// their operation headers. T is the computation type (float or double).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"

namespace qx::reference {

// --- NonMaxSuppression ---------------------------------------------------------------------------

struct NmsSelection {
    int64_t batch, cls, box;
    double score;
};

struct NmsParams {
    size_t batches, classes, boxes;
    bool center = false;              // (x centre, y centre, width, height) instead of corners
    int64_t max_per_class = 0;
    double iou_threshold = 0;
    std::optional<double> score_threshold;
    bool sort_descending = false;     // all selections by descending score
};

namespace nms_detail {

struct Corners {
    double y1, x1, y2, x2, area;
};

template <class T>
std::vector<Corners> corners_of(const T* boxes, size_t count, bool center) {
    std::vector<Corners> out(count);
    for (size_t i = 0; i < count; ++i) {
        const T* b = boxes + i * 4;
        Corners c{};
        if (center) {
            const double half_w = b[2] / 2.0, half_h = b[3] / 2.0;
            c = {b[1] - half_h, b[0] - half_w, b[1] + half_h, b[0] + half_w, 0};
        } else {
            c = {std::min<double>(b[0], b[2]), std::min<double>(b[1], b[3]), std::max<double>(b[0], b[2]),
                 std::max<double>(b[1], b[3]), 0};
        }
        c.area = (c.y2 - c.y1) * (c.x2 - c.x1);
        out[i] = c;
    }
    return out;
}

// Whether `b` overlaps `a` by more than the threshold (boxes without area never do).
inline bool suppresses(const Corners& a, const Corners& b, double threshold) {
    if (a.area <= 0 || b.area <= 0)
        return false;
    const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    if (h <= 0 || w <= 0)
        return false;
    const double inter = h * w;
    return inter / (a.area + b.area - inter) > threshold;
}

}  // namespace nms_detail

// The selections for boxes [B, N, 4] and scores [B, C, N], by batch, class and selection order
// (or by descending score with sort_descending).
template <class T>
std::vector<NmsSelection> non_max_suppression(const T* boxes, const T* scores, const NmsParams& p) {
    const size_t lists = p.batches * p.classes;
    std::vector<std::vector<NmsSelection>> chosen(lists);
    std::vector<std::vector<nms_detail::Corners>> corners(p.batches);
    if (p.max_per_class > 0) {
        for (size_t b = 0; b < p.batches; ++b)
            corners[b] = nms_detail::corners_of(boxes + b * p.boxes * 4, p.boxes, p.center);
    }
    const auto limit = static_cast<size_t>(std::max<int64_t>(p.max_per_class, 0));
    parallel_for(p.max_per_class > 0 ? lists : 0, grain_for(p.boxes * 32), [&](size_t begin, size_t end) {
        using Candidate = std::pair<double, size_t>;  // score, box
        // Heap order: the highest score on top, the lower box first among equal scores.
        const auto below = [](const Candidate& a, const Candidate& b) {
            return a.first < b.first || (a.first == b.first && a.second > b.second);
        };
        std::vector<Candidate> heap;
        std::vector<size_t> kept;
        for (size_t list = begin; list < end; ++list) {
            const size_t b = list / p.classes;
            const T* s = scores + list * p.boxes;
            heap.clear();
            for (size_t i = 0; i < p.boxes; ++i) {
                const auto score = static_cast<double>(s[i]);
                // NaN scores are never candidates.
                if (!std::isnan(score) && (!p.score_threshold || score > *p.score_threshold))
                    heap.emplace_back(score, i);
            }
            // Built once per class; candidates come off it only until enough boxes are kept.
            std::make_heap(heap.begin(), heap.end(), below);
            kept.clear();
            while (!heap.empty() && kept.size() < limit) {
                std::pop_heap(heap.begin(), heap.end(), below);
                const auto [score, i] = heap.back();
                heap.pop_back();
                const auto& box = corners[b][i];
                const bool hidden = std::any_of(kept.begin(), kept.end(), [&](size_t k) {
                    return nms_detail::suppresses(corners[b][k], box, p.iou_threshold);
                });
                if (!hidden) {
                    kept.push_back(i);
                    chosen[list].push_back({static_cast<int64_t>(b), static_cast<int64_t>(list % p.classes),
                                            static_cast<int64_t>(i), score});
                }
            }
        }
    });
    std::vector<NmsSelection> all;
    for (auto& list : chosen)
        all.insert(all.end(), list.begin(), list.end());
    if (p.sort_descending)
        std::stable_sort(all.begin(), all.end(), [](const NmsSelection& a, const NmsSelection& b) {
            return a.score > b.score;
        });
    return all;
}

// --- ROIAlign ------------------------------------------------------------------------------------

struct RoiAlignParams {
    size_t batch, channels, height, width;
    size_t pooled_h, pooled_w;
    int sampling_ratio;
    double spatial_scale;
    bool max = false;         // max pooling instead of average
    bool half_pixel = false;  // corners shifted by -0.5, regions not widened
};

namespace roi_align_detail {

// One axis of a sample: its two neighbours and their weights; weights 0 for a sample more than
// one element off the map, so that the whole sample counts as 0.
struct AxisSample {
    size_t low = 0, high = 0;
    double w_low = 0, w_high = 0;
};

inline AxisSample axis_sample(double c, size_t length) {
    AxisSample s;
    if (!(c >= -1.0 && c <= static_cast<double>(length)))
        return s;
    c = std::max(c, 0.0);
    s.low = static_cast<size_t>(c);
    if (s.low >= length - 1) {
        s.low = s.high = length - 1;
        c = static_cast<double>(s.low);
    } else {
        s.high = s.low + 1;
    }
    s.w_high = c - static_cast<double>(s.low);
    s.w_low = 1.0 - s.w_high;
    return s;
}

// Samples per bin along an axis: the given ratio, or ceil(region length / pooled length).
inline size_t grid_of(int sampling_ratio, double length, size_t pooled) {
    if (sampling_ratio > 0)
        return static_cast<size_t>(sampling_ratio);
    const double n = std::ceil(length / static_cast<double>(pooled));
    if (!(n >= 1))
        return 1;
    // A region of absurd size (or an infinite one) would sample for ever.
    QX_ASSERT(n <= 65536.0, "ROIAlign: a region of length ", length, " needs ", n, " samples per bin along an axis");
    return static_cast<size_t>(n);
}

// The samples of every bin along one axis: pooled * grid of them, bin by bin.
inline std::vector<AxisSample> axis_samples(double start, double length, size_t pooled, size_t grid, size_t size) {
    std::vector<AxisSample> samples;
    samples.reserve(pooled * grid);
    const double bin = length / static_cast<double>(pooled);
    for (size_t b = 0; b < pooled; ++b)
        for (size_t i = 0; i < grid; ++i)
            samples.push_back(axis_sample(
                start + static_cast<double>(b) * bin + (static_cast<double>(i) + 0.5) * bin / static_cast<double>(grid),
                size));
    return samples;
}

}  // namespace roi_align_detail

namespace roi_align_detail {

// The samples of one region along both axes.
struct RegionSamples {
    size_t grid_h = 1, grid_w = 1;
    std::vector<AxisSample> ys, xs;
};

template <class T>
RegionSamples region_samples(const T* roi, const RoiAlignParams& p) {
    const double offset = p.half_pixel ? 0.5 : 0.0;
    const double x1 = roi[0] * p.spatial_scale - offset, y1 = roi[1] * p.spatial_scale - offset;
    double roi_w = roi[2] * p.spatial_scale - offset - x1, roi_h = roi[3] * p.spatial_scale - offset - y1;
    if (!p.half_pixel) {
        roi_w = std::max(roi_w, 1.0);
        roi_h = std::max(roi_h, 1.0);
    }
    RegionSamples s;
    s.grid_h = grid_of(p.sampling_ratio, roi_h, p.pooled_h);
    s.grid_w = grid_of(p.sampling_ratio, roi_w, p.pooled_w);
    s.ys = axis_samples(y1, roi_h, p.pooled_h, s.grid_h, p.height);
    s.xs = axis_samples(x1, roi_w, p.pooled_w, s.grid_w, p.width);
    return s;
}

// The pooled bins of one channel of a region.
template <class T>
void pool_region(const T* map, T* o, const RegionSamples& s, const RoiAlignParams& p) {
    const auto per_bin = static_cast<double>(s.grid_h * s.grid_w);
    for (size_t ph = 0; ph < p.pooled_h; ++ph)
        for (size_t pw = 0; pw < p.pooled_w; ++pw) {
            double value = 0;
            bool first = true;
            for (size_t iy = 0; iy < s.grid_h; ++iy) {
                const AxisSample& y = s.ys[ph * s.grid_h + iy];
                const T* low = map + y.low * p.width;
                const T* high = map + y.high * p.width;
                for (size_t ix = 0; ix < s.grid_w; ++ix) {
                    const AxisSample& x = s.xs[pw * s.grid_w + ix];
                    const double v1 = y.w_low * x.w_low * low[x.low], v2 = y.w_low * x.w_high * low[x.high];
                    const double v3 = y.w_high * x.w_low * high[x.low], v4 = y.w_high * x.w_high * high[x.high];
                    if (p.max) {
                        const double v = std::max({v1, v2, v3, v4});
                        value = first ? v : std::max(value, v);
                        first = false;
                    } else {
                        value += v1 + v2 + v3 + v4;
                    }
                }
            }
            o[ph * p.pooled_w + pw] = static_cast<T>(p.max ? value : value / per_bin);
        }
}

}  // namespace roi_align_detail

// data [N, C, H, W], rois [R, 4], batch indices [R] (checked by the caller) -> out [R, C, ph, pw].
// Split over (region, channel) pairs; the samples of a region are found once per axis and serve
// every channel of the chunk.
template <class T>
void roi_align(const T* data, const T* rois, const int64_t* batch_indices, size_t count, T* out,
               const RoiAlignParams& p) {
    const size_t plane = p.height * p.width, bins = p.pooled_h * p.pooled_w;
    parallel_for(count * p.channels, grain_for(bins * 16), [&](size_t begin, size_t end) {
        roi_align_detail::RegionSamples samples;
        size_t region = count;
        for (size_t item = begin; item < end; ++item) {
            const size_t r = item / p.channels, c = item % p.channels;
            if (r != region) {
                samples = roi_align_detail::region_samples(rois + r * 4, p);
                region = r;
            }
            const auto n = static_cast<size_t>(batch_indices[r]);
            roi_align_detail::pool_region(data + (n * p.channels + c) * plane, out + item * bins, samples, p);
        }
    });
}

// --- GridSample ----------------------------------------------------------------------------------

enum class GridMode { LINEAR, CUBIC, NEAREST };
enum class GridPadding { ZEROS, BORDER, REFLECTION };

struct GridSampleParams {
    size_t batch, channels;
    std::vector<size_t> in;    // spatial lengths of the data, outermost first
    size_t out_points;         // spatial positions of the output per batch
    GridMode mode;
    GridPadding padding;
    bool align_corners;
};

namespace grid_detail {

// Reflects x at the edges lo and hi until it lies between them.
inline double reflect(double x, double lo, double hi) {
    const double range = hi - lo;
    if (range <= 0 || (x >= lo && x <= hi))
        return range <= 0 ? lo : x;
    // d past the edge: after every whole range the direction flips.
    const double d = x < lo ? lo - x : x - hi;
    const double flips = std::floor(d / range);
    const double r = std::clamp(d - flips * range, 0.0, range);
    const bool even = std::fmod(flips, 2.0) == 0;
    return (x < lo) == even ? lo + r : hi - r;
}

inline void cubic_coefficients(double t, double* c) {
    constexpr double a = -0.75;
    const double x0 = t + 1, x1 = t, x2 = 1 - t, x3 = 2 - t;
    c[0] = ((a * x0 - 5 * a) * x0 + 8 * a) * x0 - 4 * a;
    c[1] = ((a + 2) * x1 - (a + 3)) * x1 * x1 + 1;
    c[2] = ((a + 2) * x2 - (a + 3)) * x2 * x2 + 1;
    c[3] = ((a * x3 - 5 * a) * x3 + 8 * a) * x3 - 4 * a;
}

// The taps of one axis: element index (-1: reads 0) and weight.
struct AxisTaps {
    int64_t index[4];
    double weight[4];
    int count = 0;
};

class Axis {
public:
    Axis(size_t length, const GridSampleParams& p)
        : m_length(static_cast<int64_t>(length)), m_mode(p.mode), m_padding(p.padding), m_align(p.align_corners) {
        const double d = static_cast<double>(length);
        m_lo = m_align ? 0.0 : -0.5;
        m_hi = m_align ? d - 1 : d - 0.5;
    }

    AxisTaps taps(double normalised) const {
        AxisTaps t;
        const double d = static_cast<double>(m_length);
        double x = m_align ? (normalised + 1) / 2 * (d - 1) : ((normalised + 1) * d - 1) / 2;
        if (!std::isfinite(x)) {
            t.count = 1;
            t.index[0] = -1;
            t.weight[0] = 0;
            return t;
        }
        if (m_mode == GridMode::NEAREST)
            x = std::nearbyint(x);
        if (x < m_lo || x > m_hi) {
            // Cubic taps clamp one by one, the coordinate stays (as torch and onnxruntime do).
            if (m_padding == GridPadding::BORDER && m_mode != GridMode::CUBIC)
                x = std::clamp(x, 0.0, d - 1);
            else if (m_padding == GridPadding::BORDER)
                x = std::clamp(x, -4.0, d + 3);
            else if (m_padding == GridPadding::REFLECTION)
                x = reflect(x, m_lo, m_hi);
            else
                x = std::clamp(x, -4.0, d + 3);  // every tap outside stays outside
        }
        if (m_mode == GridMode::NEAREST) {
            t.count = 1;
            t.index[0] = element(static_cast<int64_t>(x));
            t.weight[0] = 1;
            return t;
        }
        const double base = std::floor(x);
        const double f = x - base;
        const auto i0 = static_cast<int64_t>(base);
        if (m_mode == GridMode::LINEAR) {
            t.count = 2;
            t.index[0] = element(i0);
            t.index[1] = element(i0 + 1);
            t.weight[0] = 1 - f;
            t.weight[1] = f;
            return t;
        }
        t.count = 4;
        cubic_coefficients(f, t.weight);
        for (int k = 0; k < 4; ++k)
            t.index[k] = element(i0 - 1 + k);
        return t;
    }

private:
    // The element read at index i under the padding mode; -1 for a 0.
    int64_t element(int64_t i) const {
        if (i >= 0 && i < m_length)
            return i;
        if (m_padding == GridPadding::ZEROS)
            return -1;
        if (m_padding == GridPadding::REFLECTION)
            i = static_cast<int64_t>(reflect(static_cast<double>(i), m_lo, m_hi));
        return std::clamp<int64_t>(i, 0, m_length - 1);
    }

    int64_t m_length;
    GridMode m_mode;
    GridPadding m_padding;
    bool m_align;
    double m_lo = 0, m_hi = 0;
};

}  // namespace grid_detail

// data [N, C, D...] and grid [N, O..., k] -> out [N, C, O...]; the taps of each output position
// are found once and serve every channel.
template <class T>
void grid_sample(const T* data, const T* grid, T* out, const GridSampleParams& p) {
    const size_t dims = p.in.size();
    std::vector<grid_detail::Axis> axes;
    std::vector<size_t> strides(dims, 1);
    size_t plane = 1;
    for (size_t a = dims; a-- > 0;) {
        strides[a] = plane;
        plane *= p.in[a];
    }
    for (size_t a = 0; a < dims; ++a)
        axes.emplace_back(p.in[a], p);
    const size_t taps_per_axis = p.mode == GridMode::CUBIC ? 4 : p.mode == GridMode::LINEAR ? 2 : 1;
    size_t max_taps = 1;
    for (size_t a = 0; a < dims; ++a)
        max_taps *= taps_per_axis;
    const size_t points = p.batch * p.out_points;
    parallel_for(points, grain_for(p.channels * max_taps * 2 + 64), [&](size_t begin, size_t end) {
        std::vector<int64_t> offsets(max_taps);
        std::vector<double> weights(max_taps);
        std::vector<grid_detail::AxisTaps> per_axis(dims);
        for (size_t point = begin; point < end; ++point) {
            const size_t n = point / p.out_points, o = point % p.out_points;
            const T* g = grid + point * dims;
            // The grid lists the innermost axis first.
            for (size_t a = 0; a < dims; ++a)
                per_axis[a] = axes[a].taps(static_cast<double>(g[dims - 1 - a]));
            size_t taps = 1;
            offsets[0] = 0;
            weights[0] = 1;
            for (size_t a = 0; a < dims; ++a) {
                const auto& t = per_axis[a];
                const auto stride = static_cast<int64_t>(strides[a]);
                for (size_t j = taps; j-- > 0;)
                    for (int k = t.count; k-- > 0;) {
                        const size_t slot = j * static_cast<size_t>(t.count) + static_cast<size_t>(k);
                        const bool zero = offsets[j] < 0 || t.index[k] < 0;
                        offsets[slot] = zero ? -1 : offsets[j] + t.index[k] * stride;
                        weights[slot] = weights[j] * t.weight[k];
                    }
                taps *= static_cast<size_t>(t.count);
            }
            for (size_t c = 0; c < p.channels; ++c) {
                const T* map = data + (n * p.channels + c) * plane;
                double sum = 0;
                for (size_t j = 0; j < taps; ++j)
                    if (offsets[j] >= 0)
                        sum += weights[j] * static_cast<double>(map[offsets[j]]);
                out[(n * p.channels + c) * p.out_points + o] = static_cast<T>(sum);
            }
        }
    });
}

}  // namespace qx::reference
