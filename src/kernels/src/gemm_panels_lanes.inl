// The block of the product over B in panels (gemm_panels.hpp) for one instruction set, in the
// unit that includes that set's vector primitives first (vector_avx2.inl, vector_avx512.inl) and
// defines `kernel` (its Kernel: the panel's width, two vectors, and the block's rows) and
// `one_row_in_four_chains` (whether a block of one row sums in four chains of every fourth k
// instead of the panel's two).

constexpr size_t width = kernel.width, rows = kernel.rows;
static_assert(width == 2 * lanes, "a panel's row is two vectors");
// Rows of a panel ahead of the sums that are asked for: some hundred cycles of the loop.
constexpr size_t prefetch_k = 16;
// Floats of a cache line.
constexpr size_t line = 16;

// What a step asks for ahead of its sums: nothing, its own panel's lines some k on, or a line of
// the next panel (Block::ahead).
enum class Fetch { none, panel, next };

// A block's rows of A as the kernel reads them: copied, the rows of each k adjacent
// (Block::a_row zero), or in place, each row's ks adjacent and the rows `ld` floats apart.
struct CopiedRows {
    const float* a;
    const float* at(size_t i, size_t k) const { return a + k * rows + i; }
    void advance(size_t ks) { a += ks * rows; }
};
// In place the rows go as quads from three pointers, rows of a quad one, two or three `ld` on:
// the addresses then take one register each and their offsets two, so that none is kept on the
// stack and reloaded every k.
template <size_t R>
struct RowsInPlace {
    static constexpr size_t quads = (R + 3) / 4;
    const float* quad[quads];
    size_t ld, ld3;
    RowsInPlace(const float* a, size_t row_step) : ld(row_step), ld3(3 * row_step) {
        for (size_t q = 0; q < quads; ++q)
            quad[q] = a + 4 * q * row_step;
    }
    const float* at(size_t i, size_t k) const {
        const float* row = quad[i / 4] + k;
        switch (i % 4) {
            case 0: return row;
            case 1: return row + ld;
            case 2: return row + 2 * ld;
            default: return row + ld3;
        }
    }
    void advance(size_t ks) {
        for (auto& q : quad)
            q += ks;
    }
};

// One k of R rows times the panel's two vectors.
template <size_t R, Fetch F, class Rows>
inline void step(V (&acc)[R][2], const Rows& a, const float* b, size_t b_step, const float* next = nullptr) {
    if constexpr (F == Fetch::panel) {
#pragma GCC unroll 2
        for (size_t j = 0; j < width; j += line)
            _mm_prefetch(reinterpret_cast<const char*>(b + prefetch_k * b_step + j), _MM_HINT_T0);
    } else if constexpr (F == Fetch::next) {
        _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T1);
    }
    const V b0 = vload(b), b1 = vload(b + lanes);
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i) {
        const V x = vbroadcast(a.at(i, 0));
        acc[i][0] = vfma(x, b0, acc[i][0]);
        acc[i][1] = vfma(x, b1, acc[i][1]);
    }
}

// One row in four chains of sums over every fourth k, from where `a` and `b` start; they and `k`
// move past the ks taken.
template <class Rows>
inline void one_row(V (&acc)[1][2], Rows& a, const float*& b, size_t b_step, size_t& k) {
    V chains[4][2];
    for (auto& c : chains)
        c[0] = c[1] = vzero();
    for (; k >= 4; k -= 4, b += 4 * b_step, a.advance(4))
#pragma GCC unroll 4
        for (size_t u = 0; u < 4; ++u) {
            const V x = vbroadcast(a.at(0, u));
            chains[u][0] = vfma(x, vload(b + u * b_step), chains[u][0]);
            chains[u][1] = vfma(x, vload(b + u * b_step + lanes), chains[u][1]);
        }
    for (size_t v = 0; v < 2; ++v)
        acc[0][v] = vadd(vadd(chains[0][v], chains[1][v]), vadd(chains[2][v], chains[3][v]));
}

