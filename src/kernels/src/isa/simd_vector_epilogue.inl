// The epilogue's steps over the vector primitives of simd_vector_avx2.inl or simd_vector_avx512.inl,
// which include this after their own.

// act(x) with the operations' NaN rules: max and min return their second operand for NaN and
// for equal values, so x passes through as x < 0 ? 0 : x and x < low ? low : (x > high ? high : x)
// have it.
inline vf activate(vf x, Activation a, vf low, vf high) {
    if (a == Activation::relu)
        return vmax(vzero(), x);
    if (a == Activation::clamp)
        return vmin(high, vmax(low, x));
    return x;
}

// HSwish with the rounding of its own kernel (simd_formulas.inl): x * (clamp(x + 3, 0, 6) / 6 as
// a product by 1/6), bit for bit; max and min pass a NaN of x + 3 through, as its clamp does.
inline vf hswish_lanes(vf x) {
    const vf factor = vmin(vset1(6.0f), vmax(vzero(), vadd(x, vset1(3.0f))));
    return vmul(x, vmul(factor, vset1(1.0f / 6.0f)));
}

// The activations of in_lanes() on results in registers.
inline vf activate_in_lanes(vf y, Activation a, vf low, vf high) {
    return a == Activation::hswish ? hswish_lanes(y) : activate(y, a, low, high);
}
