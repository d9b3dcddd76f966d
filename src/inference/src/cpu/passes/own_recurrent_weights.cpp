// The f32 constants a recurrent operation reads (its weights W and R among them) as constants
// that own their memory. A constant over memory it shares (a folded value, or a caller's buffer)
// may change under it, so the recurrent kernel would lay such weights out for its products again
// on every run; the plan holds its constants fixed (it lays out the products' constant weights
// once as well), and over memory of their own the kernel keeps the laid-out forms while they live.
#include <typeinfo>

#include "pipeline.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/util/rnn_cell_base.hpp"

namespace qx::cpu::passes {

bool OwnRecurrentWeights::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, [](const std::shared_ptr<Node>& node) {
        if (!dynamic_cast<const op::util::RNNCellBase*>(node.get()))
            return false;
        bool changed = false;
        for (const auto& value : node->input_values()) {
            const auto constant = as_type_ptr<op::v0::Constant>(value.get_node_shared_ptr());
            if (!constant || constant->get_element_type() != element::f32 || !constant->get_buffer() ||
                typeid(*constant->get_buffer()) == typeid(AlignedBuffer))
                continue;
            auto owned = std::make_shared<op::v0::Constant>(element::f32, constant->get_shape(),
                                                            constant->get_data_ptr());
            owned->set_friendly_name(constant->get_friendly_name());
            owned->get_rt_info() = constant->get_rt_info();
            constant->output(0).replace(owned->output(0));
            changed = true;
        }
        return changed;
    });
}

}  // namespace qx::cpu::passes
