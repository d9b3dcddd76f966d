#pragma once
// The ordered conversion steps between the user's tensor and the model's port. Each method
// records one step and returns the list itself; PrePostProcessor::build applies them in the
// order recorded. Arguments are checked where they can be on their own; everything that depends
// on the tensor (layout, channels, element type) is checked by build, naming the port.

#include <functional>
#include <memory>
#include <vector>

#include "quorvix/base/element_type.hpp"
#include "quorvix/core/layout.hpp"
#include "quorvix/core/node_output.hpp"
#include "quorvix/op/util/pad_base.hpp"
#include "quorvix/preprocess/color_format.hpp"

namespace qx::preprocess {

namespace detail {
struct StepList;
}

// A step written by the user: takes the current value and returns the next one.
using CustomStep = std::function<Output<Node>(const Output<Node>& node)>;

class PreProcessSteps {
public:
    PreProcessSteps();
    ~PreProcessSteps();
    PreProcessSteps(const PreProcessSteps&) = delete;
    PreProcessSteps& operator=(const PreProcessSteps&) = delete;

    // Subtract / divide by one value, or by one value per channel (axis "C"). Real types only.
    PreProcessSteps& mean(float value);
    PreProcessSteps& mean(const std::vector<float>& values);
    PreProcessSteps& scale(float value);
    PreProcessSteps& scale(const std::vector<float>& values);
    // element::dynamic: the model input's type.
    PreProcessSteps& convert_element_type(const element::Type& type = element::dynamic);
    PreProcessSteps& custom(const CustomStep& step);
    PreProcessSteps& convert_color(const ColorFormat& dst_format);
    // To the given size, or (without one) to the model input's height and width.
    PreProcessSteps& resize(ResizeAlgorithm alg, size_t dst_height, size_t dst_width);
    PreProcessSteps& resize(ResizeAlgorithm alg);
    // Elements begin[i] <= x < end[i] of each axis; negative bounds count from the end.
    PreProcessSteps& crop(const std::vector<int>& begin, const std::vector<int>& end);
    PreProcessSteps& convert_layout(const Layout& dst_layout = {});
    PreProcessSteps& convert_layout(const std::vector<uint64_t>& dims);
    PreProcessSteps& reverse_channels();
    // One fill value, or one per channel; REFLECT and SYMMETRIC ignore the value.
    PreProcessSteps& pad(const std::vector<int>& pads_begin,
                         const std::vector<int>& pads_end,
                         float value,
                         op::PadMode mode);
    PreProcessSteps& pad(const std::vector<int>& pads_begin,
                         const std::vector<int>& pads_end,
                         const std::vector<float>& values,
                         op::PadMode mode);

    const detail::StepList& steps() const { return *m_steps; }

private:
    std::unique_ptr<detail::StepList> m_steps;
};

class PostProcessSteps {
public:
    PostProcessSteps();
    ~PostProcessSteps();
    PostProcessSteps(const PostProcessSteps&) = delete;
    PostProcessSteps& operator=(const PostProcessSteps&) = delete;

    // element::dynamic: the model output's type.
    PostProcessSteps& convert_element_type(const element::Type& type = element::dynamic);
    PostProcessSteps& convert_layout(const Layout& dst_layout = {});
    PostProcessSteps& convert_layout(const std::vector<uint64_t>& dims);
    PostProcessSteps& custom(const CustomStep& step);

    const detail::StepList& steps() const { return *m_steps; }

private:
    std::unique_ptr<detail::StepList> m_steps;
};

}  // namespace qx::preprocess
