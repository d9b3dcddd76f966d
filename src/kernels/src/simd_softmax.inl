// softmax_row for one vector width (vf and vi, declared by the including namespace with the
// helpers and formulas of simd_lanes.inl and simd_formulas.inl). No include guard: the four-lane
// form in math.cpp and each wider instruction set's unit include it in their own namespace.

// Whether any lane of a comparison result is set (lanes are 0 or all ones), tested on 64-bit
// words.
inline bool any_lane(vi mask) {
    uint64_t words[sizeof(vi) / sizeof(uint64_t)];
    std::memcpy(words, &mask, sizeof mask);
    uint64_t any = 0;
    for (const uint64_t word : words)
        any |= word;
    return any != 0;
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
