// The depthwise strip of conv_depthwise.hpp for one instruction set, in the unit that includes
// the set's vector vocabulary first (isa/simd_vector.inl). The forms that read
// the planes themselves (stride 2, and square windows at stride 1) at the end are compiled where
// the unit defines QX_DEPTHWISE_FROM_PLANES.

// Positions [p, p + count) of the block's planes, channels last: position row * in_w + col goes
// to dst[(row * width + col + pad_left) * lanes + c], where that column lies in [lo, hi).
void transpose_in(const StripJob& j, size_t p0, size_t count, float* dst, size_t width, size_t lo, size_t hi) {
    const size_t plane = j.in_plane;
    size_t row = 0, col = 0;
    for (size_t p = 0; p < count; p += lanes) {
        const size_t n = std::min(lanes, count - p);
        // Loops over the lanes unrolled whole: a vector array indexed at run time would live on
        // the stack.
        vf v[lanes];
#pragma GCC unroll 16
        for (size_t c = 0; c < lanes; ++c)
            v[c] = c < j.channels ? vload_n(j.data + c * plane + p0 + p, n) : vzero();
        transpose(v);
        // Signed: a cropped first column (a negative pad) lies left of the padded row.
        const int64_t x = static_cast<int64_t>(col) + j.pad_left;
        if (col + n <= j.in_w && x >= static_cast<int64_t>(lo) && x + static_cast<int64_t>(n) <= static_cast<int64_t>(hi)) {
            float* at = dst + (row * width + static_cast<size_t>(x)) * lanes;  // inside one row
#pragma GCC unroll 16
            for (size_t k = 0; k < lanes; ++k)
                if (k < n)
                    vstore(at + k * lanes, v[k]);
            col += n;
        } else {
#pragma GCC unroll 16
            for (size_t k = 0; k < lanes; ++k) {
                if (k < n) {
                    const int64_t xk = static_cast<int64_t>(col) + j.pad_left;
                    if (xk >= static_cast<int64_t>(lo) && xk < static_cast<int64_t>(hi))
                        vstore(dst + (row * width + static_cast<size_t>(xk)) * lanes, v[k]);
                    if (++col == j.in_w) {
                        col = 0;
                        ++row;
                    }
                }
            }
        }
        if (col == j.in_w) {
            col = 0;
            ++row;
        }
    }
}

// The strip's padded data rows of the block, channels last: dst[(r * width + x) * lanes + c] =
// data[c][ih0 + r][x - pad_left], zero outside the plane. Rows narrower than a vector are
// transposed as one run of positions across row ends (the rows inside the plane lie one after
// another in each channel's plane): a 7x7 plane takes 4 transposes where row by row took 7.
void fill_rows(const StripJob& j, int64_t ih0, size_t rows, float* dst, size_t width) {
    const int64_t in_h = static_cast<int64_t>(j.in_h), in_w = static_cast<int64_t>(j.in_w), w = static_cast<int64_t>(width);
    const int64_t first = std::clamp<int64_t>(ih0, 0, in_h);
    const int64_t last = std::clamp<int64_t>(ih0 + static_cast<int64_t>(rows), first, in_h);
    const auto lo = static_cast<size_t>(std::clamp<int64_t>(j.pad_left, 0, w));
    const auto hi = static_cast<size_t>(std::clamp<int64_t>(in_w + j.pad_left, lo, w));
    for (size_t r = 0; r < rows; ++r) {
        float* row = dst + r * width * lanes;
        const int64_t ih = ih0 + static_cast<int64_t>(r);
        if (ih < first || ih >= last) {
            std::fill(row, row + width * lanes, 0.0f);
        } else {
            std::fill(row, row + lo * lanes, 0.0f);
            std::fill(row + hi * lanes, row + width * lanes, 0.0f);
        }
    }
    const size_t run = j.in_w < lanes ? static_cast<size_t>(last - first) : 1;
    for (int64_t ih = first; ih < last; ih += static_cast<int64_t>(run))
        transpose_in(j, static_cast<size_t>(ih) * j.in_w, std::min(run, static_cast<size_t>(last - ih)) * j.in_w,
                     dst + static_cast<size_t>(ih - ih0) * width * lanes, width, lo, hi);
}

