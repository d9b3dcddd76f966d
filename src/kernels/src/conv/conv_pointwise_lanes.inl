// The tile of the 1x1 convolution (conv_pointwise.hpp) for one instruction set, in the unit that
// includes the set's vector vocabulary first (isa/simd_vector.inl).

// Output channels times vectors of positions summed in registers: 24 sums with AVX-512 (32
// registers), 12 with AVX2 (16), the rest holding the data vectors and a broadcast weight.
constexpr size_t block_rows = lanes == 16 ? 6 : 4;
constexpr size_t block_vectors = lanes == 16 ? 4 : 3;
// Input channels ahead of the sums whose data is asked for: the planes lie a page or more apart,
// where the processor's own prefetch does not follow.
constexpr size_t prefetch_k = 8;
// Whether a panel's rows are asked for too. Its rows lie one after the other, which the processor's
// own prefetch follows: with AVX-512 the requests (a line each, four per input channel) only took
// the front end's slots from the sums (ResNet-50's packed 1x1 layers 3 to 6 % faster without them
// at one and two threads); with AVX2 its 64 into 256 at 56x56 ran 3 % slower without.
constexpr bool fetch_panel = lanes != 16;
// Input channels per pass of the loop of sums: two with AVX-512, whose channels of 24 multiply-adds
// then share the loop's counting and branch (1 to 7 % faster); AVX2 ran level or slower.
constexpr unsigned sums_unroll = lanes == 16 ? 2 : 1;
// Positions of a block of whole vectors: the width of a packed panel's rows.
constexpr size_t step = block_vectors * lanes;
// With Fetch (TileJob::fetch_weights), the weights of the next block of output channels are asked
// for a line per row every `line` input channels: they come from beyond the core's caches, in rows
// a few lines long that the processor's own prefetch does not follow either.
// Floats of a cache line.
constexpr size_t line = 16;
static_assert(block_rows * block_vectors + block_vectors + 1 <= registers, "the sums, data and weight fit the registers");
static_assert(block_rows * (lanes / 4) + lanes / 4 + 1 <= registers, "the dot products' sums fit the registers");

// What the epilogue reads of the job, copied once per block: read from the job, each result
// loaded it again after the store before it (a store through a float pointer may change the job,
// as far as the compiler knows).
struct Ends {
    float* out;
    const float* residual;
    const float* bias;
    size_t plane;
    Activation activation;
    vf low, high;
};

inline Ends ends_of(const TileJob& j) {
    return {j.out, j.residual, j.bias, j.out_plane, j.activation, vset1(j.low), vset1(j.high)};
}

// y's epilogue (its channel's bias, the residual, the comparison activation between low and high)
// for the positions from `at` in the output, stored there; `count` lanes of them.
template <bool Tail>
inline void finish(const Ends& e, size_t at, vf y, vf bias, Part count) {
    // Added one after the other, as the separate operations would.
    if (e.bias)
        y = vadd(y, bias);
    if (e.residual)
        y = vadd(y, Tail ? vload_n(e.residual + at, count) : vload(e.residual + at));
    y = activate_in_lanes(y, e.activation, e.low, e.high);
    if (Tail)
        vstore_n(e.out + at, y, count);
    else
        vstore(e.out + at, y);
}

// Positions of the tile in vectors: of its image, or of all its images side by side.
inline size_t vector_positions(const TileJob& j) {
    return j.stacked ? j.images * j.stacked : j.positions - j.dots;
}

// Where the tile's vector position q lies in its first image's result and residual planes, for a
// tile of stacked images or not: known when compiled, so that a plain tile's blocks keep their
// plain addresses (with a test per vector, 64 into 64 at 56x56 alone ran up to a tenth slower).
template <bool Stacked>
inline size_t out_offset_of(const TileJob& j, size_t q) {
    return Stacked ? q / j.stacked * j.image_out + q % j.stacked : q;
}

// The lines of a block's results (to be written) and of its residual (to be read), asked for
// before its sums: with few input channels the sums take little longer than those lines take to
// come from beyond the core's caches (ResNet-50's 64 into 256 at 56x56 and 128 into 512 at 28x28,
// each with its residual, gained 5 to 10 % at one thread while other cores loaded the memory;
// level on a quiet machine, at two and eight threads and with AVX2).
template <size_t R, size_t C, bool Stacked>
inline void fetch_ends(const TileJob& j, size_t o, size_t p) {
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (size_t c = 0; c < C; ++c) {
            const size_t at = (o + i) * j.out_plane + out_offset_of<Stacked>(j, p + c * lanes);
            _mm_prefetch(reinterpret_cast<const char*>(j.out + at), _MM_HINT_T0);
            if (j.residual)
                _mm_prefetch(reinterpret_cast<const char*>(j.residual + at), _MM_HINT_T0);
        }
}

