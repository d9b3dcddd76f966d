/*
 * Holds the element type, shape, names and value information of a tensor descriptor. The partial
 * shape is authoritative. A static copy of it is cached whenever it is set, and get_shape and size
 * read that cache only after checking the shape is static. Lower and upper value bounds are
 * cleared together with the value symbol by invalidate_values.
 */
#include "quorvix/core/descriptor_tensor.hpp"

#include <algorithm>
#include <ostream>

#include "quorvix/base/except.hpp"

namespace qx::descriptor {

Tensor::Tensor(const element::Type& element_type,
               const PartialShape& partial_shape,
               const TensorNames& names)
    : m_names(names) {
    set_tensor_type(element_type, partial_shape);
}

Tensor::~Tensor() = default;

const std::string& Tensor::get_any_name() const {
    // Returns the first name in the names container's order, and fails when there are none.
    QX_ASSERT(!m_names.empty(), "Attempt to get a name for a Tensor without names");
    return *m_names.begin();
}

const Shape& Tensor::get_shape() const {
    // The cached Shape is only meaningful for a static partial shape, so dynamic shapes are
    // rejected here.
    QX_ASSERT(m_partial_shape.is_static(), "get_shape was called on a descriptor::Tensor with dynamic shape ",
              m_partial_shape);
    return m_shape;
}

size_t Tensor::size() const {
    // Total byte size of all elements. A dynamic shape fails through get_shape.
    return element::byte_size(m_element_type, shape_size(get_shape()));
}

void Tensor::set_tensor_type(const element::Type& element_type, const PartialShape& partial_shape) {
    set_element_type(element_type);
    set_partial_shape(partial_shape);
}

void Tensor::set_element_type(const element::Type& element_type) {
    m_element_type = element_type;
}

void Tensor::set_partial_shape(const PartialShape& partial_shape) {
    m_partial_shape = partial_shape;
    // A dynamic shape caches an empty Shape, which get_shape never hands out because of its check.
    m_shape = partial_shape.is_static() ? partial_shape.get_shape() : Shape();
}

void Tensor::set_value_symbol(const TensorSymbol& value_symbol) {
    // A symbol vector whose entries are all null is stored as empty. For example, {null, null}
    // becomes {}, so an empty value symbol means no symbol is known.
    const bool all_empty = std::all_of(value_symbol.begin(), value_symbol.end(),
                                       [](const std::shared_ptr<Symbol>& s) { return s == nullptr; });
    if (all_empty)
        m_value_symbol.clear();
    else
        m_value_symbol = value_symbol;
}

void Tensor::invalidate_values() {
    m_lower_value.reset();
    m_upper_value.reset();
    m_value_symbol.clear();
}

void set_element_type(Tensor& tensor, const element::Type& element_type) {
    tensor.set_element_type(element_type);
}

void set_tensor_type(Tensor& tensor, const element::Type& element_type, const PartialShape& partial_shape) {
    tensor.set_tensor_type(element_type, partial_shape);
}

std::ostream& operator<<(std::ostream& s, const Tensor& tensor) {
    // Names are printed comma-separated, followed by the element type and partial shape.
    s << "Tensor(names[";
    const char* separator = "";
    for (const std::string& name : tensor.get_names()) {
        s << separator << name;
        separator = ", ";
    }
    return s << "] " << tensor.get_element_type() << tensor.get_partial_shape() << ")";
}

}  // namespace qx::descriptor
