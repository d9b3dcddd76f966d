#include "conv_pointwise.hpp"

#include <algorithm>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "scratch.hpp"

namespace qx::kernels::pointwise {

namespace {

// Floats of data a tile reads at most (its positions times the input channels): they stay in the
// core's second-level cache while every block of output channels passes over them.
constexpr size_t tile_floats = size_t{1} << 14;
// The same for a tile packed into a panel, whose rows lie one after the other: four times as many
// (ResNet-50's 64 into 256 at 56x56 and 128 into 512 at 28x28 gained 4 to 5 %).
constexpr size_t packed_tile_floats = size_t{1} << 16;
// Positions of a tile at least, and their step: whole blocks of the kernel's vectors.
constexpr size_t position_step = 64;
// Positions of an image at least: a vector of AVX-512.
constexpr size_t min_positions = 16;
// Output channels of a layer at least for this path with AVX-512 (see applies()).
constexpr size_t avx512_least_channels = 24;
// Weights of a layer (floats) from which the tiles ask for them ahead: in a model a layer's
// weights past a few hundred kilobytes come from beyond the core's caches (ResNet-50's 1x1 layers
// of 256 into 1024 channels and more gained a fifth), where smaller ones stay near the core and
// the requests only cost (its 64 into 256 and 256 into 64 at 56x56 lost 2 to 3 %).
constexpr size_t far_weights = size_t{1} << 16;
// Output channels of a tile from which its data is packed into a panel first: the blocks of
// channels that read the panel repay the copy (with AVX2 from 128, 512 into 128 at 28x28 ran level
// or lost up to 5 %). Images of at most a block's positions (7x7) lie in rows one after the other
// already and are not packed (512 into 2048 at 7x7 lost 7 % with AVX2).
constexpr size_t pack_channels = 256;
// Fewer where the planes lie off the cache lines (14x14: 784 bytes apart), so that most of a
// tile's vectors read from the planes straddle two lines: ResNet-50's 1024 into 256 at 14x14 on
// two threads, as pieces of 128 channels, took 0.89-0.96 of the time packed. With AVX-512 on any
// planes, since its tiles leave a panel's rows to the processor's own prefetch: ResNet-50's 512 into
// 128 at 28x28 and 256 into 128 at 56x56 took 0.92-0.98 of the time packed at one and two threads
// (with AVX2 0.96-1.02; 64 channels lost 5 %).
constexpr size_t pack_channels_few = 128;

// Floats of a cache line.
constexpr size_t line_floats = 16;
// Floats of data of a tile of several small images at most: the images stay in the core's
// second-level cache while each block of output channels passes over them all, so that a layer's
// weights come from beyond the core once per tile rather than once per image (resnet_stack at batch
// 16 on one thread: 512 into 2048 at 7x7 and 1024 into 2048 gathered onto 7x7, four and two images
// a tile; twice as much data ran level, four times as much lost 6 to 7 %).
constexpr size_t images_floats = size_t{1} << 17;

size_t ceil_div(size_t a, size_t b) {
    return (a + b - 1) / b;
}

// Whether a tile of `channels` output channels over images of `size` positions packs its data.
bool packs_data(size_t channels, size_t size) {
    const size_t least = size % line_floats == 0 && !has_avx512() ? pack_channels : pack_channels_few;
    return channels >= least && size > position_step;
}

// Positions past an image's last whole vector that run as dot products: at most a quarter of the
// lanes, where a vector of them would be mostly empty.
size_t dot_positions(size_t size) {
    const size_t lanes = has_avx512() ? 16 : 8, left = size % lanes;
    return left <= lanes / 4 ? left : 0;
}

// The data of `count` positions from `first` on, each position's `depth` input channels in a row.
void gather_columns(const float* first, size_t plane, size_t depth, size_t count, float* columns) {
    for (size_t t = 0; t < count; ++t)
        for (size_t k = 0; k < depth; ++k)
            columns[t * depth + k] = first[k * plane + t];
}

}  // namespace

bool applies(const reference::ConvGeometry& g, const Epilogue<float>& e) {
    // Measured on the 1x1 layers of MobileNetV2 and V3 (quorvix_conv_bench 1 mobilenet): with AVX2
    // this path beat the product on nearly every layer (up to 2x on 16 into 64 at 112x112); with
    // AVX-512 it lost on layers of 16 output channels (16 at 112x112: 50 against 80 GFLOP/s),
    // whose product's taller blocks read the data fewer times. Inside the models, layers of 24 to
    // 63 output channels gained here (MobileNetV3's 64 and 72 into 24 at 56x56 by 10 to 18 us at one
    // and two threads, MobileNetV2's 96 into 24 and 144 and 192 into 32 by 3 to 9 us). Images of a
    // few positions would fill one lane of a vector here and keep the product; but an image of one
    // position (the excitation layers of MobileNetV3) runs as the dot products of each channel's
    // weights with its column, six channels at once, in place of the product's matrix-vector form.
    const bool wide = g.out_size() >= min_positions && (!has_avx512() || g.out_channels >= avx512_least_channels);
    return runs(g, e) && (wide || g.out_size() == 1);
}

bool runs(const reference::ConvGeometry& g, const Epilogue<float>& e) {
    bool plain = has_avx2_fma() && g.kernel_size() == 1 && !e.max_pool_2x2;
    for (size_t a = 0; a < 3; ++a)
        plain = plain && g.stride[a] == 1 && g.pad_begin[a] == 0 && g.in[a] == g.out[a];
    return plain;
}

namespace {

// One tile: channels [c0, c0 + channels) of an image over its positions [p0, p0 + positions), the
// last `dots` of them past the image's last whole vector; the same in `images` images from `image`
// on where each is a tile of its own.
struct Tile {
    size_t image, p0, positions, dots, c0, channels, images = 1;
};

// Floats between the data's planes and between the result's (and the residual's): g.out_size()
// both but where g is a run of rows of a larger image.
struct Planes {
    size_t in, out;
};

void run_tile(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
              const Epilogue<float>& e, const Tile& t, bool packs, Planes planes) {
    const size_t depth = g.in_channels;
    const size_t first = t.image % g.groups * g.out_channels + t.c0;
    const size_t out_offset = (t.image * g.out_channels + t.c0) * planes.out + t.p0;
    TileJob job;
    job.data = data + t.image * depth * planes.in + t.p0;
    job.plane = planes.in;
    job.out_plane = planes.out;
    job.depth = depth;
    job.filters = filters + first * depth;
    job.out = out + out_offset;
    job.residual = e.residual ? e.residual + out_offset : nullptr;
    job.bias = e.bias ? e.bias + first : nullptr;
    job.channels = t.channels;
    job.dots = t.dots;
    job.positions = t.positions + t.dots;
    job.images = t.images;
    job.image_data = depth * planes.in;
    job.image_out = g.out_channels * planes.out;
    ScratchLease<float> columns(t.images * job.dots * depth);
    for (size_t b = 0; b < t.images; ++b)
        gather_columns(job.data + b * job.image_data + t.positions, planes.in, depth, job.dots,
                       columns.data() + b * job.dots * depth);
    job.columns = columns.data();
    // Images of whole vectors lie side by side in a panel, read as the vectors of one image: blocks
    // of 24 sums on whole cache lines rather than 18 on 48 positions of a 7x7 plane (resnet_stack at
    // batch 16: 512 into 2048 at 7x7 0.86 of the time on one thread, 0.83 on two).
    const size_t lanes = has_avx512() ? 16 : 8;
    const bool stacks = t.images > 1 && t.positions % lanes == 0;
    job.stacked = stacks ? t.positions : 0;
    const bool panels = packs || stacks;
    const size_t panel_positions = stacks ? t.images * t.positions : job.positions;
    ScratchLease<float> panel(panels ? panel_floats(panel_positions, depth) + line_floats : 0);
    job.panel = panels ? aligned_up(panel.data(), line_floats) : nullptr;
    job.fetch_weights = g.out_channels * depth >= far_weights;
    job.activation = e.activation;
    job.low = e.low;
    job.high = e.high;
    (has_avx512() ? tile_avx512 : tile_avx2)(job);
    if (!in_lanes(e.activation))
        for (size_t b = 0; b < t.images; ++b)
            for (size_t c = 0; c < job.channels; ++c)
                apply_after(job.out + b * job.image_out + c * planes.out, job.positions, e.activation);
}

// Positions of a tile at most for `depth` input channels and tiles of `channels` output channels:
// whole position steps up to the cache's share.
size_t most_positions(size_t depth, size_t channels, size_t size) {
    const size_t share = packs_data(channels, size) ? packed_tile_floats : tile_floats;
    return std::max(position_step, share / std::max<size_t>(depth, 1) / position_step * position_step);
}

// Pieces of output channels per tile from `least` up to half as many again, the fewest that make
// the items whole rounds of the threads: 196 positions (3 tiles) on four threads as 12 items
// rather than 9, whose third round kept one thread busy and three waiting; on eight as 24 rather
// than 18. No more: 784 positions of 512 channels (7 tiles) on four threads as 4 pieces of 128
// rather than 2 of 256 lost a fifth (pieces of fewer than 256 channels do not pack their data).
size_t whole_rounds(size_t tiles, size_t least, size_t threads) {
    for (size_t pieces = least; 2 * pieces <= 3 * least; ++pieces)
        if (tiles * pieces % threads == 0)
            return pieces;
    return least;
}

// Images of one position: the dot products of each channel's weights with the image's column, the
// channels cut into a piece per thread.
void dots_alone(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                const Epilogue<float>& e, size_t threads) {
    const size_t images = g.batch * g.groups;
    const size_t piece_channels = ceil_div(g.out_channels, std::min(ceil_div(threads, images), ceil_div(g.out_channels, 8)));
    const size_t pieces = ceil_div(g.out_channels, piece_channels);
    parallel_for(images * pieces, 1, [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / pieces, c0 = item % pieces * piece_channels;
            const Tile t{image, 0, 0, 1, c0, std::min(piece_channels, g.out_channels - c0)};
            run_tile(data, filters, out, g, e, t, false, {g.out_size(), g.out_size()});
        }
    });
}

// Images of one tile each that run as one tile: as many as the cache's share holds, in runs of
// equal count (16 images of which 5 fit as 4 runs of 4, not 5, 5, 5 and 1). Only images of the
// same filters. Where the runs are too few for the threads, pieces of channels make up the items
// (16 images of 512 into 2048 at 7x7 on eight threads: 4 runs of 4 times 4 pieces of 512 channels
// took 0.81 and 0.84 of the time of 16 single images).
size_t images_together(const reference::ConvGeometry& g) {
    const size_t images = g.batch * g.groups;
    if (g.groups != 1)
        return 1;
    const size_t fits = std::max<size_t>(1, images_floats / std::max<size_t>(1, g.out_size() * g.in_channels));
    return ceil_div(images, ceil_div(images, fits));
}

// The output channels of each of `pieces` pieces of `channels`: whole groups of eight.
size_t piece_width(size_t channels, size_t pieces) {
    return ceil_div(ceil_div(channels, pieces), 8) * 8;
}

// A single image of this many positions per thread at least is cut into one range of positions
// per thread (four tiles of 64 positions): enough to keep the weights' reads a small share.
constexpr size_t range_positions = 4 * position_step;

// Whether a single image keeps its positions whole on several threads, as one tile whose items are
// pieces of channels alone (`tiles`: the tiles of positions it would otherwise be cut into;
// `wanted`: the items wanted, two per thread, which the pieces below then make). Each piece's
// weights are then read once in all, where tiles of positions times pieces read them once per tile:
// - an image of one tile, where the pieces still pack their data (ResNet-50's 256 into 1024 at 14x14
//   on two threads, 1 MB of weights: 0.92 of the time as 4 pieces of 256 channels over 196
//   positions than as 3 tiles times 2 pieces of 512). Not where the pieces would be too narrow to
//   pack (the same layer on eight threads as 16 pieces of 64 channels lost, and 8 of 128 left the
//   next layer, which reads its results, 7 % slower);
// - on two threads, an image of at most four tiles whose data the core's second-level cache holds
//   while every piece passes over it, where halves of the channels would not pack either (the
//   projections of the MobileNets at 14x14: V2's 576 into 96 and 384 into 64, V3's into 80, as 4
//   pieces over 196 positions rather than 3 tiles times 2 pieces took 0.87-0.98 of the time). Not
//   where the halves pack (V2's 64 into 384 and V3's 80 into 480 ran 0.87 to 1.07 over the runs),
//   nor for data beyond that share (ResNet-50's 1024 into 256 and 512 at 14x14 lost 5 to 8 %); on
//   four and eight threads the projections into 64 and 96 channels lost 5 to 10 %.
bool whole_image_in_pieces(const reference::ConvGeometry& g, size_t tiles, size_t wanted, size_t threads) {
    if (g.batch * g.groups != 1 || wanted <= 2)
        return false;
    const size_t piece_channels = piece_width(g.out_channels, wanted);
    const size_t size = g.out_size();
    const bool one_packed_tile = tiles == 1 && packs_data(piece_channels, size);
    const bool narrow_halves = !packs_data(ceil_div(g.out_channels, 2), size);
    const bool held_on_two =
        threads == 2 && narrow_halves && size <= range_positions && size * g.in_channels <= images_floats;
    return one_packed_tile || held_on_two;
}

// Images of several tiles each, or one thread: tiles of positions handed out as they free, pieces
// of output channels only where the tiles cannot keep the threads busy.
void tiles_on_any_thread(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                         const Epilogue<float>& e, size_t threads) {
    const size_t size = g.out_size(), depth = g.in_channels, images = g.batch * g.groups;
    // The dot products' positions join the image's last tile.
    const size_t dots = dot_positions(size), body = size - dots;
    // Tiles of whole position steps up to the cache's share, equal in size.
    // (The widest piece is all the channels: pieces are cut below, for the tiles found here.)
    size_t tiles = ceil_div(body, most_positions(depth, g.out_channels, size));
    const size_t wanted = 2 * threads;
    if (whole_image_in_pieces(g, tiles, wanted, threads))
        tiles = 1;
    else if (images * tiles < wanted)
        tiles = std::min(ceil_div(body, position_step), ceil_div(wanted, images));
    size_t step = ceil_div(ceil_div(body, tiles), position_step) * position_step;
    // Equal tiles, the image's last taking the rest, where rounding the step up would leave a last
    // tile of a few positions: 784 positions in four tiles as 192, 192, 192 and 208 rather than 256,
    // 256, 256 and 16 (on two threads the slower one had 512 positions of 784).
    // Likewise on two and three threads where the images' whole tiles fill whole rounds of them
    // and the short one would not: 784 positions of 512 channels on two threads as 12 tiles, the
    // last of 80, rather than 13, which the loop cut into one chunk of 7 tiles and one of 6 (the
    // second thread a quarter idle). On more threads the loop hands out single tiles and the short
    // one fills a gap; a tile of 80 positions then lost to 64 and 16 apart (four threads).
    const size_t even = ceil_div(body, tiles) / position_step * position_step;
    const bool short_last = body % step != 0 && body % step < position_step;
    const bool evens_out = short_last && even >= position_step && body / even == ceil_div(body, step);
    const bool fills_rounds =
        short_last && body > step && threads > 1 && threads <= 3 && images * (body / step) % threads == 0;
    const bool last_takes_rest = evens_out || fills_rounds;
    if (evens_out)
        step = even;
    tiles = last_takes_rest ? body / step : ceil_div(body, step);
    // Small images of one tile each, several to a tile.
    const size_t together = tiles == 1 && !packs_data(g.out_channels, size) ? images_together(g) : 1;
    const size_t runs = ceil_div(images, together);
    // Pieces of output channels only where the tiles cannot keep the threads busy: each piece reads
    // the tile's data again.
    size_t pieces = 1;
    if (runs * tiles < wanted)
        pieces = std::min(ceil_div(g.out_channels, 8), whole_rounds(runs * tiles, ceil_div(wanted, runs * tiles), threads));
    const size_t piece_channels = piece_width(g.out_channels, pieces);
    pieces = ceil_div(g.out_channels, piece_channels);

    const bool packs = packs_data(piece_channels, size);
    const size_t item_work = together * step * piece_channels * depth;
    parallel_for(runs * tiles * pieces, grain_for(item_work), [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t run = item / (tiles * pieces), tile = item / pieces % tiles, piece = item % pieces;
            const bool last = tile + 1 == tiles;
            const size_t p0 = tile * step, c0 = piece * piece_channels, image = run * together;
            const Tile t{image,
                         p0,
                         last ? body - p0 : step,
                         last ? dots : 0,
                         c0,
                         std::min(piece_channels, g.out_channels - c0),
                         std::min(together, images - image)};
            run_tile(data, filters, out, g, e, t, packs, {size, size});
        }
    });
}

