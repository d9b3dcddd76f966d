#pragma once
// The colour formats and resize algorithms that pre-processing understands.

#include <ostream>

namespace qx::preprocess {

// NV12 and I420 are YUV 4:2:0 images: one plane of Y rows followed by the chroma rows, or one
// plane per component (Y and interleaved UV for NV12; Y, U and V for I420). RGBX and BGRX carry
// a fourth channel that conversion drops.
enum class ColorFormat {
    UNDEFINED,
    NV12_SINGLE_PLANE,
    NV12_TWO_PLANES,
    I420_SINGLE_PLANE,
    I420_THREE_PLANES,
    RGB,
    BGR,
    GRAY,
    RGBX,
    BGRX,
};

// LINEAR and CUBIC (coefficient -0.75) sample at pixel centres without antialiasing; NEAREST
// takes the nearest source pixel; the two *_PILLOW forms widen the filter when shrinking.
enum class ResizeAlgorithm {
    RESIZE_LINEAR,
    RESIZE_CUBIC,
    RESIZE_NEAREST,
    RESIZE_BILINEAR_PILLOW,
    RESIZE_BICUBIC_PILLOW,
};

std::ostream& operator<<(std::ostream& s, ColorFormat format);
std::ostream& operator<<(std::ostream& s, ResizeAlgorithm algorithm);

}  // namespace qx::preprocess