// Results [ow, ow + U) of a row: every tap one multiply-add per result, all channels at once.
template <size_t U, size_t KW = 0>
void outputs(const StripJob& j, const float* rows, size_t width, const float* weights, size_t ow, vf bias,
             float* result) {
    const size_t kernel_w = KW ? KW : j.kernel_w;
    vf acc[U];
#pragma GCC unroll 8
    for (size_t u = 0; u < U; ++u)
        acc[u] = vzero();
    const size_t step = j.stride_w * lanes, tap_step = j.dilation_w * lanes;
    for (size_t kh = 0; kh < j.kernel_h; ++kh) {
        const float* x = rows + (kh * j.dilation_h * width + ow * j.stride_w) * lanes;
        const float* w = weights + kh * kernel_w * lanes;
#pragma GCC unroll 5
        for (size_t kw = 0; kw < kernel_w; ++kw, x += tap_step, w += lanes) {
            const vf weight = vload(w);
#pragma GCC unroll 8
            for (size_t u = 0; u < U; ++u)
                acc[u] = vfma(weight, vload(x + u * step), acc[u]);
        }
    }
    const vf low = vset1(j.low), high = vset1(j.high);
#pragma GCC unroll 8
    for (size_t u = 0; u < U; ++u) {
        const vf y = j.bias ? vadd(acc[u], bias) : acc[u];
        vstore(result + (ow + u) * lanes, activate_in_lanes(y, j.activation, low, high));
    }
}

// The block's result row from the padded rows it reads (the first at `rows`), channels last.
template <size_t KW>
void compute_row_of(const StripJob& j, const float* rows, size_t width, const float* weights, float* result) {
    const vf bias = j.bias ? vload_n(j.bias, j.channels) : vzero();
    size_t ow = 0;
    for (; ow + 8 <= j.out_w; ow += 8)
        outputs<8, KW>(j, rows, width, weights, ow, bias, result);
    if (ow + 4 <= j.out_w) {
        outputs<4, KW>(j, rows, width, weights, ow, bias, result);
        ow += 4;
    }
    // The last results in one pass: one by one, each was a chain of dependent multiply-adds.
    if (j.out_w - ow == 3)
        outputs<3, KW>(j, rows, width, weights, ow, bias, result);
    else if (j.out_w - ow == 2)
        outputs<2, KW>(j, rows, width, weights, ow, bias, result);
    else if (j.out_w - ow == 1)
        outputs<1, KW>(j, rows, width, weights, ow, bias, result);
}

// A 5x5 window's taps along the row unrolled with AVX-512 (960x7: the loop's own instructions were a
// third of each tap's); with AVX2's 16 registers the unrolled loop spilled (120x28 5x5 22 % slower).
void compute_row(const StripJob& j, const float* rows, size_t width, const float* weights, float* result) {
    if (lanes == 16 && j.kernel_w == 5)
        compute_row_of<5>(j, rows, width, weights, result);
    else
        compute_row_of<0>(j, rows, width, weights, result);
}

// Result rows [oh, oh + rows), channels last, back into the block's planes: the rows are one run
// of positions in each plane, transposed `lanes` positions at a time across row ends.
void store_rows(const StripJob& j, const float* result, size_t oh, size_t rows) {
    const size_t count = rows * j.out_w;
    float* dst = j.out + oh * j.out_w;
    for (size_t p = 0; p < count; p += lanes) {
        const size_t n = std::min(lanes, count - p);
        vf v[lanes];
#pragma GCC unroll 16
        for (size_t k = 0; k < lanes; ++k)
            v[k] = k < n ? vload(result + (p + k) * lanes) : vzero();
        transpose(v);
#pragma GCC unroll 16
        for (size_t c = 0; c < lanes; ++c)
            if (c < j.channels)
                vstore_n(dst + c * j.out_plane + p, v[c], n);
    }
}