// Positions [begin, end) of image 0, every output channel, on the calling thread: tiles up to the
// cache's share, equal in whole steps, the last taking the rest and the `dots` positions after it.
void range_tiles(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                 const Epilogue<float>& e, size_t begin, size_t end, size_t dots, bool packs, Planes planes) {
    const size_t most = most_positions(g.in_channels, g.out_channels, g.out_size());
    const size_t count = end - begin;
    const size_t tiles = std::max<size_t>(1, ceil_div(count, most));
    const size_t step = std::max(position_step, ceil_div(ceil_div(count, tiles), position_step) * position_step);
    for (size_t p0 = begin;; p0 += step) {
        const bool last_tile = p0 + step >= end;
        const Tile t{0, p0, last_tile ? end - p0 : step, last_tile ? dots : 0, 0, g.out_channels};
        run_tile(data, filters, out, g, e, t, packs, planes);
        if (last_tile)
            break;
    }
}

// Slices of a thread's range at least: a range is cut into slices of whole vectors, so that threads
// done with their own ranges take over the slices of a thread that starts late (a worker woken
// from sleep, or one whose core another program holds) instead of waiting for it. Only layers of
// fewer weights than far_weights: each slice reads them again (128 into 512 at 28x28 on two
// threads, three slices of 130 positions per range, lost a fifth).
constexpr size_t least_slices = 3;

