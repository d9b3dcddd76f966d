#pragma once
// The kernels of the plan's fused steps (fused_kernels.cpp), as the matchers of fusion.cpp build
// them: each takes the values a step reads in the order its fusion lists them and gives the value
// of the fusion's last node. A null kernel means the kernels take no such step.

#include <memory>
#include <optional>
#include <vector>

#include "epilogue.hpp"
#include "kernel.hpp"
#include "quorvix/kernels/epilogue.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::cpu::plan {

// The plan's epilogue as the kernels take it: the bias per column of a product (per channel of
// a convolution), then the activation, inside the kernel while each tile is in registers or cache.
kernels::Epilogue<float> kernel_epilogue(const Epilogue& e);

// A MatMul of f32 data (any leading axes, static or not, not transposed) by a constant f32 matrix,
// the bias and activation after it; with `add` (the step's second input added, the Add's input
// `residual_port`), reached through `reshape` where given (its target the step's third input).
std::unique_ptr<Kernel> product_kernel(const op::v0::MatMul& matmul,
                                       const std::vector<float>& bias,
                                       const Epilogue& epilogue,
                                       const PartialShape& out_shape,
                                       const Node* add,
                                       size_t residual_port,
                                       const op::v1::Reshape* reshape);

// The geometry of the convolution `node` on data of shape `data` with a result of shape out_shape,
// or none where the kernels take no such convolution.
std::optional<reference::ConvGeometry> geometry_of(const Node& node, const Shape& data, const Shape& out_shape);

// The convolution step of `node` on data of shape `data` (batch 1 where `open_batch`), its
// result of shape out_shape (step_shape where it pools), the pads the node's own; with
// `residual` the step's third input is added to its result; with `scaled_channels`, the step's
// last input scales the data's channels (an excitation's Multiply).
std::unique_ptr<Kernel> convolution_kernel_for(const Node& node,
                                               const std::vector<float>& bias,
                                               const Epilogue& epilogue,
                                               bool residual,
                                               const Shape& data,
                                               bool open_batch,
                                               const Shape& out_shape,
                                               const Shape& step_shape,
                                               bool scaled_channels = false);

// One layer of a run of convolutions that pair_kernel runs as one step.
struct PairLayer {
    reference::ConvGeometry geometry;  // of batch 1 where the batch is open
    std::vector<float> bias;
    Epilogue epilogue;
};
kernels::Epilogue<float> layer_epilogue(const PairLayer& layer);

// A 1x1 and a depthwise convolution (`pointwise_first`), a depthwise and a 1x1 one, or a 1x1, a
// depthwise and a 1x1 one, the values between them never in a buffer of the plan's; a 1x1 layer
// last may add a residual (the step's last input). The step reads the data, then each layer's
// filters.
std::unique_ptr<Kernel> pair_kernel(std::vector<PairLayer> layers, bool pointwise_first, bool residual,
                                    Shape out_shape, bool open_batch);

// A convolution of constant filters and explicit pads whose image sizes are open: a step per
// image size met, the operation's own evaluation where none takes it.
std::unique_ptr<Kernel> open_image_convolution_kernel(const Node& node, std::vector<float> bias,
                                                      const Epilogue& epilogue);

// MVN over the trailing axes (rows of `length`), then gamma and perhaps beta along the last axis.
std::unique_ptr<Kernel> normalization_kernel(size_t rank, size_t length, float eps, bool inside,
                                             std::vector<float> gamma, std::vector<float> beta);

// x / sqrt(mean(x * x) + eps) * gamma over rows of `length`.
std::unique_ptr<Kernel> rms_norm_kernel(size_t length, float eps, std::vector<float> gamma);

// activation(x * scale[c] + shift[c]), channels on axis 1; a Relu or Clamp activation, or none.
std::unique_ptr<Kernel> scale_shift_kernel(std::vector<float> scale, std::vector<float> shift, Epilogue epilogue);

}  // namespace qx::cpu::plan