// The sums of R rows into C, with the range's bias, residual and activation.
template <size_t R>
inline void store(const V (&acc)[R][2], const Block& job) {
    const V low = vset1(job.low), high = vset1(job.high);
    const size_t cols = job.col_count;
    // The columns of each vector that exist.
    const Part parts[2] = {part(cols), part(cols > lanes ? cols - lanes : 0)};
    const bool bias = job.finish && job.bias, residual = job.finish && job.residual;
    V column_bias[2] = {vzero(), vzero()};
    if (bias && !job.bias_per_row)
        for (size_t v = 0; v < 2; ++v)
            column_bias[v] = vload_n(job.bias + v * lanes, parts[v]);
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i) {
        float* c = job.c + i * job.ldc;
        const V row_bias = bias && job.bias_per_row ? vset1(job.bias[i]) : vzero();
        for (size_t v = 0; v < 2; ++v) {
            if (v * lanes >= cols)
                continue;
            V y = acc[i][v];
            if (job.accumulate)
                y = vadd(y, vload_n(c + v * lanes, parts[v]));
            if (bias)
                y = vadd(y, job.bias_per_row ? row_bias : column_bias[v]);
            if (residual)
                y = vadd(y, vload_n(job.residual + i * job.ldc + v * lanes, parts[v]));
            if (job.finish)
                y = activate(y, job.activation, low, high);
            vstore_n(c + v * lanes, y, parts[v]);
        }
    }
}

// R rows of C times the panel's two vectors, summed over the range of K in registers.
template <size_t R, class Rows>
void block(const Block& job, Rows a) {
    V acc[R][2];
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i)
        acc[i][0] = acc[i][1] = vzero();
    // C's rows lie a page or more apart in large products: their lines are asked for now, so
    // that the stores (and the sums added to, after the first range of K) find them near; the
    // residual's rows too, read by the same stores.
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i) {
        _mm_prefetch(reinterpret_cast<const char*>(job.c + i * job.ldc), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(job.c + i * job.ldc + width - 1), _MM_HINT_T0);
    }
    if (job.finish && job.residual)
#pragma GCC unroll 12
        for (size_t i = 0; i < R; ++i) {
            _mm_prefetch(reinterpret_cast<const char*>(job.residual + i * job.ldc), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(job.residual + i * job.ldc + width - 1), _MM_HINT_T0);
        }
    const float* b = job.b;
    const size_t b_step = job.b_step;
    size_t k = job.K;
    if constexpr (R == 1 && one_row_in_four_chains)
        one_row(acc, a, b, b_step, k);
    if (job.ahead) {
        // The panel is near from an earlier block of rows: this one brings on the next.
        const float* next = job.ahead;
#pragma GCC unroll 2
        for (; k > 0; --k, b += b_step, a.advance(1), next += job.ahead_step)
            step<R, Fetch::next>(acc, a, b, b_step, next);
        return store(acc, job);
    }
    // The panel streams from the outer caches for the first block of rows: its lines are asked
    // for some k ahead, as long as that lies within the range.
    if (!job.b_in_cache)
#pragma GCC unroll 2
        for (; k > prefetch_k; --k, b += b_step, a.advance(1))
            step<R, Fetch::panel>(acc, a, b, b_step);
#pragma GCC unroll 2
    for (; k > 0; --k, b += b_step, a.advance(1))
        step<R, Fetch::none>(acc, a, b, b_step);
    store(acc, job);
}

template <size_t R>
void block(const Block& job) {
    if (job.a_row)
        block<R>(job, RowsInPlace<R>(job.a, job.a_row));
    else
        block<R>(job, CopiedRows{job.a});
}

// Rows of a panel that a stream of few rows asks for ahead of its sums: a few hundred cycles of
// reading the panel from memory.
constexpr size_t stream_ahead = 32;