// R channels times C vectors from position p of the tile; with Tail the last vector holds only
// `last` positions, and the loads and stores stop there.
template <size_t R, size_t C, bool Tail, bool Fetch, bool Stacked>
inline void block(const TileJob& j, size_t o, size_t p, Part last) {
    const auto is_tail = [&](size_t c) { return Tail && c + 1 == C; };
    vf acc[R][C];
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (size_t c = 0; c < C; ++c)
            acc[i][c] = vzero();
    // The block's data: in the planes, or in the panel a row of `step` positions per input channel.
    const float* x = j.panel ? j.panel + p * j.depth : j.data + p;
    const size_t x_step = j.panel ? step : j.plane;
    const float* w = j.filters + o * j.depth;
    // The planes' last input channels ask for none: planes past the depth are not the tile's data
    // (16 into 64 at 112x112, half of whose requests fetched other memory, gained 10 to 15 %). A
    // panel's rows past the depth are the next block's.
    const size_t fetch_until = j.panel ? (fetch_panel ? j.depth : 0) : j.depth - std::min(j.depth, prefetch_k);
    fetch_ends<R, C, Stacked>(j, o, p);
#pragma GCC unroll sums_unroll
    for (size_t k = 0; k < j.depth; ++k, x += x_step, ++w) {
        if (!Tail && k < fetch_until) {
#pragma GCC unroll 4
            for (size_t f = 0; f < C * lanes; f += line)
                _mm_prefetch(reinterpret_cast<const char*>(x + prefetch_k * x_step + f), _MM_HINT_T0);
        }
        if constexpr (Fetch)
            if (k % line == 0)
#pragma GCC unroll 8
                for (size_t i = 0; i < R; ++i)
                    _mm_prefetch(reinterpret_cast<const char*>(w + (R + i) * j.depth), _MM_HINT_T0);
        vf b[C];
#pragma GCC unroll 4
        for (size_t c = 0; c < C; ++c)
            b[c] = is_tail(c) ? vload_n(x + c * lanes, last) : vload(x + c * lanes);
#pragma GCC unroll 8
        for (size_t i = 0; i < R; ++i) {
            const vf a = vbroadcast(w + i * j.depth);
#pragma GCC unroll 4
            for (size_t c = 0; c < C; ++c)
                acc[i][c] = vfma(a, b[c], acc[i][c]);
        }
    }
    const Ends e = ends_of(j);
    size_t to[C];
#pragma GCC unroll 4
    for (size_t c = 0; c < C; ++c)
        to[c] = out_offset_of<Stacked>(j, p + c * lanes);
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i) {
        const vf bias = e.bias ? vset1(e.bias[o + i]) : vzero();
#pragma GCC unroll 4
        for (size_t c = 0; c < C; ++c) {
            const size_t at = (o + i) * e.plane + to[c];
            if (is_tail(c))
                finish<true>(e, at, acc[i][c], bias, last);
            else
                finish<false>(e, at, acc[i][c], bias, last);
        }
    }
}

// The last positions of the tile, fewer than a whole block: C in 1 .. block_vectors vectors,
// the last maybe partial.
template <size_t R, bool Fetch, bool Stacked, size_t... C>
inline void tail_of(const TileJob& j, size_t o, size_t p, size_t left, std::index_sequence<C...>) {
    const size_t vectors = (left + lanes - 1) / lanes, last = left - (vectors - 1) * lanes;
    ((vectors == C + 1 ? last == lanes ? block<R, C + 1, false, Fetch, Stacked>(j, o, p, part(lanes))
                                       : block<R, C + 1, true, Fetch, Stacked>(j, o, p, part(last))
                       : void()),
     ...);
}

// Channels [o, o + R) over the tile's positions in vectors: whole blocks of vectors, then the
// rest in one narrower block.
template <size_t R, bool Fetch, bool Stacked>
inline void rows_of(const TileJob& j, size_t o) {
    const size_t positions = vector_positions(j);
    size_t p = 0;
    for (; p + step <= positions; p += step)
        block<R, block_vectors, false, Fetch, Stacked>(j, o, p, part(lanes));
    if (p < positions)
        tail_of<R, Fetch, Stacked>(j, o, p, positions - p, std::make_index_sequence<block_vectors>{});
}