void run_strip(const StripJob& j) {
    const size_t rows = strip_rows(j), width = padded_width(j);
    float* padded = j.scratch;
    float* result = padded + rows * width * lanes;
    float* weights = result + result_positions(j, lanes) * lanes;
    const size_t taps = j.kernel_h * j.kernel_w;
    for (size_t t = 0; t < taps; ++t)
        for (size_t c = 0; c < lanes; ++c)
            weights[t * lanes + c] = c < j.channels ? j.filters[c * taps + t] : 0.0f;
    fill_rows(j, static_cast<int64_t>(j.oh0 * j.stride_h) - j.pad_top, rows, padded, width);
    const size_t group = store_rows_at_once(j, lanes);
    for (size_t oh = j.oh0; oh < j.oh1; oh += group) {
        const size_t n = std::min(group, j.oh1 - oh);
        for (size_t r = 0; r < n; ++r)
            compute_row(j, padded + (oh + r - j.oh0) * j.stride_h * width * lanes, width, weights,
                        result + r * j.out_w * lanes);
        store_rows(j, result, oh, n);
    }
}

// block.operator()<R>(oh) over the result rows [oh, oh1): R at a time, the rest in halves.
template <size_t R, typename Block>
void for_row_blocks(size_t oh, size_t oh1, Block block) {
    for (; oh + R <= oh1; oh += R)
        block.template operator()<R>(oh);
    if constexpr (R > 1)
        for_row_blocks<R / 2>(oh, oh1, block);
}

// --- the planar form: one channel at a time, its result rows in vectors along the row ---------

// Padded data row ih of channel c: dst[x] = data[c][ih][x - pad_left], zero outside the plane and
// over the `lanes` floats past the row that the loads of a last partial vector read.
void fill_planar_row(const StripJob& j, size_t c, int64_t ih, float* dst, size_t width) {
    if (ih < 0 || ih >= static_cast<int64_t>(j.in_h)) {
        std::fill(dst, dst + width + lanes, 0.0f);
        return;
    }
    const int64_t w = static_cast<int64_t>(width);
    const auto lo = static_cast<size_t>(std::clamp<int64_t>(j.pad_left, 0, w));
    const auto hi = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(j.in_w) + j.pad_left, lo, w));
    const float* src = j.data + c * j.in_plane + static_cast<size_t>(ih) * j.in_w;
    std::fill(dst, dst + lo, 0.0f);
    std::copy(src + (static_cast<int64_t>(lo) - j.pad_left), src + (static_cast<int64_t>(hi) - j.pad_left), dst + lo);
    std::fill(dst + hi, dst + width + lanes, 0.0f);
}

// The strip's padded data rows of channel c where rows_in_one_vector(): each row's floats stored
// over the cleared padding, with zeros past its end in the rest of the vector; rows outside the
// plane stay cleared.
__attribute__((noinline)) void fill_planar_rows_vector(const StripJob& j, size_t c, int64_t ih0, size_t rows,
                                                       float* padded, size_t row_floats) {
    const float* plane = j.data + c * j.in_plane;
    for (size_t r = 0; r < rows; ++r) {
        const int64_t ih = ih0 + static_cast<int64_t>(r);
        if (ih >= 0 && ih < static_cast<int64_t>(j.in_h))
            vstore(padded + r * row_floats + j.pad_left, vload_n(plane + static_cast<size_t>(ih) * j.in_w, j.in_w));
    }
}

// The R x U sums of a planar block, with the bias and activation, into R result rows from oh
// by U vectors from ow (the last perhaps partial).
template <size_t R, size_t U>
__attribute__((always_inline)) inline void store_planar(const StripJob& j, const vf (&acc)[R][U], size_t oh, size_t ow,
                                                       const float* bias, float* out) {
    const vf b = bias ? vbroadcast(bias) : vzero(), low = vset1(j.low), high = vset1(j.high);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
        float* y = out + (oh + r) * j.out_w + ow;
#pragma GCC unroll 4
        for (size_t u = 0; u < U; ++u) {
            const vf v = activate_in_lanes(bias ? vadd(acc[r][u], b) : acc[r][u], j.activation, low, high);
            const size_t at = ow + u * lanes;
            if (at + lanes <= j.out_w)
                vstore(y + u * lanes, v);
            else
                vstore_n(y + u * lanes, v, j.out_w - at);
        }
    }
}

