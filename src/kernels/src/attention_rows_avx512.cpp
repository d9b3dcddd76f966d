// attention.hpp's loops in sixteen lanes of AVX-512.
#include "isa/simd_avx512.inl"
#include "attention_rows_lanes.inl"
