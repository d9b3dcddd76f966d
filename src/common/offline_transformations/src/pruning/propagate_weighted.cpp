// Mask propagation through the operations that hold weights: MatMul, Convolution and the
// depthwise GroupConvolution (see pruning.hpp). Each rule links the mask of its weights (and of its
// data, when there is one) with a new mask on its output, settles the links with one chain and
// keeps the new mask only when the chain succeeds.
#include "propagation_util.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/matmul.hpp"

namespace qx::pass::mask_propagation {
namespace {

// Dimension numbers of a MatMul's operands and product.
struct MatMulDims {
    // a_inner and b_inner are the contracted dimensions of A and B. a_outer is A's row dimension
    // and b_outer is B's column dimension. rows and cols are the product's last two dimensions.
    size_t a_inner, a_outer, b_inner, b_outer, rows, cols;
};

MatMulDims matmul_dims(const op::v0::MatMul& matmul, size_t ra, size_t rb, size_t r) {
    const bool ta = matmul.get_transpose_a();
    const bool tb = matmul.get_transpose_b();
    // A transpose flag swaps which of the operand's last two dimensions is contracted. For ranks
    // 3, 2, 3 with no transposes, this gives a_inner 2, a_outer 1, b_inner 0, b_outer 1, rows 1
    // and cols 2. With transpose_a set, A's values become a_inner 1 and a_outer 2.
    return {ta ? ra - 2 : ra - 1, ta ? ra - 1 : ra - 2, tb ? rb - 1 : rb - 2, tb ? rb - 2 : rb - 1, r - 2, r - 1};
}

// `a_mask` may be null, and then A is left unlinked; `b_mask` must be set.
void link_matmul(const Mask::Ptr& a_mask, const Mask::Ptr& b_mask, const Mask::Ptr& product, const MatMulDims& d) {
    const WeakMask a = a_mask, b = b_mask, m = product;
    if (a_mask) {
        // A follows the product. It takes the product's tail dimensions, then its contracted
        // dimension from B's contracted dimension and its row dimension from the product's rows.
        // The result is built in a scratch mask and copied in with `copy_from_head`.
        a_mask->attach_callback(
            [m, b, d](Mask::Ptr own) {
                return with_partners([&](Mask& m, Mask& b) {
                    Mask n(own->size());
                    n.copy_from_tail(&m);
                    n.dim(d.a_inner) = b.dim(d.b_inner);
                    n.dim(d.a_outer) = m.dim(d.rows);
                    own->copy_from_head(&n);
                }, m, b);
            },
            product);
        // The flag is shared by every copy of the callback. On the first run the product's columns
        // come from B; after that the product keeps its own columns, so a change arriving from A
        // does not overwrite them.
        auto first_call = std::make_shared<bool>(true);
        product->attach_callback(
            [a, b, d, first_call](Mask::Ptr own) {
                return with_partners([&](Mask& a, Mask& b) {
                    Mask n(own->size());
                    n.copy_from_head(own.get());
                    n.copy_from_tail(&a);
                    n.dim(d.cols) = *first_call ? b.dim(d.b_outer) : own->dim(d.cols);
                    *first_call = false;
                    n.dim(d.rows) = a.dim(d.a_outer);
                    // When A and B disagree on the contracted indices, propagation is forced on so
                    // that both sides can settle.
                    if (a.dim(d.a_inner) != b.dim(d.b_inner))
                        own->set_force_propagation(true);
                    own->copy_from_tail(&n);
                }, a, b);
            },
            a_mask);
    }
    // Partners are locked by hand here. A missing product ends the callback without failing it.
    b_mask->attach_callback(
        [m, a, has_a = bool(a_mask), d](Mask::Ptr own) {
            const auto product = m.lock();
            const auto a_mask = a.lock();
            if (!product)
                return true;
            Mask n(own->size());
            n.copy_from_tail(product.get());
            // With no A, or with A gone, B's contracted dimension is emptied: nothing on A's side
            // can carry it.
            n.dim(d.b_inner) = has_a && a_mask ? a_mask->dim(d.a_inner) : std::set<uint64_t>{};
            n.dim(d.b_outer) = product->dim(d.cols);
            own->copy_from_head(&n);
            return true;
        },
        product);
    // This product callback runs when B changes.
    product->attach_callback(
        [a, b, has_a = bool(a_mask), d](Mask::Ptr own) {
            const auto b_mask = b.lock();
            if (!b_mask)
                return true;
            const auto a_mask = a.lock();
            // Without A, the product carries only B's columns; every other dimension is cleared.
            if (!has_a || !a_mask) {
                own->clear_dims();
                own->dim(d.cols) = b_mask->dim(d.b_outer);
                return true;
            }
            Mask n(own->size());
            n.copy_from_head(own.get());
            n.copy_from_tail(b_mask.get());
            // The rows stay as they were, because only A decides them.
            n.dim(d.rows) = own->dim(d.rows);
            n.dim(d.cols) = b_mask->dim(d.b_outer);
            if (a_mask->dim(d.a_inner) != b_mask->dim(d.b_inner))
                own->set_force_propagation(true);
            own->copy_from_head(&n);
            return true;
        },
        b_mask);
}

}  // namespace

MatMul::MatMul() {
    const auto a = pattern::op::any_input(pattern::has_static_shape());
    const auto b = pattern::op::any_input(pattern::has_static_shape());
    const auto matmul = make_wrap_type_pattern<op::v0::MatMul>({a, b});
    register_matcher(std::make_shared<pattern::Matcher>(matmul, "MatMulMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> a_out = matched_value(values, a), b_out = matched_value(values, b);
        const Output<Node> product_out = matched_value(values, matmul);
        const auto a_mask = read_mask_attribute(a_out);
        const auto b_mask = read_mask_attribute(b_out);
        if (!b_mask)
            return false;
        const size_t r = product_out.get_shape().size();
        const size_t ra = a_out.get_shape().size(), rb = b_out.get_shape().size();
        // Operands of rank 1 have no row or column dimension to link.
        if (r < 2 || ra < 2 || rb < 2)
            return false;
        const auto node = as_type_ptr<op::v0::MatMul>(product_out.get_node_shared_ptr());
        const MatMulDims d = matmul_dims(*node, ra, rb, r);
        auto product = std::make_shared<Mask>(r);
        link_matmul(a_mask, b_mask, product, d);
        // The chain starts from A only when A's mask holds some index; otherwise it starts from B.
        const bool from_a = a_mask && !a_mask->all_empty();
        // If the chain fails, the product's mask is never written, so the output stays unmasked.
        if (!product->run_callback_chain(from_a ? a_mask : b_mask))
            return false;
        write_mask_attribute(product_out, product);
        return true;
    });
}

Convolution::Convolution() {
    const auto input = pattern::op::any_input();
    const auto weights = pattern::op::any_input(pattern::has_static_shape());
    const auto conv = make_wrap_type_pattern<op::v1::Convolution>({input, weights});
    register_matcher(std::make_shared<pattern::Matcher>(conv, "ConvolutionMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> weights_out = matched_value(values, weights), conv_out = matched_value(values, conv);
        const Output<Node> input_out = matched_value(values, input);
        const auto w_mask = read_mask_attribute(weights_out);
        if (!w_mask)
            return false;
        // The result mask takes the weights' rank. The links below use dimension 1 for the
        // channels of the data and of the output, and weights dimensions 0 and 1 for output and
        // input channels.
        auto result = std::make_shared<Mask>(weights_out.get_shape().size());
        const auto i_mask = read_mask_attribute(input_out);
        const WeakMask i = i_mask, w = w_mask, c = result;
        const bool has_input = bool(i_mask);
        // One callback, attached twice, serves both the data and the weights. Output channels
        // always come from weights dimension 0.
        const auto result_from_weights = [i, w, has_input](Mask::Ptr own) {
            const auto w_mask = w.lock();
            if (!w_mask)
                return true;
            own->dim(1) = w_mask->dim(0);
            const auto i_mask = i.lock();
            // If the data's channels differ from the weights' input channels, propagation is
            // forced on so that they can agree.
            if (has_input && i_mask && i_mask->dim(1) != w_mask->dim(1))
                own->set_force_propagation(true);
            return true;
        };
        if (i_mask) {
            result->attach_callback(result_from_weights, i_mask);
            i_mask->attach_callback(
                [w](Mask::Ptr own) {
                    return with_partners([&](Mask& w) { own->dim(1) = w.dim(1); }, w);
                },
                result);
        }
        result->attach_callback(result_from_weights, w_mask);
        // The weights take their output channels from the result and their input channels from the
        // data, when the data has a mask.
        w_mask->attach_callback(
            [i, c, has_input](Mask::Ptr own) {
                const auto c_mask = c.lock();
                if (c_mask)
                    own->dim(0) = c_mask->dim(1);
                const auto i_mask = i.lock();
                if (has_input && i_mask)
                    own->dim(1) = i_mask->dim(1);
                return true;
            },
            result);
        // The chain starts from the data mask when there is one, and from the weights otherwise.
        if (!result->run_callback_chain(i_mask ? i_mask : w_mask))
            return false;
        write_mask_attribute(conv_out, result);
        return true;
    });
}

GroupConvolution::GroupConvolution() {
    const auto input = pattern::op::any_input(pattern::has_static_dim(1));
    const auto weights = pattern::op::any_input(pattern::has_static_shape());
    const auto gconv = make_wrap_type_pattern<op::v1::GroupConvolution>({input, weights});
    register_matcher(std::make_shared<pattern::Matcher>(gconv, "GroupConvolutionMaskPropagation"), [=](pattern::Matcher& m) {
        const auto& values = m.get_pattern_value_map();
        const Output<Node> weights_out = matched_value(values, weights), gconv_out = matched_value(values, gconv);
        const Output<Node> input_out = matched_value(values, input);
        const Shape& ws = weights_out.get_shape();
        const PartialShape& ip = input_out.get_partial_shape();
        // Only one data channel per group (depthwise): channels and groups are one dimension.
        if (ws.empty() || static_cast<int64_t>(ws[0]) != ip[1].get_length())
            return false;
        const auto i_mask = read_mask_attribute(input_out);
        if (!i_mask)
            return false;
        auto w_mask = read_mask_attribute(weights_out);
        // Weights without a mask get a fresh one only when they come from constants and feed this
        // node alone.
        if (!w_mask) {
            // Weights another node reads too would be cut for both.
            if (!is_constant_subgraph(weights_out) || weights_out.get_target_inputs().size() != 1)
                return false;
            w_mask = std::make_shared<Mask>(ws.size());
            write_constant_mask(weights_out, w_mask);
        }
        // Channel dimension 1 of the data, channel dimension 1 of the result and dimension 0 of
        // the weights are tied together by the four links below.
        auto result = std::make_shared<Mask>(ip.rank().get_length());
        const WeakMask i = i_mask, w = w_mask, g = result;
        result->attach_callback(
            [i](Mask::Ptr own) { return with_partners([&](Mask& i) { own->dim(1) = i.dim(1); }, i); }, i_mask);
        i_mask->attach_callback(
            [g](Mask::Ptr own) { return with_partners([&](Mask& g) { own->dim(1) = g.dim(1); }, g); }, result);
        result->attach_callback(
            [w](Mask::Ptr own) { return with_partners([&](Mask& w) { own->dim(1) = w.dim(0); }, w); }, w_mask);
        w_mask->attach_callback(
            [g](Mask::Ptr own) { return with_partners([&](Mask& g) { own->dim(0) = g.dim(1); }, g); }, result);
        // The chain starts from the data mask, which this rule requires.
        if (!result->run_callback_chain(i_mask))
            return false;
        write_mask_attribute(gconv_out, result);
        return true;
    });
}

}  // namespace qx::pass::mask_propagation
