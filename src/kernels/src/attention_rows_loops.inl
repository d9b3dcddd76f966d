// The loops of attention.hpp over `vf`, a vector of floats that the including unit defines (in
// an unnamed namespace, after <cstddef> and <cstring>).

constexpr size_t width = sizeof(vf) / sizeof(float);

inline vf load(const float* p) {
    vf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, vf v) { std::memcpy(p, &v, sizeof v); }

// The sum of the lanes, halving the vector (an extraction and an addition per step).
using f4 = float __attribute__((vector_size(16)));
using f8 = float __attribute__((vector_size(32)));
using f16 = float __attribute__((vector_size(64)));

inline float total(f4 v) { return (v[0] + v[2]) + (v[1] + v[3]); }

template <class Half, class Whole>
Half halves_added(Whole v) {
    Half low, high;
    std::memcpy(&low, &v, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&v) + sizeof low, sizeof high);
    return low + high;
}

inline float total(f8 v) { return total(halves_added<f4>(v)); }
inline float total(f16 v) { return total(halves_added<f8>(v)); }

// R rows' dot products with each key: one read of a key feeds R independent sums.
template <size_t R>
void scores_of_rows(const float* q, size_t q_row, const float* key, size_t key_row, size_t keys, size_t size,
                    float* weights, size_t ld) {
    const size_t whole = size / width * width;
    for (size_t j = 0; j < keys; ++j) {
        const float* k = key + j * key_row;
        vf sum[R] = {};
        for (size_t e = 0; e < whole; e += width) {
            const vf x = load(k + e);
            for (size_t r = 0; r < R; ++r)
                sum[r] += load(q + r * q_row + e) * x;
        }
        for (size_t r = 0; r < R; ++r) {
            float dot = total(sum[r]);
            for (size_t e = whole; e < size; ++e)
                dot += q[r * q_row + e] * k[e];
            weights[r * ld + j] = dot;
        }
    }
}

inline void few_row_scores(const float* q, size_t q_row, size_t rows, const float* key, size_t key_row, size_t keys,
                           size_t size, float* weights, size_t ld) {
    size_t r = 0;
    for (; r + 4 <= rows; r += 4)
        scores_of_rows<4>(q + r * q_row, q_row, key, key_row, keys, size, weights + r * ld, ld);
    for (; r + 2 <= rows; r += 2)
        scores_of_rows<2>(q + r * q_row, q_row, key, key_row, keys, size, weights + r * ld, ld);
    if (r < rows)
        scores_of_rows<1>(q + r * q_row, q_row, key, key_row, keys, size, weights + r * ld, ld);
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
            v[n] = load(value + j * value_row + e + n * width);
        for (size_t r = 0; r < R; ++r) {
            const float p = weights[r * ld + j];
            for (size_t n = 0; n < N; ++n)
                sum[r][n] += p * v[n];
        }
    }
    for (size_t r = 0; r < R; ++r)
        for (size_t n = 0; n < N; ++n)
            store(y + r * y_row + e + n * width, sum[r][n]);
}

// R rows of y: columns four vectors at a time, then one, then one by one.
template <size_t R>
void values_of_rows(const float* weights, size_t ld, const float* value, size_t value_row, size_t keys, size_t size,
                    float* y, size_t y_row) {
    size_t e = 0;
    for (; e + 4 * width <= size; e += 4 * width)
        values_of_rows<R, 4>(weights, ld, value, value_row, keys, e, y, y_row);
    for (; e + width <= size; e += width)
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
    for (; width >= 16 && r + 4 <= rows; r += 4)
        values_of_rows<4>(weights + r * ld, ld, value, value_row, keys, size, y + r * y_row, y_row);
    for (; r + 2 <= rows; r += 2)
        values_of_rows<2>(weights + r * ld, ld, value, value_row, keys, size, y + r * y_row, y_row);
    if (r < rows)
        values_of_rows<1>(weights + r * ld, ld, value, value_row, keys, size, y + r * y_row, y_row);
}