// The slices of a range of `count` positions of a layer of `weights`: least_slices, or more where
// the tiles at most `most` positions are more; none shorter than a position step. One where the
// weights are many.
size_t slices_of(size_t count, size_t most, size_t weights) {
    if (weights >= far_weights)
        return 1;
    return std::max<size_t>(1, std::min(std::max(least_slices, ceil_div(count, most)), count / position_step));
}

// A single image on several threads: a range of whole vectors of positions per thread, range i on
// thread i from call to call, so that what a range reads and writes stays in that core's caches:
// the results a later layer cut the same way reads (the residual of ResNet's 64 into 256 at 56x56,
// the data of the 1x1 layer after it). A thread done with its own range's slices takes over those
// left of the others.
void range_per_thread(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                      const Epilogue<float>& e, size_t threads) {
    const size_t size = g.out_size();
    const size_t dots = dot_positions(size), body = size - dots;
    const size_t lanes = has_avx512() ? 16 : 8, vectors = body / lanes;
    const bool packs = packs_data(g.out_channels, size);
    const size_t most = most_positions(g.in_channels, g.out_channels, size);
    const size_t weights = g.out_channels * g.in_channels;
    const auto vectors_of = [&](size_t range) { return even_range(range, threads, vectors); };
    const auto slices = [&](size_t range) {
        const auto [first_vector, end_vector] = vectors_of(range);
        return slices_of((end_vector - first_vector) * lanes, most, weights);
    };
    // Slice s of range r, in equal parts of the range's vectors.
    parallel_parts_taken_over(threads, slices, [&](size_t range, size_t slice) {
        const auto [first_vector, end_vector] = vectors_of(range);
        const size_t count = slices(range);
        const auto [first, end] = even_range(slice, count, end_vector - first_vector);
        // The image's last slice takes the positions past the whole vectors and the dot products.
        const bool image_end = range + 1 == threads && slice + 1 == count;
        const size_t begin = (first_vector + first) * lanes, stop = image_end ? body : (first_vector + end) * lanes;
        range_tiles(data, filters, out, g, e, begin, stop, image_end ? dots : 0, packs, {size, size});
    });
}

}  // namespace

void convolution(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                 const Epilogue<float>& e) {
    const size_t images = g.batch * g.groups;
    const size_t work = images * g.out_size() * g.out_channels * g.in_channels;
    const size_t threads = std::min(max_threads(), std::max<size_t>(1, work / parallel_min_work));
    if (g.out_size() == 1)
        dots_alone(data, filters, out, g, e, threads);
    else if (images == 1 && threads > 1 && g.out_size() / threads >= range_positions)
        range_per_thread(data, filters, out, g, e, threads);
    else
        tiles_on_any_thread(data, filters, out, g, e, threads);
}

void convolution_alone(const float* data, size_t in_plane, const float* filters, float* out, size_t out_plane,
                       const reference::ConvGeometry& g, const Epilogue<float>& e) {
    const size_t size = g.out_size(), dots = dot_positions(size);
    range_tiles(data, filters, out, g, e, 0, size - dots, dots, packs_data(g.out_channels, size),
                {in_plane, out_plane});
}

}  // namespace qx::kernels::pointwise
