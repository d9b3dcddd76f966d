// The direct convolution's rows and padded copies (conv_direct.hpp) for one instruction set, in
// the unit that includes the set's vector vocabulary first (isa/simd_vector.inl)
// and defines the pooling's shuffles: split_columns(top, bottom, even, odd) takes the even and odd
// columns of two result rows of `lanes` columns into matching lanes, in an order of its own that
// in_order(v) turns into the top row's in the lower half and the bottom row's in the upper, each
// in column order; and load_into(src, begin, end), lanes [begin, end) from src[0 .. end - begin).

// Floats of a cache line.
constexpr size_t line_floats = 64 / sizeof(float);

// Channels of the block a tile keeps for R rows of N vectors: all of them where their sums fit
// the registers beside the inputs and the broadcast weight, else half, in two passes.
template <size_t R, size_t N>
constexpr size_t pass_channels() {
    constexpr size_t half = block / 2, others = R * N + 1;
    static_assert(half * R * N + others <= registers, "half the block must fit");
    return block * R * N + others <= registers ? block : half;
}

// The maxima of the 2x2 windows of two result rows, in lanes [0, lanes / 2): each row's pairs
// first, then the two rows, so the windows' elements come in row-major order. Where no value is
// NaN and equal values have equal bits (`sums`: no -0 among them), the plain maximum is the rule's.
inline vf pool_rows(vf top, vf bottom, bool sums) {
    vf even, odd;
    split_columns(top, bottom, even, odd);
    if (sums && !any_nan(top, bottom)) {
        const vf pairs = in_order(vmax(even, odd));
        return vmax(pairs, upper_half(pairs));
    }
    const vf pairs = in_order(later_max(even, odd));
    return later_max(pairs, upper_half(pairs));
}

// The bias (null: none) and the activation.
inline vf finish(vf x, const float* bias, vf b, Activation activation, vf low, vf high) {
    return activate_in_lanes(bias ? vadd(x, b) : x, activation, low, high);
}

// Channels [half, half + C) of the block times vectors [col, col + N * lanes) of R result rows,
// kept in C * R * N registers over every tap. KW 0: the kernel's width known only at run time.
template <size_t C, size_t R, size_t N, size_t KW>
void tile(const RowJob& job, size_t half, size_t col) {
    vf acc[C][R][N];
#pragma GCC unroll 8
    for (size_t c = 0; c < C; ++c)
#pragma GCC unroll 3
        for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (size_t v = 0; v < N; ++v)
                acc[c][r][v] = vzero();
    // Locals: stores through the job's pointers could otherwise alias its fields.
    const Tap* taps = job.taps;
    const size_t tap_count = job.tap_count;
    const size_t* offsets = job.kw_offsets;
    const size_t kw_count = KW ? KW : job.kw_count;
    const size_t next_row = job.next_row;
    const float* weights = job.weights + half;
    // Once per row: its later runs of vectors and second passes find them near already. Only for
    // 3x3 windows, whose blocks' weights outgrow the first-level cache from 128 input channels on:
    // in the loop of run-time width the requests' code cost the stem (three channels, 5 KB of
    // weights per block) 3 %.
    const float* next = KW == 3 && half == 0 && col == 0 ? job.next_weights : nullptr;
    for (size_t t = 0; t < tap_count; ++t) {
        const float* row = taps[t].row + col;
        const float* w = weights + taps[t].weights;
        // The next block's weights of this tap, as this block's are read: the taps go through
        // them in order, so the next block's have arrived by the time it starts.
        if (next)
#pragma GCC unroll 2
            for (size_t i = 0; i < kw_count * block; i += line_floats)
                _mm_prefetch(reinterpret_cast<const char*>(next + taps[t].weights + i), _MM_HINT_T1);
#pragma GCC unroll 4
        for (size_t k = 0; k < kw_count; ++k, w += block) {
            const float* x = row + offsets[k];
            vf in[R][N];
#pragma GCC unroll 3
            for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
                for (size_t v = 0; v < N; ++v)
                    in[r][v] = vload(x + r * next_row + v * lanes);
#pragma GCC unroll 8
            for (size_t c = 0; c < C; ++c) {
                const vf weight = vbroadcast(w + c);
#pragma GCC unroll 3
                for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
                    for (size_t v = 0; v < N; ++v)
                        acc[c][r][v] = vfma(weight, in[r][v], acc[c][r][v]);
            }
        }
    }
    const size_t channels = job.channels > half ? job.channels - half : 0;
    const size_t width = job.width - col;
    const vf low = vset1(job.low), high = vset1(job.high);
    const Activation activation = job.activation;
    const float* bias = job.bias ? job.bias + half : nullptr;
    const size_t out_stride = job.out_stride, out_row = job.out_row;
    const bool pool = job.pool;
    float* out = job.out + half * out_stride + (pool ? col / 2 : col);
    // Pooled: the sums first, then the bias and activation on a quarter of the values. Both are
    // monotonic, sums are never -0 and NaN passes through both, so the result is the same, except
    // for clamp bounds of zero, whose sign the order could change.
    const bool pool_first = activation != Activation::clamp || (job.low != 0.0f && job.high != 0.0f);
#pragma GCC unroll 8
    for (size_t c = 0; c < C; ++c) {
        if (c >= channels)
            break;
        const vf b = bias ? vset1(bias[c]) : vzero();
        if constexpr (R == 2 && N == 1) {
            if (pool) {
                const vf m = pool_first ? finish(pool_rows(acc[c][0][0], acc[c][1][0], true), bias, b, activation, low, high)
                                       : pool_rows(finish(acc[c][0][0], bias, b, activation, low, high),
                                                   finish(acc[c][1][0], bias, b, activation, low, high), false);
                vstore_n(out + c * out_stride, m, std::min(width / 2, lanes / 2));
                continue;
            }
        }
#pragma GCC unroll 3
        for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (size_t v = 0; v < N; ++v) {
                if (v * lanes >= width)
                    break;
                vstore_n(out + c * out_stride + r * out_row + v * lanes, finish(acc[c][r][v], bias, b, activation, low, high),
                         width - v * lanes);
            }
    }
}

