#pragma once
// What a fused step does to the values of a product or convolution before they leave it: a
// per-channel bias, then an activation. Each element gets exactly what the separate Add and
// activation steps would give it (the same float operations in the same order).

#include <cstddef>

namespace qx::cpu::plan {

enum class Activation { none, relu, clamp, sigmoid, tanh };

struct Epilogue {
    const float* bias = nullptr;  // one value per channel; null for none
    Activation activation = Activation::none;
    float low = 0.0f, high = 0.0f;  // clamp bounds

    bool empty() const { return !bias && activation == Activation::none; }
    // y[i] = act(y[i] + bias[channel]) for i < count: a run of values of one channel.
    void apply_channel(float* y, size_t count, size_t channel) const;
    // y[j] = act(y[j] + bias[first + j]) for j < count: a row of consecutive channels.
    void apply_row(float* y, size_t count, size_t first) const;

private:
    void activate(float* y, size_t count) const;
};

}  // namespace qx::cpu::plan
