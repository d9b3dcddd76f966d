// Recording of the tensor and model settings; build() reads them.

#include "quorvix/preprocess/tensor_info.hpp"

#include "records.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::preprocess {

namespace {

// The table is indexed by the ColorFormat's integer value, so each name's position must match its
// enumerator's value.
const char* const color_names[] = {"UNDEFINED", "NV12_SINGLE_PLANE", "NV12_TWO_PLANES",
                                   "I420_SINGLE_PLANE", "I420_THREE_PLANES", "RGB", "BGR",
                                   "GRAY", "RGBX", "BGRX"};
const char* const resize_names[] = {"RESIZE_LINEAR", "RESIZE_CUBIC", "RESIZE_NEAREST",
                                    "RESIZE_BILINEAR_PILLOW", "RESIZE_BICUBIC_PILLOW"};

}  // namespace

std::ostream& operator<<(std::ostream& s, ColorFormat format) {
    const auto i = static_cast<size_t>(format);
    // Values past the end of the table print "?" instead of reading beyond it.
    return s << (i < std::size(color_names) ? color_names[i] : "?");
}

std::ostream& operator<<(std::ostream& s, ResizeAlgorithm algorithm) {
    const auto i = static_cast<size_t>(algorithm);
    return s << (i < std::size(resize_names) ? resize_names[i] : "?");
}

// The record lives on the heap behind a unique_ptr. The destructor is defined here, where
// records.hpp makes the record type complete, which unique_ptr needs in order to delete it.
InputTensorInfo::InputTensorInfo() : m_record(std::make_unique<detail::InputTensorRecord>()) {}
InputTensorInfo::~InputTensorInfo() = default;

// Each setter overwrites one record field and returns *this so calls can chain; a later call
// replaces the value from an earlier one.
InputTensorInfo& InputTensorInfo::set_element_type(const element::Type& type) {
    m_record->type = type;
    return *this;
}

InputTensorInfo& InputTensorInfo::set_layout(const Layout& layout) {
    m_record->layout = layout;
    return *this;
}

InputTensorInfo& InputTensorInfo::set_spatial_dynamic_shape() {
    // Only the spatial mode changes here; height and width keep any values from an earlier static
    // call.
    m_record->spatial = detail::InputTensorRecord::Spatial::DYNAMIC;
    return *this;
}

InputTensorInfo& InputTensorInfo::set_spatial_static_shape(size_t height, size_t width) {
    // Rejects a zero in either dimension, e.g. (0, 224).
    QX_ASSERT(height > 0 && width > 0, "A spatial shape needs a height and width above 0");
    m_record->spatial = detail::InputTensorRecord::Spatial::STATIC;
    m_record->height = height;
    m_record->width = width;
    return *this;
}

InputTensorInfo& InputTensorInfo::set_shape(const PartialShape& shape) {
    m_record->shape = shape;
    return *this;
}

InputTensorInfo& InputTensorInfo::set_color_format(const ColorFormat& format,
                                                   const std::vector<std::string>& sub_names) {
    // NV12_TWO_PLANES takes 2 sub-names and I420_THREE_PLANES takes 3. Every other format counts
    // 0, so a non-empty list for RGB fails the assert.
    const size_t planes = format == ColorFormat::NV12_TWO_PLANES     ? 2
                          : format == ColorFormat::I420_THREE_PLANES ? 3
                                                                     : 0;
    // An empty list is accepted for any format.
    QX_ASSERT(sub_names.empty() || sub_names.size() == planes, "Colour format ", format, " takes ",
              planes, " sub-names, got ", sub_names.size());
    m_record->color = format;
    m_record->sub_names = sub_names;
    return *this;
}

InputTensorInfo& InputTensorInfo::set_memory_type(const std::string& memory_type) {
    m_record->memory_type = memory_type;
    return *this;
}

// Overwrites both the element type and the shape set by earlier calls; the layout and colour
// settings are left as they were.
InputTensorInfo& InputTensorInfo::set_from(const Tensor& tensor) {
    m_record->type = tensor.get_element_type();
    m_record->shape = PartialShape(tensor.get_shape());
    return *this;
}

OutputTensorInfo::OutputTensorInfo() : m_record(std::make_unique<detail::OutputTensorRecord>()) {}
OutputTensorInfo::~OutputTensorInfo() = default;

OutputTensorInfo& OutputTensorInfo::set_element_type(const element::Type& type) {
    m_record->type = type;
    return *this;
}

OutputTensorInfo& OutputTensorInfo::set_layout(const Layout& layout) {
    m_record->layout = layout;
    return *this;
}

// The model-side infos keep their layout directly in a member rather than in a separate record.
InputModelInfo& InputModelInfo::set_layout(const Layout& layout) {
    m_layout = layout;
    return *this;
}

OutputModelInfo& OutputModelInfo::set_layout(const Layout& layout) {
    m_layout = layout;
    return *this;
}

}  // namespace qx::preprocess
