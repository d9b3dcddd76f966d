// attention.hpp's loops in eight lanes of AVX2.
#include "isa/simd_avx2.inl"
#include "attention_rows_lanes.inl"
