#pragma once
// What mask initialisation and the propagation rules share: the zero test, weak partner references,
// the image of zero under an operation, and the pattern headers.

#include <memory>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/offline/pattern_helpers.hpp"
#include "quorvix/offline/pruning.hpp"
#include "quorvix/offline/pruning_mask.hpp"
#include "quorvix/pass/pattern/matcher.hpp"
#include "quorvix/pass/pattern/op/label.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::pass::mask_propagation {

// The test that marks a weight as prunable: exactly zero (-0.0 too, NaN never).
inline bool is_zero(const double& value) {
    return value == 0.0;
}

// Callbacks hold their partners weakly: a partner dropped from runtime information is gone.
using WeakMask = std::weak_ptr<Mask>;

// Calls f with the live partners and answers true; when one has expired, leaves the mask as it
// is (nothing to read from) and answers true as well.
template <class F, class... Weak>
bool with_partners(F&& f, const Weak&... partners) {
    const auto locked = std::make_tuple(partners.lock()...);
    const bool all_alive = std::apply([](const auto&... p) { return (bool(p) && ...); }, locked);
    if (all_alive)
        std::apply([&](const auto&... p) { f(*p...); }, locked);
    return true;
}

// What `node` makes of zeros: input 0 replaced by a zero constant of `shape` (the other inputs
// kept), folded. Empty when it does not fold. A channel can only be cut past an operation that
// keeps its zeros zero: the weights that read the channel afterwards must have read zeros.
inline std::shared_ptr<op::v0::Constant> image_of_zero(const Node& node, const Shape& shape) {
    const element::Type type = node.get_input_element_type(0);
    if (type.is_dynamic())
        return nullptr;
    OutputVector inputs = node.input_values();
    inputs.at(0) = std::make_shared<op::v0::Constant>(type, shape, 0);
    return util::get_constant_from_source(node.clone_with_new_inputs(inputs)->output(0));
}

}  // namespace qx::pass::mask_propagation
