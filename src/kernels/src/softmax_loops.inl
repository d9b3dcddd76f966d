// softmax_row over one vocabulary of vectors (vf, vi, `lanes`, the helpers and formulas):
// math.hpp's four lanes in math.cpp, or a set's isa/simd_vector.inl. No include guard: the
// four-lane form in math.cpp and each wider instruction set's unit include it in their own
// namespace.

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
    const float inf = __builtin_inff();
    vf top = splat(vf{}, -inf);
    vi nan{};
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        vf v;
        std::memcpy(&v, x + i, sizeof v);
        top = select(v > top, v, top);
        nan |= v != v;
    }
    float maximum = -inf;
    bool has_nan = any_lane(nan);
    for (size_t l = 0; l < lanes; ++l)
        maximum = top[l] > maximum ? top[l] : maximum;
    for (size_t k = i; k < n; ++k) {
        maximum = x[k] > maximum ? x[k] : maximum;
        has_nan |= x[k] != x[k];
    }
    if (has_nan)
        maximum = __builtin_nanf("");

    // y = x - maximum (log) or its exponential; the sum of the exponentials in vectors.
    vf total{};
    for (i = 0; i + lanes <= n; i += lanes) {
        vf v;
        std::memcpy(&v, x + i, sizeof v);
        v = v - maximum;
        const vf e = exp(v);
        total += e;
        std::memcpy(y + i, log ? &v : &e, sizeof v);
    }
    float sum = 0.0f;
    for (size_t l = 0; l < lanes; ++l)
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
    for (i = 0; i + lanes <= n; i += lanes) {
        vf v;
        std::memcpy(&v, y + i, sizeof v);
        v = log ? v - shift : v * scale;
        std::memcpy(y + i, &v, sizeof v);
    }
    for (; i < n; ++i)
        y[i] = log ? y[i] - shift : y[i] * scale;
}

// Lanes [0, count) of x, the others `fill`: lane by lane, as a copy of a length known only at run
// time is a call.
inline vf load_part(const float* x, size_t count, float fill) {
    vf v = splat(vf{}, fill);
    for (size_t l = 0; l < count; ++l)
        v[l] = x[l];
    return v;
}

inline vf load_whole(const float* x) {
    vf v;
    std::memcpy(&v, x, sizeof v);
    return v;
}

// Scores times `scale` plus the bias of each key (-inf: masked out whatever the score), or
// masked out where `allowed` holds 0.
inline vf biased_scores(vf v, float scale, const vf* bias, const uint8_t* allowed) {
    const float inf = __builtin_inff();
    v *= scale;
    if (bias)
        v = select(*bias == -inf, splat(vf{}, -inf), v + *bias);
    if (allowed) {
        using vb = uint8_t __attribute__((vector_size(lanes)));
        vb bytes;
        std::memcpy(&bytes, allowed, sizeof bytes);
        v = select(__builtin_convertvector(bytes, vi) == 0, splat(vf{}, -inf), v);
    }
    return v;
}

// e^x for a softmax's scores less their maximum (x <= 0, or NaN, which stays NaN): 2^k in one
// factor, as k is never above 0, and below -87 zero (2^-125 and less beside the maximum's 1), as
// 2^k would leave the normal range there. exp() keeps the ends of its range at the cost of more
// steps, which the exponentials of attention rows do not need.
inline vf exp_of_shifted(vf x) {
    const vi tiny = x < -87.0f;
    vf kf;
    const vf p = exp_of_remainder(select(tiny, vf{}, x), kf);
    return select(tiny, vf{}, p * pow2(to_int(kf)));
}

// The lanes of v folded pairwise by halves: a tree log2(lanes) steps deep, where a loop over the
// lanes chains all of them and the row's next pass waits on the whole chain.
template <class Op>
inline float fold_halves(vf v, Op op) {
    float values[lanes];
    std::memcpy(values, &v, sizeof v);
    for (size_t half = lanes / 2; half > 0; half /= 2)
        for (size_t l = 0; l < half; ++l)
            values[l] = op(values[l], values[l + half]);
    return values[0];
}

// The probabilities of a row of attention scores in place (see scaled_softmax_row_f32). The
// vector past the row's end is read and written whole, its lanes past the end written back as
// they were: the kernel then needs no copies lane by lane of the scores.
inline void scaled_softmax_row(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed) {
    const float inf = __builtin_inff();
    const size_t whole = n / lanes * lanes, tail = n - whole;
    vi lane;
    for (size_t l = 0; l < lanes; ++l)
        lane[l] = static_cast<int32_t>(l);
    const vi inside = lane < static_cast<int32_t>(tail);
    vf top = splat(vf{}, -inf);
    for (size_t i = 0; i < whole; i += lanes) {
        const vf b = bias ? load_whole(bias + i) : vf{};
        const vf v = biased_scores(load_whole(x + i), scale, bias ? &b : nullptr, allowed ? allowed + i : nullptr);
        top = select(v > top, v, top);
        std::memcpy(x + i, &v, sizeof v);
    }
    const vf past = tail ? load_whole(x + whole) : vf{};  // the tail and what follows it
    if (tail) {
        const vf b = bias ? load_part(bias + whole, tail, 0.0f) : vf{};
        uint8_t bytes[lanes] = {};
        for (size_t l = 0; allowed && l < tail; ++l)
            bytes[l] = allowed[whole + l];
        const vf v = select(inside, biased_scores(past, scale, bias ? &b : nullptr, allowed ? bytes : nullptr),
                            splat(vf{}, -inf));
        top = select(v > top, v, top);
        std::memcpy(x + whole, &v, sizeof v);
    }
    const float maximum = fold_halves(top, [](float a, float b) { return b > a ? b : a; });
    vf total{};
    for (size_t i = 0; i < n; i += lanes) {
        vf e = exp_of_shifted(load_whole(x + i) - maximum);
        e = maximum == -inf ? vf{} : e;  // every key masked out: zeros
        total += e;
        std::memcpy(x + i, &e, sizeof e);
    }
    const float sum = fold_halves(total, [](float a, float b) { return a + b; });
    const float reciprocal = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (size_t i = 0; i < whole; i += lanes) {
        const vf p = load_whole(x + i) * reciprocal;
        std::memcpy(x + i, &p, sizeof p);
    }
    if (tail) {
        const vf p = select(inside, load_whole(x + whole) * reciprocal, past);
        std::memcpy(x + whole, &p, sizeof p);
    }
}
