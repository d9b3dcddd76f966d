/*
 * Defines the two shared broadcast spec constants, NUMPY and NONE.
 */
#include "quorvix/base/broadcast_spec.hpp"

namespace qx::op {

const AutoBroadcastSpec AutoBroadcastSpec::NUMPY(AutoBroadcastType::NUMPY);
const AutoBroadcastSpec AutoBroadcastSpec::NONE(AutoBroadcastType::NONE);

}  // namespace qx::op
