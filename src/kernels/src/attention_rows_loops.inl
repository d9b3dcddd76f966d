// The loops of attention.hpp over the vector vocabulary of the including unit's set
// (isa/simd_vector.inl).

// The sums of four vectors' lanes as one vector of four: halves added down to four lanes, then
// the four crossed by two rounds of shuffles.
using f4 = float __attribute__((vector_size(16)));
using f8 = float __attribute__((vector_size(32)));
using f16 = float __attribute__((vector_size(64)));

inline f4 to_four(f4 v) { return v; }
inline f4 to_four(f8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7); }
inline f4 to_four(f16 v) {
    return to_four(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                   __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
}

inline f4 totals(vf a, vf b, vf c, vf d) {
    const f4 a4 = to_four(a), b4 = to_four(b), c4 = to_four(c), d4 = to_four(d);
    const f4 ab = __builtin_shufflevector(a4, b4, 0, 4, 1, 5) + __builtin_shufflevector(a4, b4, 2, 6, 3, 7);
    const f4 cd = __builtin_shufflevector(c4, d4, 0, 4, 1, 5) + __builtin_shufflevector(c4, d4, 2, 6, 3, 7);
    return __builtin_shufflevector(ab, cd, 0, 1, 4, 5) + __builtin_shufflevector(ab, cd, 2, 3, 6, 7);
}

// Scores of R rows with keys [j, j + 4): one read of a key feeds R independent sums, and the four
// keys' sums of a row come out as one vector. `Size` is the vector size when known here (0: `size`).
template <size_t R, size_t Size>
void four_keys(const float* q, size_t q_row, const float* k, size_t key_row, size_t size, float* weights, size_t ld) {
    const size_t whole = (Size ? Size : size) / lanes * lanes;
    vf sum[R][4] = {};
    for (size_t e = 0; e < whole; e += lanes)
        for (size_t n = 0; n < 4; ++n) {
            const vf x = vload(k + n * key_row + e);
            for (size_t r = 0; r < R; ++r)
                sum[r][n] += vload(q + r * q_row + e) * x;
        }
    for (size_t r = 0; r < R; ++r) {
        f4 dots = totals(sum[r][0], sum[r][1], sum[r][2], sum[r][3]);
        for (size_t e = whole; e < size; ++e)
            for (size_t n = 0; n < 4; ++n)
                dots[n] += q[r * q_row + e] * k[n * key_row + e];
        std::memcpy(weights + r * ld, &dots, sizeof dots);
    }
}

// R rows' dot products with each key, four keys at a time; the last few keys one by one.
template <size_t R, size_t Size>
void scores_of_rows(const float* q, size_t q_row, const float* key, size_t key_row, size_t keys, size_t size,
                    float* weights, size_t ld) {
    size_t j = 0;
    for (; j + 4 <= keys; j += 4)
        four_keys<R, Size>(q, q_row, key + j * key_row, key_row, size, weights + j, ld);
    for (; j < keys; ++j)
        for (size_t r = 0; r < R; ++r) {
            float dot = 0.0f;
            for (size_t e = 0; e < size; ++e)
                dot += q[r * q_row + e] * key[j * key_row + e];
            weights[r * ld + j] = dot;
        }
}

// Rows R at a time: four where the registers of sixteen lanes hold their 16 sums, else two.
template <size_t Size>
void scores_by_rows(const float* q, size_t q_row, size_t rows, const float* key, size_t key_row, size_t keys,
                    size_t size, float* weights, size_t ld) {
    size_t r = 0;
    for (; lanes >= 16 && r + 4 <= rows; r += 4)
        scores_of_rows<4, Size>(q + r * q_row, q_row, key, key_row, keys, size, weights + r * ld, ld);
    for (; r + 2 <= rows; r += 2)
        scores_of_rows<2, Size>(q + r * q_row, q_row, key, key_row, keys, size, weights + r * ld, ld);
    if (r < rows)
        scores_of_rows<1, Size>(q + r * q_row, q_row, key, key_row, keys, size, weights + r * ld, ld);
}

inline void few_row_scores(const float* q, size_t q_row, size_t rows, const float* key, size_t key_row, size_t keys,
                           size_t size, float* weights, size_t ld) {
    // The common head sizes with their loops laid out whole.
    if (size == 64)
        return scores_by_rows<64>(q, q_row, rows, key, key_row, keys, size, weights, ld);
    if (size == 128)
        return scores_by_rows<128>(q, q_row, rows, key, key_row, keys, size, weights, ld);
    scores_by_rows<0>(q, q_row, rows, key, key_row, keys, size, weights, ld);
}

// Columns [e, e + N vectors) of R rows of y: sums in registers across the keys, each piece of a
// value row read once for the R rows.
template <size_t R, size_t N>
void values_of_rows(const float* weights, size_t ld, const float* value, size_t value_row, size_t keys, size_t e,
                    float* y, size_t y_row) {
    vf sum[R][N] = {};
    for (size_t j = 0; j < keys; ++j) {
        vf v[N];
        for (size_t n = 0; n < N; ++n)
            v[n] = vload(value + j * value_row + e + n * lanes);
        for (size_t r = 0; r < R; ++r) {
            const float p = weights[r * ld + j];
            for (size_t n = 0; n < N; ++n)
                sum[r][n] += p * v[n];
        }
    }
    for (size_t r = 0; r < R; ++r)
        for (size_t n = 0; n < N; ++n)
            vstore(y + r * y_row + e + n * lanes, sum[r][n]);
}

// R rows of y: columns four vectors at a time, then one, then one by one.
template <size_t R>
void values_of_rows(const float* weights, size_t ld, const float* value, size_t value_row, size_t keys, size_t size,
                    float* y, size_t y_row) {
    size_t e = 0;
    for (; e + 4 * lanes <= size; e += 4 * lanes)
        values_of_rows<R, 4>(weights, ld, value, value_row, keys, e, y, y_row);
    for (; e + lanes <= size; e += lanes)
        values_of_rows<R, 1>(weights, ld, value, value_row, keys, e, y, y_row);
    for (; e < size; ++e)
        for (size_t r = 0; r < R; ++r) {
            float sum = 0.0f;
            for (size_t j = 0; j < keys; ++j)
                sum += weights[r * ld + j] * value[j * value_row + e];
            y[r * y_row + e] = sum;
        }
}

inline void few_row_values(const float* weights, size_t ld, size_t rows, const float* value, size_t value_row,
                           size_t keys, size_t size, float* y, size_t y_row) {
    // Four rows of four vectors are 16 sums: the registers of sixteen lanes hold them, fewer
    // lanes' registers half as many.
    size_t r = 0;
    for (; lanes >= 16 && r + 4 <= rows; r += 4)
        values_of_rows<4>(weights + r * ld, ld, value, value_row, keys, size, y + r * y_row, y_row);
    for (; r + 2 <= rows; r += 2)
        values_of_rows<2>(weights + r * ld, ld, value, value_row, keys, size, y + r * y_row, y_row);
    if (r < rows)
        values_of_rows<1>(weights + r * ld, ld, value, value_row, keys, size, y + r * y_row, y_row);
}

// A row's pairs (k, k + half) turned by its angles, a vector of pairs at a time, the last few
// pairs one by one.
inline void rotate_halves(const float* x, size_t x_row, size_t rows, const float* cos, const float* sin,
                          const size_t* angle_rows, size_t angle_step, size_t half, float* y, size_t y_row) {
    const size_t whole = half / lanes * lanes;
    for (size_t r = 0; r < rows; ++r) {
        const float* in = x + r * x_row;
        float* out = y + r * y_row;
        const float* c = cos + angle_rows[r * angle_step] * half;
        const float* s = sin + angle_rows[r * angle_step] * half;
        size_t k = 0;
        for (; k < whole; k += lanes) {
            const vf first = vload(in + k), second = vload(in + k + half), ck = vload(c + k), sk = vload(s + k);
            vstore(out + k, first * ck - second * sk);
            vstore(out + k + half, first * sk + second * ck);
        }
        for (; k < half; ++k) {
            const float first = in[k], second = in[k + half];
            out[k] = first * c[k] - second * s[k];
            out[k + half] = first * s[k] + second * c[k];
        }
    }
}
