#include "quorvix/pass/smart_reshape.hpp"

#include <algorithm>

#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/reshape.hpp"

namespace qx::pass {

namespace {

// The target with its batch entry copied from the data, or an empty list when the target does
// not hard-code the batch (or cannot be rewritten so).
std::vector<int64_t> batch_agnostic_target(const op::v1::Reshape& reshape, const op::v0::Constant& target) {
    const PartialShape& data = reshape.get_input_partial_shape(0);
    if (data.rank().is_dynamic() || data.rank().get_length() == 0 || data[0].is_dynamic())
        return {};
    std::vector<int64_t> entries = target.cast_vector<int64_t>();
    if (entries.empty() || entries[0] != data[0].get_length())
        return {};
    // Without special_zero, another 0 is a zero length: switching it on would change its meaning.
    if (!reshape.get_special_zero() && std::count(entries.begin() + 1, entries.end(), 0) != 0)
        return {};
    entries[0] = 0;
    return entries;
}

}  // namespace

bool SmartReshape::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        auto reshape = as_type_ptr<op::v1::Reshape>(node);
        if (!reshape)
            continue;
        auto target = as_type_ptr<op::v0::Constant>(reshape->get_input_node_shared_ptr(1));
        if (!target)
            continue;
        const std::vector<int64_t> entries = batch_agnostic_target(*reshape, *target);
        if (entries.empty())
            continue;
        auto agnostic = std::make_shared<op::v0::Constant>(target->get_element_type(), target->get_shape(), entries);
        agnostic->set_friendly_name(target->get_friendly_name());
        copy_runtime_info(target, agnostic);
        reshape->input(1).replace_source_output(agnostic->output(0));
        reshape->set_special_zero(true);
        reshape->revalidate_and_infer_types();
        changed = true;
    }
    return changed;
}

}  // namespace qx::pass