// Channels [o, o + R) at the T positions of the tile's end that run as dot products: the weights
// of each channel times the gathered columns of those positions, a vector of input channels at a
// time, each sum then added across its lanes.
template <size_t R, size_t T>
inline void dots(const TileJob& j, size_t o) {
    vf acc[R][T];
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (size_t t = 0; t < T; ++t)
            acc[i][t] = vzero();
    const float* w = j.filters + o * j.depth;
    // An image of dot products alone streams the weights block after block: the next block's rows
    // are asked for a line each per vector of input channels.
    const bool fetch = j.fetch_weights && j.dots == j.positions;
    for (size_t k = 0; k < j.depth; k += lanes) {
        if (fetch)
#pragma GCC unroll 8
            for (size_t i = 0; i < R; ++i)
                _mm_prefetch(reinterpret_cast<const char*>(w + (R + i) * j.depth + k), _MM_HINT_T0);
        const Part n = part(std::min(lanes, j.depth - k));
        vf x[T];
#pragma GCC unroll 4
        for (size_t t = 0; t < T; ++t)
            x[t] = vload_n(j.columns + t * j.depth + k, n);
#pragma GCC unroll 8
        for (size_t i = 0; i < R; ++i) {
            const vf a = vload_n(w + i * j.depth + k, n);
#pragma GCC unroll 4
            for (size_t t = 0; t < T; ++t)
                acc[i][t] = vfma(a, x[t], acc[i][t]);
        }
    }
    const size_t p = j.positions - j.dots;
    const Ends e = ends_of(j);
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i) {
        const vf bias = e.bias ? vset1(e.bias[o + i]) : vzero();
#pragma GCC unroll 4
        for (size_t t = 0; t < T; ++t)
            finish<true>(e, (o + i) * e.plane + p + t, vset1(vsum(acc[i][t])), bias, part(1));
    }
}

template <size_t R, size_t... T>
inline void dots_of(const TileJob& j, size_t o, std::index_sequence<T...>) {
    ((j.dots == T + 1 ? dots<R, T + 1>(j, o) : void()), ...);
}

// Every block of R channels, then the last channels, fewer than a block, in one narrower block:
// f<rows>(o) for each.
template <size_t... R, class F>
inline void channel_blocks(const TileJob& j, std::index_sequence<R...>, F&& f) {
    size_t o = 0;
    for (; o + block_rows <= j.channels; o += block_rows)
        f(std::integral_constant<size_t, block_rows>{}, o);
    const size_t count = j.channels - o;
    ((count == R + 1 ? f(std::integral_constant<size_t, R + 1>{}, o) : void()), ...);
}

// The tile's data (but the dot products' positions) into j.panel: per block of `step` positions,
// its rows of every input channel one after the other (the last block's rows `step` apart too,
// only their first positions written).
inline void pack_panel(const TileJob& j) {
    const size_t positions = j.positions - j.dots;
    for (size_t p = 0; p < positions; p += step) {
        const size_t width = std::min(step, positions - p);
        const float* src = j.data + p;
        float* dst = j.panel + p * j.depth;
        for (size_t k = 0; k < j.depth; ++k, src += j.plane, dst += step)
            for (size_t c = 0; c < width; c += lanes)
                vstore_n(dst + c, vload_n(src + c, width - c), width - c);
    }
}

// The same for stacked images, whose vectors are whole: vector q of the panel from its image.
inline void pack_stacked(const TileJob& j) {
    for (size_t q = 0; q < vector_positions(j); q += lanes) {
        const float* src = j.data + q / j.stacked * j.image_data + q % j.stacked;
        float* dst = j.panel + q / step * step * j.depth + q % step;
        for (size_t k = 0; k < j.depth; ++k)
            vstore(dst + k * step, vload(src + k * j.plane));
    }
}

// The job of image b of a tile of several images.
inline TileJob image_of(const TileJob& j, size_t b) {
    TileJob one = j;
    one.data += b * j.image_data;
    one.out += b * j.image_out;
    if (j.residual)
        one.residual += b * j.image_out;
    one.columns += b * j.dots * j.depth;
    return one;
}

inline void run_tile(const TileJob& j) {
    if (j.stacked)
        pack_stacked(j);
    else if (j.panel)
        pack_panel(j);
    // The dot products of a block of channels follow its vectors, and every image follows the
    // first, while the block's weights are in cache.
    channel_blocks(j, std::make_index_sequence<block_rows - 1>{}, [&](auto r, size_t o) {
        constexpr size_t rows = decltype(r)::value;
        const auto vectors = [&](const TileJob& one, auto stacked) {
            if (j.fetch_weights)
                rows_of<rows, true, decltype(stacked)::value>(one, o);
            else
                rows_of<rows, false, decltype(stacked)::value>(one, o);
        };
        if (j.stacked)
            vectors(j, std::true_type{});
        for (size_t b = 0; b < j.images; ++b) {
            const TileJob one = j.images == 1 ? j : image_of(j, b);
            if (!j.stacked)
                vectors(one, std::false_type{});
            dots_of<rows>(one, o, std::make_index_sequence<lanes / 4>{});
        }
    });
}
