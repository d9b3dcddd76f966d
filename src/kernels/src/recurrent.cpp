#include "quorvix/kernels/recurrent.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/math.hpp"
#include "quorvix/kernels/prepared_cache.hpp"
#include "recurrent_avx2.hpp"

namespace qx::kernels {
namespace {

using Kind = RecurrentActivation::Kind;

template <class T>
void activate(const RecurrentActivation& a, T* x, size_t n) {
    const T alpha = static_cast<T>(a.alpha), beta = static_cast<T>(a.beta);
    if constexpr (std::is_same_v<T, float>) {
        // The gates' usual functions eight lanes at a time where the processor has AVX2.
        if ((a.kind == Kind::sigmoid || a.kind == Kind::tanh) && has_avx2_fma())
            return a.kind == Kind::sigmoid ? recurrent_avx2::sigmoid(x, n) : recurrent_avx2::tanh(x, n);
    }
    switch (a.kind) {
    case Kind::sigmoid:
        return Sigmoid{}(x, x, n);
    case Kind::tanh:
        return Tanh{}(x, x, n);
    case Kind::relu:
        for (size_t i = 0; i < n; ++i)
            x[i] = x[i] < T(0) ? T(0) : x[i];
        return;
    case Kind::affine:
        for (size_t i = 0; i < n; ++i)
            x[i] = alpha * x[i] + beta;
        return;
    case Kind::leaky_relu:
        for (size_t i = 0; i < n; ++i)
            x[i] = x[i] < T(0) ? alpha * x[i] : x[i];
        return;
    case Kind::thresholded_relu:
        for (size_t i = 0; i < n; ++i)
            x[i] = x[i] > alpha ? x[i] : T(0);
        return;
    case Kind::scaled_tanh:
        for (size_t i = 0; i < n; ++i)
            x[i] = beta * x[i];
        Tanh{}(x, x, n);
        for (size_t i = 0; i < n; ++i)
            x[i] = alpha * x[i];
        return;
    case Kind::hard_sigmoid:
        for (size_t i = 0; i < n; ++i)
            x[i] = std::clamp(alpha * x[i] + beta, T(0), T(1));
        return;
    case Kind::elu:
        for (size_t i = 0; i < n; ++i)
            x[i] = x[i] < T(0) ? alpha * std::expm1(x[i]) : x[i];
        return;
    case Kind::softsign:
        for (size_t i = 0; i < n; ++i)
            x[i] = x[i] / (T(1) + std::fabs(x[i]));
        return;
    case Kind::softplus:
        // log(1 + e^x) without overflow for large x.
        for (size_t i = 0; i < n; ++i)
            x[i] = std::max(x[i], T(0)) + std::log1p(std::exp(-std::fabs(x[i])));
        return;
    }
}

// Clipping of pre-activations, then the activation.
template <class T>
void clip_activate(const RecurrentConfig& c, const RecurrentActivation& a, T* x, size_t n) {
    if (c.clip > 0.0f) {
        const T bound = static_cast<T>(c.clip);
        for (size_t i = 0; i < n; ++i)
            x[i] = x[i] < -bound ? -bound : (x[i] > bound ? bound : x[i]);
    }
    activate(a, x, n);
}

// C = A * B^T + bias (per column), B of n x k at `b` (a block of W or R), C of ldc.
GemmShape shape_bt(size_t m, size_t k, size_t n, size_t ldc) {
    return GemmShape{false, true, m, n, k, k, k, ldc};
}

template <class T>
void multiply_bt(const T* a, size_t m, size_t k, const T* b, size_t n, T* c, size_t ldc,
                 std::type_identity_t<const T*> bias = nullptr,
                 const PreparedB* prepared = nullptr) {
    if (m == 0 || n == 0)
        return;
    if (k == 0) {
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j)
                c[i * ldc + j] = bias ? bias[j] : T(0);
        return;
    }
    Epilogue<T> e;
    e.bias = bias;
    gemm<T>(shape_bt(m, k, n, ldc), a, b, c, e, prepared);
}

// W or R (or a block of its rows) laid out for the products: kept with the constant's memory that
// owns it, else laid out for this run where `uses` products read it; null where the kernel does
// not use it (double, no AVX2).
template <class T>
std::shared_ptr<const PreparedB> prepare_rows(const std::shared_ptr<const void>& owner, const T* rows_data,
                                              size_t rows, size_t depth, size_t uses) {
    if constexpr (std::is_same_v<T, float>) {
        if (rows == 0 || depth == 0)
            return nullptr;
        const GemmShape shape = shape_bt(1, depth, rows, rows);
        if (owner)
            return cached_prepare_b(owner, shape, rows_data);
        if (uses > 1)
            return prepare_b(shape, rows_data);
    }
    return nullptr;
}

// One direction of the sequence: its weights, its states and its output slots.
template <class T>
class Direction {
public:
    Direction(const RecurrentConfig& c, const RecurrentTensors<T>& t, size_t d)
        : m_c(c), m_t(t), m_d(d), m_reverse(d == 1 || c.reverse), m_H(c.hidden),
          m_GH(recurrent_gates(c.cell) * c.hidden) {
        m_w = t.w + d * m_GH * c.input;
        m_r = t.r + d * m_GH * m_H;
        m_b = t.b ? t.b + d * (m_GH + (c.linear_before_reset ? m_H : 0)) : nullptr;
        m_p = t.p ? t.p + d * 3 * m_H : nullptr;
        // GRU: z and r in one product, h in another (after the reset).
        const size_t first = c.cell == RecurrentCell::gru ? 2 * m_H : m_GH;
        m_r_first = prepare_rows(t.r_owner, m_r, first, m_H, c.seq);
        if (c.cell == RecurrentCell::gru)
            m_r_h = prepare_rows(t.r_owner, m_r + 2 * m_H * m_H, m_H, m_H, c.seq);
        m_w_prepared = prepare_rows(t.w_owner, m_w, m_GH, c.input, 1);
    }

