#include "epilogue.hpp"

#include "quorvix/kernels/math.hpp"

namespace qx::cpu::plan {

// The activations as the operations compute them: Relu lets NaN through and keeps -0,
// Clamp compares against each bound in turn, Sigmoid and Tanh are the kernels' own.
void Epilogue::activate(float* y, size_t count) const {
    switch (activation) {
    case Activation::none:
        return;
    case Activation::relu:
        for (size_t i = 0; i < count; ++i)
            y[i] = y[i] < 0.0f ? 0.0f : y[i];
        return;
    case Activation::clamp:
        for (size_t i = 0; i < count; ++i)
            y[i] = y[i] < low ? low : (y[i] > high ? high : y[i]);
        return;
    case Activation::sigmoid:
        kernels::Sigmoid{}(y, y, count);
        return;
    case Activation::tanh:
        kernels::Tanh{}(y, y, count);
        return;
    }
}

void Epilogue::apply_channel(float* y, size_t count, size_t channel) const {
    if (bias) {
        const float b = bias[channel];
        for (size_t i = 0; i < count; ++i)
            y[i] = y[i] + b;
    }
    activate(y, count);
}

void Epilogue::apply_row(float* y, size_t count, size_t first) const {
    if (bias) {
        const float* b = bias + first;
        for (size_t j = 0; j < count; ++j)
            y[j] = y[j] + b[j];
    }
    activate(y, count);
}

}  // namespace qx::cpu::plan
