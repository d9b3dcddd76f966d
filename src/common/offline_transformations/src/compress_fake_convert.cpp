// Weights -> FakeConvert stored in the 8-bit float type (see compress_quantize_weights.hpp).
#include <limits>

#include "quorvix/core/graph_util.hpp"
#include "quorvix/offline/compress_quantize_weights.hpp"
#include "quorvix/offline/pattern_helpers.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/fake_convert.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/pass/constant_folding.hpp"
#include "quorvix/pass/pattern/matcher.hpp"
#include "quorvix/pass/pattern/op/or.hpp"

namespace qx::pass {
namespace {

using op::v0::Constant;

// The shift input, unless missing, not a Constant, or a single 0.0.
std::shared_ptr<Constant> fake_convert_shift(const std::shared_ptr<op::v13::FakeConvert>& fake_convert) {
    // FakeConvert can be built with only data and scale; a node with no third input has no shift
    // to apply.
    if (fake_convert->get_input_size() < 3)
        return nullptr;
    // A shift made by a node other than a Constant yields nullptr, so the callback builds no
    // Subtract for it.
    const auto shift = as_type_ptr<Constant>(fake_convert->get_input_node_shared_ptr(2));
    if (!shift)
        return nullptr;
    float value = -1.0f;
    // Only a shift holding one value equal to 0.0 is dropped, which avoids a Subtract that does
    // nothing; a shift with several elements is kept whatever its values are.
    if (op::util::get_single_value(shift, value) && value == 0.0f)
        return nullptr;
    return shift;
}

// The largest finite value of an 8-bit float type: FakeConvert saturates there, while Convert
// gives infinity or NaN beyond it.
double largest_finite(const element::Type& type) {
    if (type == element::f8e4m3)
        return 448.0;
    if (type == element::f8e5m2)
        return 57344.0;
    // Any other destination gets the largest double, so the Clamp built from it does not limit the
    // values.
    return std::numeric_limits<double>::max();
}

// Replaces a FakeConvert on constant weights with the weights folded to 8-bit float codes. These
// are decompressed by Convert, then an optional Subtract of the negated shift, then a Multiply by
// 1/scale. Example with f8e4m3, scale 2 and no shift: a weight of 300 becomes 600, is clamped to
// 448 and stored as 448, then restored as 448 * 0.5 = 224. Returns false when any folding fails.
bool fake_convert_compression_callback(const std::shared_ptr<Node>& weights_pattern, pattern::Matcher& matcher) {
    const auto fake_convert = as_type_ptr<op::v13::FakeConvert>(matcher.get_match_root());
    if (!fake_convert)
        return false;
    // This is always the matched Constant, even when the pattern went through a Convert; that
    // Convert is not reused.
    const auto weights = matcher.get_pattern_map().at(weights_pattern);
    const Output<Node> scale = fake_convert->input_value(1);
    // Collects the nodes whose runtime info is copied onto every node this callback creates.
    NodeVector sources{weights, fake_convert, scale.get_node_shared_ptr()};
    const element::Type input_type = fake_convert->get_input_element_type(0);

    Output<Node> data = weights;
    if (weights->get_output_element_type(0) != input_type)
        data = std::make_shared<op::v0::Convert>(weights, input_type);
    // The forward mapping is weights * scale - shift, clamped and then converted, which matches
    // what FakeConvert computes.
    std::shared_ptr<Node> scaled = std::make_shared<op::v1::Multiply>(data, scale);
    const auto shift = fake_convert_shift(fake_convert);
    if (shift) {
        sources.push_back(shift);
        scaled = std::make_shared<op::v1::Subtract>(scaled, shift);
    }
    const element::Type destination(fake_convert->get_destination_type());
    const double limit = largest_finite(destination);
    // The Clamp comes before the Convert so that weights out of range saturate the way FakeConvert
    // does.
    const auto saturated = std::make_shared<op::v0::Clamp>(scaled, -limit, limit);
    const auto compressed =
        util::constantfold_subgraph(std::make_shared<op::v0::Convert>(saturated, destination)->output(0));
    if (!compressed)
        return false;
    NodeVector made{compressed};
    // make_and_record creates the node and appends it to `made`, so runtime info reaches it at the
    // end.
    const auto convert_back = make_and_record<op::v0::Convert>(made, compressed, input_type);
    // The -1 exponent takes the scale's own element type so that Power(scale, -1) can fold to the
    // reciprocal.
    const auto minus_one = std::make_shared<Constant>(scale.get_element_type(), Shape{}, std::vector<float>{-1.0f});
    const auto reciprocal_scale = util::constantfold_subgraph(std::make_shared<op::v1::Power>(scale, minus_one)->output(0));
    if (!reciprocal_scale)
        return false;
    made.push_back(reciprocal_scale);
    Output<Node> restored = convert_back;
    if (shift) {
        // Subtracting the negated shift adds the shift back, which undoes the forward Subtract:
        // (code + shift) / scale.
        const auto negated_shift = util::constantfold_subgraph(std::make_shared<op::v0::Negative>(shift)->output(0));
        if (!negated_shift)
            return false;
        made.push_back(negated_shift);
        restored = make_and_record<op::v1::Subtract>(made, convert_back, negated_shift);
    }
    const auto multiply = make_and_record<op::v1::Multiply>(made, restored, reciprocal_scale);
    compressed->set_friendly_name(scaled->get_friendly_name());
    // The final Multiply takes over the FakeConvert's name, so the consumers see the same name
    // after replace_node.
    multiply->set_friendly_name(fake_convert->get_friendly_name());
    copy_runtime_info(sources, made);
    replace_node(fake_convert, multiply);
    return true;
}

}  // namespace

// The data input matches either a Constant or a Convert of a Constant. The Or at the root accepts
// FakeConvert with three Constant inputs or with two.
CompressWeightsWithFakeConvert::CompressWeightsWithFakeConvert() {
    const auto weights = make_wrap_type_pattern<Constant>();
    const auto weights_convert = make_wrap_type_pattern<op::v0::Convert>({weights});
    const auto weights_or = std::make_shared<pattern::op::Or>(OutputVector{weights, weights_convert});
    const auto with_shift = make_wrap_type_pattern<op::v13::FakeConvert>(
        {weights_or, make_wrap_type_pattern<Constant>(), make_wrap_type_pattern<Constant>()});
    const auto without_shift =
        make_wrap_type_pattern<op::v13::FakeConvert>({weights_or, make_wrap_type_pattern<Constant>()});
    const auto root = std::make_shared<pattern::op::Or>(OutputVector{with_shift, without_shift});
    // The lambda captures the weights pattern so that the callback can look up the matched
    // Constant in the pattern map.
    register_matcher(std::make_shared<pattern::Matcher>(root, "CompressWeightsWithFakeConvert"),
                     [weights](pattern::Matcher& matcher) { return fake_convert_compression_callback(weights, matcher); });
}

}  // namespace qx::pass
