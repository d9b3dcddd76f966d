// Mask propagation through Concat and the Reduce operations (see pruning.hpp).
#include <algorithm>

#include "propagation_util.hpp"
#include "quorvix/core/axes.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_min.hpp"

namespace qx::pass::mask_propagation {
namespace {

// The inputs of a Concat: their masks (weak, by input index) and extents along the axis.
struct ConcatInputs {
    // Only inputs that carry a mask get an entry, keyed by their input index, so the keys can have
    // gaps; an entry whose mask can no longer be locked is skipped in use.
    std::map<size_t, WeakMask> masks;
    // Holds one extent for every input, masked or not, so the offsets below count the unmasked
    // inputs too.
    std::vector<uint64_t> sizes;
    uint64_t axis;
};

// The output's axis set: every input's indices moved by the extents of the inputs before it.
Mask::Callback gather_inputs(const ConcatInputs& inputs) {
    // The inputs are captured by copy, so the callback keeps working after the matcher's locals
    // are gone.
    return [inputs](Mask::Ptr own) {
        auto& joined = own->dim(inputs.axis);
        // The axis set is rebuilt from scratch each time, so an index an input has dropped also
        // disappears from the output.
        joined.clear();
        uint64_t offset = 0;
        for (size_t i = 0; i < inputs.sizes.size(); ++i) {
            const auto found = inputs.masks.find(i);
            // An input without a mask, or whose mask has expired, adds no indices, but its extent
            // still moves the offset for the inputs after it.
            if (found != inputs.masks.end())
                if (const auto mask = found->second.lock())
                    for (const auto x : mask->dim(inputs.axis))
                        joined.insert(x + offset);
            // Example: with extents {3, 5}, index 2 of input 1 becomes output index 5.
            offset += inputs.sizes[i];
        }
        return true;
    };
}

// Input `index`'s part of the output's axis set, back in the input's own numbering.
Mask::Callback extract_input(const WeakMask& output, const ConcatInputs& inputs, size_t index) {
    // The offset is the sum of the extents of the inputs before `index`.
    uint64_t offset = 0;
    for (size_t i = 0; i < index; ++i)
        offset += inputs.sizes[i];
    return [output, axis = inputs.axis, offset, n = inputs.sizes[index]](Mask::Ptr own) {
        return with_partners([&](Mask& out) {
            // Every dimension of the input is cleared first, so only the concatenation axis is
            // carried back. Example: with offset 3 and n 5, output indices 3 to 7 become 0 to 4,
            // and index 8 belongs to the next input.
            own->clear_dims();
            for (const auto x : out.dim(axis))
                if (x >= offset && x < offset + n)
                    own->dim(axis).insert(x - offset);
        }, output);
    };
}

}  // namespace

Concat::Concat() {
    const auto concat = make_wrap_type_pattern<op::v0::Concat>({}, pattern::has_static_shape());
    register_matcher(std::make_shared<pattern::Matcher>(concat, "ConcatMaskPropagation"), [concat](pattern::Matcher& m) {
        const Output<Node> out = matched_value(m.get_pattern_value_map(), concat);
        const auto node = as_type_ptr<op::v0::Concat>(out.get_node_shared_ptr());
        if (!node)
            return false;
        const auto rank = static_cast<int64_t>(out.get_shape().size());
        // A negative axis is turned into a position, e.g. -1 with rank 4 becomes 3.
        ConcatInputs inputs{{}, {}, static_cast<uint64_t>(util::normalize(node->get_axis(), rank))};
        // The first masked input acts as the hub: the output and every other masked input are
        // linked through it, not to each other.
        Mask::Ptr hub;
        size_t hub_index = 0;
        for (size_t i = 0; i < node->get_input_size(); ++i) {
            if (const auto mask = read_mask_attribute(node->input_value(i))) {
                inputs.masks[i] = mask;
                if (!hub) {
                    hub = mask;
                    hub_index = i;
                }
            }
            // The extent is read with at(), so an input shape shorter than the axis throws instead
            // of reading past the end.
            inputs.sizes.push_back(node->get_input_shape(i).at(inputs.axis));
        }
        // Without any masked input there is nothing to join, and the node is left to the later
        // rules.
        if (!hub)
            return false;
        auto joined = std::make_shared<Mask>(rank);
        // The output's callback is attached on the hub, but gather_inputs reads every masked input
        // through the captured weak masks.
        joined->attach_callback(gather_inputs(inputs), hub);
        for (const auto& [i, weak] : inputs.masks) {
            const auto mask = weak.lock();
            if (i == hub_index || !mask)
                continue;
            // Each other masked input takes its own slice of the output. The callback attached
            // back on the hub returns true without changing the hub, so it only links the two
            // masks.
            mask->attach_callback(extract_input(joined, inputs, i), hub);
            hub->attach_callback([](Mask::Ptr) { return true; }, mask);
        }
        hub->attach_callback(extract_input(joined, inputs, hub_index), joined);
        // Running the chain from the hub fills the output's axis set before it is written.
        joined->run_callback_chain(hub);
        write_mask_attribute(out, joined);
        return true;
    });
}

Reduce::Reduce() {
    const auto data = pattern::op::any_input();
    const auto axes = make_wrap_type_pattern<op::v0::Constant>();
    const auto reduce = make_wrap_type_pattern<op::v1::ReduceMin, op::v1::ReduceMax, op::v1::ReduceMean>({data, axes});
    register_matcher(std::make_shared<pattern::Matcher>(reduce, "PassThroughReduceMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> data_out = matched_value(values, data), reduce_out = matched_value(values, reduce);
        const auto in = read_mask_attribute(data_out);
        // Unmasked data means the Reduce is handled but gets no mask at all.
        if (!in)
            return true;
        // This is the output rank, so the check below passes only when the reduction keeps the
        // reduced axes.
        const auto& rank = reduce_out.get_partial_shape().rank();
        // Without kept dimensions the positions after a reduced axis no longer line up.
        if (rank.is_dynamic() || static_cast<size_t>(rank.get_length()) != in->size())
            return false;
        const auto constant = as_type_ptr<op::v0::Constant>(matched_value(values, axes).get_node_shared_ptr());
        QX_ASSERT(constant, "Dynamic cast returned a nullptr");
        // Reduced axes are compared with dimension positions exactly as the constant holds them.
        const auto reduced = constant->cast_vector<int64_t>();
        auto out = std::make_shared<Mask>(rank.get_length());
        const WeakMask i = in, o = out;
        // Back from the output, the data mask takes the output's dimensions wholesale from its
        // head.
        in->attach_callback(
            [o](Mask::Ptr own) { return with_partners([&](Mask& o) { own->copy_from_head(&o); }, o); }, out);
        out->attach_callback(
            [i, reduced](Mask::Ptr own) {
                return with_partners([&](Mask& i) {
                    // Example: data mask {{}, {2, 5}, {}, {}} reduced over {2, 3} gives the output
                    // {2, 5} at dimension 1. A reduced dimension is not copied; if it differs from
                    // the input, force propagation is set instead.
                    for (size_t d = 0; d < std::min(own->size(), i.size()); ++d) {
                        if (std::find(reduced.begin(), reduced.end(), static_cast<int64_t>(d)) == reduced.end())
                            (*own)[d] = i[d];
                        else if ((*own)[d] != i[d])
                            own->set_force_propagation(true);
                    }
                }, i);
            },
            in);
        out->run_callback_chain(in);
        write_mask_attribute(reduce_out, out);
        return true;
    });
}

}  // namespace qx::pass::mask_propagation
