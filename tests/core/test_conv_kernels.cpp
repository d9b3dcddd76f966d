// The fast convolution kernels against reference::convolution: every algorithm (im2col and a
// product, the direct f32 kernel where the processor runs it, the automatic choice) over tables of
// shapes, strides, paddings, dilations, groups and batches; the fused epilogue against the
// separate operations it replaces; prepared filters; and the backward data pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/math.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/reference/convolution.hpp"
#include "quorvix/reference/pooling.hpp"
#include "quorvix/base/tensor.hpp"
#include "isa_cap.hpp"

using namespace qx;
using kernels::Activation;
using kernels::detail::ConvAlgorithm;

namespace {

template <class T>
std::vector<T> random_values(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<T> values(count);
    for (auto& v : values)
        v = static_cast<T>(dist(rng));
    return values;
}

// Agreement up to the rounding of another summation order over `terms` products of values in
// [-1, 1].
template <class T>
void expect_close(const std::vector<T>& actual, const std::vector<T>& expected, size_t terms) {
    ASSERT_EQ(actual.size(), expected.size());
    const double eps = std::is_same_v<T, float> ? 1e-6 : 1e-14;
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], eps * (4.0 + static_cast<double>(terms))) << "at " << i;
}

// Bit for bit, NaN equal to NaN.
template <class T>
void expect_same(const std::vector<T>& actual, const std::vector<T>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i]))
            ASSERT_TRUE(std::isnan(actual[i])) << "at " << i;
        else
            ASSERT_EQ(actual[i], expected[i]) << "at " << i;
    }
}

struct ConvCase {
    std::string name;
    size_t batch, groups, in_channels, out_channels;
    reference::ConvGeometry::Axes in, kernel, stride, dilation;
    std::array<int64_t, 3> pad_begin, pad_end;
};

// Result lengths as the operations compute them.
reference::ConvGeometry geometry(const ConvCase& c) {
    reference::ConvGeometry g;
    g.batch = c.batch;
    g.groups = c.groups;
    g.in_channels = c.in_channels;
    g.out_channels = c.out_channels;
    g.in = c.in;
    g.kernel = c.kernel;
    g.stride = c.stride;
    g.dilation = c.dilation;
    g.pad_begin = c.pad_begin;
    for (size_t a = 0; a < 3; ++a) {
        const int64_t padded = static_cast<int64_t>(c.in[a]) + c.pad_begin[a] + c.pad_end[a];
        const int64_t extent = static_cast<int64_t>((c.kernel[a] - 1) * c.dilation[a] + 1);
        g.out[a] = static_cast<size_t>((padded - extent) / static_cast<int64_t>(c.stride[a]) + 1);
    }
    return g;
}

