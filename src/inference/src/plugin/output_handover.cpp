#include "quorvix/runtime/plugin/output_handover.hpp"

#include <utility>

namespace qx {

Tensor* OutputHandover::free_spare(Output& output) {
    for (Tensor& spare : output.spares)
        if (spare.is_sole_owner())
            return &spare;
    return nullptr;
}

Tensor OutputHandover::hand_over(size_t index, const Tensor& output) {
    Output& own = m_outputs[index];
    const element::Type& type = output ? output.get_element_type() : element::dynamic;
    if (!output || type == element::string || type.bitwidth() < 8 || output.get_byte_size() < smallest_handed_over ||
        !output.is_sole_owner())
        return {};
    if (own.spares.size() == spares_per_output && !free_spare(own))
        return {};
    own.handed_over = true;
    return output.view();
}

void OutputHandover::renew(size_t index, Tensor& output) {
    Output& own = m_outputs[index];
    if (!own.handed_over)
        return;
    own.handed_over = false;
    // The caller has dropped what it was given: the run writes over it.
    if (!output.memory_shared())
        return;
    if (Tensor* spare = free_spare(own)) {
        output.swap_memory(*spare);
        return;
    }
    Tensor fresh(output.get_element_type(), output.get_shape());
    output.swap_memory(fresh);
    if (own.spares.size() < spares_per_output)
        own.spares.push_back(std::move(fresh));
}

}  // namespace qx
