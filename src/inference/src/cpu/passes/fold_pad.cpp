// Pad nodes with zeros folded into the padding of the convolutions that read them (converters
// write explicit Pad nodes where a framework's "same" padding is asymmetric).
#include <algorithm>
#include <functional>
#include <optional>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/pad.hpp"

namespace qx::cpu::passes {

namespace {

struct SpatialPads {
    CoordinateDiff begin, end;  // one per spatial axis
};

// The spatial pads of a Pad that widens by zeros and leaves the batch and channel axes alone.
std::optional<SpatialPads> zero_spatial_pads(const op::util::PadBase& pad) {
    if (pad.get_pad_mode() != op::PadMode::CONSTANT || pad.get_input_partial_shape(0).rank().is_dynamic())
        return std::nullopt;
    if (pad.get_input_size() > 3) {
        const auto* value = plan::as_constant(pad.input_value(3));
        if (!value || shape_size(value->get_shape()) != 1 || value->cast_vector<double>()[0] != 0.0)
            return std::nullopt;
    }
    const CoordinateDiff begin = pad.get_pads_begin(), end = pad.get_pads_end();
    const size_t rank = pad.get_input_partial_shape(0).size();
    if (rank < 3 || begin.size() != rank || end.size() != rank || begin[0] || begin[1] || end[0] || end[1] ||
        std::any_of(begin.begin(), begin.end(), [](auto p) { return p < 0; }) ||
        std::any_of(end.begin(), end.end(), [](auto p) { return p < 0; }))
        return std::nullopt;
    return SpatialPads{{begin.begin() + 2, begin.end()}, {end.begin() + 2, end.end()}};
}

CoordinateDiff sum(const CoordinateDiff& a, const CoordinateDiff& b) {
    CoordinateDiff out(a.size());
    std::transform(a.begin(), a.end(), b.begin(), out.begin(), std::plus<>());
    return out;
}

// The convolution reading the Pad's input and padding by the sum, or null where that is not
// the same convolution (automatic padding, or a result of another shape).
std::shared_ptr<Node> padded_convolution(const Node& conv, const Output<Node>& data, const SpatialPads& pads) {
    const auto* base = dynamic_cast<const op::util::ConvolutionBase*>(&conv);
    const bool plain = is_type<op::v1::Convolution>(&conv) || is_type<op::v1::GroupConvolution>(&conv);
    if (!base || !plain ||
        (base->get_auto_pad() != op::PadType::EXPLICIT && base->get_auto_pad() != op::PadType::VALID) ||
        base->get_pads_begin().size() != pads.begin.size() || base->get_pads_end().size() != pads.end.size())
        return nullptr;
    // The clone validates at once, so it reads the padded data until its own pads are set: the
    // unpadded data may be shorter than the window.
    auto folded = conv.clone_with_new_inputs({conv.input_value(0), conv.input_value(1)});
    auto& attributes = static_cast<op::util::ConvolutionBase&>(*folded);
    attributes.set_auto_pad(op::PadType::EXPLICIT);
    attributes.set_pads_begin(sum(base->get_pads_begin(), pads.begin));
    attributes.set_pads_end(sum(base->get_pads_end(), pads.end));
    folded->set_argument(0, data);
    folded->validate_and_infer_types();
    if (folded->get_output_partial_shape(0) != conv.get_output_partial_shape(0))
        return nullptr;
    folded->set_friendly_name(conv.get_friendly_name());
    folded->get_rt_info() = conv.get_rt_info();
    return folded;
}

}  // namespace

bool FoldPadIntoConvolution::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        const auto* pad = dynamic_cast<const op::util::PadBase*>(node.get());
        const auto pads = pad ? zero_spatial_pads(*pad) : std::nullopt;
        if (!pads)
            continue;
        for (const auto& reader : node->output(0).get_target_inputs()) {
            if (reader.get_index() != 0)
                continue;
            const auto conv = reader.get_node()->shared_from_this();
            if (auto folded = padded_convolution(*conv, node->input_value(0), *pads)) {
                replace_node(conv, folded);
                changed = true;
            }
        }
    }
    return changed;
}

}  // namespace qx::cpu::passes
