#pragma once
// The products of attention steps that the product kernel does not serve: a decoding step's few
// query rows against many keys, each key and value row read once for all of them. In the widest
// lanes cpu_isa() allows (attention_rows_avx2.cpp, attention_rows_avx512.cpp), sums in their own
// order with fused multiply-adds.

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

}  // namespace qx::kernels