// R result rows from oh by U vectors from ow of one channel: each tap one broadcast weight and
// R x U multiply-adds over unaligned loads of the padded rows (stride 1 along the row).
template <size_t R, size_t U>
void planar_block(const StripJob& j, const float* padded, size_t row_floats, const float* window, size_t oh,
                  size_t ow, const float* bias, float* out) {
    vf acc[R][U];
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (size_t u = 0; u < U; ++u)
            acc[r][u] = vzero();
    const size_t row_step = j.stride_h * row_floats;
    const float* first = padded + (oh - j.oh0) * row_step + ow;
    for (size_t kh = 0; kh < j.kernel_h; ++kh) {
        for (size_t kw = 0; kw < j.kernel_w; ++kw) {
            const vf weight = vbroadcast(window + kh * j.kernel_w + kw);
            const float* x = first + kh * j.dilation_h * row_floats + kw * j.dilation_w;
#pragma GCC unroll 8
            for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
                for (size_t u = 0; u < U; ++u)
                    acc[r][u] = vfma(weight, vload(x + r * row_step + u * lanes), acc[r][u]);
        }
    }
    store_planar<R, U>(j, acc, oh, ow, bias, out);
}

// The R x U sums of a K x K window read at stride 1 down and along its rows, undilated: each
// vector of a data row is loaded once for every result row whose window covers that row (R + K - 1
// loads per vector and tap column where one load per tap makes K R, most of them straddling two
// cache lines), the weights in registers as far as they go. row(i) is the i-th data row of the
// block's windows, null where it lies outside the plane (its taps add nothing); load(row, kw, u)
// the vector that tap column kw of result vector u reads from it.
// S: the stride down the plane (1 here; 2 for the phase rows of the stride-2 form, whose data rows
// serve every other result row).
template <size_t K, size_t R, size_t U, size_t S = 1, typename Row, typename Load>
__attribute__((always_inline)) inline void square_sums(const float* window, vf (&acc)[R][U], Row row, Load load) {
    vf w[K * K];
#pragma GCC unroll 25
    for (size_t t = 0; t < K * K; ++t)
        w[t] = vbroadcast(window + t);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (size_t u = 0; u < U; ++u)
            acc[r][u] = vzero();
#pragma GCC unroll 19
    for (size_t i = 0; i < S * (R - 1) + K; ++i) {
        const float* data = row(i);
        if (!data)
            continue;
#pragma GCC unroll 5
        for (size_t kw = 0; kw < K; ++kw)
#pragma GCC unroll 4
            for (size_t u = 0; u < U; ++u) {
                const vf x = load(data, kw, u);
#pragma GCC unroll 5
                for (size_t kh = 0; kh < K; ++kh)
                    if (i >= kh && (i - kh) % S == 0 && (i - kh) / S < R)
                        acc[(i - kh) / S][u] = vfma(w[kh * K + kw], x, acc[(i - kh) / S][u]);
            }
    }
}

// planar_block for a K x K window read at stride 1 down and along the plane, undilated, from the
// padded rows (square_sums).
template <size_t K, size_t R, size_t U>
void planar_square(const StripJob& j, const float* padded, size_t row_floats, const float* window, size_t oh,
                   size_t ow, const float* bias, float* out) {
    vf acc[R][U];
    const float* first = padded + (oh - j.oh0) * row_floats + ow;
    square_sums<K, R, U>(
        window, acc, [&](size_t i) { return first + i * row_floats; },
        [](const float* row, size_t kw, size_t u) { return vload(row + kw + u * lanes); });
    store_planar<R, U>(j, acc, oh, ow, bias, out);
}

// The strip's rows of one channel from oh over U vectors from ow: R rows at a time so that
// R x U sums (about eight) hide the multiply-add's latency, the rows left over in halves.
template <size_t U, size_t R = 8 / U>
void planar_columns(const StripJob& j, const float* padded, size_t row_floats, const float* window, size_t ow,
                    const float* bias, float* out, size_t oh) {
    const bool square = j.kernel_h == j.kernel_w && j.stride_h == 1 && j.dilation_h == 1 && j.dilation_w == 1;
    const auto block = !square ? planar_block<R, U>
                       : j.kernel_h == 3 ? planar_square<3, R, U>
                       : j.kernel_h == 5 ? planar_square<5, R, U>
                                         : planar_block<R, U>;
    for (; oh + R <= j.oh1; oh += R)
        block(j, padded, row_floats, window, oh, ow, bias, out);
    if constexpr (R > 1)
        planar_columns<U, R / 2>(j, padded, row_floats, window, ow, bias, out, oh);
}

