#pragma once
// What the user's tensors look like (InputTensorInfo, OutputTensorInfo) and what the model's
// own ports expect (InputModelInfo, OutputModelInfo). Each setter records a value for
// PrePostProcessor::build and returns the object itself; the objects belong to their
// PrePostProcessor and have no life of their own.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/element_type.hpp"
#include "quorvix/core/layout.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/preprocess/color_format.hpp"

namespace qx {
class Tensor;
}

namespace qx::preprocess {

namespace detail {
struct InputTensorRecord;
struct OutputTensorRecord;
}  // namespace detail

class InputTensorInfo {
public:
    InputTensorInfo();
    ~InputTensorInfo();
    InputTensorInfo(const InputTensorInfo&) = delete;
    InputTensorInfo& operator=(const InputTensorInfo&) = delete;

    // Differs from the model's type: converted after the steps.
    InputTensorInfo& set_element_type(const element::Type& type);
    // Differs from the model's layout: transposed after the steps.
    InputTensorInfo& set_layout(const Layout& layout);
    // Height and width (axes "H" and "W" of the tensor layout) of any size, or fixed ones.
    InputTensorInfo& set_spatial_dynamic_shape();
    InputTensorInfo& set_spatial_static_shape(size_t height, size_t width);
    InputTensorInfo& set_shape(const PartialShape& shape);
    // Multi-plane formats feed one input per plane; `sub_names` name them (default "Y", "UV"
    // or "Y", "U", "V"); other formats take no sub-names.
    InputTensorInfo& set_color_format(const ColorFormat& format,
                                      const std::vector<std::string>& sub_names = {});
    // Kept in the new input's runtime information under "memory_type" for devices.
    InputTensorInfo& set_memory_type(const std::string& memory_type);
    // The element type and shape of the tensor, replacing earlier ones.
    InputTensorInfo& set_from(const Tensor& tensor);

    const detail::InputTensorRecord& record() const { return *m_record; }

private:
    std::unique_ptr<detail::InputTensorRecord> m_record;
};

class OutputTensorInfo {
public:
    OutputTensorInfo();
    ~OutputTensorInfo();
    OutputTensorInfo(const OutputTensorInfo&) = delete;
    OutputTensorInfo& operator=(const OutputTensorInfo&) = delete;

    OutputTensorInfo& set_element_type(const element::Type& type);
    OutputTensorInfo& set_layout(const Layout& layout);

    const detail::OutputTensorRecord& record() const { return *m_record; }

private:
    std::unique_ptr<detail::OutputTensorRecord> m_record;
};

// The layout of the model's port; the default layout means "as the port says".
class InputModelInfo {
public:
    InputModelInfo& set_layout(const Layout& layout);
    const Layout& get_layout() const { return m_layout; }

private:
    Layout m_layout;
};

class OutputModelInfo {
public:
    OutputModelInfo& set_layout(const Layout& layout);
    const Layout& get_layout() const { return m_layout; }

private:
    Layout m_layout;
};

}  // namespace qx::preprocess
