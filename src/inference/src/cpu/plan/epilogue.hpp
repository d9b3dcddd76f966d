#pragma once
// What a fused step does to the values of a product or convolution before they leave it: a
// per-channel bias, then an activation. The kernels apply it (kernels/epilogue.hpp), each element
// getting exactly what the separate Add and activation steps would give it.

#include <cstddef>

#include "quorvix/kernels/epilogue.hpp"

namespace qx::cpu::plan {

// The kernels' own list: an activation they learn is one the plan may fuse.
using Activation = kernels::Activation;

struct Epilogue {
    const float* bias = nullptr;  // one value per channel; null for none
    Activation activation = Activation::none;
    float low = 0.0f, high = 0.0f;  // clamp bounds
    bool max_pool_2x2 = false;      // convolutions: then max pooling over 2x2 windows at stride 2

    bool empty() const { return !bias && activation == Activation::none; }
};

}  // namespace qx::cpu::plan
