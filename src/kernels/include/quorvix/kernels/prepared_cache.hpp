#pragma once
// Prepared forms of constant operands (weights laid out for a kernel), made once and shared by
// every later call that multiplies by the same constant, from any thread. An entry lives as long
// as the constant's memory: it holds that memory's owner weakly, so a constant freed and another
// allocated at the same address never meet a stale entry.
//
//   if (const auto* c = dynamic_cast<const op::v0::Constant*>(node.get_input_node_ptr(1));
//       c && c->get_data_ptr() == weights)
//       prepared = kernels::cached_prepare_b(c->get_buffer(), shape, weights);
//
// Instruction sets: none of its own; entries exist only where the AVX2 kernels run
// (cpu_features.hpp), and are null elsewhere.

#include <memory>

#include "quorvix/kernels/convolution.hpp"
#include "quorvix/kernels/gemm.hpp"

namespace qx::kernels {

// prepare_b(shape, B) for B owned by `owner`, made on the first call for this B and shape.
std::shared_ptr<const PreparedB> cached_prepare_b(const std::shared_ptr<const void>& owner,
                                                  const GemmShape& shape,
                                                  const float* B);

// prepare_filters(filters, g) for filters owned by `owner`, made on the first call for them.
std::shared_ptr<const PreparedFilters> cached_prepare_filters(const std::shared_ptr<const void>& owner,
                                                              const float* filters,
                                                              const reference::ConvGeometry& g);

}  // namespace qx::kernels