void run_planar(const StripJob& j) {
    const size_t rows = strip_rows(j), width = padded_width(j), row_floats = planar_row_floats(j, lanes);
    float* padded = aligned_up(j.scratch, lanes);
    const size_t vectors = (j.out_w + lanes - 1) / lanes, taps = j.kernel_h * j.kernel_w;
    const int64_t ih0 = static_cast<int64_t>(j.oh0 * j.stride_h) - j.pad_top;
    const bool one_vector = rows_in_one_vector(j, lanes);
    if (one_vector)
        std::fill(padded, padded + rows * row_floats, 0.0f);
    for (size_t c = 0; c < j.channels; ++c) {
        if (one_vector)
            fill_planar_rows_vector(j, c, ih0, rows, padded, row_floats);
        else
            for (size_t r = 0; r < rows; ++r)
                fill_planar_row(j, c, ih0 + static_cast<int64_t>(r), padded + r * row_floats, width);
        const float* window = j.filters + c * taps;
        const float* bias = j.bias ? j.bias + c : nullptr;
        float* out = j.out + c * j.out_plane;
        size_t v = 0;
        for (; v + 4 <= vectors; v += 4)
            planar_columns<4>(j, padded, row_floats, window, v * lanes, bias, out, j.oh0);
        if (vectors - v == 3)
            planar_columns<3>(j, padded, row_floats, window, v * lanes, bias, out, j.oh0);
        else if (vectors - v == 2)
            planar_columns<2>(j, padded, row_floats, window, v * lanes, bias, out, j.oh0);
        else if (vectors - v == 1)
            planar_columns<1>(j, padded, row_floats, window, v * lanes, bias, out, j.oh0);
    }
}

#ifdef QX_DEPTHWISE_FROM_PLANES

// --- stride 2 along the rows, read from the planes: the columns split in registers ------------
//
// Compiled for AVX-512 alone (conv_depthwise.hpp's strided()), where the unit defines
// split_columns(a, b, even, odd), the even and odd floats of a and b (2 * lanes consecutive ones);
// cols(c, width), the mask of the floats [c, c + lanes) inside a row of `width`; and
// vload_cols(p, mask), the masked load, zero in the lanes outside. Taps kw and kw + 1 of a result
// vector read the even and the odd columns of the same 2 * lanes floats, so each pair of taps
// costs two loads and a split.

// Whether result vector v of a row, its windows `stride` columns apart, reads only columns inside
// the row (plain loads serve it).
inline bool inside_row(const StripJob& j, size_t v, size_t stride) {
    const int64_t first = static_cast<int64_t>(stride * v * lanes) - j.pad_left;
    const int64_t end = static_cast<int64_t>(stride * (v + 1) * lanes + j.kernel_w - 1) - j.pad_left;
    return first >= 0 && end <= static_cast<int64_t>(j.in_w);
}

// columns.operator()<U>(v) over the vectors [v, last): four at a time, the rest of them together.
template <typename Columns>
void by_fours(size_t v, size_t last, Columns columns) {
    for (; v + 4 <= last; v += 4)
        columns.template operator()<4>(v);
    if (last - v == 3)
        columns.template operator()<3>(v);
    else if (last - v == 2)
        columns.template operator()<2>(v);
    else if (last - v == 1)
        columns.template operator()<1>(v);
}

// columns.operator()<U, Edge>(c, v) over every channel of the strip and the result vectors of a
// row: those whose loads reach outside the row one at a time with masks (Edge), those inside by
// four and the rest of them together.
template <typename Columns>
void for_row_vectors(const StripJob& j, size_t stride, Columns columns) {
    const size_t vectors = (j.out_w + lanes - 1) / lanes;
    size_t first = 0, last = vectors;  // the vectors [first, last) read inside the row
    while (first < vectors && !inside_row(j, first, stride))
        ++first;
    while (last > first && !inside_row(j, last - 1, stride))
        --last;
    for (size_t c = 0; c < j.channels; ++c) {
        for (size_t v = 0; v < first; ++v)
            columns.template operator()<1, true>(c, v);
        by_fours(first, last, [&]<size_t U>(size_t v) { columns.template operator()<U, false>(c, v); });
        for (size_t v = last; v < vectors; ++v)
            columns.template operator()<1, true>(c, v);
    }
}

