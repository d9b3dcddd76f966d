// Mask propagation through FakeQuantize (see pruning.hpp): the output follows the data, and
// ranges follow the data along the dimensions they hold one value per index of (the channels of
// activations, the output channels of weights).
#include <optional>

#include "propagation_util.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/offline/coordinate_odometer.hpp"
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

// Where FakeQuantize maps 0 to a non-zero value, per dimension of its output: the indices at
// which a zero slice of the data stops being zero, or every index when the ranges do not vary
// along the dimension. Such indices cannot be cut: later weights read the non-zero values.
struct MovedZeros {
    std::vector<std::set<uint64_t>> indices;
    std::vector<bool> everywhere;

    void remove_from(Mask& mask) const {
        for (size_t d = 0; d < indices.size() && d < mask.size(); ++d) {
            if (everywhere[d])
                mask[d].clear();
            else
                for (const auto x : indices[d])
                    mask[d].erase(x);
        }
    }
};

// Empty when the image of zero does not fold.
std::optional<MovedZeros> moved_zeros(const op::v0::FakeQuantize& fq, const Shape& data_shape) {
    // The smallest zero data the ranges broadcast to.
    Shape probe = data_shape;
    if (fq.get_auto_broadcast().m_type != op::AutoBroadcastType::NONE) {
        probe.assign(data_shape.size(), 1);
        for (size_t i = 1; i < 5; ++i) {
            const Shape& range = fq.get_input_shape(i);
            if (range.size() > probe.size())
                return std::nullopt;
            const size_t offset = probe.size() - range.size();
            for (size_t d = 0; d < range.size(); ++d)
                probe[offset + d] = std::max(probe[offset + d], range[d]);
        }
    }
    const auto image = image_of_zero(fq, probe);
    if (!image)
        return std::nullopt;
    const Shape& shape = image->get_shape();
    const auto values = image->cast_vector<double>();
    MovedZeros moved{std::vector<std::set<uint64_t>>(shape.size()), std::vector<bool>(shape.size(), false)};
    size_t flat = 0;
    for (CoordinateOdometer it(shape); it != CoordinateOdometer::finished_sentinel(); ++it, ++flat) {
        if (is_zero(values.at(flat)))
            continue;
        for (size_t d = 0; d < shape.size(); ++d) {
            if (shape[d] == 1 && data_shape.at(d) != 1)
                moved.everywhere[d] = true;
            else
                moved.indices[d].insert(it.coordinate()[d]);
        }
    }
    return moved;
}

}  // namespace

FakeQuantize::FakeQuantize() {
    NodeVector inputs;
    for (int i = 0; i < 5; ++i)
        inputs.push_back(pattern::op::any_input(pattern::has_static_shape()));
    const auto fq = make_wrap_type_pattern<op::v0::FakeQuantize>({inputs[0], inputs[1], inputs[2], inputs[3], inputs[4]});
    register_matcher(std::make_shared<pattern::Matcher>(fq, "FakeQuantizeMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> data = matched_value(values, inputs[0]), out = matched_value(values, fq);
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
        const auto moved = moved_zeros(*node, data_shape);
        if (!moved)
            return false;
        auto mask = std::make_shared<Mask>(out.get_shape().size());
        const WeakMask i = in, f = mask;
        mask->attach_callback(
            [i, moved = *moved](Mask::Ptr own) {
                return with_partners([&](Mask& i) {
                    own->copy_from_head(&i);
                    moved.remove_from(*own);
                }, i);
            },
            in);
        in->attach_callback(
            [f](Mask::Ptr own) { return with_partners([&](Mask& f) { own->copy_from_head(&f); }, f); }, mask);
        mask->run_callback_chain(in);
        write_mask_attribute(out, mask);
        for (const auto& range : ranges) {
            // A range follows the data along each dimension it does not broadcast over.
            const Shape& shape = range->get_shape();
            std::vector<size_t> along;
            for (size_t d = 0; d < shape.size(); ++d)
                if (shape[d] != 1 && shape[d] == data_shape[d])
                    along.push_back(d);
            if (along.empty())
                continue;
            auto follow = std::make_shared<Mask>(shape.size());
            follow->attach_callback(
                [i, along](Mask::Ptr own) {
                    return with_partners([&](Mask& i) {
                        for (const auto d : along)
                            own->dim(d) = i.dim(d);
                    }, i);
                },
                in);
            in->attach_callback([follow](Mask::Ptr) { return true; }, follow);
            follow->run_callback_chain(in);
            write_mask_attribute(range->output(0), follow);
        }
        return true;
    });
}

}  // namespace qx::pass::mask_propagation