    void run() {
        const size_t B = m_c.batch, S = m_c.seq, H = m_H;
        // The input side of every step at once: xw[b * S + s] = x[b, s] * W^T + bias. Every
        // element is written by the product: no need to clear it first.
        m_xw.reset(new T[B * S * m_GH]);
        multiply_bt(m_t.x, B * S, m_c.input, m_w, m_GH, m_xw.get(), m_GH, m_b, m_w_prepared.get());
        m_h.resize(B * H);
        m_c_state.resize(m_c.cell == RecurrentCell::lstm ? B * H : 0);
        for (size_t b = 0; b < B; ++b) {
            std::copy_n(m_t.h0 + (b * m_c.directions + m_d) * H, H, m_h.data() + b * H);
            if (m_c.cell == RecurrentCell::lstm)
                std::copy_n(m_t.c0 + (b * m_c.directions + m_d) * H, H, m_c_state.data() + b * H);
        }
        m_gates.resize(B * m_GH);
        m_rec.resize(B * m_GH);
        m_new_h.resize(B * H);
        m_new_c.resize(m_c_state.size());
        m_time.resize(B);
        const auto steps = [&] {
            for (size_t step = 0; step < S && gather(step); ++step) {
                if (m_c.cell == RecurrentCell::rnn)
                    rnn_step();
                else if (m_c.cell == RecurrentCell::gru)
                    gru_step();
                else
                    lstm_step();
                store();
            }
        };
        // Each step waits for the one before, so a step's products too small for two threads
        // (B rows by the recurrent weights) would pay a fork and the other cores' copies of
        // the states on every step for nothing: the steps then keep to this thread.
        if (threads_for(B * H * m_GH) > 1)
            steps();
        else
            run_with_threads(1, steps);
        for (size_t b = 0; b < B; ++b) {
            std::copy_n(m_h.data() + b * H, H, m_t.ho + (b * m_c.directions + m_d) * H);
            if (m_c.cell == RecurrentCell::lstm)
                std::copy_n(m_c_state.data() + b * H, H, m_t.co + (b * m_c.directions + m_d) * H);
        }
    }

private:
    static constexpr size_t inactive = static_cast<size_t>(-1);