// A run of N vectors of R rows for every channel of the block, in one pass or two.
template <size_t R, size_t N, size_t KW>
void run(const RowJob& job, size_t col) {
    constexpr size_t C = pass_channels<R, N>();
    tile<C, R, N, KW>(job, 0, col);
    if constexpr (C < block) {
        if (job.channels > C)
            tile<C, R, N, KW>(job, C, col);
    }
}

template <size_t KW>
void row(const RowJob& job) {
    size_t vectors = (job.width + lanes - 1) / lanes;
    if (job.rows > 1) {
        // Two or three rows, a vector at a time.
        for (size_t v = 0; v < vectors; ++v) {
            if (job.rows == 3)
                run<3, 1, KW>(job, v * lanes);
            else
                run<2, 1, KW>(job, v * lanes);
        }
        return;
    }
    // One row's vectors in runs of three where it can (the most sums that fit the registers
    // beside the inputs), else two: 4 = 2 + 2, 5 = 3 + 2, 7 = 3 + 2 + 2.
    for (size_t col = 0; vectors > 0;) {
        const size_t v = vectors == 4 || vectors == 2 ? 2 : (vectors == 1 ? 1 : 3);
        if (v == 3)
            run<1, 3, KW>(job, col);
        else if (v == 2)
            run<1, 2, KW>(job, col);
        else
            run<1, 1, KW>(job, col);
        col += v * lanes;
        vectors -= v;
    }
}

// Zeros to dst's [0, lo) and [hi, length).
inline void zero_outside(float* dst, size_t lo, size_t hi, size_t length) {
    for (size_t i = 0; i < lo; i += lanes)
        vstore_n(dst + i, vzero(), lo - i);
    for (size_t i = hi; i < length; i += lanes)
        vstore_n(dst + i, vzero(), length - i);
}

[[gnu::always_inline]] inline void pad(const float* src, size_t lo, size_t hi, size_t length, float* dst) {
    zero_outside(dst, lo, hi, length);
    for (size_t i = lo; i < hi; i += lanes)
        vstore_n(dst + i, vload_n(src + (i - lo), hi - i), hi - i);
}