// Pairs of taps along the row this form takes at most (windows up to 5 wide).
constexpr size_t strided_pairs = 3;

// R result rows from oh by U vectors from vector v0 of channel c: each pair of taps along the row
// one split of two loads per row and vector. Edge: some loads reach outside the row, and take the
// masks of the columns inside it, made once for every row. KW: the window's width, 0 where it is
// known only at run time.
template <size_t R, size_t U, bool Edge, size_t KW>
void strided_block(const StripJob& j, size_t c, size_t oh, size_t v0) {
    const size_t kernel_w = KW ? KW : j.kernel_w;
    vf acc[R][U];
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (size_t u = 0; u < U; ++u)
            acc[r][u] = vzero();
    const float* plane = j.data + c * j.in_plane;
    const float* window = j.filters + c * j.kernel_h * kernel_w;
    const int64_t c0 = static_cast<int64_t>(2 * v0 * lanes) - j.pad_left;
    const size_t pairs = (kernel_w + 1) / 2;
    Cols masks[Edge ? strided_pairs : 1][U][2];
    if constexpr (Edge)
        for (size_t p = 0; p < pairs; ++p)
            for (size_t u = 0; u < U; ++u)
                for (size_t h = 0; h < 2; ++h)
                    masks[p][u][h] = cols(c0 + static_cast<int64_t>(2 * u * lanes + 2 * p + h * lanes),
                                          static_cast<int64_t>(j.in_w));
    // The even and odd columns of the 2 * lanes floats of vector u of pair p of a row.
    const auto split = [&](const float* row, size_t p, size_t u, vf& even, vf& odd) {
        const float* at = row + c0 + static_cast<int64_t>(2 * u * lanes + 2 * p);
        if constexpr (Edge)
            split_columns(vload_cols(at, masks[p][u][0]), vload_cols(at + lanes, masks[p][u][1]), even, odd);
        else
            split_columns(vload(at), vload(at + lanes), even, odd);
    };
    if (KW > 0 && shares_rows(j)) {
        // A square window at stride 2 down the plane too: each row's columns, split once, serve
        // the result rows whose windows cover it (2 R + KW - 2 rows split where the general loop
        // splits KW R), each sum still taking its taps in the general loop's order. A 3x3
        // window's weights stay in registers; a 5x5 window's 25 would not, and are broadcast from
        // memory by the multiply-adds.
        constexpr size_t held = KW == 3 ? 9 : 0;
        vf w[held ? held : 1];
#pragma GCC unroll 9
        for (size_t t = 0; t < held; ++t)
            w[t] = vbroadcast(window + t);
        const auto weight = [&](size_t t) { return held ? w[t] : vbroadcast(window + t); };
        constexpr size_t pairs = KW ? (KW + 1) / 2 : 1;
#pragma GCC unroll 19
        for (size_t i = 0; i < 2 * R + KW - 2; ++i) {
            const int64_t ih = static_cast<int64_t>(oh * 2 + i) - j.pad_top;
            if (ih < 0 || ih >= static_cast<int64_t>(j.in_h))
                continue;
            const float* row = plane + static_cast<size_t>(ih) * j.in_w;
#pragma GCC unroll 4
            for (size_t u = 0; u < U; ++u) {
                vf even[pairs], odd[pairs];
#pragma GCC unroll 3
                for (size_t p = 0; p < pairs; ++p)
                    split(row, p, u, even[p], odd[p]);
#pragma GCC unroll 5
                for (size_t kh = 0; kh < KW; ++kh)
                    if (i >= kh && (i - kh) % 2 == 0 && (i - kh) / 2 < R) {
                        vf& sum = acc[(i - kh) / 2][u];
#pragma GCC unroll 5
                        for (size_t kw = 0; kw < KW; ++kw)
                            sum = vfma(weight(kh * KW + kw), kw % 2 ? odd[kw / 2] : even[kw / 2], sum);
                    }
            }
        }
    } else {
        for (size_t kh = 0; kh < j.kernel_h; ++kh) {
            const float* taps = window + kh * kernel_w;
#pragma GCC unroll 8
            for (size_t r = 0; r < R; ++r) {
                const int64_t ih = static_cast<int64_t>((oh + r) * j.stride_h + kh * j.dilation_h) - j.pad_top;
                if (ih < 0 || ih >= static_cast<int64_t>(j.in_h))
                    continue;
                const float* row = plane + static_cast<size_t>(ih) * j.in_w;
                size_t p = 0;
#pragma GCC unroll 8
                for (; 2 * p + 1 < kernel_w; ++p) {
                    const vf w0 = vbroadcast(taps + 2 * p), w1 = vbroadcast(taps + 2 * p + 1);
#pragma GCC unroll 4
                    for (size_t u = 0; u < U; ++u) {
                        vf even, odd;
                        split(row, p, u, even, odd);
                        acc[r][u] = vfma(w1, odd, vfma(w0, even, acc[r][u]));
                    }
                }
                if (2 * p < kernel_w) {
                    const vf w0 = vbroadcast(taps + 2 * p);
#pragma GCC unroll 4
                    for (size_t u = 0; u < U; ++u) {
                        vf even, odd;
                        split(row, p, u, even, odd);
                        acc[r][u] = vfma(w0, even, acc[r][u]);
                    }
                }
            }
        }
    }
    store_planar<R, U>(j, acc, oh, v0 * lanes, j.bias ? j.bias + c : nullptr, j.out + c * j.out_plane);
}