    // The time index of each batch row at this step (or inactive) and its input-side gates;
    // false when no row is active any more.
    bool gather(size_t step) {
        bool any = false;
        for (size_t b = 0; b < m_c.batch; ++b) {
            const size_t length = m_t.lengths ? static_cast<size_t>(m_t.lengths[b]) : m_c.seq;
            m_time[b] = step >= length ? inactive : (m_reverse ? length - 1 - step : step);
            std::copy_n(xw_row(b), m_GH, m_gates.data() + b * m_GH);
            any = any || m_time[b] != inactive;
        }
        return any;
    }

    // The input-side gates of batch row b at this step (row 0 of its sequence when inactive).
    const T* xw_row(size_t b) const {
        const size_t row = m_time[b] == inactive ? 0 : m_time[b];
        return m_xw.get() + (b * m_c.seq + row) * m_GH;
    }

    void rnn_step() {
        const size_t B = m_c.batch, H = m_H;
        multiply_bt(m_h.data(), B, H, m_r, H, m_rec.data(), H, nullptr, m_r_first.get());
        for (size_t i = 0; i < B * H; ++i)
            m_new_h[i] = m_gates[i] + m_rec[i];
        clip_activate(m_c, m_c.activations[0], m_new_h.data(), B * H);
    }

    void gru_step() {
        const size_t B = m_c.batch, H = m_H, GH = m_GH;
        // z and r from both sides.
        multiply_bt(m_h.data(), B, H, m_r, 2 * H, m_rec.data(), GH, nullptr, m_r_first.get());
        for (size_t b = 0; b < B; ++b) {
            T* g = m_gates.data() + b * GH;
            const T* rec = m_rec.data() + b * GH;
            for (size_t i = 0; i < 2 * H; ++i)
                g[i] += rec[i];
            clip_activate(m_c, m_c.activations[0], g, 2 * H);
        }
        const T* r_h = m_r + 2 * H * H;
        if (m_c.linear_before_reset) {
            // h~ = g(x Wh + Wbh + r * (h Rh + Rbh))
            multiply_bt(m_h.data(), B, H, r_h, H, m_rec.data(), GH, nullptr, m_r_h.get());
            const T* rbh = m_b ? m_b + 3 * H : nullptr;
            for (size_t b = 0; b < B; ++b) {
                T* g = m_gates.data() + b * GH;
                const T* rec = m_rec.data() + b * GH;
                for (size_t i = 0; i < H; ++i)
                    g[2 * H + i] += g[H + i] * (rec[i] + (rbh ? rbh[i] : T(0)));
            }
        } else {
            // h~ = g(x Wh + Wbh + (r * h) Rh)
            for (size_t b = 0; b < B; ++b)
                for (size_t i = 0; i < H; ++i)
                    m_new_h[b * H + i] = m_gates[b * GH + H + i] * m_h[b * H + i];
            multiply_bt(m_new_h.data(), B, H, r_h, H, m_rec.data(), GH, nullptr, m_r_h.get());
            for (size_t b = 0; b < B; ++b)
                for (size_t i = 0; i < H; ++i)
                    m_gates[b * GH + 2 * H + i] += m_rec[b * GH + i];
        }
        for (size_t b = 0; b < B; ++b) {
            T* g = m_gates.data() + b * GH;
            clip_activate(m_c, m_c.activations[1], g + 2 * H, H);
            const T* h = m_h.data() + b * H;
            for (size_t i = 0; i < H; ++i)
                m_new_h[b * H + i] = (T(1) - g[i]) * g[2 * H + i] + g[i] * h[i];
        }
    }

