// map_f32 over one vocabulary of vectors (vf, vi, `lanes`, the helpers and formulas): math.hpp's
// four lanes in math.cpp, or a set's isa/simd_vector.inl. No include guard: each instruction
// set's unit includes it in its own namespace.

// y[i] = f(x[i]) for i < n, a vector at a time; the tail goes through a padded vector.
template <class F>
void map_lanes(const float* x, float* y, size_t n, F f) {
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        vf v;
        std::memcpy(&v, x + i, sizeof v);
        v = f(v);
        std::memcpy(y + i, &v, sizeof v);
    }
    if (i < n) {
        vf v{};
        std::memcpy(&v, x + i, (n - i) * sizeof(float));
        v = f(v);
        std::memcpy(y + i, &v, (n - i) * sizeof(float));
    }
}

// Whether every lane of a comparison result is set (lanes are 0 or all ones), tested on
// 64-bit words, which compiles to a few instructions.
inline bool all_lanes(vi mask) {
    uint64_t words[sizeof(vi) / sizeof(uint64_t)];
    std::memcpy(words, &mask, sizeof mask);
    uint64_t all = ~uint64_t{0};
    for (const uint64_t word : words)
        all &= word;
    return all == ~uint64_t{0};
}

// gelu_erf, with the branch for |x / sqrt 2| < 1 alone where every lane takes it: the same
// expression as gelu_erf's, so the same bits. Otherwise the far tail's polynomial only where a
// lane reaches |u| = 4 (|x| above 5.6: seldom in a layer's activations).
inline vf gelu_erf_lanes(vf x) {
    const vf u = x * 0.70710678118654752f;
    const vf a = abs(u);
    if (!all_lanes(a < 1.0f))
        return gelu_erf(x, !all_lanes(a <= 4.0f));
    return 0.5f * x * (1.0f + u * erf_over_x(u * u));
}

// sin_cos where every lane is within its limit; otherwise each lane by the single-value form, so
// that a value's result never depends on the lanes beside it.
inline vf sin_cos_lanes(vf x, int quadrant) {
    if (all_lanes(abs(x) <= sin_cos_limit))
        return sin_cos(x, quadrant);
    vf y;
    for (size_t i = 0; i < lanes; ++i)
        y[i] = quadrant == 0 ? simd::sin(x[i]) : simd::cos(x[i]);
    return y;
}

inline void map_function(FloatFunction function, const float* x, float* y, size_t n, float beta) {
    switch (function) {
    case FloatFunction::exp:
        return map_lanes(x, y, n, [](vf v) { return exp(v); });
    case FloatFunction::tanh:
        return map_lanes(x, y, n, [](vf v) { return tanh(v); });
    case FloatFunction::sigmoid:
        return map_lanes(x, y, n, [](vf v) { return sigmoid(v); });
    case FloatFunction::erf:
        return map_lanes(x, y, n, [](vf v) { return erf(v); });
    case FloatFunction::gelu_erf:
        return map_lanes(x, y, n, [](vf v) { return gelu_erf_lanes(v); });
    case FloatFunction::gelu_tanh:
        return map_lanes(x, y, n, [](vf v) { return gelu_tanh(v); });
    case FloatFunction::swish:
        return map_lanes(x, y, n, [beta](vf v) { return swish(v, beta); });
    case FloatFunction::hswish:
        return map_lanes(x, y, n, [](vf v) { return hswish(v); });
    case FloatFunction::sin:
        return map_lanes(x, y, n, [](vf v) { return sin_cos_lanes(v, 0); });
    case FloatFunction::cos:
        return map_lanes(x, y, n, [](vf v) { return sin_cos_lanes(v, 1); });
    }
}
