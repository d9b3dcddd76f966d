// Mask propagation through Split and VariadicSplit (see pruning.hpp): each output's mask is the
// input mask's slice along the split axis, linked both ways with the input mask.
#include "propagation_util.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/variadic_split.hpp"

namespace qx::pass::mask_propagation {
namespace {

// A mask for the range [begin, end) of `whole` along `axis`, linked with `whole`.
Mask::Ptr make_linked_mask(const Mask::Ptr& whole, uint64_t axis, uint64_t begin, uint64_t end) {
    // The slice starts with no dimensions of its own; the callback below fills it from the whole
    // mask, with `copy_sliced_from` taking the range [begin, end) along the axis.
    auto slice = std::make_shared<Mask>();
    // Each mask stores the callback that reads the other, so both partners are captured weakly.
    // Capturing them as owning pointers would tie the two masks into a cycle.
    const WeakMask w = whole, s = slice;
    slice->attach_callback(
        [w, axis, begin, end](Mask::Ptr own) {
            return with_partners([&](Mask& w) { own->copy_sliced_from(&w, axis, begin, end); }, w);
        },
        whole);
    // Runs when the slice changes. On the axis, only the whole mask's indices inside [begin, end)
    // are replaced, by the slice's indices shifted up by begin. For example, with range [4, 8) and
    // a slice holding {1, 3}, the whole mask drops 4 to 7 and gains 5 and 7. Indices that other
    // slices own are untouched. Every other dimension is copied from the slice as it stands.
    whole->attach_callback(
        [s, axis, begin, end](Mask::Ptr own) {
            return with_partners([&](Mask& s) {
                auto& merged = own->dim(axis);
                // Erasing first matters: an index the slice has given up must also leave the whole
                // mask, not only the ones it still holds.
                std::erase_if(merged, [&](uint64_t x) { return x >= begin && x < end; });
                for (size_t i = 0; i < s.size(); ++i) {
                    if (i == axis)
                        for (const auto x : s[i])
                            merged.insert(x + begin);
                    else
                        own->dim(i) = s[i];
                }
            }, s);
        },
        slice);
    // The slice is returned linked but not yet settled; `link_slices` runs its chain.
    return slice;
}

// Slices of `node`'s outputs over `bounds` (one [begin, end) per output), stored and settled.
void link_slices(const std::shared_ptr<Node>& node, const Mask::Ptr& whole, uint64_t axis,
                 const std::vector<std::pair<uint64_t, uint64_t>>& bounds) {
    std::vector<Mask::Ptr> slices;
    // `bounds[i]` belongs to output i, so `bounds` must not have more entries than the node has
    // outputs.
    for (size_t i = 0; i < bounds.size(); ++i) {
        slices.push_back(make_linked_mask(whole, axis, bounds[i].first, bounds[i].second));
        write_mask_attribute(node->output(i), slices.back());
    }
    // The chains run only after every output holds its mask. Each chain starts from the whole
    // mask, so every slice is filled from the input.
    for (const auto& slice : slices)
        slice->run_callback_chain(whole);
}

// The split axis of `input`, normalized by the mask's rank; false when it is not a dimension.
bool split_axis(const std::shared_ptr<Node>& axis_node, const Mask& mask, uint64_t& axis) {
    // Only a constant axis is accepted, and only its first value is read.
    const auto constant = as_type_ptr<op::v0::Constant>(axis_node);
    if (!constant)
        return false;
    int64_t value = constant->cast_vector<int64_t>().at(0);
    // A negative axis counts from the end of the mask's rank, so -1 on a rank-4 mask becomes 3.
    if (value < 0)
        value += static_cast<int64_t>(mask.size());
    // An axis still out of range after that shift, such as -5 on rank 4, is refused.
    if (value < 0 || static_cast<size_t>(value) >= mask.size())
        return false;
    axis = static_cast<uint64_t>(value);
    return true;
}

}  // namespace

Split::Split() {
    const auto input = pattern::op::any_input(pattern::has_static_rank());
    const auto axis = make_wrap_type_pattern<op::v0::Constant>();
    const auto split = make_wrap_type_pattern<op::v1::Split>({input, axis});
    register_matcher(std::make_shared<pattern::Matcher>(split, "SplitMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> input_out = matched_value(values, input);
        const auto node = matched_value(values, split).get_node_shared_ptr();
        const auto whole = read_mask_attribute(input_out);
        uint64_t a = 0;
        if (!whole || !split_axis(matched_value(values, axis).get_node_shared_ptr(), *whole, a))
            return false;
        const auto& dim = input_out.get_partial_shape()[a];
        if (dim.is_dynamic())
            return false;
        const uint64_t n = node->get_output_size();
        // The outputs take equal parts of the static extent. For an extent of 12 and 3 outputs,
        // step is 4, giving [0, 4), [4, 8) and [8, 12).
        const uint64_t step = static_cast<uint64_t>(dim.get_length()) / n;
        std::vector<std::pair<uint64_t, uint64_t>> bounds;
        for (uint64_t i = 0; i < n; ++i)
            bounds.emplace_back(i * step, (i + 1) * step);
        link_slices(node, whole, a, bounds);
        return true;
    });
}

VariadicSplit::VariadicSplit() {
    const auto input = pattern::op::any_input(pattern::has_static_rank());
    const auto axis = make_wrap_type_pattern<op::v0::Constant>();
    const auto lengths = make_wrap_type_pattern<op::v0::Constant>();
    const auto split = make_wrap_type_pattern<op::v1::VariadicSplit>({input, axis, lengths});
    register_matcher(std::make_shared<pattern::Matcher>(split, "VariadicSplitMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> input_out = matched_value(values, input);
        const auto node = matched_value(values, split).get_node_shared_ptr();
        const auto whole = read_mask_attribute(input_out);
        uint64_t a = 0;
        if (!whole || !split_axis(matched_value(values, axis).get_node_shared_ptr(), *whole, a))
            return false;
        const auto lengths_node = as_type_ptr<op::v0::Constant>(matched_value(values, lengths).get_node_shared_ptr());
        auto sizes = lengths_node->cast_vector<int64_t>();
        int64_t known = 0;
        // Lengths given as -1 add nothing, so `known` is the sum of the explicit lengths.
        for (const auto length : sizes)
            known += length == -1 ? 0 : length;
        const auto inferred = std::find(sizes.begin(), sizes.end(), int64_t{-1});
        if (inferred != sizes.end()) {
            // The inferred length comes from the static extent; without one the ranges are unknown.
            const auto& dim = input_out.get_partial_shape()[a];
            if (dim.is_dynamic())
                return false;
            *inferred = dim.get_length() - known;
        }
        std::vector<std::pair<uint64_t, uint64_t>> bounds;
        uint64_t begin = 0;
        // Ranges follow one another from 0. The loop stops at whichever is shorter, the outputs or
        // the lengths.
        for (size_t i = 0; i < node->get_output_size() && i < sizes.size(); ++i) {
            bounds.emplace_back(begin, begin + static_cast<uint64_t>(sizes[i]));
            begin = bounds.back().second;
        }
        link_slices(node, whole, a, bounds);
        return true;
    });
}

}  // namespace qx::pass::mask_propagation
