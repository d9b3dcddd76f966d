// The block of the product over B in panels (gemm_panels.hpp) for one instruction set, in the
// unit that includes the set's vector vocabulary first (isa/simd_vector.inl) and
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
inline void step(vf (&acc)[R][2], const Rows& a, const float* b, size_t b_step, const float* next = nullptr) {
    if constexpr (F == Fetch::panel) {
#pragma GCC unroll 2
        for (size_t j = 0; j < width; j += line)
            _mm_prefetch(reinterpret_cast<const char*>(b + prefetch_k * b_step + j), _MM_HINT_T0);
    } else if constexpr (F == Fetch::next) {
        _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T1);
    }
    const vf b0 = vload(b), b1 = vload(b + lanes);
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i) {
        const vf x = vbroadcast(a.at(i, 0));
        acc[i][0] = vfma(x, b0, acc[i][0]);
        acc[i][1] = vfma(x, b1, acc[i][1]);
    }
}

// One row in four chains of sums over every fourth k, from where `a` and `b` start; they and `k`
// move past the ks taken.
template <class Rows>
inline void one_row(vf (&acc)[1][2], Rows& a, const float*& b, size_t b_step, size_t& k) {
    vf chains[4][2];
    for (auto& c : chains)
        c[0] = c[1] = vzero();
    for (; k >= 4; k -= 4, b += 4 * b_step, a.advance(4))
#pragma GCC unroll 4
        for (size_t u = 0; u < 4; ++u) {
            const vf x = vbroadcast(a.at(0, u));
            chains[u][0] = vfma(x, vload(b + u * b_step), chains[u][0]);
            chains[u][1] = vfma(x, vload(b + u * b_step + lanes), chains[u][1]);
        }
    for (size_t v = 0; v < 2; ++v)
        acc[0][v] = vadd(vadd(chains[0][v], chains[1][v]), vadd(chains[2][v], chains[3][v]));
}

// The sums of R rows into C, with the range's bias, residual and activation.
template <size_t R>
inline void store(const vf (&acc)[R][2], const Block& job) {
    const vf low = vset1(job.low), high = vset1(job.high);
    const size_t cols = job.col_count;
    // The columns of each vector that exist.
    const Part parts[2] = {part(cols), part(cols > lanes ? cols - lanes : 0)};
    const bool bias = job.finish && job.bias, residual = job.finish && job.residual;
    vf column_bias[2] = {vzero(), vzero()};
    if (bias && !job.bias_per_row)
        for (size_t v = 0; v < 2; ++v)
            column_bias[v] = vload_n(job.bias + v * lanes, parts[v]);
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i) {
        float* c = job.c + i * job.ldc;
        const vf row_bias = bias && job.bias_per_row ? vset1(job.bias[i]) : vzero();
        for (size_t v = 0; v < 2; ++v) {
            if (v * lanes >= cols)
                continue;
            vf y = acc[i][v];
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
    vf acc[R][2];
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

// A stream's rows of A read where they lie, the ks `step` floats apart (a single row, transposed
// A) or a copy with the rows of each k adjacent.
struct SteppedRows {
    const float* a;
    size_t step;
    const float* at(size_t i, size_t k) const { return a + k * step + i; }
    void advance(size_t ks) { a += ks * step; }
};

// R rows (few: one to a block) times P panels side by side (Block::b_pair), each streamed once
// over the whole of K. Each panel element feeds only R multiply-adds, so a row or two alone would
// wait on the FMA's latency: they sum in several chains of alternate ks, enough to keep both units
// busy. Two panels share the broadcasts of A and keep more reads in flight; each panel sums
// exactly as it does alone (its chains, the ks left over on the first, the chains added in order),
// so that a column's result does not depend on whether its panel was paired: which panels pair up
// follows the threads' ranges.
template <size_t R, size_t P, class Rows>
void stream_panels(const Block& job, Rows a) {
    constexpr size_t chains = R == 1 ? 4 : R == 2 ? 2 : 1;
    vf acc[P][chains][R][2];
    for (auto& panel : acc)
        for (auto& chain : panel)
            for (auto& row : chain)
                row[0] = row[1] = vzero();
    const float* b[P];
    b[0] = job.b;
    if constexpr (P == 2)
        b[1] = job.b_pair;
    const size_t b_step = job.b_step;
    size_t k = job.K;
    // One k of every chain's rows from b (rows of A from a), each chain a k on.
    const auto ks = [&](auto chain_count) {
        constexpr size_t n = decltype(chain_count)::value;
#pragma GCC unroll 4
        for (size_t u = 0; u < n; ++u) {
            vf bu[P][2];
#pragma GCC unroll 2
            for (size_t p = 0; p < P; ++p) {
                const float* panel = b[p] + u * b_step;
#pragma GCC unroll 2
                for (size_t j = 0; j < width; j += line)
                    _mm_prefetch(reinterpret_cast<const char*>(panel + stream_ahead * b_step + j), _MM_HINT_T0);
                bu[p][0] = vload(panel);
                bu[p][1] = vload(panel + lanes);
            }
#pragma GCC unroll 12
            for (size_t i = 0; i < R; ++i) {
                const vf x = vbroadcast(a.at(i, u));
#pragma GCC unroll 2
                for (size_t p = 0; p < P; ++p) {
                    acc[p][u][i][0] = vfma(x, bu[p][0], acc[p][u][i][0]);
                    acc[p][u][i][1] = vfma(x, bu[p][1], acc[p][u][i][1]);
                }
            }
        }
        a.advance(n);
        for (auto& panel : b)
            panel += n * b_step;
    };
    for (; k >= chains; k -= chains)
        ks(std::integral_constant<size_t, chains>{});
    for (; k > 0; --k)  // the ks left over, on the first chain
        ks(std::integral_constant<size_t, 1>{});
    for (size_t p = 0; p < P; ++p)
        for (size_t u = 1; u < chains; ++u)
            for (size_t i = 0; i < R; ++i)
                for (size_t v = 0; v < 2; ++v)
                    acc[p][0][i][v] = vadd(acc[p][0][i][v], acc[p][u][i][v]);
    store(acc[0][0], job);
    if constexpr (P == 2) {
        Block second = job;
        second.c += width;
        second.col_count -= width;
        if (second.bias && !second.bias_per_row)
            second.bias += width;
        if (second.residual)
            second.residual += width;
        store(acc[1][0], second);
    }
}

// A stream over one panel, or a pair where the kernel pairs R rows.
template <size_t R, class Rows>
void stream_rows(const Block& job, Rows a) {
    if constexpr (R <= kernel.stream_pair_rows)
        if (job.b_pair)
            return stream_panels<R, 2>(job, a);
    stream_panels<R, 1>(job, a);
}

// A stream's rows read in place (Block::a_row, where the kernel does) or a_step apart.
template <size_t R>
void stream(const Block& job) {
    if constexpr (kernel.stream_rows_in_place)
        if (job.a_row)
            return stream_rows<R>(job, RowsInPlace<R>(job.a, job.a_row));
    stream_rows<R>(job, SteppedRows{job.a, job.a_step});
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
    run_block(job, true, std::make_index_sequence<rows>());
}
