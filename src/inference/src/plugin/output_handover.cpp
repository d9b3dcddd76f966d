/*
 * Hands a caller a view of an output's memory instead of a copy, and later keeps runs and writes
 * off memory the caller still holds. hand_over marks an output and returns the view. renew and
 * reclaim take the output back: dropped memory simply returns to the output, while still-shared
 * memory is swapped for a spare or fresh buffer, and reclaim also copies the result in.
 */
#include "quorvix/runtime/plugin/output_handover.hpp"

#include <utility>

namespace qx {

// A spare is free once the list is its only owner.
Tensor* OutputHandover::free_spare(Output& output) {
    for (Tensor& spare : output.spares)
        if (spare.is_sole_owner())
            return &spare;
    return nullptr;
}

Tensor OutputHandover::hand_over(size_t index, const Tensor& output) {
    Output& own = m_outputs[index];
    const element::Type& type = output ? output.get_element_type() : element::dynamic;
    // Refuses empty, string and sub-byte outputs, outputs smaller than smallest_handed_over bytes,
    // and outputs whose memory is already shared.
    if (!output || type == element::string || type.bitwidth() < 8 || output.get_byte_size() < smallest_handed_over ||
        !output.is_sole_owner())
        return {};
    // When all spares are in use and none is free, the output is not handed over.
    if (own.spares.size() == spares_per_output && !free_spare(own))
        return {};
    own.handed_over = true;
    return output.view();
}

bool OutputHandover::take_back(size_t index, const Tensor& output) {
    Output& own = m_outputs[index];
    if (!own.handed_over)
        return false;
    own.handed_over = false;
    // Memory the caller has dropped is the output's again as it is.
    return output.memory_shared();
}

Tensor OutputHandover::move_off(size_t index, Tensor& output) {
    Output& own = m_outputs[index];
    if (Tensor* spare = free_spare(own)) {
        output.swap_memory(*spare);
        return *spare;
    }
    Tensor fresh(output.get_element_type(), output.get_shape());
    output.swap_memory(fresh);
    // Fresh memory is kept as a spare only while there is room, up to spares_per_output.
    if (own.spares.size() < spares_per_output)
        own.spares.push_back(fresh);
    return fresh;
}

void OutputHandover::renew(size_t index, Tensor& output) {
    // The run writes over whatever the output's memory holds.
    if (take_back(index, output))
        move_off(index, output);
}

void OutputHandover::reclaim(size_t index, Tensor& output) {
    if (!take_back(index, output))
        return;
    const Tensor given = move_off(index, output);
    output.set_shape(given.get_shape());  // a spare keeps the shape of the result it held
    given.copy_to(output);
}

}  // namespace qx
