// Mask propagation through operations without weights: element-wise arithmetic, operations that
// keep their data's layout, Transpose, and the two rules that take every remaining node (see
// pruning.hpp). PropagateMasks lists the rules in the order they are tried.
#include <numeric>

#include "propagation_util.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convert_like.hpp"
#include "quorvix/op/elu.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/mish.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/prelu.hpp"
#include "quorvix/op/psroi_pooling.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/roi_pooling.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/softplus.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"
#include "quorvix/op/util/pad_base.hpp"
#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::pass::mask_propagation {
namespace {

// Dimensions that numpy broadcasting stretches (see Elementwise below). b0/b1: broadcast
// dimensions of each input (negative: a leading dimension only the other input has); s0/s1: the
// dimensions of each input, in its own numbering, broadcast on either side.
struct Broadcast {
    // Example: s0 = [1, 64, 56, 56], s1 = [64, 1, 1] give d = 1, b0 empty, b1 = {1, 2}, s1 = {1,
    // 2} and s0 = {2, 3}.
    std::set<int64_t> b0, b1, s0, s1;
};

Broadcast broadcast_dims(const Shape& s0, const Shape& s1) {
    Broadcast r;
    const int64_t n0 = static_cast<int64_t>(s0.size()), n1 = static_cast<int64_t>(s1.size());
    // d is the rank difference; position i of the first input lines up with position i - d of the
    // second.
    const int64_t d = n0 - n1;
    for (int64_t i = 0; i < n0; ++i) {
        const int64_t j = i - d;
        // Leading dimensions that only the first input has stretch the second input there unless
        // their extent is 1; they are stored as negative positions.
        if (j < 0) {
            if (s0[i] != 1)
                r.b1.insert(j);
        } else if (s0[i] == 1 && s1[j] != 1) {
            r.b0.insert(i);
        }
    }
    for (int64_t i = 0; i < n1; ++i) {
        const int64_t j = i + d;
        if (j < 0) {
            if (s1[i] != 1)
                r.b0.insert(j);
        } else if (s1[i] == 1 && s0[j] != 1) {
            r.b1.insert(i);
        }
    }
    // Each broadcast position is translated into both numberings; a position that falls before an
    // input's first dimension is dropped for that input.
    for (const auto x : r.b0) {
        if (x >= 0)
            r.s0.insert(x);
        if (x - d >= 0)
            r.s1.insert(x - d);
    }
    for (const auto x : r.b1) {
        if (x >= 0)
            r.s1.insert(x);
        if (x + d >= 0)
            r.s0.insert(x + d);
    }
    return r;
}

// A constant (or constant sub-graph) feeding an element-wise operation gets a fresh mask of its
// all-zero slices.
void mark_zero_slices(const Output<Node>& output, const Shape& shape) {
    // All axes of the output are checked with is_zero, so each all-zero slice of the constant is
    // marked.
    init_constant_mask(InitConstMask(all_axes_of(shape), is_zero), output);
}

void link_elementwise(const Mask::Ptr& in, const Mask::Ptr& weights, const Mask::Ptr& out, bool unite,
                      const std::set<int64_t>& si, const std::set<int64_t>& sw) {
    // Four callbacks tie the three masks: the output from input and weights, the input from
    // weights and output, and the weights from the input.
    const WeakMask i = in, w = weights, o = out;
    out->attach_callback(
        [i, w, unite, si](Mask::Ptr own) {
            return with_partners([&](Mask& i, Mask& w) {
                // Multiply unites the two masks, since a zero on either side zeroes the product;
                // Add, Subtract, Maximum and Minimum intersect them, since a channel stays zero
                // only when both sides are zero there.
                const auto combined = unite ? i.unite_tail(&w) : i.intersect_tail(&w);
                own->copy_from_tail(combined.get());
                // After the combination, the dimensions in si are taken from the input's own mask.
                own->copy_from_tail_where(&i, si, true);
            }, i, w);
        },
        in);
    in->attach_callback(
        [w, si](Mask::Ptr own) {
            return with_partners([&](Mask& w) { own->copy_from_tail_where(&w, si, false); }, w);
        },
        weights);
    in->attach_callback(
        [o](Mask::Ptr own) { return with_partners([&](Mask& o) { own->copy_from_tail(&o); }, o); }, out);
    weights->attach_callback(
        [i, sw](Mask::Ptr own) {
            return with_partners([&](Mask& i) {
                own->copy_from_tail_where(&i, sw, false);
                // A weights dimension that is broadcast cannot be cut, so its set is emptied; the
                // bound check skips negative positions and those past the mask's rank.
                for (const auto d : sw)
                    if (d >= 0 && static_cast<size_t>(d) < own->size())
                        (*own)[d].clear();
            }, i);
        },
        in);
}

bool elementwise_callback(const Output<Node>& eltwise_out) {
    const auto node = eltwise_out.get_node_shared_ptr();
    const Output<Node> in0 = node->get_input_source_output(0), in1 = node->get_input_source_output(1);
    const auto& p0 = in0.get_partial_shape();
    const auto& p1 = in1.get_partial_shape();
    // Both input ranks must be known; a dynamic rank leaves the node to the later rules.
    if (p0.rank().is_dynamic() || p1.rank().is_dynamic())
        return false;
    const auto arithmetic = as_type_ptr<op::util::BinaryElementwiseArithmetic>(node);
    // Only numpy broadcasting is handled, because broadcast_dims follows its rules.
    if (!arithmetic || arithmetic->get_autob().m_type != op::AutoBroadcastType::NUMPY)
        return false;
    const bool unite = is_type<op::v1::Multiply>(node);
    Shape s0, s1;
    Broadcast b;
    // When a shape is not fully static, both shapes stay empty and no dimension counts as
    // broadcast.
    if (p0.is_static() && p1.is_static()) {
        s0 = p0.to_shape();
        s1 = p1.to_shape();
        b = broadcast_dims(s0, s1);
    }
    // When each input is broadcast along some dimension, neither can play the data role, so the
    // node is not handled here.
    if (!b.b0.empty() && !b.b1.empty())
        return false;
    mark_zero_slices(in0, s0);
    mark_zero_slices(in1, s1);
    // When the first input is the one broadcast, the roles swap: the second input becomes the
    // data. Example: s0 = [64, 1, 1], s1 = [1, 64, 56, 56] make b0 non-empty, so in1 is the data.
    const bool exchanged = !b.b0.empty();
    const Output<Node>& in_out = exchanged ? in1 : in0;
    const Output<Node>& weights_out = exchanged ? in0 : in1;
    const auto& si = exchanged ? b.s1 : b.s0;
    const auto& sw = exchanged ? b.s0 : b.s1;
    const auto& bw = exchanged ? b.b0 : b.b1;
    const auto in = read_mask_attribute(in_out);
    auto weights = read_mask_attribute(weights_out);
    // A constant another node reads too gets a fresh mask at each reader and is cut by the last:
    // it cannot follow the channels of one.
    if (!in || (is_constant_subgraph(weights_out) && weights_out.get_target_inputs().size() > 1))
        return false;
    if (!weights) {
        // Only a constant can be cut along with the channels it is broadcast over.
        if (bw.empty() || !is_constant_subgraph(weights_out))
            return false;
        // The broadcast input gets a fresh mask in its own numbering, whichever input it is.
        weights = std::make_shared<Mask>(weights_out.get_partial_shape().rank().get_length());
        write_constant_mask(weights_out, weights);
    }
    auto out = std::make_shared<Mask>(eltwise_out.get_partial_shape().rank().get_length());
    // Both chains start from the data mask: first the output is filled, then the weights.
    link_elementwise(in, weights, out, unite, si, sw);
    out->run_callback_chain(in);
    weights->run_callback_chain(in);
    write_mask_attribute(eltwise_out, out);
    return true;
}

// Order given; the inverse, or nothing when the order is not a permutation of 0 .. rank - 1.
bool inverse_permutation(const std::vector<int64_t>& order, std::vector<uint64_t>& inverse) {
    const size_t rank = order.size();
    // rank is a sentinel for an unfilled slot; seeing a filled slot again means an index repeats.
    // Example: order {0, 2, 3, 1} gives the inverse {0, 3, 1, 2}.
    inverse.assign(rank, rank);
    for (size_t j = 0; j < rank; ++j) {
        if (order[j] < 0 || static_cast<size_t>(order[j]) >= rank || inverse[order[j]] != rank)
            return false;
        inverse[order[j]] = j;
    }
    return true;
}

Mask::Callback permute(const WeakMask& partner, const std::vector<uint64_t>& positions) {
    // Dimension k of the mask being updated is copied from dimension positions[k] of the partner,
    // so the forward link uses the order and the backward link its inverse.
    return [partner, positions](Mask::Ptr own) {
        return with_partners([&](Mask& p) {
            std::vector<std::set<uint64_t>> permuted;
            for (const auto q : positions)
                permuted.push_back(p.dim(q));
            own->assign(permuted.begin(), permuted.end());
        }, partner);
    };
}

// Whether a pass-through operation leaves a zero channel zero and the other channels as they were
// without it. Softmax makes 1/n of zeros; an MVN across the channels normalises every channel by
// statistics the zero channels take part in; a constant pad may fill the border with a non-zero
// value; an element-wise function may map 0 elsewhere (sigmoid, softplus, a clamp above 0).
bool keeps_zero_channels(const std::shared_ptr<Node>& node) {
    // Softmax is rejected every time, before any other check.
    if (is_type<op::v1::Softmax>(node) || is_type<op::v8::Softmax>(node))
        return false;
    if (is_type<op::v0::Convert>(node) || is_type<op::v1::ConvertLike>(node) || is_type<op::v1::AvgPool>(node) ||
        is_type<op::v1::MaxPool>(node) || is_type<op::v8::MaxPool>(node) || is_type<op::v0::ROIPooling>(node) ||
        is_type<op::v0::PSROIPooling>(node) || is_type<op::v0::PRelu>(node))
        return true;
    const auto& rank = node->get_input_partial_shape(0).rank();
    if (is_type<op::v6::MVN>(node)) {
        const auto axes = util::get_constant_from_source(node->input_value(1));
        if (!axes || rank.is_dynamic())
            return false;
        const auto values = axes->cast_vector<int64_t>();
        // The channel axis is 1, or 1 - rank counted from the end, e.g. -3 for rank 4; normalising
        // over either rejects the node.
        const int64_t channels = 1, from_end = 1 - rank.get_length();
        return std::none_of(values.begin(), values.end(), [&](int64_t a) { return a == channels || a == from_end; });
    }
    if (const auto pad = as_type_ptr<op::util::PadBase>(node)) {
        // A pad in another mode, or one without a pad-value input, counts as keeping zero
        // channels.
        if (pad->get_pad_mode() != op::PadMode::CONSTANT || pad->get_input_size() < 4)
            return true;
        const auto value = util::get_constant_from_source(pad->input_value(3));
        // A pad value that cannot be folded to a constant also rejects the node.
        return value && is_zero(value->cast_vector<double>().at(0));
    }
    // The probe has one dimension of extent 1 per input dimension, or rank 0 when the rank is
    // dynamic; the node is rejected when no image is produced or any value of it is non-zero.
    const auto image = image_of_zero(*node, Shape(rank.is_static() ? rank.get_length() : 0, 1));
    if (!image)
        return false;
    const auto values = image->cast_vector<double>();
    return std::all_of(values.begin(), values.end(), is_zero);
}

}  // namespace