    void lstm_step() {
        const size_t B = m_c.batch, H = m_H, GH = m_GH;
        multiply_bt(m_h.data(), B, H, m_r, GH, m_rec.data(), GH, nullptr, m_r_first.get());
        const auto [fb, ib, cb, ob] = m_c.lstm_gates;
        const T* p_i = m_p;
        const T* p_o = m_p ? m_p + H : nullptr;
        const T* p_f = m_p ? m_p + 2 * H : nullptr;
        const auto& acts = m_c.activations;
        for (size_t b = 0; b < B; ++b) {
            T* g = m_gates.data() + b * GH;
            const T* rec = m_rec.data() + b * GH;
            for (size_t i = 0; i < GH; ++i)
                g[i] += rec[i];
            T *f = g + fb * H, *in = g + ib * H, *cand = g + cb * H, *o = g + ob * H;
            const T* c = m_c_state.data() + b * H;
            if (m_p)
                for (size_t i = 0; i < H; ++i)
                    in[i] += p_i[i] * c[i], f[i] += p_f[i] * c[i];
            clip_activate(m_c, acts[0], in, H);
            if (m_c.input_forget)
                for (size_t i = 0; i < H; ++i)
                    f[i] = T(1) - in[i];
            else
                clip_activate(m_c, acts[0], f, H);
            clip_activate(m_c, acts[1], cand, H);
            T* c_new = m_new_c.data() + b * H;
            for (size_t i = 0; i < H; ++i)
                c_new[i] = f[i] * c[i] + in[i] * cand[i];
            if (m_p)
                for (size_t i = 0; i < H; ++i)
                    o[i] += p_o[i] * c_new[i];
            clip_activate(m_c, acts[0], o, H);
            T* h_new = m_new_h.data() + b * H;
            std::copy_n(c_new, H, h_new);
            activate(acts[2], h_new, H);
            for (size_t i = 0; i < H; ++i)
                h_new[i] *= o[i];
        }
    }

    // The new states of the active rows, and their outputs.
    void store() {
        const size_t H = m_H;
        for (size_t b = 0; b < m_c.batch; ++b) {
            if (m_time[b] == inactive)
                continue;
            std::copy_n(m_new_h.data() + b * H, H, m_h.data() + b * H);
            if (m_c.cell == RecurrentCell::lstm)
                std::copy_n(m_new_c.data() + b * H, H, m_c_state.data() + b * H);
            if (m_t.y)
                std::copy_n(m_new_h.data() + b * H, H,
                            m_t.y + ((b * m_c.directions + m_d) * m_c.seq + m_time[b]) * H);
        }
    }

    const RecurrentConfig& m_c;
    const RecurrentTensors<T>& m_t;
    size_t m_d;
    bool m_reverse;
    size_t m_H, m_GH;
    const T *m_w, *m_r, *m_b, *m_p;
    std::shared_ptr<const PreparedB> m_r_first, m_r_h, m_w_prepared;
    std::unique_ptr<T[]> m_xw;
    std::vector<T> m_h, m_c_state, m_gates, m_rec, m_new_h, m_new_c;
    std::vector<size_t> m_time;
};

}  // namespace

template <class T>
void recurrent(const RecurrentConfig& config, const RecurrentTensors<T>& tensors) {
    // Steps past a row's length leave zeros; without lengths every slot is written.
    if (tensors.y && tensors.lengths)
        std::fill_n(tensors.y, config.batch * config.directions * config.seq * config.hidden, T(0));
    parallel_for(config.directions, 1, [&](size_t begin, size_t end) {
        for (size_t d = begin; d < end; ++d)
            Direction<T>(config, tensors, d).run();
    });
}

template void recurrent<float>(const RecurrentConfig&, const RecurrentTensors<float>&);
template void recurrent<double>(const RecurrentConfig&, const RecurrentTensors<double>&);

}  // namespace qx::kernels
