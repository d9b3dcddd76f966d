// map_f32 for one vector width (vf, declared by the including namespace with the helpers and
// formulas of simd_lanes.inl and simd_formulas.inl). No include guard: each instruction set's
// unit includes it in its own namespace.

// y[i] = f(x[i]) for i < n, a vector at a time; the tail goes through a padded vector.
template <class F>
void map_lanes(const float* x, float* y, size_t n, F f) {
    constexpr size_t width = sizeof(vf) / sizeof(float);
    size_t i = 0;
    for (; i + width <= n; i += width) {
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

// Whether any lane / every lane of a comparison result is set (lanes are 0 or all ones), tested
// on 64-bit words, which compiles to a few instructions.
inline bool any_lane(vi mask) {
    uint64_t words[sizeof(vi) / sizeof(uint64_t)];
    std::memcpy(words, &mask, sizeof mask);
    uint64_t any = 0;
    for (const uint64_t word : words)
        any |= word;
    return any != 0;
}

inline bool all_lanes(vi mask) {
    uint64_t words[sizeof(vi) / sizeof(uint64_t)];
    std::memcpy(words, &mask, sizeof mask);
    uint64_t all = ~uint64_t{0};
    for (const uint64_t word : words)
        all &= word;
    return all == ~uint64_t{0};
}

// gelu_erf, with the branch for |x / sqrt 2| < 1 alone where every lane takes it (most
// activations do): the same expression as gelu_erf's, so the same bits.
inline vf gelu_erf_lanes(vf x) {
    const vf u = x * 0.70710678118654752f;
    if (!all_lanes(abs(u) < 1.0f))
        return gelu_erf(x);
    return 0.5f * x * (1.0f + u * erf_over_x(u * u));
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
    }
}

// Softmax (log-softmax with `log`) of one contiguous row: the largest value (NaN wins) is
// subtracted before the exponentials, which are summed as they are stored.
inline void softmax_row(const float* x, float* y, size_t n, bool log) {
    constexpr size_t width = sizeof(vf) / sizeof(float);
    const float inf = __builtin_inff();
    vf top = splat(vf{}, -inf);
    vi nan{};
    size_t i = 0;
    for (; i + width <= n; i += width) {
        vf v;
        std::memcpy(&v, x + i, sizeof v);
        top = select(v > top, v, top);
        nan |= v != v;
    }
    float maximum = -inf;
    bool has_nan = any_lane(nan);
    for (size_t l = 0; l < width; ++l)
        maximum = top[l] > maximum ? top[l] : maximum;
    for (size_t k = i; k < n; ++k) {
        maximum = x[k] > maximum ? x[k] : maximum;
        has_nan |= x[k] != x[k];
    }
    if (has_nan)
        maximum = __builtin_nanf("");

    // y = x - maximum (log) or its exponential; the sum of the exponentials in vectors.
    vf total{};
    for (i = 0; i + width <= n; i += width) {
        vf v;
        std::memcpy(&v, x + i, sizeof v);
        v = v - maximum;
        const vf e = exp(v);
        total += e;
        std::memcpy(y + i, log ? &v : &e, sizeof v);
    }
    float sum = 0.0f;
    for (size_t l = 0; l < width; ++l)
        sum += total[l];
    if (i < n) {
        const size_t count = n - i;
        vf v{};
        std::memcpy(&v, x + i, count * sizeof(float));
        v = v - maximum;
        const vf e = exp(v);
        for (size_t l = 0; l < count; ++l)
            sum += e[l];
        std::memcpy(y + i, log ? &v : &e, count * sizeof(float));
    }

    // A product by the reciprocal: a division of every lane costs several times as much.
    const float shift = log ? std::log(sum) : 0.0f, scale = 1.0f / sum;
    for (i = 0; i + width <= n; i += width) {
        vf v;
        std::memcpy(&v, y + i, sizeof v);
        v = log ? v - shift : v * scale;
        std::memcpy(y + i, &v, sizeof v);
    }
    for (; i < n; ++i)
        y[i] = log ? y[i] - shift : y[i] * scale;
}
