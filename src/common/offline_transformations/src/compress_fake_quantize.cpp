// Weights -> FakeQuantize compressed to 4 or 8 bits (see compress_quantize_weights.hpp).
#include <array>
#include <cmath>
#include <optional>

#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/offline/compress_quantize_weights.hpp"
#include "quorvix/offline/coordinate_odometer.hpp"
#include "quorvix/offline/pattern_helpers.hpp"
#include "quorvix/offline/quantization.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/fake_quantize.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/pass/constant_folding.hpp"
#include "quorvix/pass/pattern/matcher.hpp"
#include "quorvix/pass/pattern/op/or.hpp"

namespace qx::pass {
namespace {

using op::v0::Constant;
using quantization::Values;
using ConstantPtr = std::shared_ptr<Constant>;

// Calls `body.template operator()<T>()` with the C++ type T of an f32, f16 or bf16 element type and
// returns its answer; false for other types.
template <class Body>
bool with_float_type(const element::Type& type, const Body& body) {
    bool answer = false;
    dispatch_element_type<element::Type_t::f32, element::Type_t::f16, element::Type_t::bf16>(
        type, [&]<class T>() { answer = body.template operator()<T>(); });
    return answer;
}

template <class T>
Values<T> values_of(const ConstantPtr& constant) {
    // Reads the buffer as T with no type check, so callers first make the constant's element type
    // match T, as the bounds loop and the zero-point check do.
    return {constant->get_data_ptr<T>(), constant->get_shape()};
}

// Every value finite, the bounds broadcasting together, and no element with equal low and high
// bounds.
template <class T>
bool is_usable_range(const Values<T>& low, const Values<T>& high) {
    // Each element is cast to float so that the finiteness test also works for f16 and bf16.
    for (const auto* range : {&low, &high})
        for (size_t i = 0; i < shape_size(range->shape); ++i)
            if (!std::isfinite(static_cast<float>(range->data[i])))
                return false;
    // Empty when the two shapes cannot broadcast; such bounds are declined.
    const auto shape = quantization::broadcast_shape(low.shape, high.shape);
    if (!shape)
        return false;
    // coordinate_flat_index skips extents of 1, so one coordinate indexes both operands. For
    // example, with low {4,1} and high {1}, coordinate (2,0) reads low[2] and high[0]. Equal
    // bounds give a zero-width range.
    for (CoordinateOdometer it(*shape); it != CoordinateOdometer::finished_sentinel(); ++it)
        if (low.data[coordinate_flat_index(it.coordinate(), low.shape)] ==
            high.data[coordinate_flat_index(it.coordinate(), high.shape)])
            return false;
    return true;
}

// The Converts and Subtract of an existing decompression chain below a FakeQuantize; the Multiply
// that ends the chain is checked but not kept.
struct DecompressionChain {
    std::shared_ptr<op::v0::Convert> first, second;
    std::shared_ptr<op::v1::Subtract> subtract;  // may be empty
};

// Convert -> Convert -> [Subtract] -> Multiply, each the only consumer of the one before.
std::optional<DecompressionChain> match_decompression_chain(const std::shared_ptr<Node>& fake_quantize) {
    DecompressionChain chain;
    chain.first = single_consumer_of<op::v0::Convert>(fake_quantize);
    chain.second = chain.first ? single_consumer_of<op::v0::Convert>(chain.first) : nullptr;
    if (!chain.second)
        return std::nullopt;
    chain.subtract = single_consumer_of<op::v1::Subtract>(chain.second);
    // Without a Subtract, the Multiply must read the second Convert directly.
    const std::shared_ptr<Node> before_multiply = chain.subtract ? std::shared_ptr<Node>(chain.subtract) : chain.second;
    if (!single_consumer_of<op::v1::Multiply>(before_multiply))
        return std::nullopt;
    return chain;
}

// The chain's first Convert replaced by the weights stored in its type. The codes are the model's
// own FakeQuantize and Convert, evaluated: the Convert truncates values that fall between codes, and
// rounding them here instead would move the chain's output by one code.
bool compress_into_chain(const std::shared_ptr<op::v0::FakeQuantize>& fake_quantize,
                         const DecompressionChain& chain,
                         const ConstantPtr& weights,
                         const std::array<ConstantPtr, 4>& bounds) {
    // Folding the first Convert evaluates the FakeQuantize and that Convert on the constant
    // weights, which gives the codes in the Convert's low-precision type.
    ConstantPtr new_weights = util::constantfold_subgraph(chain.first->output(0));
    bool zero_point_fused = false;
    if (new_weights && chain.subtract) {
        const auto zero_point = util::constantfold_subgraph(chain.subtract->get_input_node_shared_ptr(1)->output(0));
        // The zero point is read as T below, so it must share the weights' float type.
        if (!zero_point || zero_point->get_element_type() != weights->get_element_type())
            return false;
        const auto codes = new_weights;
        with_float_type(weights->get_element_type(), [&]<class T>() {
            new_weights = quantization::requantize_for_decompression_chain<T>(
                *codes, values_of<T>(bounds[2]), values_of<T>(bounds[3]), values_of<T>(zero_point), zero_point_fused);
            return true;
        });
    }
    if (!new_weights)
        return false;
    new_weights->set_friendly_name(chain.first->get_friendly_name());
    // After this, the second Convert converts the new constant instead of the folded chain.
    replace_node(chain.first, new_weights);
    copy_runtime_info(NodeVector{fake_quantize, chain.first}, new_weights);
    // Keeps later constant folding from turning the codes back into float weights, which would
    // undo the compression.
    disable_constant_folding(chain.second);
    if (zero_point_fused) {
        // The weights already hold the integers minus the zero point: the Subtract goes.
        const auto consumer = *chain.subtract->output(0).get_target_inputs().begin();
        consumer.replace_source_output(chain.second->output(0));
    }
    return true;
}

// Weights -> Convert -> [Subtract zero point] -> Multiply scale in place of the FakeQuantize.
void build_decompression_subgraph(const std::shared_ptr<op::v0::FakeQuantize>& fake_quantize,
                                  const ConstantPtr& new_weights,
                                  const element::Type& float_type,
                                  const Tensor& scale,
                                  bool use_zero_point,
                                  const Tensor& zero_point) {
    NodeVector made;
    const auto convert = make_and_record<op::v0::Convert>(made, new_weights, float_type);
    // The same as in the chain case: folding this Convert would restore the float weights.
    disable_constant_folding(convert);
    const auto scale_constant = make_and_record<Constant>(made, scale);
    Output<Node> restored = convert;
    if (use_zero_point) {
        const auto zero_point_constant = make_and_record<Constant>(made, zero_point);
        restored = make_and_record<op::v1::Subtract>(made, convert, zero_point_constant);
    }
    const auto multiply = make_and_record<op::v1::Multiply>(made, restored, scale_constant);
    multiply->set_friendly_name(fake_quantize->get_friendly_name());
    copy_runtime_info(fake_quantize, made);
    replace_node(fake_quantize, multiply);
}

// The weights quantized onto the FakeQuantize's own levels (3 to 256).
bool compress_by_levels(const std::shared_ptr<op::v0::FakeQuantize>& fake_quantize,
                        const ConstantPtr& weights,
                        const std::array<ConstantPtr, 4>& bounds) {
    // Levels from 3 to 256 fit an 8-bit type, and 16 or fewer fit a 4-bit type; other counts are
    // declined.
    const uint64_t levels = fake_quantize->get_levels();
    if (levels < 3 || levels > 256)
        return false;
    const element::Type float_type = fake_quantize->get_output_element_type(0);
    return with_float_type(weights->get_element_type(), [&]<class T>() {
        const auto low = values_of<T>(bounds[2]), high = values_of<T>(bounds[3]);
        const Shape scale_shape = *quantization::broadcast_shape(low.shape, high.shape);  // checked as usable
        Tensor scale(float_type, scale_shape), zero_point(float_type, scale_shape);
        const bool non_negative = quantization::all_non_negative(low) && quantization::all_non_negative(high);
        // The storage type is signed unless every output bound is non-negative. For example, 255
        // levels with outputs in [-1, 1] give i8, and 16 levels with outputs in [0, 6] give u4.
        element::Type low_type = levels <= 16 ? element::i4 : element::i8;
        if (non_negative)
            low_type = low_type == element::i8 ? element::u8 : element::u4;
        bool zero_point_is_zero = true;
        // levels - 1 is the number of steps; the lowest code is 0 when unsigned and -(levels >> 1)
        // when signed, so 256 levels start at -128.
        quantization::compute_scale_and_zero_point<T>(low, high, scale.data<T>(), zero_point.data<T>(),
                                                      static_cast<float>(levels - 1),
                                                      non_negative ? 0.0f : -static_cast<float>(levels >> 1),
                                                      zero_point_is_zero);
        bool can_fuse = false;
        const auto new_weights = quantization::quantize_weights<T>(
            low_type, values_of<T>(weights), values_of<T>(bounds[0]), values_of<T>(bounds[1]),
            Values<T>{zero_point.data<T>(), scale_shape}, levels, zero_point_is_zero, can_fuse);
        if (!new_weights)
            return false;
        // The Subtract is built only when the zero point is nonzero and quantize_weights could not
        // fold it into the stored values.
        build_decompression_subgraph(fake_quantize, new_weights, float_type, scale, !zero_point_is_zero && !can_fuse,
                                     zero_point);
        return true;
    });
}

bool fake_quantize_compression_callback(pattern::Matcher& matcher) {
    const auto fake_quantize = as_type_ptr<op::v0::FakeQuantize>(matcher.get_match_root());
    if (!fake_quantize)
        return false;
    // Folding the data input covers both matched forms, a bare Constant and a Convert of a
    // Constant.
    const auto weights = util::constantfold_subgraph(fake_quantize->input_value(0));
    if (!weights)
        return false;
    const element::Type type = weights->get_element_type();
    std::array<ConstantPtr, 4> bounds;
    // bounds[0..1] hold the FakeQuantize input range (inputs 1 and 2), and bounds[2..3] hold the
    // output range (inputs 3 and 4).
    for (size_t i = 0; i < bounds.size(); ++i) {
        bounds[i] = as_type_ptr<Constant>(fake_quantize->get_input_node_shared_ptr(i + 1));
        // Bounds are read as the weights' float type: another type is declined, never reinterpreted.
        if (!bounds[i] || bounds[i]->get_element_type() != type)
            return false;
    }
    // Weights that are not f32, f16 or bf16 make this false, and the node is declined.
    const bool usable = with_float_type(type, [&]<class T>() {
        return is_usable_range(values_of<T>(bounds[0]), values_of<T>(bounds[1])) &&
               is_usable_range(values_of<T>(bounds[2]), values_of<T>(bounds[3]));
    });
    if (!usable)
        return false;
    // When the FakeQuantize already feeds a decompression chain, that chain is reused; otherwise
    // one is built from the levels.
    if (const auto chain = match_decompression_chain(fake_quantize))
        return compress_into_chain(fake_quantize, *chain, weights, bounds);
    return compress_by_levels(fake_quantize, weights, bounds);
}

}  // namespace

CompressWeightsWithFakeQuantize::CompressWeightsWithFakeQuantize() {
    const auto weights = make_wrap_type_pattern<Constant>();
    const auto weights_convert = make_wrap_type_pattern<op::v0::Convert>({weights});
    const auto weights_or = std::make_shared<pattern::op::Or>(OutputVector{weights, weights_convert});
    // The data input is a Constant or a Convert of one, and all four bounds must be Constants.
    const auto fake_quantize = make_wrap_type_pattern<op::v0::FakeQuantize>(
        {weights_or, make_wrap_type_pattern<Constant>(), make_wrap_type_pattern<Constant>(),
         make_wrap_type_pattern<Constant>(), make_wrap_type_pattern<Constant>()});
    register_matcher(std::make_shared<pattern::Matcher>(fake_quantize, "CompressWeightsWithFakeQuantize"),
                     fake_quantize_compression_callback);
}

// Registers both compressions in one pass, the FakeQuantize matcher first and then the FakeConvert
// matcher.
CompressQuantizeWeights::CompressQuantizeWeights() {
    add_matcher<CompressWeightsWithFakeQuantize>();
    add_matcher<CompressWeightsWithFakeConvert>();
}

}  // namespace qx::pass
