/*
 * Replaces each f32 Constant that holds subnormal values, in the model and in every body
 * node_bodies yields for its nodes, with a copy in which those values are signed zeros. The copy
 * keeps the friendly name and runtime information, and takes over all consumers of the old output.
 */
#include "quorvix/pass/flush_fp32_subnormals_to_zero.hpp"

#include <cmath>
#include <vector>

#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "serialize/bodies.hpp"

namespace qx::pass {

namespace {

// The flushed copy of an f32 constant, or null when it holds no subnormal value.
std::shared_ptr<op::v0::Constant> flushed(const op::v0::Constant& constant) {
    const size_t count = shape_size(constant.get_shape());
    const float* data = constant.get_data_ptr<float>();
    // The values are copied out so the original constant is left as it is until it is replaced.
    std::vector<float> values(data, data + count);
    bool changed = false;
    for (float& value : values) {
        if (std::fpclassify(value) == FP_SUBNORMAL) {
            // copysign keeps the sign, so -1e-40f becomes -0.0f and 1e-40f becomes +0.0f.
            value = std::copysign(0.0f, value);
            changed = true;
        }
    }
    // Returning null here means constants without subnormals keep their node.
    if (!changed)
        return nullptr;
    return std::make_shared<op::v0::Constant>(element::f32, constant.get_shape(), values.data());
}

}  // namespace

bool FlushFP32SubnormalsToZero::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        for (const auto& body : node_bodies(*node))
            changed = run_on_model(body) || changed;
        auto constant = as_type_ptr<op::v0::Constant>(node);
        if (!constant || constant->get_element_type() != element::f32)
            continue;
        if (auto replacement = flushed(*constant)) {
            replacement->set_friendly_name(constant->get_friendly_name());
            replacement->get_rt_info() = constant->get_rt_info();
            constant->output(0).replace(replacement->output(0));
            changed = true;
        }
    }
    return changed;
}

}  // namespace qx::pass
