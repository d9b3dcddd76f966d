// Closes the region of instructions that simd_begin.inl opened.

#if defined(QX_ISA_TARGET) && (defined(__x86_64__) || defined(__i386__))
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