Elementwise::Elementwise() {
    const auto eltwise = make_wrap_type_pattern<op::v1::Add, op::v1::Subtract, op::v1::Maximum, op::v1::Minimum,
                                                op::v1::Multiply>({pattern::op::any_input(), pattern::op::any_input()},
                                                                  pattern::has_static_rank());
    register_matcher(std::make_shared<pattern::Matcher>(eltwise, "ElementwiseMaskPropagation"),
                     [eltwise](pattern::Matcher& m) {
                         return elementwise_callback(matched_value(m.get_pattern_value_map(), eltwise));
                     });
}

PassThrough::PassThrough() {
    const auto node = make_wrap_type_pattern<op::util::UnaryElementwiseArithmetic, op::v0::Clamp, op::v4::Swish,
                                             op::v0::Elu, op::v0::HardSigmoid, op::v0::PRelu, op::v4::Mish,
                                             op::v1::Softmax, op::v8::Softmax, op::v4::SoftPlus, op::v0::Convert,
                                             op::v1::ConvertLike, op::v1::AvgPool, op::v1::MaxPool, op::v8::MaxPool,
                                             op::v0::ROIPooling, op::v0::PSROIPooling, op::util::PadBase,
                                             op::v6::MVN, op::v0::Gelu, op::v7::Gelu>();
    register_matcher(std::make_shared<pattern::Matcher>(node, "PassThroughMaskPropagation"), [node](pattern::Matcher& m) {
        const Output<Node> out = matched_value(m.get_pattern_value_map(), node);
        const auto mask = read_mask_attribute(out.get_node()->input_value(0));
        // Unmasked data means the node is handled but gets no mask.
        if (!mask)
            return true;
        // Returning false leaves the node to the later rules, ending with StopPropagation.
        if (!keeps_zero_channels(out.get_node_shared_ptr()))
            return false;
        // The output gets the same mask object as the input, not a copy, so both change together.
        write_mask_attribute(out, mask);
        return true;
    });
}

