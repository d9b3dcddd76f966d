// Mask propagation through FakeQuantize (see pruning.hpp): the output follows the data, and
// per-channel ranges follow the data's channels.
#include "propagation_util.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/op/fake_quantize.hpp"

namespace qx::pass::mask_propagation {
namespace {

// The four range constants, brought to the data's rank when the operation broadcasts them;
// empty when one is not a constant (nothing is replaced then).
std::vector<std::shared_ptr<op::v0::Constant>> range_constants(const op::v0::FakeQuantize& fq, size_t rank) {
    std::vector<std::shared_ptr<op::v0::Constant>> ranges;
    for (size_t i = 1; i < 5; ++i) {
        const auto constant = as_type_ptr<op::v0::Constant>(fq.get_input_node_shared_ptr(i));
        if (!constant || (fq.get_auto_broadcast().m_type != op::AutoBroadcastType::NONE &&
                          constant->get_shape().size() > rank))
            return {};
        ranges.push_back(constant);
    }
    if (fq.get_auto_broadcast().m_type == op::AutoBroadcastType::NONE)
        return ranges;
    for (auto& constant : ranges) {
        const Shape shape = broadcast_shape_to_rank(constant->get_shape(), rank);
        if (shape == constant->get_shape())
            continue;
        auto reshaped = std::make_shared<op::v0::Constant>(*constant, shape);
        reshaped->set_friendly_name(constant->get_friendly_name());
        copy_runtime_info(constant, reshaped);
        replace_node(constant, reshaped);
        constant = reshaped;
    }
    return ranges;
}

}  // namespace

FakeQuantize::FakeQuantize() {
    NodeVector inputs;
    for (int i = 0; i < 5; ++i)
        inputs.push_back(pattern::op::any_input(pattern::has_static_shape()));
    const auto fq = make_wrap_type_pattern<op::v0::FakeQuantize>({inputs[0], inputs[1], inputs[2], inputs[3], inputs[4]});
    register_matcher(std::make_shared<pattern::Matcher>(fq, "FakeQuantizeMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> data = values.at(inputs[0]), out = values.at(fq);
        const auto in = read_mask_attribute(data);
        if (!in)
            return false;
        const auto node = as_type_ptr<op::v0::FakeQuantize>(out.get_node_shared_ptr());
        const Shape& data_shape = data.get_shape();
        bool per_tensor = true;
        for (size_t i = 1; i < 5; ++i)
            per_tensor = per_tensor && shape_size(node->get_input_shape(i)) == 1;
        // Every range is checked before anything changes: ranges that cannot follow the channels
        // leave the node to the rules that stop propagation.
        std::vector<std::shared_ptr<op::v0::Constant>> ranges;
        if (!per_tensor) {
            ranges = range_constants(*node, data_shape.size());
            if (ranges.empty())
                return false;
        }
        auto mask = std::make_shared<Mask>(out.get_shape().size());
        const WeakMask i = in, f = mask;
        mask->attach_callback(
            [i](Mask::Ptr own) { return with_partners([&](Mask& i) { own->copy_from_head(&i); }, i); }, in);
        in->attach_callback(
            [f](Mask::Ptr own) { return with_partners([&](Mask& f) { own->copy_from_head(&f); }, f); }, mask);
        mask->run_callback_chain(in);
        write_mask_attribute(out, mask);
        for (const auto& range : ranges) {
            const Shape& shape = range->get_shape();
            // Only a range with one value per channel follows the channels; others broadcast.
            if (shape.size() < 2 || data_shape.size() < 2 || shape[1] != data_shape[1] || shape[1] == 1)
                continue;
            auto follow = std::make_shared<Mask>(shape.size());
            follow->attach_callback(
                [i](Mask::Ptr own) { return with_partners([&](Mask& i) { own->dim(1) = i.dim(1); }, i); }, in);
            in->attach_callback([follow](Mask::Ptr) { return true; }, follow);
            follow->run_callback_chain(in);
            write_mask_attribute(range->output(0), follow);
        }
        return true;
    });
}

}  // namespace qx::pass::mask_propagation
