// The pre- and post-processing steps: each records a text and a function that extends the graph
// from the current value. The functions run in PrePostProcessor::build and only create new
// nodes; they never edit the model.

#include "quorvix/preprocess/steps.hpp"

#include <numeric>
#include <sstream>

#include "records.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/i420_to_bgr.hpp"
#include "quorvix/op/i420_to_rgb.hpp"
#include "quorvix/op/interpolate.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/nv12_to_bgr.hpp"
#include "quorvix/op/nv12_to_rgb.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/transpose.hpp"

namespace qx::preprocess {

namespace detail {

// Only these formats arrive as separate planes, each becoming its own parameter.
bool is_multi_plane(ColorFormat format) {
    return format == ColorFormat::NV12_TWO_PLANES || format == ColorFormat::I420_THREE_PLANES;
}

bool is_yuv(ColorFormat format) {
    return format == ColorFormat::NV12_SINGLE_PLANE || format == ColorFormat::NV12_TWO_PLANES ||
           format == ColorFormat::I420_SINGLE_PLANE || format == ColorFormat::I420_THREE_PLANES;
}

namespace {

// A 1-D i64 constant whose length is the number of values.
Output<Node> i64_constant(const std::vector<int64_t>& values) {
    return std::make_shared<op::v0::Constant>(element::i64, Shape{values.size()}, values);
}

template <class T>
std::string list_text(const std::vector<T>& values) {
    std::ostringstream s;
    s << "(";
    for (size_t i = 0; i < values.size(); ++i)
        s << (i ? ", " : "") << values[i];
    s << ")";
    return s.str();
}

// The steps below need one value of known rank (a multi-plane image must be converted first).
int64_t static_rank(StepState& state, const char* step) {
    // A multi-plane value has no single tensor to work on, so these helpers refuse it until
    // convert_color merges the planes.
    QX_ASSERT(state.planes.size() == 1, step, " cannot work on a multi-plane ", state.color,
              " image: convert its colour first");
    const auto rank = state.value().get_partial_shape().rank();
    QX_ASSERT(rank.is_static(), step, " needs a tensor of known rank");
    return rank.get_length();
}

int64_t axis_of(StepState& state, const std::string& name, const char* step) {
    const auto rank = static_rank(state, step);
    QX_ASSERT(state.layout.has_name(name), step, " needs a layout with axis '", name,
              "', the tensor's layout is '", state.layout.to_string(), "'");
    const auto names = state.layout.axis_names(rank);
    // The index is the axis name's position in the layout's names for this rank, e.g. C in NCHW
    // gives 1.
    return std::find(names.begin(), names.end(), name) - names.begin();
}

// The per-channel shape [1, .., C, .., 1] of `count` values; one value gives a scalar.
Shape channel_shape(StepState& state, size_t count, const char* step) {
    // A single value becomes a scalar and applies to every element; otherwise, e.g. 3 values on
    // NCHW give [1,3,1,1].
    if (count == 1)
        return Shape{};
    const auto axis = axis_of(state, "C", step);
    const auto channels = state.value().get_partial_shape()[axis];
    // A static channel count must equal the number of values; a dynamic one accepts any count.
    QX_ASSERT(channels.is_dynamic() || static_cast<size_t>(channels.get_length()) == count, step,
              " got ", count, " values for ", channels, " channels");
    Shape shape(static_cast<size_t>(static_rank(state, step)), 1);
    shape[static_cast<size_t>(axis)] = count;
    return shape;
}

template <class Op>
void apply_per_channel(StepState& state, const std::vector<float>& values, const char* step) {
    // The constant takes the tensor's own real type; integer tensors must be converted first.
    QX_ASSERT(!values.empty(), step, " needs at least one value");
    const auto shape = channel_shape(state, values.size(), step);
    const auto type = state.value().get_element_type();
    QX_ASSERT(type.is_real(), step, " needs a real element type, the tensor is ", type,
              ": convert the element type first");
    const auto constant = std::make_shared<op::v0::Constant>(type, shape, values);
    state.value() = std::make_shared<Op>(state.value(), constant);
}

Output<Node> reverse_axis(const Output<Node>& value, int64_t axis, int64_t size) {
    std::vector<int64_t> indices(static_cast<size_t>(size));
    // Filling from the back gives descending indices, e.g. size 3 gives [2,1,0], which Gather uses
    // to reverse the axis.
    std::iota(indices.rbegin(), indices.rend(), 0);
    return std::make_shared<op::v8::Gather>(value, i64_constant(indices), i64_constant({axis}));
}

int64_t static_channels(StepState& state, const char* step) {
    const auto axis = axis_of(state, "C", step);
    const auto channels = state.value().get_partial_shape()[axis];
    // The index list for the Gather needs the exact channel count.
    QX_ASSERT(channels.is_static(), step, " needs a known number of channels");
    return channels.get_length();
}

void reverse_channels(StepState& state, const char* step) {
    const auto axis = axis_of(state, "C", step);
    state.value() = reverse_axis(state.value(), axis, static_channels(state, step));
}

bool is_rgb_like(ColorFormat f) {
    return f == ColorFormat::RGB || f == ColorFormat::BGR;
}

bool is_rgbx_like(ColorFormat f) {
    return f == ColorFormat::RGBX || f == ColorFormat::BGRX;
}

bool red_first(ColorFormat f) {
    return f == ColorFormat::RGB || f == ColorFormat::RGBX;
}

// Luma with the ITU-R BT.601 weights, computed in f32 for integer tensors and rounded back.
void to_gray(StepState& state, const char* step) {
    const auto axis = axis_of(state, "C", step);
    // Only three-channel input is accepted, so an RGBX image must be converted to RGB or BGR
    // first.
    QX_ASSERT(static_channels(state, step) == 3, step, " to GRAY needs 3 channels");
    const auto type = state.value().get_element_type();
    const auto work_type = type.is_real() ? type : element::f32;
    std::vector<float> weights{0.299f, 0.587f, 0.114f};
    // For BGR, channel 0 is blue, so the red and blue weights are swapped to [0.114, 0.587,
    // 0.299].
    if (!red_first(state.color))
        std::swap(weights[0], weights[2]);
    Output<Node> value = state.value();
    if (work_type != type)
        value = std::make_shared<op::v0::Convert>(value, work_type);
    Shape shape(static_cast<size_t>(static_rank(state, step)), 1);
    shape[static_cast<size_t>(axis)] = 3;
    value = std::make_shared<op::v1::Multiply>(
        value, std::make_shared<op::v0::Constant>(work_type, shape, weights));
    // Multiplying then summing over C with keep_dims leaves a one-channel tensor, e.g. [1,3,H,W]
    // becomes [1,1,H,W].
    value = std::make_shared<op::v1::ReduceSum>(value, i64_constant({axis}), true);
    if (work_type != type)
        value = std::make_shared<op::v0::Convert>(value, type);
    state.value() = value;
}

void from_yuv(StepState& state, ColorFormat dst) {
    const bool rgb = dst == ColorFormat::RGB;
    const auto& p = state.planes;
    Output<Node> out;
    // The case picks the op form for one, two or three planes; the default covers
    // I420_THREE_PLANES, since only YUV sources get here.
    switch (state.color) {
    case ColorFormat::NV12_SINGLE_PLANE:
        out = rgb ? Output<Node>(std::make_shared<op::v8::NV12toRGB>(p[0]))
                  : Output<Node>(std::make_shared<op::v8::NV12toBGR>(p[0]));
        break;
    case ColorFormat::NV12_TWO_PLANES:
        out = rgb ? Output<Node>(std::make_shared<op::v8::NV12toRGB>(p[0], p[1]))
                  : Output<Node>(std::make_shared<op::v8::NV12toBGR>(p[0], p[1]));
        break;
    case ColorFormat::I420_SINGLE_PLANE:
        out = rgb ? Output<Node>(std::make_shared<op::v8::I420toRGB>(p[0]))
                  : Output<Node>(std::make_shared<op::v8::I420toBGR>(p[0]));
        break;
    default:
        out = rgb ? Output<Node>(std::make_shared<op::v8::I420toRGB>(p[0], p[1], p[2]))
                  : Output<Node>(std::make_shared<op::v8::I420toBGR>(p[0], p[1], p[2]));
        break;
    }
    // The planes collapse into one value, and the result's layout is set to NHWC.
    state.planes = {out};
    state.layout = Layout("NHWC");
}

void convert_color(StepState& state, ColorFormat dst) {
    const char* step = "convert_color";
    const auto src = state.color;
    QX_ASSERT(src != ColorFormat::UNDEFINED, step,
              " needs the tensor's colour format: set it with set_color_format");
    // Converting to the same format adds no nodes.
    if (src == dst)
        return;
    if (is_yuv(src)) {
        QX_ASSERT(is_rgb_like(dst), "Colour conversion from ", src, " to ", dst,
                  " is not supported: YUV images convert to RGB or BGR");
        from_yuv(state, dst);
    } else if (is_rgbx_like(src) && is_rgb_like(dst)) {
        const auto axis = axis_of(state, "C", step);
        // Slicing channels 0 to 3 drops X; e.g. BGRX to RGB slices to BGR and then reverses the
        // channels.
        state.value() = std::make_shared<op::v8::Slice>(state.value(), i64_constant({0}),
                                                        i64_constant({3}), i64_constant({1}),
                                                        i64_constant({axis}));
        if (red_first(src) != red_first(dst))
            reverse_channels(state, step);
    } else if (is_rgb_like(src) && is_rgb_like(dst)) {
        reverse_channels(state, step);
    } else if (is_rgb_like(src) && dst == ColorFormat::GRAY) {
        to_gray(state, step);
    } else {
        QX_THROW("Colour conversion from ", src, " to ", dst, " is not supported");
    }
    // The colour is updated only after a conversion succeeded, so a throw leaves it unchanged.
    state.color = dst;
}

op::util::InterpolateBase::InterpolateAttrs resize_attrs(ResizeAlgorithm alg) {
    using Base = op::util::InterpolateBase;
    Base::InterpolateAttrs attrs;
    // Sizes are given directly and half-pixel mapping is the default; nearest uses asymmetric
    // mapping with floor instead, and cubic uses the coefficient -0.75.
    attrs.shape_calculation_mode = Base::ShapeCalcMode::SIZES;
    attrs.coordinate_transformation_mode = Base::CoordinateTransformMode::HALF_PIXEL;
    switch (alg) {
    case ResizeAlgorithm::RESIZE_LINEAR:
        attrs.mode = Base::InterpolateMode::LINEAR_ONNX;
        break;
    case ResizeAlgorithm::RESIZE_CUBIC:
        attrs.mode = Base::InterpolateMode::CUBIC;
        attrs.cube_coeff = -0.75;
        break;
    case ResizeAlgorithm::RESIZE_NEAREST:
        attrs.mode = Base::InterpolateMode::NEAREST;
        attrs.coordinate_transformation_mode = Base::CoordinateTransformMode::ASYMMETRIC;
        attrs.nearest_mode = Base::NearestMode::FLOOR;
        break;
    case ResizeAlgorithm::RESIZE_BILINEAR_PILLOW:
        attrs.mode = Base::InterpolateMode::BILINEAR_PILLOW;
        break;
    case ResizeAlgorithm::RESIZE_BICUBIC_PILLOW:
        attrs.mode = Base::InterpolateMode::BICUBIC_PILLOW;
        break;
    }
    return attrs;
}

// The model's height and width, which must be known.
std::pair<int64_t, int64_t> model_spatial_size(StepState& state) {
    // The model's own layout is preferred; when it is unknown, the tensor's current layout is used
    // to find H and W in the model shape.
    const Layout& layout = state.model_layout.empty() ? state.layout : state.model_layout;
    const auto rank = state.model_shape.rank();
    QX_ASSERT(rank.is_static() && layout.has_name("H") && layout.has_name("W"),
              "resize without a size needs the model's height and width: the model's layout is '",
              layout.to_string(), "'");
    const auto names = layout.axis_names(rank.get_length());
    const auto h = state.model_shape[std::find(names.begin(), names.end(), "H") - names.begin()];
    const auto w = state.model_shape[std::find(names.begin(), names.end(), "W") - names.begin()];
    QX_ASSERT(h.is_static() && w.is_static(),
              "resize without a size needs the model's height and width, which are not known: ",
              state.model_shape);
    return {h.get_length(), w.get_length()};
}

void resize(StepState& state, ResizeAlgorithm alg, std::optional<std::pair<int64_t, int64_t>> size) {
    const char* step = "resize";
    // The axes come from the current tensor's layout, so it must name H and W even when the target
    // size is given.
    const auto h_axis = axis_of(state, "H", step);
    const auto w_axis = axis_of(state, "W", step);
    const auto [height, width] = size ? *size : model_spatial_size(state);
    // The Interpolate changes only the H and W axes, to the given size or the model's.
    state.value() = std::make_shared<op::v11::Interpolate>(
        state.value(), i64_constant({height, width}), i64_constant({h_axis, w_axis}),
        resize_attrs(alg));
}

void crop(StepState& state, const std::vector<int>& begin, const std::vector<int>& end) {
    const auto rank = static_cast<size_t>(static_rank(state, "crop"));
    QX_ASSERT(begin.size() == rank && end.size() == rank, "crop needs one begin and one end per axis (",
              rank, "), got ", begin.size(), " and ", end.size());
    // One begin and one end per axis, always with step 1.
    state.value() = std::make_shared<op::v8::Slice>(
        state.value(), i64_constant({begin.begin(), begin.end()}),
        i64_constant({end.begin(), end.end()}), i64_constant(std::vector<int64_t>(rank, 1)));
}

void transpose(StepState& state, const std::vector<int64_t>& order) {
    std::vector<int64_t> identity(order.size());
    std::iota(identity.begin(), identity.end(), 0);
    // An identity order, e.g. [0,1,2,3], adds no Transpose node.
    if (order != identity)
        state.value() = std::make_shared<op::v1::Transpose>(state.value(), i64_constant(order));
}

void convert_layout_dims(StepState& state, const std::vector<uint64_t>& dims) {
    const auto rank = static_rank(state, "convert_layout");
    QX_ASSERT(static_cast<int64_t>(dims.size()) == rank, "convert_layout needs one index per axis (",
              rank, "), got ", dims.size());
    const std::vector<int64_t> order(dims.begin(), dims.end());
    // The layout is permuted along with the data; an unknown layout stays unknown.
    const Layout layout = state.layout.empty() ? Layout() : layout::apply_permutation(state.layout, order);
    transpose(state, order);
    state.layout = layout;
}

void pad(StepState& state,
         const std::vector<int>& begin,
         const std::vector<int>& end,
         const std::vector<float>& values,
         op::PadMode mode) {
    const char* step = "pad";
    const auto rank = static_cast<size_t>(static_rank(state, step));
    QX_ASSERT(begin.size() == rank && end.size() == rank, "pad needs one begin and one end per axis (",
              rank, "), got ", begin.size(), " and ", end.size());
    QX_ASSERT(!values.empty(), "pad needs at least one fill value");
    const auto type = state.value().get_element_type();
    const auto pads_begin = i64_constant({begin.begin(), begin.end()});
    const auto pads_end = i64_constant({end.begin(), end.end()});
    const auto fill = [&](float v) { return std::make_shared<op::v0::Constant>(type, Shape{}, std::vector<float>{v}); };
    // A non-constant mode, or a single value, needs just one Pad; only the first value is passed
    // as its fill.
    if (mode != op::PadMode::CONSTANT || values.size() == 1) {
        state.value() = std::make_shared<op::v12::Pad>(state.value(), pads_begin, pads_end,
                                                       fill(values.front()), mode);
        return;
    }
    // One value per channel: pad a mask alongside the data and select the channel's value
    // wherever the mask marks a new element.
    const auto shape = channel_shape(state, values.size(), step);
    const auto per_channel = std::make_shared<op::v0::Constant>(type, shape, values);
    // A u8 zero tensor shaped like the data is padded with 1, so after conversion the mask is true
    // exactly on the new border elements.
    const auto zeros = std::make_shared<op::v3::Broadcast>(
        std::make_shared<op::v0::Constant>(element::u8, Shape{}, std::vector<int>{0}),
        std::make_shared<op::v3::ShapeOf>(state.value()));
    const auto mask = std::make_shared<op::v0::Convert>(
        std::make_shared<op::v12::Pad>(zeros, pads_begin, pads_end,
                                       std::make_shared<op::v0::Constant>(element::u8, Shape{},
                                                                          std::vector<int>{1}),
                                       op::PadMode::CONSTANT),
        element::boolean);
    // The data is padded with 0, and Select then takes per_channel, e.g. shape [1,3,1,1] for NCHW,
    // wherever the mask is true.
    const auto padded = std::make_shared<op::v12::Pad>(state.value(), pads_begin, pads_end,
                                                       fill(0), op::PadMode::CONSTANT);
    state.value() = std::make_shared<op::v1::Select>(mask, per_channel, padded);
}

void custom(StepState& state, const CustomStep& step) {
    QX_ASSERT(static_cast<bool>(step), "A custom step has no function");
    // Checked only for its assertions: the custom function must get one value of known rank.
    static_rank(state, "custom");
    const auto result = step(state.value());
    // A default-constructed output has no node, and storing it would break every later step.
    QX_ASSERT(result.get_node(), "A custom step returned no value");
    state.value() = result;
}

}  // namespace

void convert_layout_to(StepState& state, const Layout& dst, const char* step) {
    // Without the current layout there is no permutation to compute, so the tensor's or the
    // model's layout must be set.
    QX_ASSERT(!state.layout.empty(), step, " to '", dst.to_string(),
              "' needs the layout it converts from: set the tensor's or the model's layout");
    const auto rank = static_rank(state, step);
    transpose(state, layout::find_permutation(state.layout, rank, dst));
    state.layout = dst;
}

void convert_type_to(StepState& state, const element::Type& type) {
    QX_ASSERT(type != element::dynamic, "The element type to convert to is not known");
    // Nothing is added when the type already matches.
    if (state.value().get_element_type() != type)
        state.value() = std::make_shared<op::v0::Convert>(state.value(), type);
}

}  // namespace detail

using detail::StepState;

namespace {

std::string layout_text(const Layout& layout) {
    return "(" + layout.to_string() + ")";
}

std::string type_text(const element::Type& type) {
    // A dynamic type means "the model's type", resolved at build time.
    return type == element::dynamic ? "(the model's type)" : "(" + type.to_string() + ")";
}

// The steps that pre- and post-processing share.
detail::Step convert_element_type_step(const element::Type& type) {
    return {"convert_element_type " + type_text(type), [type](StepState& s) {
                // A dynamic type becomes the model side's type: the parameter's type for inputs,
                // and for outputs the type the model produces.
                detail::convert_type_to(s, type == element::dynamic ? s.model_type : type);
            }};
}

detail::Step convert_layout_step(const Layout& dst) {
    return {"convert_layout " + layout_text(dst), [dst](StepState& s) {
                // An empty target means the model layout, which for outputs is the tensor's
                // requested layout.
                const Layout& target = dst.empty() ? s.model_layout : dst;
                QX_ASSERT(!target.empty(), "convert_layout needs a layout: give one or set the model's");
                detail::convert_layout_to(s, target, "convert_layout");
            }};
}

detail::Step convert_layout_step(const std::vector<uint64_t>& dims) {
    return {"convert_layout " + detail::list_text(dims),
            [dims](StepState& s) { detail::convert_layout_dims(s, dims); }};
}

detail::Step custom_step(const CustomStep& step) {
    return {"custom", [step](StepState& s) { detail::custom(s, step); }};
}

}  // namespace

PreProcessSteps::PreProcessSteps() : m_steps(std::make_unique<detail::StepList>()) {}
PreProcessSteps::~PreProcessSteps() = default;

PreProcessSteps& PreProcessSteps::mean(float value) {
    return mean(std::vector<float>{value});
}

PreProcessSteps& PreProcessSteps::mean(const std::vector<float>& values) {
    // Checked while recording so a bad call fails right away rather than at build.
    QX_ASSERT(!values.empty(), "mean needs at least one value");
    m_steps->steps.push_back({"mean " + detail::list_text(values), [values](StepState& s) {
                                  detail::apply_per_channel<op::v1::Subtract>(s, values, "mean");
                              }});
    return *this;
}

PreProcessSteps& PreProcessSteps::scale(float value) {
    return scale(std::vector<float>{value});
}

PreProcessSteps& PreProcessSteps::scale(const std::vector<float>& values) {
    QX_ASSERT(!values.empty(), "scale needs at least one value");
    // A zero divisor is rejected while recording, before any graph exists.
    for (const float v : values)
        QX_ASSERT(v != 0.0f, "scale cannot divide by 0");
    m_steps->steps.push_back({"scale " + detail::list_text(values), [values](StepState& s) {
                                  detail::apply_per_channel<op::v1::Divide>(s, values, "scale");
                              }});
    return *this;
}

PreProcessSteps& PreProcessSteps::convert_element_type(const element::Type& type) {
    m_steps->steps.push_back(convert_element_type_step(type));
    return *this;
}

PreProcessSteps& PreProcessSteps::custom(const CustomStep& step) {
    m_steps->steps.push_back(custom_step(step));
    return *this;
}

PreProcessSteps& PreProcessSteps::convert_color(const ColorFormat& dst_format) {
    std::ostringstream text;
    text << "convert_color (" << dst_format << ")";
    m_steps->steps.push_back({text.str(), [dst_format](StepState& s) { detail::convert_color(s, dst_format); }});
    return *this;
}

PreProcessSteps& PreProcessSteps::resize(ResizeAlgorithm alg, size_t dst_height, size_t dst_width) {
    // Sizes are checked here since the lambda runs only at build time.
    QX_ASSERT(dst_height > 0 && dst_width > 0, "resize needs a height and width above 0");
    std::ostringstream text;
    text << "resize (" << alg << ", " << dst_height << "x" << dst_width << ")";
    const auto size = std::make_pair(static_cast<int64_t>(dst_height), static_cast<int64_t>(dst_width));
    m_steps->steps.push_back({text.str(), [alg, size](StepState& s) { detail::resize(s, alg, size); }});
    return *this;
}

PreProcessSteps& PreProcessSteps::resize(ResizeAlgorithm alg) {
    std::ostringstream text;
    text << "resize (" << alg << ", the model's size)";
    m_steps->steps.push_back({text.str(), [alg](StepState& s) { detail::resize(s, alg, std::nullopt); }});
    return *this;
}

PreProcessSteps& PreProcessSteps::crop(const std::vector<int>& begin, const std::vector<int>& end) {
    m_steps->steps.push_back({"crop " + detail::list_text(begin) + " " + detail::list_text(end),
                              [begin, end](StepState& s) { detail::crop(s, begin, end); }});
    return *this;
}

PreProcessSteps& PreProcessSteps::convert_layout(const Layout& dst_layout) {
    m_steps->steps.push_back(convert_layout_step(dst_layout));
    return *this;
}

PreProcessSteps& PreProcessSteps::convert_layout(const std::vector<uint64_t>& dims) {
    m_steps->steps.push_back(convert_layout_step(dims));
    return *this;
}

PreProcessSteps& PreProcessSteps::reverse_channels() {
    m_steps->steps.push_back({"reverse_channels", [](StepState& s) {
                                  detail::reverse_channels(s, "reverse_channels");
                                  // The channel swap also swaps RGB and BGR in the recorded
                                  // colour, so a later convert_color knows the order; other colour
                                  // formats keep their name.
                                  if (s.color == ColorFormat::RGB || s.color == ColorFormat::BGR)
                                      s.color = s.color == ColorFormat::RGB ? ColorFormat::BGR : ColorFormat::RGB;
                              }});
    return *this;
}

PreProcessSteps& PreProcessSteps::pad(const std::vector<int>& pads_begin,
                                      const std::vector<int>& pads_end,
                                      float value,
                                      op::PadMode mode) {
    return pad(pads_begin, pads_end, std::vector<float>{value}, mode);
}

PreProcessSteps& PreProcessSteps::pad(const std::vector<int>& pads_begin,
                                      const std::vector<int>& pads_end,
                                      const std::vector<float>& values,
                                      op::PadMode mode) {
    std::ostringstream text;
    text << "pad " << detail::list_text(pads_begin) << " " << detail::list_text(pads_end) << " "
         << detail::list_text(values) << " " << mode;
    // The lambda copies the vectors and mode, so it stays valid after this call returns.
    m_steps->steps.push_back({text.str(), [=](StepState& s) {
                                  detail::pad(s, pads_begin, pads_end, values, mode);
                              }});
    return *this;
}

// Post-processing offers only the steps that need no colour or model size: element type, layout
// and custom.
PostProcessSteps::PostProcessSteps() : m_steps(std::make_unique<detail::StepList>()) {}
PostProcessSteps::~PostProcessSteps() = default;

PostProcessSteps& PostProcessSteps::convert_element_type(const element::Type& type) {
    m_steps->steps.push_back(convert_element_type_step(type));
    return *this;
}

PostProcessSteps& PostProcessSteps::convert_layout(const Layout& dst_layout) {
    m_steps->steps.push_back(convert_layout_step(dst_layout));
    return *this;
}

PostProcessSteps& PostProcessSteps::convert_layout(const std::vector<uint64_t>& dims) {
    m_steps->steps.push_back(convert_layout_step(dims));
    return *this;
}

PostProcessSteps& PostProcessSteps::custom(const CustomStep& step) {
    m_steps->steps.push_back(custom_step(step));
    return *this;
}

}  // namespace qx::preprocess