Transpose::Transpose() {
    const auto input = pattern::op::any_input();
    const auto order = pattern::op::any_input();
    const auto transpose = make_wrap_type_pattern<op::v1::Transpose>({input, order});
    register_matcher(std::make_shared<pattern::Matcher>(transpose, "TransposePropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> input_out = matched_value(values, input), transpose_out = matched_value(values, transpose);
        const auto order_node = matched_value(values, order).get_node_shared_ptr();
        // The order must fold to a constant; otherwise the node is left to the later rules.
        const auto folded = util::get_constant_from_source(order_node->output(0));
        if (!folded)
            return false;
        const auto in = read_mask_attribute(input_out);
        const auto& rank = transpose_out.get_partial_shape().rank();
        if (!in || rank.is_dynamic() || static_cast<int64_t>(in->size()) != rank.get_length())
            return false;
        const auto order_values = folded->cast_vector<int64_t>();
        std::vector<uint64_t> inverse;
        // The order must have one entry per mask dimension and be a permutation, or nothing is
        // linked.
        if (order_values.size() != in->size() || !inverse_permutation(order_values, inverse))
            return false;
        const std::vector<uint64_t> positions(order_values.begin(), order_values.end());
        auto out = std::make_shared<Mask>(in->size());
        out->attach_callback(permute(in, positions), in);
        in->attach_callback(permute(out, inverse), out);
        // When the chain fails, no mask is written.
        if (!out->run_callback_chain(in))
            return false;
        write_mask_attribute(transpose_out, out);
        return true;
    });
}

