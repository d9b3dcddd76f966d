// The tile of the 1x1 convolution (conv_pointwise.hpp) for one instruction set, in the unit that
// includes that set's vector primitives first (vector_avx2.inl, vector_avx512.inl).

// Output channels times vectors of positions summed in registers: 24 sums with AVX-512 (32
// registers), 12 with AVX2 (16), the rest holding the data vectors and a broadcast weight.
constexpr size_t block_rows = lanes == 16 ? 6 : 4;
constexpr size_t block_vectors = lanes == 16 ? 4 : 3;
// Input channels ahead of the sums whose data is asked for: the planes lie a page or more apart,
// where the processor's own prefetch does not follow.
constexpr size_t prefetch_k = 8;
// Floats of a cache line.
constexpr size_t line = 16;
static_assert(block_rows * block_vectors + block_vectors + 1 <= registers, "the sums, data and weight fit the registers");

// R channels times C vectors from position p of the tile; with Tail the last vector holds only
// `last` positions, and the loads and stores stop there.
template <size_t R, size_t C, bool Tail>
inline void block(const TileJob& j, size_t o, size_t p, Part last) {
    V acc[R][C];
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (size_t c = 0; c < C; ++c)
            acc[i][c] = vzero();
    const float* x = j.data + p;
    const float* w = j.filters + o * j.depth;
    for (size_t k = 0; k < j.depth; ++k, x += j.plane, ++w) {
        if constexpr (!Tail) {
#pragma GCC unroll 4
            for (size_t f = 0; f < C * lanes; f += line)
                _mm_prefetch(reinterpret_cast<const char*>(x + prefetch_k * j.plane + f), _MM_HINT_T0);
        }
        V b[C];
#pragma GCC unroll 4
        for (size_t c = 0; c < C; ++c)
            b[c] = Tail && c + 1 == C ? vload_n(x + c * lanes, last) : vload(x + c * lanes);
#pragma GCC unroll 8
        for (size_t i = 0; i < R; ++i) {
            const V a = vbroadcast(w + i * j.depth);
#pragma GCC unroll 4
            for (size_t c = 0; c < C; ++c)
                acc[i][c] = vfma(a, b[c], acc[i][c]);
        }
    }
    const V low = vset1(j.low), high = vset1(j.high);
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i) {
        const size_t row = (o + i) * j.plane + p;
        const V bias = j.bias ? vset1(j.bias[o + i]) : vzero();
#pragma GCC unroll 4
        for (size_t c = 0; c < C; ++c) {
            const bool tail = Tail && c + 1 == C;
            V y = acc[i][c];
            // Added one after the other, as the separate operations would.
            if (j.bias)
                y = vadd(y, bias);
            if (j.residual)
                y = vadd(y, tail ? vload_n(j.residual + row + c * lanes, last) : vload(j.residual + row + c * lanes));
            y = activate(y, j.activation, low, high);
            if (tail)
                vstore_n(j.out + row + c * lanes, y, last);
            else
                vstore(j.out + row + c * lanes, y);
        }
    }
}

// The last positions of the tile, fewer than a whole block: C in 1 .. block_vectors vectors,
// the last maybe partial.
template <size_t R, size_t... C>
inline void tail_of(const TileJob& j, size_t o, size_t p, size_t vectors, Part last, std::index_sequence<C...>) {
    ((vectors == C + 1 ? block<R, C + 1, true>(j, o, p, last) : void()), ...);
}

// Channels [o, o + R) over every position of the tile: whole blocks of vectors, then the rest
// in one narrower block.
template <size_t R>
inline void rows_of(const TileJob& j, size_t o) {
    constexpr size_t step = block_vectors * lanes;
    size_t p = 0;
    for (; p + step <= j.positions; p += step)
        block<R, block_vectors, false>(j, o, p, part(lanes));
    const size_t left = j.positions - p;
    if (left == 0)
        return;
    const size_t vectors = (left + lanes - 1) / lanes;
    tail_of<R>(j, o, p, vectors, part(left - (vectors - 1) * lanes), std::make_index_sequence<block_vectors>{});
}

// The last channels of the tile, fewer than a block: count in 1 .. block_rows - 1.
template <size_t... R>
inline void rows_from(const TileJob& j, size_t o, size_t count, std::index_sequence<R...>) {
    ((count == R + 1 ? rows_of<R + 1>(j, o) : void()), ...);
}

inline void run_tile(const TileJob& j) {
    size_t o = 0;
    for (; o + block_rows <= j.channels; o += block_rows)
        rows_of<block_rows>(j, o);
    if (o < j.channels)
        rows_from(j, o, j.channels - o, std::make_index_sequence<block_rows - 1>{});
}
