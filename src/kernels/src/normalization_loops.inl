// The float rows of normalization.cpp over one vocabulary of vectors (vf and `lanes`): math.hpp's
// four lanes in normalization.cpp, or a set's isa/simd_vector.inl. No include guard: the
// four-lane form and each wider instruction set's unit include it in their own namespace.

// Float sums over blocks short enough to stay exact to a few units in the last place, the blocks
// added in double.
inline RowSums row_sums(const float* x, size_t n, float shift) {
    constexpr size_t block = 256;
    RowSums total;
    for (size_t k0 = 0; k0 < n; k0 += block) {
        const size_t end = std::min(n, k0 + block);
        vf s0{}, s1{}, q0{}, q1{};
        size_t k = k0;
        for (; k + 2 * lanes <= end; k += 2 * lanes) {
            vf a, b;
            std::memcpy(&a, x + k, sizeof a);
            std::memcpy(&b, x + k + lanes, sizeof b);
            a -= shift;
            b -= shift;
            s0 += a;
            s1 += b;
            q0 += a * a;
            q1 += b * b;
        }
        const vf s = s0 + s1, q = q0 + q1;
        float sum = 0, squares = 0;
        for (size_t l = 0; l < lanes; ++l) {
            sum += s[l];
            squares += q[l];
        }
        total.sum += static_cast<double>(sum);
        total.squares += static_cast<double>(squares);
        for (; k < end; ++k) {
            const double v = static_cast<double>(x[k] - shift);
            total.sum += v;
            total.squares += v * v;
        }
    }
    return total;
}

// out[k] = (in[k] - shift - offset) * scale * gamma[k % period] + beta[k % period] (beta null: 0).
inline void affine_row(const float* in, float* out, size_t n, float shift, float offset, float scale,
                       const float* gamma, const float* beta, size_t period) {
    for (size_t k0 = 0; k0 < n; k0 += period) {
        size_t j = 0;
        for (; j + lanes <= period; j += lanes) {
            vf v, g, b{};
            std::memcpy(&v, in + k0 + j, sizeof v);
            std::memcpy(&g, gamma + j, sizeof g);
            if (beta)
                std::memcpy(&b, beta + j, sizeof b);
            v = (v - shift - offset) * scale * g + b;
            std::memcpy(out + k0 + j, &v, sizeof v);
        }
        for (; j < period; ++j)
            out[k0 + j] = (in[k0 + j] - shift - offset) * scale * gamma[j] + (beta ? beta[j] : 0.0f);
    }
}
