// The float formulas of math.hpp, written once over V: float, or a compiler vector of floats.
// Included inside a namespace that declares, for V, the helpers splat, select, to_int, pow2, abs
// and copysign (math.hpp for float and four lanes, the kernels' isa/simd_vector.inl for each
// set's width). No include guard: each including namespace gets its own copy.
//
// Rounding is explicit (no contraction into fused multiply-adds), so every width gives the same
// bits for the same value.

// exp(x) = 2^k * exp(r): k = round(x / ln 2) (as a float, in `kf`) and exp(r), |r| <= ln 2 / 2,
// with ln 2 split in two parts so that r is exact.
template <class V>
V exp_of_remainder(V x, V& kf) {
    const float shifter = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    kf = (x * 1.44269504088896341f + shifter) - shifter;
    const V r = (x - kf * 0.693359375f) + kf * 2.12194440e-4f;
    V p = splat(x, 1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    return p * r * r + r + 1.0f;
}

template <class V>
V exp(V value) {
    // NaN is set aside so that no conversion sees it.
    const auto nan = value != value;
    V x = select(nan, splat(value, 0.0f), value);
    x = select(x < -150.0f, splat(x, -150.0f), x);
    x = select(x > 150.0f, splat(x, 150.0f), x);
    V kf;
    const V p = exp_of_remainder(x, kf);
    // 2^k in two normal factors, so that results near the ends of the range neither overflow
    // early nor flush to zero.
    const auto k = to_int(kf);
    const auto k1 = k / 2;
    return select(nan, value, p * pow2(k1) * pow2(k - k1));
}

template <class V>
V tanh(V x) {
    // tanh is odd: computed for |x|, the sign (of zero too) put back. Near zero an odd polynomial
    // keeps the relative accuracy; elsewhere 1 - 2 / (e^2|x| + 1). From |x| = 10 on that rounds to
    // 1, so e^2|x| is taken of at most 20 (NaN too, put back at the end): a power of two that
    // needs neither exp's guards nor its split into two factors, and gives exp's bits.
    const V a = abs(x);
    const V z = a * a;
    const V small = ((((z * -5.70498872745e-3f + 2.06390887954e-2f) * z - 5.37397155531e-2f) * z +
                      1.33314422036e-1f) * z - 3.33332819422e-1f) * z * a + a;
    V kf;
    const V p = exp_of_remainder(select(a <= 10.0f, a * 2.0f, splat(a, 20.0f)), kf);
    const V large = 1.0f - 2.0f / (p * pow2(to_int(kf)) + 1.0f);
    return select(x != x, x, copysign(select(a < 0.625f, small, large), x));
}

template <class V>
V sigmoid(V x) {
    // e^-|x| never overflows: 1 / (1 + e) for x >= 0, e / (1 + e) below, which keeps the tiny
    // values far on the negative side.
    const V e = exp(-abs(x));
    const V r = 1.0f / (e + 1.0f);
    return select(x < 0.0f, e * r, r);
}

// e^(-a^2) for a >= 0, with a^2 carried in two parts (a split of a into halves of 12 bits makes
// the products exact), so that the rounding of a^2 does not grow with it.
template <class V>
V exp_minus_square(V a) {
    const V big = a * 4097.0f;
    const V high = big - (big - a);
    const V low = a - high;
    const V square = a * a;
    const V error = ((high * high - square) + 2.0f * high * low) + low * low;
    return exp(-square) * (1.0f - error);
}

// erf(x) / x for |x| <= 1 from z = x^2 (relative error 2e-9).
template <class V>
V erf_over_x(V z) {
    V p = splat(z, 7.898210127e-05f);
    p = p * z - 8.024354101e-04f;
    p = p * z + 5.190053574e-03f;
    p = p * z - 2.685480853e-02f;
    p = p * z + 1.128361243e-01f;
    p = p * z - 3.761262884e-01f;
    return p * z + 1.128379167e+00f;
}

// erfc(a) * e^(a^2) for 1 <= a <= 4 from t = 1 / a (relative error 2e-8).
template <class V>
V erfc_scaled_near(V t) {
    V q = splat(t, 3.206583623e-02f);
    q = q * t - 1.871951536e-01f;
    q = q * t + 4.562140208e-01f;
    q = q * t - 5.615039059e-01f;
    q = q * t + 2.593266144e-01f;
    q = q * t + 2.187654817e-01f;
    q = q * t - 3.716936207e-01f;
    q = q * t + 1.960391489e-02f;
    q = q * t + 5.618857265e-01f;
    return q * t + 1.146692960e-04f;
}

// The same for 4 <= a <= 10.5, where e^(-a^2) reaches the end of the float range (relative
// error 1e-9).
template <class V>
V erfc_scaled_far(V t) {
    V q = splat(t, -4.033925707e-01f);
    q = q * t + 4.577191685e-01f;
    q = q * t + 1.298227428e-02f;
    q = q * t - 2.862159243e-01f;
    q = q * t + 5.093269089e-04f;
    q = q * t + 5.641592411e-01f;
    return q * t + 7.192113048e-07f;
}

// a clamped to [low, high]; NaN stays NaN.
template <class V>
V clamp(V a, float low, float high) {
    a = select(a < low, splat(a, low), a);
    return select(a > high, splat(a, high), a);
}

template <class V>
V erf(V x) {
    // Below 1 an odd polynomial; above, 1 - erfc, which rounds to 1 beyond 4. Odd: computed for
    // |x|, the sign put back; NaN passes through both forms.
    const V a = abs(x);
    const V b = clamp(a, 1.0f, 4.0f);
    const V large = 1.0f - exp_minus_square(b) * erfc_scaled_near(1.0f / b);
    return copysign(select(a < 1.0f, a * erf_over_x(a * a), large), x);
}

// x * (1 + erf(x / sqrt 2)) / 2. Where erf is near -1 the sum would lose its digits, so beyond
// |u| = 1 it is taken from erfc: 1 + erf(u) = erfc(-u) below, 2 - erfc(u) above. Without
// `far_tail` the caller knows no value reaches |u| = 4: the far polynomial, which only those
// would take, is left out (the same bits for the rest).
template <class V>
V gelu_erf(V x, bool far_tail = true) {
    const V u = x * 0.70710678118654752f;
    const V a = abs(u);
    const V b = clamp(a, 1.0f, 10.5f);
    const V t = 1.0f / b;
    const V near = erfc_scaled_near(t);
    const V tail = exp_minus_square(b) * (far_tail ? select(b > 4.0f, erfc_scaled_far(t), near) : near);
    const V outer = select(u < 0.0f, tail, 2.0f - tail);
    return 0.5f * x * select(a < 1.0f, 1.0f + u * erf_over_x(u * u), outer);
}

// x * (1 + tanh(u)) / 2 with u = sqrt(2 / pi) * (x + 0.044715 x^3), taken as x * sigmoid(2u),
// which keeps its digits where tanh is near -1.
template <class V>
V gelu_tanh(V x) {
    const V u = (x + 0.044715f * x * x * x) * 0.79788456080286536f;
    return x * sigmoid(u * 2.0f);
}

template <class V>
V swish(V x, float beta) {
    return x * sigmoid(x * beta);
}

// x * min(max(x + 3, 0), 6) / 6, the factor scaled to [0, 1] first: no overflow near the end of
// the float range (6 times 1/6 rounds to exactly 1), and a product instead of a division.
template <class V>
V hswish(V x) {
    return x * (clamp(x + 3.0f, 0.0f, 6.0f) * (1.0f / 6.0f));
}

// The largest |x| whose remainder by pi/2 sin_cos works out exactly (j * each part of pi/2 has
// no rounding below it); the callers take larger values, infinities and NaN from the standard
// library.
inline constexpr float sin_cos_limit = 8192.0f;

// sin(x + quadrant * pi/2) for |x| <= sin_cos_limit (quadrant 1: cos x). r = x - j * pi/2, j the
// nearest whole number, with pi/2 in three parts whose products by j are exact; then sin r or
// cos r (|r| <= pi/4, polynomials of relative error below 1e-7), signed by the quadrant
// (j + quadrant) mod 4.
template <class V>
V sin_cos(V x, int quadrant) {
    const float shifter = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    const V jf = (x * 0.636619772367581343f + shifter) - shifter;
    const V r = ((x - jf * 1.5703125f) - jf * 4.837512969970703125e-4f) - jf * 7.54978995489188216e-8f;
    const V z = r * r;
    // r = -0 (x = -0) keeps its sign, which the sum with the +0 of the odd terms would lose.
    const V odd = ((z * -1.9515295891e-4f + 8.3321608736e-3f) * z - 1.6666654611e-1f) * z * r + r;
    const V sin_r = select(r == 0.0f, r, odd);
    const V cos_r = ((z * 2.443315711809948e-5f - 1.388731625493765e-3f) * z + 4.166664568298827e-2f) * z * z -
                    z * 0.5f + 1.0f;
    const auto q = to_int(jf) + quadrant;
    const V value = select((q & 1) != 0, cos_r, sin_r);
    return select((q & 2) != 0, -value, value);
}
