#pragma once
// What the preprocess parts record, and the value that flows through the steps during build.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvix/base/element_type.hpp"
#include "quorvix/core/layout.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/preprocess/color_format.hpp"

namespace qx::preprocess::detail {

struct InputTensorRecord {
    enum class Spatial { UNSET, DYNAMIC, STATIC };

    std::optional<element::Type> type;
    std::optional<Layout> layout;
    std::optional<PartialShape> shape;
    Spatial spatial = Spatial::UNSET;
    size_t height = 0;
    size_t width = 0;
    ColorFormat color = ColorFormat::UNDEFINED;
    std::vector<std::string> sub_names;
    std::optional<std::string> memory_type;
};

struct OutputTensorRecord {
    std::optional<element::Type> type;
    std::optional<Layout> layout;
};

// The value between two steps and what the model's port expects at the end.
struct StepState {
    OutputVector planes;  // one value, or one per plane of a multi-plane image
    Layout layout;        // default: not known
    ColorFormat color = ColorFormat::UNDEFINED;
    element::Type model_type;
    PartialShape model_shape;
    Layout model_layout;

    Output<Node>& value() { return planes.front(); }
};

struct Step {
    std::string text;  // for the text dump
    std::function<void(StepState&)> apply;
};

struct StepList {
    std::vector<Step> steps;
};

bool is_multi_plane(ColorFormat format);
bool is_yuv(ColorFormat format);

// Steps the implicit conversions share with the recorded ones.
void convert_layout_to(StepState& state, const Layout& dst, const char* step);
void convert_type_to(StepState& state, const element::Type& type);

}  // namespace qx::preprocess::detail
