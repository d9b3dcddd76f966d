#pragma once
// Recurrent sequences (plain, GRU and LSTM cells) over batch-major tensors, the kernel of the
// RNN/GRU/LSTM sequence and cell operations (a cell is a sequence of one step).
//
// The input products of all time steps of a direction are one matrix product with the bias in
// its epilogue; each step then multiplies the hidden state by R (laid out once for the panel
// kernel; one product per step, two for a GRU) and applies the gates' activations over whole
// rows. The directions of a bidirectional sequence run in parallel.
//
// Layouts (D directions, G gates: 1, 3 or 4):
//   x [batch, seq, input]        h0, c0, ho, co [batch, D, hidden]      y [batch, D, seq, hidden]
//   w [D, G*hidden, input]       r [D, G*hidden, hidden]                b [D, G*hidden]
//   a GRU with linear_before_reset has b [D, 4*hidden]: z, r, h of the input side, then h of R.
//   peepholes p [D, 3*hidden] in the order input, output, forget.
// Gate blocks: GRU z, r, h; LSTM as lstm_gates says (f, i, c, o by default).
// A batch row with length L < seq runs L steps (the reverse direction from step L - 1 down);
// its outputs past L are zero and its final states those of step L.
//
// Instruction sets: any x86-64 (math.hpp's four lanes for the logistic function and tanh); with
// AVX2 and FMA those two take eight lanes; the products go through gemm.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qx::kernels {

enum class RecurrentCell { rnn, gru, lstm };

struct RecurrentActivation {
    enum class Kind {
        sigmoid, tanh, relu, affine, leaky_relu, thresholded_relu, scaled_tanh, hard_sigmoid, elu, softsign,
        softplus
    };
    Kind kind = Kind::sigmoid;
    float alpha = 0.0f, beta = 0.0f;
};

struct RecurrentConfig {
    RecurrentCell cell = RecurrentCell::rnn;
    size_t batch = 0, seq = 0, input = 0, hidden = 0;
    size_t directions = 1;
    bool reverse = false;  // of a single direction; the second of two always runs in reverse
    // f (gates), g (cell input, GRU candidate), h (LSTM cell output).
    std::array<RecurrentActivation, 3> activations{};
    float clip = 0.0f;  // 0: no clipping of the pre-activations
    bool linear_before_reset = false;
    bool input_forget = false;  // LSTM: the forget gate is 1 - the input gate
    // LSTM: the block of W, R and B holding each of f, i, c and o.
    std::array<size_t, 4> lstm_gates{0, 1, 2, 3};
};

template <class T>
struct RecurrentTensors {
    const T* x = nullptr;
    const T* h0 = nullptr;
    const T* c0 = nullptr;  // LSTM
    const int64_t* lengths = nullptr;  // [batch], each in [0, seq]; null: all seq
    const T* w = nullptr;
    const T* r = nullptr;
    const T* b = nullptr;
    const T* p = nullptr;  // LSTM peepholes or null
    // The memory of the constants W and R when they are a model's weights (else null): their
    // forms laid out for the products are then made once and kept while it lives.
    std::shared_ptr<const void> w_owner, r_owner;
    T* y = nullptr;  // null when not wanted
    T* ho = nullptr;
    T* co = nullptr;  // LSTM
};

// The number of gate blocks of a cell.
inline size_t recurrent_gates(RecurrentCell cell) {
    return cell == RecurrentCell::rnn ? 1 : cell == RecurrentCell::gru ? 3 : 4;
}

// Instantiated for float and double.
template <class T>
void recurrent(const RecurrentConfig& config, const RecurrentTensors<T>& tensors);

}  // namespace qx::kernels
