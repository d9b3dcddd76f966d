// Mask initialisation: the output channels of convolution and MatMul weight constants whose
// weights are all zero become the first masks (see pruning.hpp).
#include <numeric>

#include "propagation_util.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/offline/coordinate_odometer.hpp"
#include "quorvix/offline/pattern_helpers.hpp"
#include "quorvix/offline/pruning.hpp"
#include "quorvix/offline/pruning_mask.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/pass/pattern/op/label.hpp"

namespace qx::pass {
namespace {

using op::v0::Constant;

// Whether no other node reads `node`'s value. Weights shared by two operations would be cut by
// the links of each, the input channels one of them needs included: they get no mask.
bool read_once(const std::shared_ptr<Node>& node) {
    return node->get_output_size() == 1 && node->output(0).get_target_inputs().size() == 1;
}

// The constant at the top of the chain feeding `node` through input 0, or the first node
// without inputs, or the first node whose value another node reads as well.
std::shared_ptr<Node> walk_up(std::shared_ptr<Node> node) {
    while (read_once(node) && !is_type<Constant>(node) && node->get_input_size() > 0)
        node = node->get_input_node_shared_ptr(0);
    return node;
}

void init_const_mask(const std::shared_ptr<Node>& constant, size_t axis) {
    InitConstMask(AxisSet{axis}, mask_propagation::is_zero).apply(constant);
}

// Whether every value of slice `index` along `axis` passes `condition`.
bool slice_passes(const Shape& shape, const std::vector<double>& values, size_t axis, uint64_t index,
                  const std::function<bool(const double&)>& condition) {
    const Shape slice = shape_with_unit_dim(shape, axis);
    for (CoordinateOdometer it(slice); it != CoordinateOdometer::finished_sentinel(); ++it) {
        Coordinate coordinate = it.coordinate();
        coordinate[axis] = index;
        const uint64_t flat = coordinate_flat_index(coordinate, shape);
        if (flat >= values.size())
            throw_bad_subscript();
        if (!condition(values[flat]))
            return false;
    }
    return true;
}

// The dimension of the MatMul's weight constant that becomes the product's columns, walking up
// through Transposes; nothing when the walk meets a Reshape, a MatMul, a dynamic shape, an
// order that is not a permutation or a value read elsewhere too.
bool matmul_weights_axis(const std::shared_ptr<op::v0::MatMul>& matmul, std::shared_ptr<Node>& constant,
                         size_t& axis) {
    std::shared_ptr<Node> node = matmul->get_input_node_shared_ptr(1);
    const PartialShape& shape = node->get_output_partial_shape(0);
    if (!shape.is_static())
        return false;
    const size_t rank = shape.size();
    std::vector<size_t> order(rank);
    std::iota(order.begin(), order.end(), size_t{0});
    while (!is_type<Constant>(node) && node->get_input_size() > 0) {
        if (!read_once(node))
            return false;
        if (is_type<op::v1::Transpose>(node)) {
            const auto folded = util::get_constant_from_source(node->input_value(1));
            if (!folded)
                return false;
            const auto values = folded->cast_vector<int64_t>();
            if (values.size() != rank)
                return false;
            std::vector<size_t> permuted(rank, rank);
            for (size_t i = 0; i < rank; ++i) {
                if (values[i] < 0 || static_cast<size_t>(values[i]) >= rank || permuted[values[i]] != rank)
                    return false;  // not a permutation
                permuted[values[i]] = order[i];
            }
            order = permuted;
        } else if (is_type<op::v1::Reshape>(node) || is_type<op::v0::MatMul>(node)) {
            return false;
        }
        node = node->get_input_node_shared_ptr(0);
    }
    if (!is_type<Constant>(node) || !read_once(node))
        return false;
    const size_t constant_rank = node->get_output_partial_shape(0).rank().get_length();
    const size_t h = matmul->get_transpose_b() ? 2 : 1;
    if (constant_rank < h)
        return false;
    const auto found = std::find(order.begin(), order.end(), constant_rank - h);
    axis = static_cast<size_t>(found - order.begin());
    constant = node;
    return true;
}

}  // namespace

InitConstMask::InitConstMask(const AxisSet& dims, const std::function<bool(const double&)>& condition) {
    const auto constant = make_wrap_type_pattern<Constant>(
        {}, pattern::type_matches_any({element::i8, element::u8, element::f16, element::f32, element::f64}));
    register_matcher(std::make_shared<pattern::Matcher>(constant, "InitConstMask"),
                     [dims, condition](pattern::Matcher& matcher) {
                         const auto constant = as_type_ptr<Constant>(matcher.get_match_root());
                         if (!constant)
                             return false;
                         const Shape& shape = constant->get_shape();
                         const auto values = constant->cast_vector<double>();
                         auto mask = std::make_shared<Mask>(shape);
                         for (const size_t axis : dims) {
                             if (axis >= shape.size())
                                 continue;
                             for (uint64_t index = 0; index < shape[axis]; ++index)
                                 if (slice_passes(shape, values, axis, index, condition))
                                     (*mask)[axis].insert(index);
                         }
                         write_mask_attribute(constant->output(0), mask);
                         return false;
                     });
}

namespace init_masks {

InitConvMask::InitConvMask() {
    const auto conv = make_wrap_type_pattern<op::v1::Convolution, op::v1::GroupConvolution>(
        {pattern::op::any_input(), pattern::op::any_input()});
    register_matcher(std::make_shared<pattern::Matcher>(conv, "ConvolutionInitMask"), [conv](pattern::Matcher& matcher) {
        const auto node = mask_propagation::matched_value(matcher.get_pattern_value_map(), conv).get_node_shared_ptr();
        const auto weights = walk_up(node->get_input_node_shared_ptr(1));
        if (!is_type<Constant>(weights) || !read_once(weights))
            return false;
        init_const_mask(weights, 0);
        return true;
    });
}

InitMatMulMask::InitMatMulMask() {
    const auto matmul = make_wrap_type_pattern<op::v0::MatMul>({pattern::op::any_input(), pattern::op::any_input()});
    register_matcher(std::make_shared<pattern::Matcher>(matmul, "MatMulInitMask"), [matmul](pattern::Matcher& matcher) {
        const auto matched = mask_propagation::matched_value(matcher.get_pattern_value_map(), matmul);
        const auto node = as_type_ptr<op::v0::MatMul>(matched.get_node_shared_ptr());
        std::shared_ptr<Node> constant;
        size_t axis = 0;
        if (!node || !matmul_weights_axis(node, constant, axis))
            return false;
        init_const_mask(constant, axis);
        return true;
    });
}

}  // namespace init_masks

InitMasks::InitMasks() {
    add_matcher<init_masks::InitConvMask>();
    add_matcher<init_masks::InitMatMulMask>();
}

}  // namespace qx::pass
