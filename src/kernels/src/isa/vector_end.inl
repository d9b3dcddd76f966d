// Closes the region of instructions that vector_avx2.inl or vector_avx512.inl opened.

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
