#pragma once
// The products of attention steps that the product kernel does not serve: a decoding step's few
// query rows against many keys, each key and value row read once for all of them; and the rotary
// positions' turn of queries and keys. In the widest lanes cpu_isa() allows
// (attention_rows_avx2.cpp, attention_rows_avx512.cpp), sums in their own order with fused
// multiply-adds.

#include <cstddef>

namespace qx::kernels {

// weights[r * ld + j] = q[r] . key[j] for r < rows and j < keys, vectors of `size` floats: the
// queries `q_row` floats apart, the keys `key_row` apart.
void few_row_scores_f32(const float* q, size_t q_row, size_t rows, const float* key, size_t key_row, size_t keys,
                        size_t size, float* weights, size_t ld);

// y[r * y_row + e] = sum over j < keys of weights[r * ld + j] * value[j * value_row + e], for
// r < rows and e < size.
void few_row_values_f32(const float* weights, size_t ld, size_t rows, const float* value, size_t value_row,
                        size_t keys, size_t size, float* y, size_t y_row);

// The rotary positions' turn of `rows` vectors, `x_row` floats apart in x and `y_row` in y: for
// k < half, y[k] = x[k] c[k] - x[k + half] s[k] and y[k + half] = x[k] s[k] + x[k + half] c[k],
// where c and s are row angle_rows[r * angle_step] of the cos and sin tables (`half` wide).
void rotate_halves_f32(const float* x, size_t x_row, size_t rows, const float* cos, const float* sin,
                       const size_t* angle_rows, size_t angle_step, size_t half, float* y, size_t y_row);

}  // namespace qx::kernels