// The strip's rows of every channel over U vectors at a time, R x U about eight sums.
template <size_t KW>
void strided_channels(const StripJob& j) {
    for_row_vectors(j, 2, [&]<size_t U, bool Edge>(size_t c, size_t v) {
        for_row_blocks<8 / U>(j.oh0, j.oh1, [&]<size_t R>(size_t oh) { strided_block<R, U, Edge, KW>(j, c, oh, v); });
    });
}

// The 3x3 and 5x5 windows with their taps unrolled.
void run_strided(const StripJob& j) {
    if (j.kernel_w == 3)
        strided_channels<3>(j);
    else if (j.kernel_w == 5)
        strided_channels<5>(j);
    else
        strided_channels<0>(j);
}

// --- stride 2 both ways, a 3x3 or 5x5 window: each data row split once into its two phases ---
//
// A channel's strip rows are split into their even and odd columns (the row's padding as zeros)
// in scratch rows, once for all the result rows and taps that read them; tap kw then reads phase
// kw % 2 from kw / 2 floats on, a plain load. Split in registers, every pair of taps cost a
// permute per vector and data row.

// Data rows [first, last) of the strip (from data row ih0) of channel c split into phase rows of
// `count` floats: even[i] = row[2 i - pad_left], odd[i] = row[2 i + 1 - pad_left], zero outside
// the row. Vector by vector down the rows, so that each vector's masks are made once.
void split_rows(const StripJob& j, size_t c, int64_t ih0, size_t first, size_t last, float* split, size_t count) {
    const auto width = static_cast<int64_t>(j.in_w);
    const float* plane = j.data + c * j.in_plane;
    for (size_t i = 0; i < count; i += lanes) {
        const int64_t col = static_cast<int64_t>(2 * i) - j.pad_left;
        const Cols low = cols(col, width), high = cols(col + static_cast<int64_t>(lanes), width);
        for (size_t r = first; r < last; ++r) {
            const float* row = plane + static_cast<size_t>(ih0 + static_cast<int64_t>(r)) * j.in_w + col;
            vf even, odd;
            split_columns(vload_cols(row, low), vload_cols(row + lanes, high), even, odd);
            vstore(split + r * 2 * count + i, even);
            vstore(split + r * 2 * count + count + i, odd);
        }
    }
}

// R result rows from oh by U vectors from v0 of channel c over its split rows (square_sums, two
// data rows down per result row); row(i) is the split row of data row 2 oh - pad_top + i, null
// outside the plane.
template <size_t K, size_t R, size_t U, typename Row>
void phased_block(const StripJob& j, size_t c, size_t oh, size_t v0, Row row) {
    const size_t phase = phase_floats(j, lanes);
    vf acc[R][U];
    square_sums<K, R, U, 2>(
        j.filters + c * K * K, acc, [&](size_t i) { return row(2 * (oh - j.oh0) + i); },
        [&](const float* data, size_t kw, size_t u) {
            return vload(data + kw % 2 * phase + kw / 2 + (v0 + u) * lanes);
        });
    store_planar<R, U>(j, acc, oh, v0 * lanes, j.bias ? j.bias + c : nullptr, j.out + c * j.out_plane);
}

