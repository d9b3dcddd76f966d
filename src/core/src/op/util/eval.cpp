/*
 * Adapts tensors of any supported element type to typed kernel buffers. Input<T> keeps a dense
 * source and points either into its memory or at a converted copy. Output<T> points a kernel at
 * the target tensor's memory or at a staging vector, and commit() converts that vector into the
 * tensor, so commit() must follow the kernel's writes. read_integers and read_reals flatten any
 * tensor into int64 or double values.
 */
#include "eval.hpp"

#include <cstdint>
#include <type_traits>

#include "quorvix/base/element_convert.hpp"
#include "quorvix/base/except.hpp"

namespace qx::op::eval {

namespace {

// A continuous tensor is returned as is; any other gets a packed copy of the same type and shape.
Tensor dense(const Tensor& tensor) {
    if (tensor.is_continuous())
        return tensor;
    Tensor copy(tensor.get_element_type(), tensor.get_shape());
    tensor.copy_to(copy);
    return copy;
}

}  // namespace

bool is_float_computed(const element::Type& type) {
    return type == element::f32 || type == element::f16 || type == element::bf16;
}

template <class T>
Input<T>::Input(const Tensor& tensor) : m_source(dense(tensor)) {
    if (m_source.get_element_type() == element::from<T>()) {
        m_data = static_cast<const T*>(m_source.data());
        return;
    }
    // Otherwise every element is converted into m_copy, and m_data is valid only while this object
    // holds m_copy.
    m_copy = element::cast_elements<T>(m_source.data(), m_source.get_element_type(), m_source.get_size());
    m_data = m_copy.data();
}

template <class T>
Output<T>::Output(Tensor& tensor) : m_tensor(tensor) {
    // A non-continuous tensor of type T still goes through the buffer, because the kernel writes
    // packed elements.
    if (tensor.get_element_type() == element::from<T>() && tensor.is_continuous()) {
        m_data = static_cast<T*>(tensor.data());
    } else {
        m_buffer.resize(tensor.get_size());
        m_data = m_buffer.data();
    }
}

template <class T>
void Output<T>::commit() {
    // An empty buffer means the kernel wrote straight into the tensor. A zero-element tensor also
    // returns here.
    if (m_buffer.empty())
        return;
    if (m_tensor.is_continuous()) {
        element::convert_elements(m_buffer.data(), element::from<T>(), m_tensor.data(), m_tensor.get_element_type(),
                                  m_buffer.size());
        return;
    }
    // A strided tensor cannot take a packed conversion directly, so the elements are converted
    // into a packed tensor of the target type and then copied over.
    Tensor staged(m_tensor.get_element_type(), m_tensor.get_shape());
    element::convert_elements(m_buffer.data(), element::from<T>(), staged.data(), staged.get_element_type(),
                              m_buffer.size());
    staged.copy_to(m_tensor);
}

// Only these six element types are instantiated, so using Input or Output with any other T fails
// at link time.
template class Input<float>;
template class Input<double>;
template class Input<int8_t>;
template class Input<uint8_t>;
template class Input<int32_t>;
template class Input<int64_t>;
template class Output<float>;
template class Output<double>;
template class Output<int8_t>;
template class Output<uint8_t>;
template class Output<int32_t>;
template class Output<int64_t>;

std::vector<int64_t> read_integers(const Tensor& tensor) {
    const Tensor source = dense(tensor);
    return element::cast_elements<int64_t>(source.data(), source.get_element_type(), source.get_size());
}

std::vector<double> read_reals(const Tensor& tensor) {
    const Tensor source = dense(tensor);
    return element::cast_elements<double>(source.data(), source.get_element_type(), source.get_size());
}

}  // namespace qx::op::eval