SkipPropagation::SkipPropagation() {
    const auto shape_of = make_wrap_type_pattern<op::v3::ShapeOf, op::v0::ShapeOf>();
    // ShapeOf is matched and reported handled without writing a mask, so it does not reach
    // StopPropagation.
    register_matcher(std::make_shared<pattern::Matcher>(shape_of, "SkipPropagation"),
                     [](pattern::Matcher&) { return true; });
}

StopPropagation::StopPropagation() {
    const auto any = pattern::op::any_input();
    register_matcher(std::make_shared<pattern::Matcher>(any, "StopMaskPropagation"), [any](pattern::Matcher& m) {
        const Output<Node> matched = matched_value(m.get_pattern_value_map(), any);
        const auto root = m.get_match_root();
        // One output mask is shared by every masked input; the loop links each of them to it.
        Mask::Ptr out;  // made at the first masked input, so unmasked nodes of dynamic rank pass
        for (const auto& value : root->input_values()) {
            const auto in = read_mask_attribute(value);
            if (!in)
                continue;
            if (!out) {
                const auto& rank = matched.get_partial_shape().rank();
                // The output's rank is used when known; otherwise the first masked input's size.
                out = std::make_shared<Mask>(rank.is_static() ? rank.get_length() : in->size());
            }
            const WeakMask o = out, i = in;
            in->attach_callback(
                [o](Mask::Ptr own) {
                    return with_partners([&](Mask& o) {
                        // The input loses every dimension, so nothing can be cut through this
                        // node; if the output still holds indices, force propagation is set.
                        own->clear_dims();
                        if (!o.all_empty())
                            own->set_force_propagation(true);
                    }, o);
                },
                out);
            out->attach_callback(
                [i](Mask::Ptr own) { return with_partners([&](Mask& i) { own->copy_from_head(&i); }, i); }, in);
            out->run_callback_chain(in);
        }
        if (!out)
            return true;
        // A Result has no output of its own to hold a mask, so the mask goes on its input.
        if (is_type<op::v0::Result>(matched.get_node_shared_ptr())) {
            auto input = matched.get_node()->input(0);
            write_mask_attribute(input, out);
        } else {
            write_mask_attribute(matched, out);
        }
        return true;
    });
}

}  // namespace qx::pass::mask_propagation

namespace qx::pass {

PropagateMasks::PropagateMasks() {
    add_matcher<mask_propagation::MatMul>();
    add_matcher<mask_propagation::Convolution>();
    add_matcher<mask_propagation::GroupConvolutionReshape>();
    add_matcher<mask_propagation::GroupConvolution>();
    add_matcher<mask_propagation::Elementwise>();
    add_matcher<mask_propagation::PassThrough>();
    add_matcher<mask_propagation::Reduce>();
    add_matcher<mask_propagation::Reshape>();
    add_matcher<mask_propagation::Transpose>();
    add_matcher<mask_propagation::FakeQuantize>();
    add_matcher<mask_propagation::Concat>();
    add_matcher<mask_propagation::VariadicSplit>();
    add_matcher<mask_propagation::Split>();
    // SkipPropagation comes before StopPropagation so that ShapeOf nodes are not stopped.
    add_matcher<mask_propagation::SkipPropagation>();
    // StopPropagation matches any node, so it has to stay last to take only the nodes the earlier
    // rules left.
    add_matcher<mask_propagation::StopPropagation>();
}

}  // namespace qx::pass
