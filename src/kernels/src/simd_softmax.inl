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

// Lanes [0, count) of x, the others `fill`: a whole vector by one load.
inline vf load_part(const float* x, size_t count, float fill) {
    constexpr size_t width = sizeof(vf) / sizeof(float);
    vf v = splat(vf{}, fill);
    if (count == width)
        std::memcpy(&v, x, sizeof v);
    else
        std::memcpy(&v, x, count * sizeof(float));
    return v;
}

inline void store_part(float* x, vf v, size_t count) {
    if (count == sizeof(vf) / sizeof(float))
        std::memcpy(x, &v, sizeof v);
    else
        std::memcpy(x, &v, count * sizeof(float));
}

// Lanes [0, count) of x times `scale` plus the bias of each key (-inf: masked out whatever the
// score), or masked out where `allowed` holds 0; the other lanes -inf.
inline vf scores_part(const float* x, size_t count, float scale, const float* bias, const uint8_t* allowed) {
    constexpr size_t width = sizeof(vf) / sizeof(float);
    const float inf = __builtin_inff();
    vf v = load_part(x, count, -inf) * scale;
    if (bias) {
        const vf b = load_part(bias, count, 0.0f);
        v = select(b == -inf, splat(vf{}, -inf), v + b);
    }
    if (allowed) {
        using vb = uint8_t __attribute__((vector_size(width)));
        vb bytes{};
        if (count == width)
            std::memcpy(&bytes, allowed, sizeof bytes);
        else
            std::memcpy(&bytes, allowed, count);
        v = select(__builtin_convertvector(bytes, vi) == 0, splat(vf{}, -inf), v);
    }
    return v;
}

// The probabilities of a row of attention scores in place (see scaled_softmax_row_f32).
inline void scaled_softmax_row(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed) {
    constexpr size_t width = sizeof(vf) / sizeof(float);
    const float inf = __builtin_inff();
    vf top = splat(vf{}, -inf);
    for (size_t i = 0; i < n; i += width) {
        const size_t count = n - i < width ? n - i : width;
        const vf v = scores_part(x + i, count, scale, bias ? bias + i : nullptr, allowed ? allowed + i : nullptr);
        top = select(v > top, v, top);
        store_part(x + i, v, count);
    }
    float maximum = -inf;
    for (size_t l = 0; l < width; ++l)
        maximum = top[l] > maximum ? top[l] : maximum;
    if (maximum == -inf) {
        std::memset(x, 0, n * sizeof(float));
        return;
    }
    vf total{};
    for (size_t i = 0; i < n; i += width) {
        const size_t count = n - i < width ? n - i : width;
        const vf e = exp(load_part(x + i, count, -inf) - maximum);
        total += e;
        store_part(x + i, e, count);
    }
    float sum = 0.0f;
    for (size_t l = 0; l < width; ++l)
        sum += total[l];
    const vf reciprocal = splat(vf{}, 1.0f / sum);
    for (size_t i = 0; i < n; i += width) {
        const size_t count = n - i < width ? n - i : width;
        store_part(x + i, load_part(x + i, count, 0.0f) * reciprocal, count);
    }
}