// R rows (few: one to a block) times a panel streamed once over the whole of K, A's k a_step
// floats apart. Each panel element feeds only R multiply-adds, so a row or two alone would wait
// on the FMA's latency: they sum in several chains of alternate ks, enough to keep both units busy.
template <size_t R>
void stream(const Block& job) {
    constexpr size_t chains = R == 1 ? 4 : R == 2 ? 2 : 1;
    V acc[chains][R][2];
    for (auto& chain : acc)
        for (auto& row : chain)
            row[0] = row[1] = vzero();
    const float* a = job.a;
    const float* b = job.b;
    const size_t a_step = job.a_step, b_step = job.b_step;
    size_t k = job.K;
    for (; k >= chains; k -= chains, a += chains * a_step, b += chains * b_step)
#pragma GCC unroll 4
        for (size_t u = 0; u < chains; ++u) {
            const float* bu = b + u * b_step;
#pragma GCC unroll 2
            for (size_t j = 0; j < width; j += line)
                _mm_prefetch(reinterpret_cast<const char*>(bu + stream_ahead * b_step + j), _MM_HINT_T0);
            const V b0 = vload(bu), b1 = vload(bu + lanes);
#pragma GCC unroll 12
            for (size_t i = 0; i < R; ++i) {
                const V x = vbroadcast(a + u * a_step + i);
                acc[u][i][0] = vfma(x, b0, acc[u][i][0]);
                acc[u][i][1] = vfma(x, b1, acc[u][i][1]);
            }
        }
    for (; k > 0; --k, a += a_step, b += b_step) {
        const V b0 = vload(b), b1 = vload(b + lanes);
#pragma GCC unroll 12
        for (size_t i = 0; i < R; ++i) {
            const V x = vbroadcast(a + i);
            acc[0][i][0] = vfma(x, b0, acc[0][i][0]);
            acc[0][i][1] = vfma(x, b1, acc[0][i][1]);
        }
    }
    for (size_t u = 1; u < chains; ++u)
        for (size_t i = 0; i < R; ++i)
            for (size_t v = 0; v < 2; ++v)
                acc[0][i][v] = vadd(acc[0][i][v], acc[u][i][v]);
    store(acc[0], job);
}

// One row times two panels side by side (Block::b_pair), both streamed once over the whole of K:
// two streams from memory keep more requests in flight than one. Each panel sums exactly as
// stream<1> does (four chains of alternate ks, the ks left over on the first, the chains added in
// order), so that a column's result does not depend on whether its panel ran alone or in a pair:
// which panels pair up follows the threads' ranges.
void stream_pair(const Block& job) {
    constexpr size_t chains = 4;
    V acc[2][chains][2];  // panel, chain, vector
    for (auto& panel : acc)
        for (auto& chain : panel)
            chain[0] = chain[1] = vzero();
    const float* a = job.a;
    const float* b[2] = {job.b, job.b_pair};
    const size_t a_step = job.a_step, b_step = job.b_step;
    size_t k = job.K;
    for (; k >= chains; k -= chains, a += chains * a_step, b[0] += chains * b_step, b[1] += chains * b_step)
#pragma GCC unroll 4
        for (size_t u = 0; u < chains; ++u) {
            const V x = vbroadcast(a + u * a_step);
#pragma GCC unroll 2
            for (size_t p = 0; p < 2; ++p) {
                const float* bu = b[p] + u * b_step;
#pragma GCC unroll 2
                for (size_t j = 0; j < width; j += line)
                    _mm_prefetch(reinterpret_cast<const char*>(bu + stream_ahead * b_step + j), _MM_HINT_T0);
                acc[p][u][0] = vfma(x, vload(bu), acc[p][u][0]);
                acc[p][u][1] = vfma(x, vload(bu + lanes), acc[p][u][1]);
            }
        }
    for (; k > 0; --k, a += a_step, b[0] += b_step, b[1] += b_step) {
        const V x = vbroadcast(a);
        for (size_t p = 0; p < 2; ++p)
            for (size_t v = 0; v < 2; ++v)
                acc[p][0][v] = vfma(x, vload(b[p] + v * lanes), acc[p][0][v]);
    }
    V sums[2][1][2];
    for (size_t p = 0; p < 2; ++p)
        for (size_t v = 0; v < 2; ++v) {
            sums[p][0][v] = acc[p][0][v];
            for (size_t u = 1; u < chains; ++u)
                sums[p][0][v] = vadd(sums[p][0][v], acc[p][u][v]);
        }
    store(sums[0], job);
    Block second = job;
    second.c += width;
    second.col_count -= width;
    if (second.bias && !second.bias_per_row)
        second.bias += width;
    if (second.residual)
        second.residual += width;
    store(sums[1], second);
}

// The block, or the stream, of job.row_count rows.
template <size_t... R>
void run_block(const Block& job, bool streamed, std::index_sequence<R...>) {
    static constexpr void (*blocks[])(const Block&) = {block<R + 1>...};
    static constexpr void (*streams[])(const Block&) = {stream<R + 1>...};
    (streamed ? streams : blocks)[std::min(job.row_count, rows) - 1](job);
}

void run_block(const Block& job) {
    run_block(job, false, std::make_index_sequence<rows>());
}

void run_stream(const Block& job) {
    if (job.b_pair)
        return stream_pair(job);
    run_block(job, true, std::make_index_sequence<rows>());
}
