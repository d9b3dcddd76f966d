// The epilogue's steps over the vector primitives of vector_avx2.inl or vector_avx512.inl, which
// include this after their own.

// act(x) with the operations' NaN rules: max and min return their second operand for NaN and
// for equal values, so x passes through as x < 0 ? 0 : x and x < low ? low : (x > high ? high : x)
// have it.
inline V activate(V x, Activation a, V low, V high) {
    if (a == Activation::relu)
        return vmax(vzero(), x);
    if (a == Activation::clamp)
        return vmin(high, vmax(low, x));
    return x;
}