const std::vector<ConvCase> conv_cases = {
    {"3x3 same", 2, 1, 3, 8, {1, 9, 11}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"3x3 valid stride 2", 1, 1, 4, 5, {1, 12, 13}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"asymmetric pads, stride 3", 2, 1, 2, 3, {1, 10, 17}, {1, 2, 4}, {1, 3, 2}, {1, 1, 1}, {0, 2, 0}, {0, 0, 3}},
    {"dilation 2", 1, 1, 3, 4, {1, 15, 14}, {1, 3, 3}, {1, 1, 1}, {1, 2, 3}, {0, 2, 1}, {0, 2, 1}},
    {"negative pads crop", 1, 1, 2, 3, {1, 10, 10}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, -1, 1}, {0, 2, -2}},
    {"pads wider than the window", 1, 1, 1, 2, {1, 3, 4}, {1, 2, 2}, {1, 2, 3}, {1, 1, 1}, {0, 4, 5}, {0, 3, 4}},
    {"1x1 pointwise", 3, 1, 16, 24, {1, 7, 9}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Fewer than 64 output channels on the pointwise kernel (from 24 with AVX-512): a partial block
    // of channels over positions past the last vector.
    {"1x1 into 40 channels, 14x14", 1, 1, 72, 40, {1, 14, 14}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"1x1 stride 2", 1, 1, 8, 6, {1, 9, 9}, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"1x1 padded", 1, 1, 4, 6, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"groups 1x1", 2, 4, 3, 5, {1, 6, 6}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"groups 3x3", 2, 3, 4, 2, {1, 8, 7}, {1, 3, 3}, {1, 1, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 0}},
    {"groups, 12 channels each", 3, 2, 3, 12, {1, 6, 21}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"depthwise", 2, 6, 1, 1, {1, 11, 12}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"depthwise stride 2 dilated", 1, 5, 1, 1, {1, 13, 14}, {1, 3, 5}, {1, 2, 2}, {1, 2, 1}, {0, 2, 2}, {0, 1, 3}},
    {"depthwise multiplier 3", 2, 4, 1, 3, {1, 7, 8}, {1, 5, 3}, {1, 1, 1}, {1, 1, 1}, {0, 2, 1}, {0, 2, 1}},
    {"1-D", 3, 1, 5, 4, {1, 1, 40}, {1, 1, 5}, {1, 1, 2}, {1, 1, 2}, {0, 0, 3}, {0, 0, 1}},
    {"1-D depthwise", 2, 4, 1, 2, {1, 1, 31}, {1, 1, 4}, {1, 1, 1}, {1, 1, 1}, {0, 0, 2}, {0, 0, 1}},
    {"3-D", 1, 1, 3, 4, {5, 6, 7}, {2, 3, 3}, {1, 2, 1}, {2, 1, 1}, {1, 1, 0}, {0, 1, 2}},
    {"3-D depthwise", 1, 3, 1, 1, {4, 5, 6}, {3, 3, 3}, {1, 1, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    {"3-D, 20 output channels", 2, 1, 2, 20, {4, 5, 19}, {3, 2, 3}, {2, 1, 1}, {1, 2, 1}, {1, 0, 1}, {1, 1, 1}},
    {"many channels, tiles and pieces", 1, 1, 70, 64, {1, 30, 31}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // The small network's layers: three input channels, and 32 into 64.
    {"3 into 16, 64 wide", 1, 1, 3, 16, {1, 64, 64}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"32 into 64, 16 wide", 2, 1, 32, 64, {1, 16, 16}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // The direct kernel's steps of three result rows (AVX-512) over rows of two vectors at stride
    // 2: a partial last step of two rows that reads the bottom padding, a partial block of
    // channels, an odd width.
    {"3x3 stride 2, steps of rows of two vectors", 1, 1, 5, 11, {1, 16, 45}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // Wide rows of many channels: the direct kernel cuts its runs of rows to bound its copies.
    {"runs of rows cut", 1, 1, 64, 9, {1, 20, 130}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"1x1 strides 2 and 3, 3-D", 2, 1, 5, 7, {3, 9, 10}, {1, 1, 1}, {2, 3, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // The last output along the row reads the end padding: no plain sub-grid of the data.
    {"1x1 stride 2, end padding", 1, 1, 3, 4, {1, 7, 8}, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 1}},
    // Too many positions for the rows form: the sub-grid is gathered by the im2col tiles.
    {"1x1 stride 2, tiles and pieces", 1, 1, 40, 72, {1, 47, 45}, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Depthwise over blocks of 8 and 16 channels: a partial last block, a block exactly filled,
    // result rows of every run length, strips of rows, asymmetric and negative pads.
    {"depthwise 37 channels 5x5 stride 2", 2, 37, 1, 1, {1, 15, 23}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2}},
    {"depthwise 16 channels 7x7", 1, 16, 1, 1, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"depthwise 24 channels dilated, cropped", 1, 24, 1, 1, {1, 9, 45}, {1, 3, 2}, {1, 1, 3}, {1, 2, 1}, {0, -1, 2}, {0, 3, 0}},
    {"depthwise strips of rows", 1, 17, 1, 1, {1, 40, 130}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"depthwise window in the padding", 1, 9, 1, 1, {1, 3, 4}, {1, 2, 2}, {1, 2, 3}, {1, 1, 1}, {0, 4, 5}, {0, 3, 4}},
    // Windows 5 wide in the blocked form (their taps along the row unrolled with AVX-512): a 7x7
    // plane of two images, and a 3x5 window dilated along rows of 9.
    {"depthwise blocked 5x5 on 7x7", 2, 20, 1, 1, {1, 7, 7}, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2}},
    {"depthwise blocked 3x5 dilated", 1, 20, 1, 1, {1, 7, 9}, {1, 3, 5}, {1, 1, 1}, {1, 1, 2}, {0, 1, 4}, {0, 1, 4}},
    // Rows narrower than a vector, transposed as one run across row ends: a cropped first column
    // and last columns no window reads, a partial last block of channels.
    {"depthwise narrow rows, cropped", 1, 20, 1, 1, {1, 11, 9}, {1, 3, 2}, {1, 2, 2}, {1, 1, 1}, {0, 1, -1}, {0, 1, -2}},
    {"depthwise wide rows, first column cropped", 1, 18, 1, 1, {1, 6, 20}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, -1}, {0, 1, 0}},
    // Rows read at stride 1 and wide enough for the planar form (32 and more results with
    // AVX-512, 64 with AVX2): a partial last vector, row blocks that leave rows over, stride 2
    // down the plane only, a dilated 5x5 window cropped on the right.
    {"depthwise planar 5x5, 67 wide", 1, 19, 1, 1, {1, 13, 67}, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2}},
    {"depthwise planar, stride 2 down", 2, 21, 1, 1, {1, 11, 70}, {1, 3, 3}, {1, 2, 1}, {1, 1, 1}, {0, 1, 0}, {0, 0, 1}},
    {"depthwise planar dilated, cropped", 1, 5, 1, 1, {1, 9, 40}, {1, 3, 5}, {1, 1, 1}, {1, 2, 2}, {0, 2, 3}, {0, 1, -1}},
    // Rows of one vector with AVX-512 (12 to 16 results), read from the planes by the square
    // windows and copied as one load and store over cleared padding by the others: rows of 14 in
    // one strip, rows exactly a vector wide, a 5x5 window with a shorter end pad, a 3x5 window,
    // and a 16-channel block left partial.
    {"depthwise planar rows of one vector, 14 wide", 1, 36, 1, 1, {1, 14, 14}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"depthwise planar rows of one vector, 16 wide", 2, 5, 1, 1, {1, 6, 16}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"depthwise planar rows of one vector, 5x5", 1, 19, 1, 1, {1, 9, 13}, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {0, 2, 2}, {0, 2, 1}},
    {"depthwise planar rows of one vector, 3x5 window", 1, 20, 1, 1, {1, 10, 14}, {1, 3, 5}, {1, 1, 1}, {1, 1, 1}, {0, 1, 2}, {0, 1, 2}},
    // The 3x3 window at stride 1 that loads each padded row once for the result rows it serves:
    // seven rows (blocks of every height left over), no padding at the right end.
    {"depthwise planar 3x3, rows left over", 1, 18, 1, 1, {1, 7, 75}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 0}},
    // Square windows at stride 1 read from the planes with AVX-512, masked loads at the row ends:
    // a cropped first column and a longer end pad, and rows of two vectors both reaching outside.
    {"depthwise 3x3 from planes at stride 1, cropped", 1, 20, 1, 1, {1, 10, 45}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, -1}, {0, 1, 2}},
    {"depthwise 5x5 from planes at stride 1, 28 wide", 1, 17, 1, 1, {1, 9, 28}, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2}},
    // Rows read at stride 2 straight from the planes with AVX-512 (results filling three quarters
    // of their vectors): windows 3, 2 and 1 wide (a last tap without its pair),
    // loads past either end of the row, runs of 4 inner vectors and the rest, rows of the window
    // above and below the plane, stride 1 or dilated down it, a cropped top.
    {"depthwise from planes 3x3, 57 wide", 2, 19, 1, 1, {1, 13, 113}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"depthwise from planes 5x3, 30 wide", 1, 21, 1, 1, {1, 11, 60}, {1, 5, 3}, {1, 2, 2}, {1, 1, 1}, {0, 2, 1}, {0, 2, 1}},
    {"depthwise from planes 3x2, cropped", 1, 9, 1, 1, {1, 12, 50}, {1, 3, 2}, {1, 1, 2}, {1, 2, 1}, {0, -1, 0}, {0, 2, 1}},
    {"depthwise from planes, 150 wide", 1, 17, 1, 1, {1, 5, 300}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // A 5x5 window at stride 2 both ways, each row split once for the result rows it serves:
    // inner vectors in a run of three, rows left over from the blocks of two, a shorter end pad.
    {"depthwise from planes 5x5, 70 wide", 1, 17, 1, 1, {1, 17, 140}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1}, {0, 2, 2}, {0, 2, 1}},
    // Square windows at stride 2 both ways split once into phase rows: strips of 8 rows over 125
    // results (the last strip shorter), no left pad; a 5x5 window on a cropped first column with
    // a longer end pad, two images.
    {"depthwise phase rows 3x3, strips of rows", 1, 18, 1, 1, {1, 45, 250}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 0}, {0, 0, 1}},
    {"depthwise phase rows 5x5, cropped", 2, 17, 1, 1, {1, 11, 67}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1}, {0, 2, -1}, {0, 1, 2}},
    {"depthwise from planes 1x1, 16 wide", 1, 8, 1, 1, {1, 9, 31}, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Small images of many output channels and input terms: the positions become the product's
    // rows (a partial last block of rows), the channels its columns (a partial last panel where 32
    // do not divide them); odd depths, and depths past the product's range of K.
    {"rows: 7x7 1x1", 2, 1, 200, 64, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"rows: 7x7 3x3", 2, 1, 21, 96, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"rows: 14x14 to 7x7 stride 2, groups", 1, 2, 25, 32, {1, 14, 14}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"rows: 1x1 stride 2 to 7x7", 2, 1, 161, 48, {1, 13, 13}, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"rows: 14x14 3x3", 1, 1, 41, 64, {1, 14, 14}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"rows: depth past 256", 1, 1, 40, 32, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"rows: 3x3 image, 33 channels", 3, 1, 65, 33, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Depths of several of the product's ranges of K, one ending inside a channel's window: the
    // columns are gathered and laid out by ranges of K, in place for the 1x1 window.
    {"rows: 1x1 in place, three ranges of K", 1, 1, 600, 40, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"rows: stride 2, ranges inside windows, stacked", 3, 1, 60, 48, {1, 13, 14}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // Runs of three stacked images, the last one of two: chunks of rows cross images.
    {"rows: runs of images, the last shorter", 5, 1, 20, 64, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // Results hardly larger than their padding: the taps that read zeros only are cut away (on
    // one axis or all, after a cropped axis, keeping a padding before the dilated window).
    {"cut: 3-D 1x1x1 result", 2, 1, 8, 12, {1, 1, 1}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    {"cut: 3-D 1x2x2 result, groups", 2, 2, 5, 7, {1, 2, 2}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    {"cut: 3-D stride 2 to 1x1x1", 1, 1, 6, 20, {1, 2, 2}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    {"cut: one row, cropped columns", 2, 1, 3, 4, {1, 1, 8}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, -1}, {0, 1, 0}},
    {"cut: dilated, a padding kept", 1, 1, 4, 5, {1, 3, 3}, {1, 3, 3}, {1, 1, 1}, {1, 2, 2}, {0, 1, 1}, {0, 1, 1}},
    {"cut: depthwise 2x2 image, 5x5 window", 2, 6, 1, 1, {1, 2, 2}, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2}},
    // 3x3 at stride 1 in 2x2 tiles: blocks of tiles that end within a row of tiles, odd result
    // sizes (the last tile half outside), no padding, asymmetric padding, a single row of tiles.
    {"winograd: blocks cut rows of tiles", 2, 1, 40, 36, {1, 45, 47}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"winograd: valid, odd sizes", 1, 1, 9, 70, {1, 12, 17}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"winograd: asymmetric pads, groups", 2, 2, 5, 7, {1, 7, 6}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 2}, {0, 2, 0}},
    {"winograd: one row of tiles", 1, 1, 64, 64, {1, 2, 30}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 1}, {0, 1, 1}},
    // 1x1 at stride 1 read from the planes: blocks of channels and of vectors of positions with
    // partial last ones, tiles of positions cut by the depth, groups, depth of one and 3-D data.
    {"pointwise: 16 into 64, tail of 27", 1, 1, 16, 64, {1, 23, 29}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: channels off the blocks", 2, 1, 37, 13, {1, 9, 11}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: several tiles", 1, 1, 8, 65, {1, 50, 51}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: groups, depth 1", 2, 3, 1, 67, {1, 8, 8}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: deep, 7x7", 1, 1, 300, 70, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: 3-D, 30 positions", 2, 1, 6, 71, {3, 2, 5}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // A strided 1x1 gathered into the pointwise kernel's planes: strides 2 and 3, a stride along
    // the depth, inputs longer than the sub-grid needs, groups.
    {"pointwise: gathered at strides 2 and 3", 2, 2, 9, 66, {3, 23, 40}, {1, 1, 1}, {2, 2, 3}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Rows read at stride 2 from 71 and 70 columns: whole vectors of even columns, then a part
    // that ends on the row's last column or the one before it.
    {"direct: stride 2 over 71 columns", 1, 1, 24, 20, {1, 9, 71}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}},
    // Shapes whose automatic choice depends on the instruction set: 16 tiles of a 7x7 image
    // (Winograd with AVX2, the rows form with AVX-512), 2304 terms per output at stride 2 (direct
    // with AVX-512, the rows form with AVX2).
    {"auto: 3x3 on a 7x7 image", 1, 1, 64, 64, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"auto: 256 channels 3x3 stride 2", 1, 1, 256, 10, {1, 6, 28}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"direct: stride 2 over 70 columns, 5x5", 1, 1, 3, 9, {1, 8, 70}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1}, {0, 2, 0}, {0, 1, 1}},
    {"direct: 7x7 stride 2, three columns of padding, two images", 2, 1, 3, 20, {1, 12, 41}, {1, 7, 7}, {1, 2, 2}, {1, 1, 1}, {0, 3, 3}, {0, 3, 2}},
    // 1x1 at stride 1: positions past the last whole vector as dot products (the 49th of 7x7, the
    // last 4 of 14x14 with AVX-512; 2 of 42 with AVX2, 3 of 35 with AVX-512) next to masked
    // vectors on the other path, deep tiles in several passes over the input channels, depths off
    // the vector, odd channel counts, batch 2 and groups.
    {"pointwise: 7x7 in two passes, batch 2", 2, 1, 200, 13, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: 14x14, depth 150", 1, 1, 150, 70, {1, 14, 14}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: 42 positions, groups", 2, 2, 20, 9, {1, 6, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: 35 positions", 1, 1, 33, 7, {1, 5, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: gathered onto 7x7", 2, 1, 40, 20, {1, 14, 14}, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Small images of one tile each run several to a tile, their vectors side by side in a panel,
    // each block of channels over all of them and then each image's dot product: 11 images as one
    // tile, in pieces of 8 channels from two threads on; deep ones as three tiles of 3, in pieces of
    // 16 and 4 channels on two threads.
    {"pointwise: 7x7 images together, batch 11", 11, 1, 70, 29, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: deep 7x7 images together, batch 9", 9, 1, 600, 20, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Tiles of 256 output channels and more pack their data into a panel first: whole blocks of
    // positions and a short last one, tiles of one block (deep) and the dot products beside them.
    {"pointwise: packed, tiles of 64 and 7", 1, 1, 300, 260, {1, 9, 15}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: packed 14x14, batch 2", 2, 1, 20, 256, {1, 14, 14}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Planes off the cache lines (169 floats apart) pack from 128 channels: on two and three
    // threads pieces of 136 channels over tiles of 64 and 105 positions (two whole vectors and a
    // masked one past the last block) read a packed panel each.
    {"pointwise: pieces packed, planes off the lines", 1, 1, 40, 260, {1, 13, 13}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // More output channels than tiles: the threads share the transformed data and split the
    // channels, in pieces of whole blocks of rows with a short last one, over images and groups.
    {"winograd: channels split, groups", 2, 2, 24, 53, {1, 4, 5}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"winograd: channels split, 14x14", 1, 1, 20, 150, {1, 14, 14}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // 49 tiles: on the product's rows (its blocks of 12 and 6 tiles, 72 channels on its columns);
    // automatic, so that the filters are prepared in that form and given back from it.
    {"winograd: tiles on the product's rows", 1, 1, 64, 72, {1, 14, 14}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // Four steps of rows over two depths: at eight threads, pieces of output channels that read
    // the data rows copied once for every depth.
    {"direct: 3-D, pieces of channels", 1, 1, 5, 20, {3, 2, 36}, {2, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // 196 tiles at two and three threads (and five with AVX2): equal blocks of whole panels (of
    // whole blocks of the product's rows with AVX-512, where the tiles lie on them), and the 4
    // tiles left over in pieces of the output channels, the last piece short.
    // 785 positions at two threads: four tiles of 192, 192, 192 and 208 (the last takes the rest
    // and the one dot-product position).
    {"pointwise: the last tile takes the rest", 1, 1, 20, 256, {1, 5, 157}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"winograd: tiles left over in pieces of channels", 1, 1, 8, 40, {1, 28, 28}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // Fewer positions than a block of rows: a 2x2 image's four (three images stacked into one
    // product), a row of three.
    {"rows: 2x2 images stacked", 3, 1, 70, 40, {1, 2, 2}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"rows: a row of three positions", 2, 1, 33, 20, {1, 1, 3}, {1, 1, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 1}, {0, 0, 1}},
    // 784 positions of 300 channels: tiles of 64, the 16 left joining the twelfth tile at two and
    // three threads (whole rounds), a tile of their own at five.
    {"pointwise: a short last tile joins the one before", 1, 1, 300, 20, {1, 28, 28}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // One image on several threads, a range of positions per thread: ranges of whole vectors cut
    // into tiles of 64 positions by the depth, the last range with the partial vector (AVX2) or
    // the dot products (AVX-512) of 1636 positions.
    {"pointwise: ranges of several tiles", 1, 1, 300, 20, {1, 4, 409}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // 2145 positions: from two to eight threads a range per thread, each cut into slices of
    // vectors that other threads take over (three of 5 or 6 vectors at eight threads with AVX-512),
    // the image's last slice with the dot product of the last position.
    {"pointwise: slices of the ranges", 1, 1, 24, 40, {1, 33, 65}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // One step of result rows whose copied data rows have padding both above and below them (a
    // 5x5 window at stride 2 over three data rows), over three blocks of output channels.
    {"direct: one step, padding above and below its rows", 1, 1, 3, 20, {1, 3, 40}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2}},
    // Two images of 7 result rows (steps of 3, 3 and 1 with AVX-512): at three and eight threads
    // the direct kernel's ranges of units end inside steps and images.
    {"direct: ranges over a last step of one row, two images", 2, 1, 16, 40, {1, 13, 30}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // 10 steps of 3 rows (28 of 1 with AVX2) by 8 blocks: at eight threads (and three with AVX-512)
    // each range in two slices that other threads take over, starting inside steps.
    {"direct: ranges in two slices at eight threads", 1, 1, 8, 64, {1, 56, 56}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // More output channels than tiles, the tiles on the product's rows: the threads transform the
    // 6 tiles channel by channel into one buffer, multiply the 16 points into all 41 channels
    // (whole points per thread, unequal shares at three and five), then turn the products of
    // pieces of 32 and 9 channels into outputs.
    {"winograd: tiles transformed once, pieces of channels", 1, 1, 48, 41, {1, 5, 4}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // One chunk of rows (two 3x3 images stacked) and fewer output channels than the patch: the
    // threads cut the product along the input channels of each group (unequal slices of 24 at
    // five threads) and sum the slices' products by pieces of channels (8, 8 and 4 at five).
    {"rows: two groups cut along their input channels", 2, 2, 24, 20, {1, 3, 3}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // Slices of 35 input channels at two threads (315 rows of K, the second slice from row 315 of
    // the filters): each gathered into the product's row blocks over two of its ranges of K, the
    // first ending inside a channel's window.
    {"rows: slices of the input channels over two ranges of K", 1, 1, 70, 32, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // Stride 2 on the product's rows, 133 positions of rows of 19: the window's columns gathered a
    // run of whole result rows at a time between rows in the top and bottom padding, each row
    // with a padded first column and (kw 2) a last one past the data; at two to five threads
    // blocks of 12 rows start inside result rows.
    {"rows: stride 2, runs of whole result rows", 2, 1, 30, 32, {1, 13, 37}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // Winograd's tiles transformed once over two images of 9 tiles (5x6, a shorter last row of
    // tiles): each image's tiles in its own part of the shared buffer, the 32 points' products cut
    // into shares that cross from one image to the other (at three, five and six threads), each
    // piece of channels (32 and 18; with AVX2 where four threads take part, 16, 16, 16 and 2)
    // written to its own image.
    {"winograd: tiles transformed once, two images in pieces of channels", 2, 1, 20, 50, {1, 5, 6}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // More output channels than twice the tiles, the 64 tiles of a 16x16 image on the product's
    // columns (the filters as A) on either instruction set: the tiles transformed once, then
    // pieces of the 130 channels (a short last one) over all points.
    {"winograd: tiles transformed once, on the product's columns", 1, 1, 8, 130, {1, 16, 16}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // The tiles on the product's rows on either instruction set, their outputs turned from vectors
    // of channels into rows: 65 tiles in rows of 13 (vectors of 8 tiles and one of 5), the last
    // tile of a row half outside, a last row of tiles with one output row, 21 channels (a short
    // last vector of them), two images.
    {"winograd: tiles on rows, short vectors of tiles and channels", 2, 1, 12, 21, {1, 9, 25}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // 1x1 layers onto 7x7 in a batch on the product's rows: the columns gathered rather than read
    // in place, runs of three and two of five images stacked; three images read at stride 2.
    {"rows: 1x1 on 7x7, five images stacked", 5, 1, 200, 64, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"rows: 1x1 stride 2 onto 7x7, three images stacked", 3, 1, 200, 32, {1, 13, 14}, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // Images of one position (excitation layers): the dot products of each channel's weights with
    // the column, blocks of 6 channels and a narrower last one, depths off the vector (a masked
    // last load) and of several vectors, channels cut into a piece per thread (57, 57, 57, 57 and
    // 53 at five threads), groups and images.
    {"pointwise: one position, 600 into 281", 1, 1, 600, 281, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"pointwise: one position, groups, batch 3", 3, 2, 21, 40, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // The rows form's blocks gathered through each tap's offsets: a window over three axes,
    // dilated, strided and padded unevenly (84 positions, blocks crossing the two images).
    {"rows: 3D window, dilated, padded unevenly", 2, 1, 20, 32, {4, 7, 8}, {2, 3, 3}, {1, 2, 1}, {2, 1, 2}, {1, 1, 2}, {0, 1, 1}},
    // With AVX-512 planes on the cache lines (160 floats apart) pack from 128 channels too: 131
    // channels (blocks of six and one of five) over two whole blocks of positions and a short one of
    // two vectors, a depth off the vector; the panel's rows come without requests.
    {"pointwise: packed from 128 channels, planes on the lines", 1, 1, 37, 131, {1, 10, 16}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // An image of one tile on two threads as four pieces of 136, 136, 136 and 114 channels over all
    // its positions, each packing its data; far weights (over 64K) asked for ahead; 195 positions:
    // three dot products with AVX-512, a short vector with AVX2. From three threads on, the pieces
    // would be too narrow to pack, and tiles of positions times pieces run instead.
    {"pointwise: an image whole in pieces of channels", 1, 1, 130, 522, {1, 13, 15}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // An image of a few narrow tiles whose data the cache holds: on two threads one tile of all 195
    // positions (an odd depth) in pieces of 16, 16 and 11 channels, unpacked, on either instruction
    // set; from three threads on, tiles of positions times pieces.
    {"pointwise: narrow tiles whole in pieces of channels on two threads", 1, 1, 97, 43, {1, 13, 15}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    // The direct kernel's padded rows end with the last vector its results read: the lanes past a
    // row's results read on into the next phase or row (rows of 28 and 14 at stride 2 in phases
    // of two vectors and one), and the last row's into the vector past the copies; rows whose
    // third tap reads one column past a whole vector (16 results at stride 2, 15 at stride 1) take
    // a vector more.
    {"direct: rows of 28 at stride 2, phases of two vectors", 1, 1, 9, 20, {1, 9, 56}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"direct: rows of 14 at stride 2, phases of one vector", 2, 1, 6, 9, {1, 8, 28}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"direct: rows of 16 at stride 2, phases of 17 columns", 1, 1, 5, 11, {1, 7, 32}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"direct: rows of 15 at stride 1, rows of 17 columns", 1, 1, 4, 10, {1, 5, 15}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    // 784 tiles on the product's columns, a block per thread at two, three, four and eight threads
    // (96 tiles at eight) and the 16 left in pieces of channels: each block in slices of one panel
    // that threads done with their own take over, a thread's share of the pieces after them.
    {"winograd: blocks in slices of a panel", 1, 1, 8, 24, {1, 56, 56}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
};

// Rows of every width from one vector's lanes to several runs of vectors, against block sizes of
// output channels; windows of other widths with strides and dilations along the row.
std::vector<ConvCase> row_cases() {
    std::vector<ConvCase> cases;
    const size_t widths[] = {1, 5, 8, 9, 16, 17, 24, 25, 31, 33, 40, 57, 64, 65};
    const size_t channels[] = {1, 4, 5, 8, 12, 17};
    for (size_t i = 0; i < std::size(widths); ++i) {
        const size_t w = widths[i], oc = channels[i % std::size(channels)];
        cases.push_back({"width " + std::to_string(w) + ", " + std::to_string(oc) + " channels", 2, 1, 3, oc,
                         {1, 4, w}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}});
    }
    for (const size_t kw : {1, 2, 5, 7})
        for (const size_t stride : {1, 2, 3})
            for (const size_t dilation : {1, 2}) {
                const int64_t pad = static_cast<int64_t>((kw - 1) * dilation / 2);
                cases.push_back({"kw " + std::to_string(kw) + " stride " + std::to_string(stride) + " dilation " +
                                     std::to_string(dilation),
                                 1, 1, 2, 6, {1, 5, 29}, {1, 2, kw}, {1, 1, stride}, {1, 1, dilation}, {0, 0, pad},
                                 {0, 1, pad + 1}});
            }
    return cases;
}

std::vector<ConvCase> all_cases() {
    auto cases = conv_cases;
    for (auto& c : row_cases())
        cases.push_back(c);
    return cases;
}

template <class T>
std::vector<ConvAlgorithm> algorithms() {
    std::vector<ConvAlgorithm> list{ConvAlgorithm::automatic, ConvAlgorithm::im2col};
    if (std::is_same_v<T, float> && kernels::detail::direct_available({})) {
        list.push_back(ConvAlgorithm::direct);
        list.push_back(ConvAlgorithm::winograd);
    }
    list.push_back(ConvAlgorithm::depthwise);
    return list;
}

const char* name_of(ConvAlgorithm a) {
    switch (a) {
    case ConvAlgorithm::direct:
        return "direct";
    case ConvAlgorithm::im2col:
        return "im2col";
    case ConvAlgorithm::depthwise:
        return "depthwise";
    case ConvAlgorithm::winograd:
        return "winograd";
    default:
        return "automatic";
    }
}

template <class T>
struct Inputs {
    reference::ConvGeometry g;
    std::vector<T> data, filters, bias;
    size_t out_size;

    explicit Inputs(const ConvCase& c) : g(geometry(c)) {
        data = random_values<T>(g.batch * g.groups * g.in_channels * g.in_size(), 11);
        filters = random_values<T>(g.groups * g.out_channels * g.in_channels * g.kernel_size(), 12);
        bias = random_values<T>(g.groups * g.out_channels, 13);
        out_size = g.batch * g.groups * g.out_channels * g.out_size();
    }

    std::vector<T> run(ConvAlgorithm algorithm, const kernels::Epilogue<T>& e = {},
                       const kernels::PreparedFilters* prepared = nullptr) const {
        std::vector<T> out(out_size, T(99));
        kernels::detail::convolution(data.data(), filters.data(), out.data(), g, e, prepared, algorithm);
        return out;
    }
};

template <class T>
void check_algorithms(const ConvCase& c) {
    SCOPED_TRACE(c.name);
    const Inputs<T> in(c);
    std::vector<T> expected(in.out_size);
    reference::convolution(in.data.data(), in.filters.data(), expected.data(), in.g);
    for (const auto isa : std::is_same_v<T, float> ? test::vector_isas() : std::vector{kernels::cpu_isa()}) {
        const test::IsaCap cap(isa);
        for (const auto algorithm : algorithms<T>()) {
            SCOPED_TRACE(::testing::Message() << name_of(algorithm) << " isa " << static_cast<int>(isa));
            expect_close(in.run(algorithm), expected, in.g.in_channels * in.g.kernel_size());
        }
    }
}

// The separate Add of a per-channel bias and the activation, as the operations compute them.
template <class T>
std::vector<T> separately(std::vector<T> y, const reference::ConvGeometry& g, const kernels::Epilogue<T>& e) {
    const size_t channels = g.groups * g.out_channels, size = g.out_size();
    for (size_t i = 0; i < y.size(); ++i) {
        T x = y[i];
        if (e.bias)
            x = x + e.bias[i / size % channels];
        if (e.residual)
            x = x + e.residual[i];
        if (e.activation == Activation::relu)
            x = x < T(0) ? T(0) : x;
        else if (e.activation == Activation::clamp)
            x = x < e.low ? e.low : (x > e.high ? e.high : x);
        y[i] = x;
    }
    if (e.activation == Activation::sigmoid)
        kernels::Sigmoid{}(y.data(), y.data(), y.size());
    else if (e.activation == Activation::tanh)
        kernels::Tanh{}(y.data(), y.data(), y.size());
    else if (e.activation == Activation::hswish)
        kernels::HSwish{}(y.data(), y.data(), y.size());
    return y;
}

template <class T>
class ConvKernels : public ::testing::Test {};
using ConvTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ConvKernels, ConvTypes);

TYPED_TEST(ConvKernels, EveryAlgorithmMatchesReference) {
    for (const auto& c : all_cases())
        check_algorithms<TypeParam>(c);
    // One thread runs the whole range of items in one chunk: runs cross images, depths and pieces.
    ThreadArena(1).execute([] {
        for (const size_t i : {size_t{0}, size_t{19}, size_t{23}})
            check_algorithms<TypeParam>(conv_cases[i]);
    });
    // Tiles and pieces of channels as three threads split them; the strided 1x1 gathers in its tiles.
    ThreadArena(3).execute([] {
        for (const size_t i : {size_t{0}, size_t{20}, size_t{22}, size_t{26}})
            check_algorithms<TypeParam>(conv_cases[i]);
    });
    // The rows form cuts its product into chunks of rows and groups of channels by the threads (and
    // on one thread takes a product per image where more threads stack several), the 1x1 path its
    // positions into tiles and its channels into pieces, Winograd its tiles into blocks or its
    // channels into pieces.
    for (const size_t threads : {1, 2, 3, 5})
        ThreadArena(threads).execute([] {
            for (const auto& c : conv_cases)
                if (c.name.rfind("rows:", 0) == 0 || c.name.rfind("pointwise:", 0) == 0 ||
                    c.name.rfind("winograd:", 0) == 0)
                    check_algorithms<TypeParam>(c);
        });
    // 196 tiles into 40 channels at four and eight threads: on the product's rows (AVX-512) a block
    // of 48 or 24 tiles (whole blocks of its rows) per thread and the 4 left in pieces of 32 and 8
    // channels; at seven, where eight blocks of 24 would take two rounds, seven blocks of 28.
    // 784 tiles at four and eight threads: a block per thread in slices of a panel.
    for (const size_t threads : {4, 7, 8})
        ThreadArena(threads).execute([] {
            for (const auto& c : conv_cases)
                if (c.name == "winograd: tiles left over in pieces of channels" ||
                    c.name == "winograd: blocks in slices of a panel")
                    check_algorithms<TypeParam>(c);
        });
    // Winograd's shared tiles at four, six and eight threads: the points cut evenly and not.
    for (const size_t threads : {4, 6, 8})
        ThreadArena(threads).execute([] {
            for (const auto& c : conv_cases)
                if (c.name.rfind("winograd: tiles transformed once", 0) == 0 ||
                    c.name.rfind("winograd: channels split", 0) == 0)
                    check_algorithms<TypeParam>(c);
        });
    // The direct kernel cuts few steps of rows into one range of step-blocks per thread (none at
    // one thread; ranges that start and end inside steps from two threads on), and the automatic
    // choice runs at each.
    for (const size_t threads : {1, 2, 3, 4, 5, 8})
        ThreadArena(threads).execute([] {
            for (const auto& c : conv_cases)
                if (c.name.rfind("direct:", 0) == 0 || c.name.rfind("auto:", 0) == 0)
                    check_algorithms<TypeParam>(c);
        });
}

// The cases whose names start with `prefix` give the bits of one thread on each of `threads`,
// under every vector instruction set.
void expect_same_bits_on_threads(const std::string& prefix, ConvAlgorithm algorithm,
                                 std::initializer_list<size_t> threads) {
    for (const auto& c : conv_cases) {
        if (c.name.rfind(prefix, 0) != 0)
            continue;
        SCOPED_TRACE(c.name);
        const Inputs<float> in(c);
        for (const auto isa : test::vector_isas()) {
            const test::IsaCap cap(isa);
            std::vector<float> one;
            ThreadArena(1).execute([&] { one = in.run(algorithm); });
            for (const size_t count : threads)
                ThreadArena(count).execute([&] { EXPECT_EQ(in.run(algorithm), one) << count; });
        }
    }
}

// A depthwise result is summed by one strip whatever cuts the strips: one thread, three and
// eight give the same bits, in every form (blocked, planar, read from the planes).
TEST(ConvKernels, DepthwiseResultsDoNotDependOnTheThreads) {
    expect_same_bits_on_threads("depthwise", ConvAlgorithm::depthwise, {3, 8});
}

// A 1x1 result is one sum per position in a fixed order, however the positions and channels are
// cut (ranges per thread and their slices, tiles, pieces): every count of threads gives the bits
// of one thread.
TEST(ConvKernels, PointwiseResultsDoNotDependOnTheThreads) {
    expect_same_bits_on_threads("pointwise", ConvAlgorithm::automatic, {2, 3, 4, 5, 7, 8});
}

// A direct result is one sum per output over the taps in a fixed order, whichever thread runs its
// step and block of channels: whole steps taken as threads come free, and equal ranges of
// step-blocks that start and end inside steps and images (each copying those steps' rows again),
// give the bits of one thread.
TEST(ConvKernels, DirectResultsDoNotDependOnTheThreads) {
    expect_same_bits_on_threads("direct", ConvAlgorithm::direct, {2, 3, 5, 8});
}

TYPED_TEST(ConvKernels, EpilogueMatchesTheSeparateOperations) {
    using T = TypeParam;
    const ConvCase nan_case{"a NaN in the data", 1, 1, 2, 5, {1, 6, 9}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}};
    // Depthwise strips, 1x1 tiles and the direct kernel apply HSwish in their registers: results
    // past both of its bends, NaN and infinities, in the depthwise planar and blocked forms (stride
    // 1) and read from the planes (stride 2), in 1x1 blocks, their narrower tails and the dot
    // products past the last vector (196 positions), and in direct rows of a strided stem.
    const std::vector<ConvCase> extreme_cases = {
        {"pointwise extremes, 14x14", 1, 1, 20, 30, {1, 14, 14}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
        {"direct extremes, stride 2", 1, 1, 3, 16, {1, 5, 80}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
        {"depthwise extremes, 40 wide", 1, 18, 1, 1, {1, 9, 40}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
        {"depthwise extremes, stride 2", 1, 18, 1, 1, {1, 9, 60}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
        {"depthwise extremes, 7x7", 1, 18, 1, 1, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
        {"depthwise extremes, 14x14", 1, 18, 1, 1, {1, 14, 14}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
        {"depthwise extremes, 5x5 stride 2", 1, 18, 1, 1, {1, 11, 60}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2}}};
    auto cases = conv_cases;
    cases.push_back(nan_case);
    cases.insert(cases.end(), extreme_cases.begin(), extreme_cases.end());
    const auto check = [&](const ConvCase& c) {
        SCOPED_TRACE(c.name);
        Inputs<T> in(c);
        if (c.name == nan_case.name)
            in.data[20] = std::numeric_limits<T>::quiet_NaN();
        if (c.name.find("extremes") != std::string::npos) {
            for (auto& v : in.data)
                v *= T(8);
            in.data[20] = std::numeric_limits<T>::quiet_NaN();
            in.data[in.data.size() / 2] = std::numeric_limits<T>::infinity();
            in.data[in.data.size() - 5] = -std::numeric_limits<T>::infinity();
        }
        const std::vector<T> residual = random_values<T>(in.out_size, 14);
        std::vector<kernels::Epilogue<T>> epilogues(11);
        epilogues[0].bias = in.bias.data();
        epilogues[1].bias = in.bias.data();
        epilogues[1].activation = Activation::relu;
        epilogues[2].activation = Activation::relu;
        epilogues[3].bias = in.bias.data();
        epilogues[3].activation = Activation::clamp;
        epilogues[3].low = T(-0.5);
        epilogues[3].high = T(0.75);
        epilogues[4].bias = in.bias.data();
        epilogues[4].activation = Activation::sigmoid;
        epilogues[5].activation = Activation::tanh;
        // A residual connection's other branch, added before the activation.
        epilogues[6].bias = in.bias.data();
        epilogues[6].residual = residual.data();
        epilogues[6].activation = Activation::relu;
        epilogues[7].residual = residual.data();
        epilogues[7].activation = Activation::sigmoid;
        epilogues[8].residual = residual.data();
        epilogues[9].bias = in.bias.data();
        epilogues[9].activation = Activation::hswish;
        // HSwish after the residual, as the separate operations would.
        epilogues[10].bias = in.bias.data();
        epilogues[10].residual = residual.data();
        epilogues[10].activation = Activation::hswish;
        for (const auto isa : std::is_same_v<T, float> ? test::vector_isas() : std::vector{kernels::cpu_isa()}) {
            const test::IsaCap cap(isa);
            for (const auto algorithm : algorithms<T>()) {
                SCOPED_TRACE(::testing::Message() << name_of(algorithm) << " isa " << static_cast<int>(isa));
                const auto plain = in.run(algorithm);
                for (size_t k = 0; k < epilogues.size(); ++k) {
                    SCOPED_TRACE(::testing::Message() << "epilogue " << k);
                    expect_same(in.run(algorithm, epilogues[k]), separately(plain, in.g, epilogues[k]));
                }
            }
        }
    };
    for (const auto& c : cases)
        check(c);
    // Small 1x1 images several to a tile (on one and two threads): each image's bias, residual and
    // activation at its own place; likewise each piece of channels of an image kept whole.
    for (const size_t threads : {1, 2})
        ThreadArena(threads).execute([&] {
            for (const auto& c : conv_cases)
                if (c.name.find("images together") != std::string::npos ||
                    c.name.find("whole in pieces") != std::string::npos)
                    check(c);
        });
}

// A 1x1 layer and the depthwise layer after it, each with its own epilogue.
struct PairCase {
    std::string name;
    size_t batch, depth, channels;
    reference::ConvGeometry::Axes in, kernel, stride, dilation;
    std::array<int64_t, 3> pad_begin, pad_end;
    Activation first, second;
};

// Bias and the activation (clamp between 0 and 6) of a layer of these biases.
kernels::Epilogue<float> pair_epilogue(const std::vector<float>& bias, Activation activation) {
    kernels::Epilogue<float> e;
    e.bias = bias.data();
    e.activation = activation;
    e.low = 0.0f;
    e.high = 6.0f;
    return e;
}

// A pair's run(out) under each vector instruction set (where available() there) on one to five
// threads against `expected`, sums of `terms` products.
template <class Available, class Run>
void expect_pair_everywhere(const std::vector<float>& expected, size_t terms, const Available& available,
                            const Run& run) {
    for (const auto isa : test::vector_isas()) {
        const test::IsaCap cap(isa);
        ASSERT_TRUE(available());
        for (const size_t threads : {1, 2, 3, 4, 5})
            ThreadArena(threads).execute([&] {
                SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << ", threads " << threads);
                std::vector<float> out(expected.size(), 99.0f);
                run(out.data());
                expect_close(out, expected, terms);
            });
    }
}

// The pair run as one in strips of rows against the two layers of the reference one after the
// other, each followed by its bias and activation: every strip reads the rows of the 1x1 layer's
// result its windows cover, at the image's edges and inside it, on one to five threads and under
// each vector instruction set.
TEST(ConvKernels, PointwiseDepthwisePairMatchesTheTwoLayers) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    const std::vector<PairCase> cases = {
        {"3x3 stride 2, odd sizes, 20 channels", 1, 16, 20, {1, 13, 15}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1},
         {0, 1, 1}, {0, 1, 1}, Activation::relu, Activation::relu},
        {"5x5 stride 2, results wider than a vector", 1, 8, 24, {1, 17, 45}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1},
         {0, 2, 2}, {0, 2, 2}, Activation::hswish, Activation::hswish},
        {"3x3 stride 1, two images", 2, 5, 19, {1, 9, 33}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1},
         Activation::clamp, Activation::clamp},
        {"3x3 stride 2, no padding", 1, 3, 17, {1, 11, 37}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0},
         Activation::none, Activation::sigmoid},
        {"dilation 2", 1, 4, 9, {1, 12, 20}, {1, 3, 3}, {1, 1, 1}, {1, 2, 2}, {0, 2, 2}, {0, 2, 2},
         Activation::sigmoid, Activation::relu},
        {"padding after only", 1, 6, 16, {1, 8, 64}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 1, 1},
         Activation::relu, Activation::clamp},
        {"rows of 5, tall", 1, 7, 12, {1, 40, 5}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1},
         Activation::hswish, Activation::none},
        {"3x5 window, stride 2 down only", 1, 9, 33, {1, 21, 18}, {1, 3, 5}, {1, 2, 1}, {1, 1, 1}, {0, 1, 2},
         {0, 1, 2}, Activation::relu, Activation::hswish},
        {"64 channels at 112x112, several strips a thread", 1, 16, 64, {1, 112, 112}, {1, 3, 3}, {1, 2, 2},
         {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, Activation::relu, Activation::relu},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const reference::ConvGeometry pointwise = geometry(
            {"", c.batch, 1, c.depth, c.channels, c.in, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}});
        const reference::ConvGeometry depthwise =
            geometry({"", c.batch, c.channels, 1, 1, c.in, c.kernel, c.stride, c.dilation, c.pad_begin, c.pad_end});
        const auto data = random_values<float>(c.batch * c.depth * pointwise.in_size(), 21);
        const auto first_filters = random_values<float>(c.channels * c.depth, 22);
        const auto second_filters = random_values<float>(c.channels * depthwise.kernel_size(), 23);
        const auto first_bias = random_values<float>(c.channels, 24);
        const auto second_bias = random_values<float>(c.channels, 25);
        const auto first = pair_epilogue(first_bias, c.first), second = pair_epilogue(second_bias, c.second);

        std::vector<float> middle(c.batch * c.channels * pointwise.out_size());
        reference::convolution(data.data(), first_filters.data(), middle.data(), pointwise);
        middle = separately(middle, pointwise, first);
        std::vector<float> expected(c.batch * c.channels * depthwise.out_size());
        reference::convolution(middle.data(), second_filters.data(), expected.data(), depthwise);
        expected = separately(expected, depthwise, second);

        expect_pair_everywhere(
            expected, c.depth * depthwise.kernel_size(),
            [&] { return kernels::pair_available(pointwise, first, depthwise, second); },
            [&](float* out) {
                kernels::pointwise_depthwise(data.data(), first_filters.data(), pointwise, first,
                                             second_filters.data(), depthwise, second, out);
            });
    }
}

// A depthwise layer and the 1x1 layer after it (of `depth` output channels here), each with its
// own epilogue, the second with a residual or not.
struct ReversePairCase {
    std::string name;
    size_t batch, channels, depth;
    reference::ConvGeometry::Axes in, kernel, stride, dilation;
    std::array<int64_t, 3> pad_begin, pad_end;
    Activation first, second;
    bool residual;
};

// The depthwise layer and the 1x1 layer after it run as one in strips of rows against the two
// layers of the reference one after the other: every strip's depthwise rows read the data rows its
// windows cover, and its 1x1 rows land (and read their residual) at the strip's place in the image.
TEST(ConvKernels, DepthwisePointwisePairMatchesTheTwoLayers) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    const std::vector<ReversePairCase> cases = {
        {"3x3 stride 1, odd sizes, 20 into 16, residual", 1, 20, 16, {1, 13, 15}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1},
         {0, 1, 1}, {0, 1, 1}, Activation::relu, Activation::none, true},
        {"3x3 stride 2, 19 into 5", 1, 19, 5, {1, 15, 29}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1},
         Activation::clamp, Activation::none, false},
        {"5x5 stride 2, results wider than a vector", 1, 24, 40, {1, 17, 45}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1},
         {0, 2, 2}, {0, 2, 2}, Activation::hswish, Activation::hswish, false},
        {"5x5 stride 1, two images, residual then Relu", 2, 9, 33, {1, 9, 33}, {1, 5, 5}, {1, 1, 1}, {1, 1, 1},
         {0, 2, 2}, {0, 2, 2}, Activation::relu, Activation::relu, true},
        {"no padding, stride 2", 1, 17, 3, {1, 11, 37}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0},
         Activation::none, Activation::sigmoid, false},
        {"dilation 2, residual then Clamp", 1, 12, 12, {1, 12, 20}, {1, 3, 3}, {1, 1, 1}, {1, 2, 2}, {0, 2, 2},
         {0, 2, 2}, Activation::sigmoid, Activation::clamp, true},
        {"padding after only", 1, 16, 6, {1, 8, 64}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 1, 1},
         Activation::relu, Activation::clamp, false},
        {"rows of 5, tall, residual", 1, 7, 7, {1, 40, 5}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1},
         Activation::hswish, Activation::none, true},
        {"3x5 window, stride 2 down only", 1, 33, 9, {1, 21, 18}, {1, 3, 5}, {1, 2, 1}, {1, 1, 1}, {0, 1, 2},
         {0, 1, 2}, Activation::relu, Activation::hswish, false},
        {"16 at 112x112 into 16, residual, several strips a thread", 1, 16, 16, {1, 112, 112}, {1, 3, 3}, {1, 1, 1},
         {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, Activation::relu, Activation::none, true},
        {"144 at 56x56 into 24, residual", 1, 144, 24, {1, 56, 56}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1},
         {0, 1, 1}, Activation::clamp, Activation::none, true},
    };
    for (const ReversePairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const reference::ConvGeometry depthwise =
            geometry({"", c.batch, c.channels, 1, 1, c.in, c.kernel, c.stride, c.dilation, c.pad_begin, c.pad_end});
        const reference::ConvGeometry pointwise = geometry({"", c.batch, 1, c.channels, c.depth, depthwise.out,
                                                            {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}});
        const auto data = random_values<float>(c.batch * c.channels * depthwise.in_size(), 31);
        const auto first_filters = random_values<float>(c.channels * depthwise.kernel_size(), 32);
        const auto second_filters = random_values<float>(c.depth * c.channels, 33);
        const auto first_bias = random_values<float>(c.channels, 34);
        const auto second_bias = random_values<float>(c.depth, 35);
        const auto residual = random_values<float>(c.batch * c.depth * pointwise.out_size(), 36);
        const auto first = pair_epilogue(first_bias, c.first);
        auto second = pair_epilogue(second_bias, c.second);
        second.residual = c.residual ? residual.data() : nullptr;

        std::vector<float> middle(c.batch * c.channels * depthwise.out_size());
        reference::convolution(data.data(), first_filters.data(), middle.data(), depthwise);
        middle = separately(middle, depthwise, first);
        std::vector<float> expected(residual.size());
        reference::convolution(middle.data(), second_filters.data(), expected.data(), pointwise);
        expected = separately(expected, pointwise, second);

        expect_pair_everywhere(
            expected, c.channels * depthwise.kernel_size(),
            [&] { return kernels::reverse_pair_available(depthwise, first, pointwise, second); },
            [&](float* out) {
                kernels::depthwise_pointwise(data.data(), first_filters.data(), depthwise, first,
                                             second_filters.data(), pointwise, second, out);
            });
    }
}

// A 1x1 layer of `depth` into `channels`, the depthwise layer after it and a 1x1 layer of those into
// `outputs` after that, each with its own epilogue, the last with a residual or not.
struct TripleCase {
    std::string name;
    size_t batch, depth, channels, outputs;
    reference::ConvGeometry::Axes in, kernel, stride;
    std::array<int64_t, 3> pad_begin, pad_end;
    Activation expansion, depthwise, projection;
    bool residual;
};

// The three layers run as one in strips of rows against the reference's layers one after the
// other: each strip's depthwise rows come from the 1x1 rows its windows read, and its last 1x1 rows
// land (and read their residual) at the strip's place.
TEST(ConvKernels, PointwiseDepthwisePointwiseMatchesTheThreeLayers) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    const std::vector<TripleCase> cases = {
        {"3x3 stride 1, odd sizes, residual", 1, 12, 20, 12, {1, 13, 15}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1},
         {0, 1, 1}, Activation::relu, Activation::clamp, Activation::none, true},
        {"3x3 stride 2, two images", 2, 5, 19, 7, {1, 15, 29}, {1, 3, 3}, {1, 2, 2}, {0, 1, 1}, {0, 1, 1},
         Activation::hswish, Activation::hswish, Activation::none, false},
        {"5x5 stride 2, results wider than a vector", 1, 8, 24, 40, {1, 17, 45}, {1, 5, 5}, {1, 2, 2}, {0, 2, 2},
         {0, 2, 2}, Activation::clamp, Activation::relu, Activation::sigmoid, false},
        {"no padding, residual then Relu", 1, 9, 33, 9, {1, 11, 37}, {1, 3, 3}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0},
         Activation::none, Activation::sigmoid, Activation::relu, true},
        {"rows of 5, tall", 1, 7, 16, 7, {1, 40, 5}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, Activation::relu,
         Activation::relu, Activation::none, true},
        {"24 into 144 at 56x56 into 24, residual", 1, 24, 144, 24, {1, 56, 56}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1},
         {0, 1, 1}, Activation::clamp, Activation::clamp, Activation::none, true},
    };
    const reference::ConvGeometry::Axes ones{1, 1, 1};
    for (const TripleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expansion = geometry({"", c.batch, 1, c.depth, c.channels, c.in, ones, ones, ones, {}, {}});
        const auto depthwise =
            geometry({"", c.batch, c.channels, 1, 1, c.in, c.kernel, c.stride, ones, c.pad_begin, c.pad_end});
        const auto projection =
            geometry({"", c.batch, 1, c.channels, c.outputs, depthwise.out, ones, ones, ones, {}, {}});
        const auto data = random_values<float>(c.batch * c.depth * expansion.in_size(), 41);
        const std::array filters{random_values<float>(c.channels * c.depth, 42),
                                 random_values<float>(c.channels * depthwise.kernel_size(), 43),
                                 random_values<float>(c.outputs * c.channels, 44)};
        const std::array biases{random_values<float>(c.channels, 45), random_values<float>(c.channels, 46),
                                random_values<float>(c.outputs, 47)};
        const auto residual = random_values<float>(c.batch * c.outputs * projection.out_size(), 48);
        std::array<kernels::ConvLayer, 3> layers{
            kernels::ConvLayer{filters[0].data(), expansion, pair_epilogue(biases[0], c.expansion)},
            kernels::ConvLayer{filters[1].data(), depthwise, pair_epilogue(biases[1], c.depthwise)},
            kernels::ConvLayer{filters[2].data(), projection, pair_epilogue(biases[2], c.projection)}};
        layers[2].epilogue.residual = c.residual ? residual.data() : nullptr;

        std::vector<float> expected = data;
        for (const auto& layer : layers) {
            std::vector<float> y(layer.geometry.batch * layer.geometry.groups * layer.geometry.out_channels *
                                 layer.geometry.out_size());
            reference::convolution(expected.data(), layer.filters, y.data(), layer.geometry);
            expected = separately(y, layer.geometry, layer.epilogue);
        }
        expect_pair_everywhere(
            expected, c.channels * c.depth * depthwise.kernel_size(),
            [&] {
                return kernels::reverse_pair_available(depthwise, layers[1].epilogue, projection, layers[2].epilogue);
            },
            [&](float* out) {
                kernels::pointwise_depthwise_pointwise(data.data(), layers[0], layers[1], layers[2], out);
            });
    }
}

// A pair with a residual after either layer, or a pooling, is no pair: the layers run apart.
// A depthwise layer and the 1x1 layer after it take a residual after the second only.
TEST(ConvKernels, PairsTakeNoResidualOrPooling) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    const reference::ConvGeometry pointwise =
        geometry({"", 1, 1, 8, 16, {1, 20, 20}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}});
    const reference::ConvGeometry depthwise =
        geometry({"", 1, 16, 1, 1, {1, 20, 20}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}});
    const std::vector<float> other(16 * 400);
    kernels::Epilogue<float> plain, residual, pooled;
    residual.residual = other.data();
    pooled.max_pool_2x2 = true;
    EXPECT_TRUE(kernels::pair_available(pointwise, plain, depthwise, plain));
    for (const auto& [first, second] : {std::pair{residual, plain}, {plain, residual}, {plain, pooled}})
        EXPECT_FALSE(kernels::pair_available(pointwise, first, depthwise, second));
    // In the other order the 1x1 layer keeps its residual; the depthwise layer's may have none.
    const reference::ConvGeometry projection =
        geometry({"", 1, 1, 16, 8, {1, 20, 20}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}});
    EXPECT_TRUE(kernels::reverse_pair_available(depthwise, plain, projection, residual));
    for (const auto& [first, second] : {std::pair{residual, plain}, {plain, pooled}, {pooled, plain}})
        EXPECT_FALSE(kernels::reverse_pair_available(depthwise, first, projection, second));
}

// Maxima of 2x2 windows at stride 2 over each plane of a convolution's result.
std::vector<float> pooled(const std::vector<float>& y, const reference::ConvGeometry& g) {
    reference::PoolGeometry pool;
    pool.planes = g.batch * g.groups * g.out_channels;
    pool.in = g.out;
    pool.out = {g.out[0], g.out[1] / 2, g.out[2] / 2};
    pool.kernel = {1, 2, 2};
    pool.stride = {1, 2, 2};
    std::vector<float> out(pool.planes * pool.out_size());
    reference::max_pool(y.data(), out.data(), nullptr, pool, 1);
    return out;
}

TEST(ConvKernels, PooledResultMatchesPoolingAfterwards) {
    // Odd heights and widths (the last row or column dropped), paddings and strides, channels
    // not a multiple of the block, pooled rows of one, two and three vectors, the small
    // network's layers, a NaN in the data, and data of one row (nothing left to pool).
    const std::vector<ConvCase> cases = {
        {"odd sizes", 2, 1, 3, 5, {1, 9, 11}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
        {"valid, 12 channels", 1, 1, 4, 12, {1, 12, 37}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
        {"stride 2, asymmetric pads", 1, 1, 2, 9, {1, 17, 70}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 2, 0}, {0, 0, 1}},
        {"groups, 5x5 dilated", 2, 2, 3, 7, {1, 15, 49}, {1, 5, 5}, {1, 1, 1}, {1, 2, 1}, {0, 3, 2}, {0, 2, 2}},
        {"pads wider than the window", 1, 1, 2, 3, {1, 3, 4}, {1, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 3, 3}, {0, 3, 3}},
        {"3 into 16, 64 wide", 1, 1, 3, 16, {1, 64, 64}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
        {"32 into 64, 16 wide", 2, 1, 32, 64, {1, 16, 16}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
        {"3-D", 1, 1, 2, 4, {3, 7, 9}, {2, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}},
        {"one result row", 1, 1, 2, 4, {1, 1, 9}, {1, 1, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 1}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs<float> in(c);
        in.data[in.data.size() / 3] = std::numeric_limits<float>::quiet_NaN();
        std::vector<kernels::Epilogue<float>> epilogues(5);
        epilogues[1].bias = in.bias.data();
        epilogues[1].activation = Activation::relu;
        epilogues[2].bias = in.bias.data();
        epilogues[2].activation = Activation::clamp;
        epilogues[2].low = -0.5f;
        epilogues[2].high = 0.75f;
        epilogues[3].activation = Activation::sigmoid;
        epilogues[4].activation = Activation::clamp;  // a bound of zero
        epilogues[4].high = 0.25f;
        for (const auto isa : test::vector_isas()) {
            const test::IsaCap cap(isa);
            for (const auto algorithm : algorithms<float>()) {
                SCOPED_TRACE(::testing::Message() << name_of(algorithm) << " isa " << static_cast<int>(isa));
                for (auto e : epilogues) {
                    SCOPED_TRACE(::testing::Message() << "activation " << static_cast<int>(e.activation));
                    const auto expected = pooled(in.run(algorithm, e), in.g);
                    e.max_pool_2x2 = true;
                    std::vector<float> out(expected.size() + 1, 99.0f);
                    kernels::detail::convolution(in.data.data(), in.filters.data(), out.data(), in.g, e, nullptr,
                                                 algorithm);
                    EXPECT_EQ(out.back(), 99.0f) << "written past the pooled result";
                    out.pop_back();
                    expect_same(out, expected);
                }
            }
        }
    }
}

TEST(ConvKernels, PreparedFiltersServeEveryBatchAndSize) {
    if (!kernels::detail::direct_available({}))
        GTEST_SKIP() << "no AVX2 and FMA here";
    // Pointwise with and without strides, groups, and 64 output channels that threads split into
    // pieces (starting inside the prepared blocks of rows unless those are respected).
    std::vector<size_t> chosen{0, 6, 7, 11, 19, 20, 22};
    for (size_t i = 0; i < conv_cases.size(); ++i)
        if (conv_cases[i].name.starts_with("rows:"))
            chosen.push_back(i);
    for (const size_t i : chosen) {
        SCOPED_TRACE(conv_cases[i].name);
        auto c = conv_cases[i];
        const Inputs<float> in(c);
        // Made under the widest instruction set, used under each.
        const auto prepared = kernels::prepare_filters(in.filters.data(), in.g);
        ASSERT_TRUE(prepared);
        kernels::Epilogue<float> e;
        e.bias = in.bias.data();
        e.activation = Activation::relu;
        std::vector<float> expected(in.out_size);
        reference::convolution(in.data.data(), in.filters.data(), expected.data(), in.g);
        expected = separately(expected, in.g, e);
        for (const auto isa : test::vector_isas()) {
            const test::IsaCap cap(isa);
            for (const auto algorithm : algorithms<float>()) {
                SCOPED_TRACE(::testing::Message() << name_of(algorithm) << " isa " << static_cast<int>(isa));
                expect_close(in.run(algorithm, e, prepared.get()), expected, in.g.in_channels * in.g.kernel_size());
            }
        }
        // Another batch and data size with the same filters.
        c.batch += 1;
        c.in[2] += 3;
        const Inputs<float> other(c);
        expect_same(other.run(ConvAlgorithm::direct, {}, prepared.get()), other.run(ConvAlgorithm::direct));
        // A size whose positions fill the panels, where the filters were laid out for one whose
        // positions are the rows (or the other way round).
        c.in[1] = 32;
        const Inputs<float> filling(c);
        std::vector<float> filling_expected(filling.out_size);
        reference::convolution(filling.data.data(), filling.filters.data(), filling_expected.data(), filling.g);
        expect_close(filling.run(ConvAlgorithm::automatic, {}, prepared.get()), filling_expected,
                     filling.g.in_channels * filling.g.kernel_size());
    }
    // Filters of another window or channel count are refused.
    const Inputs<float> a(conv_cases[0]), b(conv_cases[3]);
    const auto prepared = kernels::prepare_filters(a.filters.data(), a.g);
    EXPECT_THROW(b.run(ConvAlgorithm::direct, {}, prepared.get()), AssertFailure);
}

// The direct kernel's packed filters past 2 MB (on the system's large pages where it grants them,
// each element written by the layout, the last block's unused channels too): from a cache line,
// and the same results as the reference under every instruction set and cut of threads.
TEST(ConvKernels, DirectFiltersOfSeveralMegabytesRunPrepared) {
    if (!kernels::detail::direct_available({}))
        GTEST_SKIP() << "no AVX2 and FMA here";
    const ConvCase c{"256 channels into 233, stride 2", 1, 1, 256, 233, {1, 9, 20}, {1, 3, 3}, {1, 2, 2},
                     {1, 1, 1}, {0, 1, 1}, {0, 1, 1}};
    const Inputs<float> in(c);
    const auto prepared = kernels::prepare_filters(in.filters.data(), in.g);
    ASSERT_TRUE(prepared && prepared->data());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(prepared->data()) % 64, 0u);
    std::vector<float> expected(in.out_size);
    reference::convolution(in.data.data(), in.filters.data(), expected.data(), in.g);
    for (const auto isa : test::vector_isas()) {
        const test::IsaCap cap(isa);
        for (const size_t threads : {1, 2, 3, 5})
            ThreadArena(threads).execute([&] {
                SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " threads " << threads);
                expect_close(in.run(ConvAlgorithm::direct, {}, prepared.get()), expected,
                             in.g.in_channels * in.g.kernel_size());
            });
    }
}

// Filters laid out for the one size the plan runs (pooled or not), where the layout holds them
// whole (the direct kernel's, the product's, or a transformed form with the taps its transform
// rounds):
// unpacked bit for bit, and standing in for them (null filters) under every instruction set,
// also where another set makes the automatic choice read the filters themselves.
TEST(ConvKernels, FiltersLetGoRunFromTheirLayout) {
    if (!kernels::detail::direct_available({}))
        GTEST_SKIP() << "no AVX2 and FMA here";
    size_t restorable = 0, transformed = 0, products = 0;
    for (const auto& c : conv_cases) {
        SCOPED_TRACE(c.name);
        const Inputs<float> in(c);
        std::vector<float> expected(in.out_size);
        reference::convolution(in.data.data(), in.filters.data(), expected.data(), in.g);
        for (const bool pooled : {false, true}) {
            const auto prepared = kernels::prepare_filters(in.filters.data(), in.g, true, pooled);
            if (!prepared || !prepared->restorable())
                continue;
            ++restorable;
            transformed += prepared->transformed() && !prepared->data();
            products += !prepared->transformed() && !prepared->data();
            // The form laid out for g's own path is the one that path reads (so the plan lets the
            // filters go), unless g pools and would without pooling take another path.
            if (!pooled) {
                EXPECT_TRUE(prepared->serves_alone(in.g));
            }
            std::vector<float> unpacked(in.filters.size(), 99.0f);
            prepared->unpack(unpacked.data());
            expect_same(unpacked, in.filters);
            for (const auto isa : test::vector_isas()) {
                const test::IsaCap cap(isa);
                SCOPED_TRACE(::testing::Message() << "pooled " << pooled << " isa " << static_cast<int>(isa));
                std::vector<float> out(in.out_size, 99.0f);
                kernels::convolution<float>(in.data.data(), nullptr, out.data(), in.g, {}, prepared.get());
                expect_close(out, expected, in.g.in_channels * in.g.kernel_size());
            }
        }
    }
    EXPECT_GT(restorable, 0u);
    EXPECT_GT(transformed, 0u);
    EXPECT_GT(products, 0u);
    const Inputs<float> in(conv_cases[0]);
    std::vector<float> out(in.out_size);
    EXPECT_THROW(kernels::convolution<float>(in.data.data(), nullptr, out.data(), in.g), AssertFailure);
}

// Prepared filters of windows whose outer taps read padding only: the form cut to the taps that
// read data (made once per size, or alone for the one size the plan runs) gives the result of
// the whole window.
TEST(ConvKernels, CutWindowsRunFromPreparedFilters) {
    if (!kernels::detail::direct_available({}))
        GTEST_SKIP() << "no AVX2 and FMA here";
    const std::vector<std::pair<std::string, reference::ConvGeometry::Axes>> cut_windows = {
        {"cut: 3-D 1x1x1 result", {1, 1, 1}},
        {"cut: 3-D 1x2x2 result, groups", {1, 3, 3}},
        {"cut: 3-D stride 2 to 1x1x1", {1, 2, 2}},
        {"cut: one row, cropped columns", {1, 1, 3}},
        {"cut: dilated, a padding kept", {1, 2, 2}},
        {"cut: depthwise 2x2 image, 5x5 window", {1, 3, 3}},
        {"3x3 same", {1, 3, 3}},
    };
    for (const auto& [name, window] : cut_windows) {
        SCOPED_TRACE(name);
        const auto c = *std::find_if(conv_cases.begin(), conv_cases.end(), [&](const ConvCase& k) { return k.name == name; });
        const Inputs<float> in(c);
        std::vector<float> expected(in.out_size);
        reference::convolution(in.data.data(), in.filters.data(), expected.data(), in.g);
        for (const bool this_size_only : {false, true}) {
            const auto prepared = kernels::prepare_filters(in.filters.data(), in.g, this_size_only);
            if (!prepared)  // depthwise filters for one size
                continue;
            auto cut = in.g;
            cut.kernel = window;
            EXPECT_TRUE(prepared->cut(in.filters.data(), in.g)->matches(cut));
            for (const auto isa : test::vector_isas()) {
                const test::IsaCap cap(isa);
                for (const auto algorithm : algorithms<float>()) {
                    SCOPED_TRACE(::testing::Message() << name_of(algorithm) << " isa " << static_cast<int>(isa));
                    expect_close(in.run(algorithm, {}, prepared.get()), expected, in.g.in_channels * in.g.kernel_size());
                }
            }
        }
    }
}

// Convolution by constant filters: laid out once when the constant owns its memory, read afresh
// when it shares memory that its owner may write between calls.
TEST(ConvKernels, ConstantFiltersFollowSharedMemory) {
    auto c = conv_cases[0];
    Inputs<float> in(c);
    const Shape data_shape{c.batch, c.in_channels, c.in[1], c.in[2]};
    const Shape filters_shape{c.out_channels, c.in_channels, c.kernel[1], c.kernel[2]};
    Tensor data(element::f32, data_shape, in.data.data());
    const auto convolve = [&](const std::shared_ptr<op::v0::Constant>& filters) {
        op::v1::Convolution node(std::make_shared<op::v0::Parameter>(element::f32, data_shape), filters, Strides{1, 1},
                                 CoordinateDiff{1, 1}, CoordinateDiff{1, 1}, Strides{1, 1});
        TensorVector outputs(1);
        EXPECT_TRUE(node.evaluate(outputs, {data, filters->get_tensor_view()}));
        const float* y = outputs[0].data<const float>();
        return std::vector<float>(y, y + in.out_size);
    };
    const auto expected = [&] {
        std::vector<float> y(in.out_size);
        reference::convolution(in.data.data(), in.filters.data(), y.data(), in.g);
        return y;
    };
    const auto owned = std::make_shared<op::v0::Constant>(element::f32, filters_shape, in.filters);
    const auto shared = std::make_shared<op::v0::Constant>(Tensor(element::f32, filters_shape, in.filters.data()));
    const size_t terms = in.g.in_channels * in.g.kernel_size();
    for (const auto& filters : {owned, shared}) {
        expect_close(convolve(filters), expected(), terms);
        expect_close(convolve(filters), expected(), terms);
    }
    for (auto& v : in.filters)
        v = -v;
    expect_close(convolve(shared), expected(), terms);
}

TYPED_TEST(ConvKernels, BackpropDataMatchesReference) {
    // The backward pass reads `in` as its data and writes `out`: the forward geometry reversed.
    for (const size_t batch : {size_t{1}, size_t{5}}) {
        for (const auto& c : {conv_cases[0], conv_cases[2], conv_cases[3], conv_cases[17]}) {
            SCOPED_TRACE(c.name);
            auto g = geometry(c);
            g.batch = batch;
            std::swap(g.in, g.out);
            std::swap(g.in_channels, g.out_channels);
            const auto data = random_values<TypeParam>(g.batch * g.in_channels * g.in_size(), 21);
            const auto filters = random_values<TypeParam>(g.in_channels * g.out_channels * g.kernel_size(), 22);
            const size_t out_size = g.batch * g.out_channels * g.out_size();
            std::vector<TypeParam> expected(out_size), actual(out_size, TypeParam(99));
            reference::convolution_backprop_data(data.data(), filters.data(), expected.data(), g);
            kernels::convolution_backprop_data(data.data(), filters.data(), actual.data(), g);
            expect_close(actual, expected, g.in_channels * g.kernel_size());
        }
    }
}

}  // namespace