template <size_t K>
void phased_channels(const StripJob& j) {
    const size_t phase = phase_floats(j, lanes), rows = strip_rows(j), vectors = (j.out_w + lanes - 1) / lanes;
    float* split = aligned_up(j.scratch, lanes);
    // The last vectors' far taps read up to K / 2 floats past the last phase row.
    std::fill(split + rows * 2 * phase, split + rows * 2 * phase + lanes, 0.0f);
    const int64_t ih0 = static_cast<int64_t>(2 * j.oh0) - j.pad_top;
    // The strip's rows [first, last) lie inside the plane.
    const auto n = static_cast<int64_t>(rows);
    const int64_t inside_from = std::clamp<int64_t>(-ih0, 0, n);
    const auto first = static_cast<size_t>(inside_from);
    const auto last = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(j.in_h) - ih0, inside_from, n));
    const auto row = [&](size_t r) -> const float* { return r >= first && r < last ? split + r * 2 * phase : nullptr; };
    for (size_t c = 0; c < j.channels; ++c) {
        split_rows(j, c, ih0, first, last, split, phase);
        by_fours(0, vectors, [&]<size_t U>(size_t v) {
            for_row_blocks<8 / U>(j.oh0, j.oh1, [&]<size_t R>(size_t oh) { phased_block<K, R, U>(j, c, oh, v, row); });
        });
    }
}

void run_phased(const StripJob& j) {
    if (j.kernel_w == 3)
        phased_channels<3>(j);
    else
        phased_channels<5>(j);
}

// --- stride 1, a 3x3 or 5x5 window read from the planes: no padded copy of the rows ------------
//
// The planar form copied each of a channel's rows into a padded row (a third of its time on rows
// of 112); here the loads read the plane, those that reach past either end of a row with the
// masks of the columns inside it, made once per block.

// R result rows from oh by U vectors from vector v0 of channel c (square_sums over the plane).
template <size_t K, size_t R, size_t U, bool Edge>
void square_block(const StripJob& j, size_t c, size_t oh, size_t v0) {
    const float* plane = j.data + c * j.in_plane;
    const int64_t c0 = static_cast<int64_t>(v0 * lanes) - j.pad_left;
    Cols masks[Edge ? K : 1][U];
    if constexpr (Edge)
        for (size_t kw = 0; kw < K; ++kw)
            for (size_t u = 0; u < U; ++u)
                masks[kw][u] = cols(c0 + static_cast<int64_t>(kw + u * lanes), static_cast<int64_t>(j.in_w));
    vf acc[R][U];
    square_sums<K, R, U>(
        j.filters + c * K * K, acc,
        [&](size_t i) -> const float* {
            const int64_t ih = static_cast<int64_t>(oh + i) - j.pad_top;
            if (ih < 0 || ih >= static_cast<int64_t>(j.in_h))
                return nullptr;
            return plane + static_cast<size_t>(ih) * j.in_w + c0;
        },
        [&](const float* row, size_t kw, size_t u) {
            if constexpr (Edge)
                return vload_cols(row + kw + u * lanes, masks[kw][u]);
            else
                return vload(row + kw + u * lanes);
        });
    store_planar<R, U>(j, acc, oh, v0 * lanes, j.bias ? j.bias + c : nullptr, j.out + c * j.out_plane);
}

// The strip's rows of every channel over U vectors at a time, R x U about eight sums.
template <size_t K>
void square_channels(const StripJob& j) {
    for_row_vectors(j, 1, [&]<size_t U, bool Edge>(size_t c, size_t v) {
        for_row_blocks<8 / U>(j.oh0, j.oh1, [&]<size_t R>(size_t oh) { square_block<K, R, U, Edge>(j, c, oh, v); });
    });
}

void run_square(const StripJob& j) {
    if (j.kernel_w == 3)
        square_channels<3>(j);
    else
        square_channels<5>(j);
}
#endif
