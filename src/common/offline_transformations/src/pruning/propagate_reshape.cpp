// Mask propagation through Reshape (see pruning.hpp and pruning_reshape.hpp).
//
// Reshape links three masks: the data mask, a mask on the target shape (the hub, marked to lower
// the target values when weights shrink) and a mask on the output; data and output are each linked
// only to the hub. A reshape that splits every data dimension into a run of output dimensions
// expands a data index into the flat indices of its slice; one that merges runs keeps, going
// back, only the indices whose whole slices are masked; any other reshape carries only the
// leading dimensions the two shapes have in common.
//
// GroupConvolutionReshape takes the Reshape that gives group-convolution weights their group
// dimension ([g, o, h, w] to [g, 1, o, h, w]): the group dimension follows the data, and the
// target becomes [-1, 1, o, h, w] so that it follows the pruned weights.
#include <algorithm>

#include "propagation_util.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/offline/pruning_reshape.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/reshape.hpp"

namespace qx::pass::mask_propagation {

DimGroups group_reshape_dims(const Shape& target, const Shape& source) {
    DimGroups groups;
    size_t cursor = 0;
    for (const auto extent : target) {
        uint64_t product = 1;
        std::vector<uint64_t> group;
        while (cursor < source.size() && (group.empty() || product < extent)) {
            group.push_back(cursor);
            product *= source[cursor++];
        }
        if (product != extent)
            break;
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<DimAttrs> collect_dim_attrs(const DimGroups& groups, const Shape& source) {
    std::vector<DimAttrs> records;
    for (const auto& group : groups) {
        for (size_t j = 0; j < group.size(); ++j) {
            DimAttrs record;
            for (size_t q = 0; q < group.size(); ++q)
                (q < j ? record.outer : q > j ? record.inner : record.extent) *= source.at(group[q]);
            records.push_back(record);
        }
    }
    return records;
}

std::vector<Shape> gather_dim_groups(const Shape& source, const DimGroups& groups) {
    std::vector<Shape> sub_shapes;
    for (const auto& group : groups) {
        Shape sub_shape;
        for (const auto k : group)
            sub_shape.push_back(source.at(k));
        sub_shapes.push_back(std::move(sub_shape));
    }
    return sub_shapes;
}

namespace {

// Calls f with the flat index of every element of the run whose coordinate along the member
// described by `a` is w (row-major: outer members, the member, inner members).
template <class F>
void for_each_in_slice(const DimAttrs& a, uint64_t w, F&& f) {
    for (uint64_t o = 0; o < a.outer; ++o)
        for (uint64_t i = 0; i < a.inner; ++i)
            f((o * a.extent + w) * a.inner + i);
}

}  // namespace

IndexDecomposition decompose_merged_indices(const std::set<uint64_t>& indices, const std::vector<uint64_t>& group,
                                            const std::vector<DimAttrs>& records, const Shape& sub_shape) {
    IndexDecomposition result;
    std::set<uint64_t> partial;
    const uint64_t total = shape_size(sub_shape);
    for (const auto k : group) {
        auto& held = result.per_dim[k];
        const DimAttrs& a = records.at(k);
        std::set<uint64_t> remaining(indices.begin(), indices.lower_bound(total));
        while (!remaining.empty()) {
            const uint64_t x = *remaining.begin();
            uint64_t w = x / a.inner;
            if (a.outer != 1)
                w %= a.extent;
            std::vector<uint64_t> slice;
            for_each_in_slice(a, w, [&](uint64_t f) {
                if (remaining.erase(f))
                    slice.push_back(f);
            });
            if (remaining.erase(x))  // records that do not describe sub_shape: x is in no slice
                partial.insert(x);
            if (slice.size() == a.outer * a.inner) {
                held.insert(w);
                result.covered.insert(slice.begin(), slice.end());
            } else {
                partial.insert(slice.begin(), slice.end());
            }
        }
    }
    result.uncovered =
        std::any_of(partial.begin(), partial.end(), [&](uint64_t x) { return !result.covered.count(x); });
    return result;
}

namespace {

// What the split and merge callbacks read: the groups, one record per member and the groups'
// extents. Shared, never changed.
struct Geometry {
    DimGroups groups;
    std::vector<DimAttrs> records;
    std::vector<Shape> sub_shapes;
};
using GeometryPtr = std::shared_ptr<const Geometry>;

GeometryPtr make_geometry(DimGroups groups, const Shape& source) {
    auto records = collect_dim_attrs(groups, source);
    auto sub_shapes = gather_dim_groups(source, groups);
    return std::make_shared<const Geometry>(Geometry{std::move(groups), std::move(records), std::move(sub_shapes)});
}

// Group i describes dimension i of the receiver, its members are dimensions of the partner: each
// partner index becomes the flat indices of its slice.
Mask::Callback expand(const WeakMask& partner, const GeometryPtr& g) {
    return [partner, g](Mask::Ptr own) {
        return with_partners([&](Mask& p) {
            for (size_t i = 0; i < g->groups.size(); ++i) {
                auto& out = own->dim(i);
                out.clear();
                for (const auto k : g->groups[i]) {
                    const DimAttrs& a = g->records.at(k);
                    for (const auto t : p.dim(k))
                        if (t < a.extent)
                            for_each_in_slice(a, t, [&](uint64_t f) { out.insert(f); });
                }
            }
        }, partner);
    };
}

// Group i describes dimension i of the partner, its members are dimensions of the receiver: each
// member keeps the indices whose slices the partner holds whole.
Mask::Callback decompose(const WeakMask& partner, const GeometryPtr& g) {
    return [partner, g](Mask::Ptr own) {
        return with_partners([&](Mask& p) {
            for (size_t i = 0; i < g->groups.size(); ++i) {
                const auto r = decompose_merged_indices(p.dim(i), g->groups[i], g->records, g->sub_shapes[i]);
                for (const auto& [k, held] : r.per_dim)
                    own->dim(k) = held;
                if (r.uncovered)
                    own->set_force_propagation(true);
            }
        }, partner);
    };
}

// Group i describes dimension i of both: the receiver keeps the partner's indices that lie in
// whole slices.
Mask::Callback normalize(const WeakMask& partner, const GeometryPtr& g) {
    return [partner, g](Mask::Ptr own) {
        return with_partners([&](Mask& p) {
            for (size_t i = 0; i < g->groups.size(); ++i) {
                const auto r = decompose_merged_indices(p.dim(i), g->groups[i], g->records, g->sub_shapes[i]);
                own->dim(i) = r.covered;
                if (r.uncovered)
                    own->set_force_propagation(true);
            }
        }, partner);
    };
}

Mask::Callback copy(const WeakMask& partner) {
    return [partner](Mask::Ptr own) {
        return with_partners([&](Mask& p) { own->copy_from_head(&p); }, partner);
    };
}

// The first `prefix` dimensions follow the partner; the others are emptied.
Mask::Callback prefix_copy(const WeakMask& partner, size_t prefix) {
    return [partner, prefix](Mask::Ptr own) {
        return with_partners([&](Mask& p) {
            for (size_t i = 0; i < own->size(); ++i) {
                if (i < prefix)
                    own->dim(i) = p.dim(i);
                else
                    own->dim(i).clear();
            }
        }, partner);
    };
}

// The first `prefix` dimensions follow the partner; an index the partner holds past them cannot
// be carried, so the change is forced on to empty it where it came from.
Mask::Callback prefix_check(const WeakMask& partner, size_t prefix) {
    return [partner, prefix](Mask::Ptr own) {
        return with_partners([&](Mask& p) {
            for (size_t i = 0; i < std::min(own->size(), p.size()); ++i) {
                if (i < prefix)
                    own->dim(i) = p.dim(i);
                else if (!p.dim(i).empty())
                    own->set_force_propagation(true);
            }
        }, partner);
    };
}

size_t common_prefix(const Shape& a, const Shape& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

bool feeds_group_convolution(const Output<Node>& output) {
    const auto consumers = output.get_target_inputs();
    return std::any_of(consumers.begin(), consumers.end(), [](const Input<Node>& input) {
        return input.get_node()->get_type_info().is_castable(op::v1::GroupConvolution::get_type_info_static());
    });
}

// Links the data, target-shape and output masks of a Reshape from `in_shape` to `out_shape`.
void link_reshape(const Mask::Ptr& data, const Mask::Ptr& hub, const Mask::Ptr& out, const Shape& in_shape,
                  const Shape& out_shape) {
    const WeakMask d = data, h = hub, o = out;
    auto groups = group_reshape_dims(in_shape, out_shape);
    if (groups.size() == in_shape.size()) {  // every data dimension splits into output dimensions
        const auto g = make_geometry(std::move(groups), out_shape);
        data->attach_callback(expand(h, g), hub);
        hub->attach_callback(decompose(d, g), data);
        out->attach_callback(copy(h), hub);
        hub->attach_callback(copy(o), out);
        return;
    }
    groups = group_reshape_dims(out_shape, in_shape);
    if (groups.size() == out_shape.size()) {  // every output dimension merges data dimensions
        const auto g = make_geometry(std::move(groups), in_shape);
        data->attach_callback(decompose(h, g), hub);
        hub->attach_callback(expand(d, g), data);
        out->attach_callback(copy(h), hub);
        hub->attach_callback(normalize(o, g), out);
        return;
    }
    const size_t prefix = common_prefix(in_shape, out_shape);
    data->attach_callback(prefix_copy(h, prefix), hub);
    hub->attach_callback(prefix_check(d, prefix), data);
    out->attach_callback(prefix_copy(h, prefix), hub);
    hub->attach_callback(prefix_check(o, prefix), out);
}

}  // namespace

Reshape::Reshape() {
    const auto data = pattern::op::any_input(pattern::has_static_shape());
    const auto shape = pattern::op::any_input();
    const auto reshape = make_wrap_type_pattern<op::v1::Reshape>({data, shape}, pattern::has_static_shape());
    register_matcher(std::make_shared<pattern::Matcher>(reshape, "ReshapeMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> shape_out = matched_value(values, shape), data_out = matched_value(values, data);
        const Output<Node> reshape_out = matched_value(values, reshape);
        // GroupConvolutionReshape has taken the Reshapes that shape group-convolution weights.
        if (feeds_group_convolution(reshape_out))
            return true;
        if (!is_type<op::v0::Constant>(shape_out.get_node_shared_ptr()) && !util::get_constant_from_source(shape_out))
            return false;
        // The target's values are lowered for this Reshape alone: a target other nodes read
        // stays as it is, and so do the channels.
        if (shape_out.get_target_inputs().size() != 1)
            return false;
        const auto in = read_mask_attribute(data_out);
        if (!in)
            return true;
        const Shape& in_shape = data_out.get_shape();
        const Shape& out_shape = reshape_out.get_shape();
        if (in->size() != in_shape.size())
            return false;
        auto out = std::make_shared<Mask>(out_shape.size());
        auto hub = std::make_shared<Mask>(out_shape.size(), true);
        link_reshape(in, hub, out, in_shape, out_shape);
        hub->run_callback_chain(in);
        write_mask_attribute(reshape_out, out);
        write_mask_attribute(shape_out, hub);
        return true;
    });
}

GroupConvolutionReshape::GroupConvolutionReshape() {
    const auto input = pattern::op::any_input(pattern::has_static_shape());
    const auto shape = pattern::op::any_input();
    const auto reshape = make_wrap_type_pattern<op::v1::Reshape>({input, shape}, pattern::consumers_count(1));
    const auto gconv = make_wrap_type_pattern<op::v1::GroupConvolution>({pattern::op::any_input(), reshape},
                                                                         pattern::has_static_shape());
    register_matcher(
        std::make_shared<pattern::Matcher>(gconv, "GroupConvolutionReshapeMaskPropagation"), [=](pattern::Matcher& m) {
            const auto& values = m.get_pattern_value_map();
            const Output<Node> shape_out = matched_value(values, shape), reshape_out = matched_value(values, reshape),
                               input_out = matched_value(values, input);
            Shape grouped = input_out.get_shape();
            if (grouped.size() != 4 || reshape_out.get_partial_shape().is_dynamic())
                return false;
            grouped.insert(grouped.begin() + 1, 1);
            if (grouped != reshape_out.get_shape())
                return false;
            // The new target holds -1: an unsigned shape type cannot.
            const element::Type shape_type = shape_out.get_element_type();
            if (!shape_type.is_signed() || !util::get_constant_from_source(shape_out))
                return false;
            auto in = read_mask_attribute(input_out);
            if (!in) {
                // Constant weights without a mask of their own are cut with the groups they feed,
                // unless another node reads them too.
                if (!is_type<op::v0::Constant>(input_out.get_node_shared_ptr()) ||
                    input_out.get_target_inputs().size() != 1)
                    return false;
                in = std::make_shared<Mask>(grouped.size() - 1);
                write_mask_attribute(input_out, in);
            }
            auto result = std::make_shared<Mask>(grouped.size());
            const WeakMask i = in, r = result;
            in->attach_callback(
                [r](Mask::Ptr own) { return with_partners([&](Mask& r) { own->dim(0) = r.dim(0); }, r); }, result);
            result->attach_callback(
                [i](Mask::Ptr own) { return with_partners([&](Mask& i) { own->dim(0) = i.dim(0); }, i); }, in);
            result->run_callback_chain(in);
            write_mask_attribute(reshape_out, result);

            // Target [-1, 1, o, h, w]: the group count follows the pruned weights.
            const auto axis = std::make_shared<op::v0::Constant>(element::i8, Shape{}, std::vector<int64_t>{0});
            const auto indices = std::make_shared<op::v0::Constant>(shape_type, Shape{3}, std::vector<uint64_t>{2, 3, 4});
            const auto tail = std::make_shared<op::v8::Gather>(shape_out, indices, axis, 0);
            const auto head = std::make_shared<op::v0::Constant>(shape_type, Shape{2}, std::vector<int32_t>{-1, 1});
            const auto target = std::make_shared<op::v0::Concat>(OutputVector{head, tail}, 0);
            target->get_rt_info()[group_target_key] = true;
            reshape_out.get_node()->input(1).replace_source_output(target);
            // The group convolution's own rule links the weights to the data next.
            return false;
        });
}

}  // namespace qx::pass::mask_propagation