// dst[i] = src[2 * i] for i < count: two vectors of the row give one of its even columns, which
// split_columns() takes apart as it does a pooled pair of rows. Reads src[0 .. 2 * count - 2].
[[gnu::always_inline]] inline void every_second(const float* src, size_t count, float* dst) {
    size_t i = 0;
    vf even, odd;
    for (; i + lanes < count; i += lanes) {
        split_columns(vload(src + 2 * i), vload(src + 2 * i + lanes), even, odd);
        vstore(dst + i, in_order(even));
    }
    if (i < count) {
        const size_t reads = 2 * (count - i) - 1;
        split_columns(vload_n(src + 2 * i, std::min(reads, lanes)),
                      vload_n(src + 2 * i + lanes, reads > lanes ? reads - lanes : 0), even, odd);
        vstore_n(dst + i, in_order(even), count - i);
    }
}

// Padded columns [c, c + lanes) of a row whose columns [lo, hi) hold src[0 .. hi - lo), the rest
// zero. Reads src[0 .. hi - lo) only.
inline vf load_padded(const float* src, size_t lo, size_t hi, size_t c) {
    if (c >= lo && c + lanes <= hi)
        return vload(src + (c - lo));
    if (c + lanes <= lo || c >= hi)
        return vzero();
    const size_t begin = lo > c ? lo - c : 0, end = std::min(hi - c, lanes);
    return load_into(src + (c + begin - lo), begin, end);
}

// The padded copy of a data row read at stride 2, both phases in one pass: padded column c (as
// load_padded has them) to dst[c / 2] if even, dst[phase + c / 2] if odd, for c < 2 * phase.
void pad_pairs(const float* src, size_t lo, size_t hi, size_t phase, float* dst) {
    vf even, odd;
    for (size_t i = 0; i < phase; i += lanes) {
        split_columns(load_padded(src, lo, hi, 2 * i), load_padded(src, lo, hi, 2 * i + lanes), even, odd);
        vstore_n(dst + i, in_order(even), phase - i);
        vstore_n(dst + phase + i, in_order(odd), phase - i);
    }
}

// Asks for the cache lines of floats [p, p + count).
inline void prefetch_lines(const float* p, size_t count) {
    for (size_t i = 0; i < count; i += line_floats)
        _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
}

void pad_rows(const PadRows& job) {
    const float* src = job.src;
    float* dst = job.dst;
    for (size_t r = 0; r < job.rows; ++r, src += job.src_step, dst += job.dst_step) {
        prefetch_lines(src + job.ahead, job.row_floats);
        if (job.pairs)
            pad_pairs(src, job.lo, job.hi, job.phase, dst);
        else
            pad(src, job.lo, job.hi, job.phase, dst);
    }
}

// Rows of a window's columns (conv_direct.hpp): one call for a run of whole result rows, each a
// few vectors, where a call per row cost more than its copy.
void window_rows(const float* src, size_t src_step, size_t stride, size_t rows, size_t lo, size_t hi, size_t width,
                 float* dst) {
    for (size_t r = 0; r < rows; ++r, src += src_step, dst += width) {
        if (stride == 1) {
            pad(src, lo, hi, width, dst);
        } else {
            zero_outside(dst, lo, hi, width);
            if (lo < hi)
                every_second(src, hi - lo, dst + lo);
        }
    }
}

void row_any_width(const RowJob& job) {
    if (job.kw_count == 3)
        row<3>(job);
    else
        row<0>(job);
}

void gather_rows(const GatherRows& job) {
    size_t c = job.k0 / job.window, tap = job.k0 % job.window;
    float* dst = job.dst;
    for (size_t k = job.k0; k < job.k1; ++k, dst += job.ld) {
        const float* src = job.data + c * job.plane;
        const int32_t* at = job.offsets + tap * job.size + job.p0;
        for (size_t j = 0; j < job.count; j += lanes) {
            const size_t n = std::min(lanes, job.count - j);
            vstore_n(dst + j, gather_inside(src, at + j, n), n);
        }
        if (++tap == job.window) {
            tap = 0;
            ++c;
        }
    }
}
