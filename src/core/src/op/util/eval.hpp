#pragma once
// Evaluation helpers of this family's operations: output tensors, and element buffers read and
// written in the kernels' computation type (float for f32/f16/bf16, double for f64), so that
// f16 and bf16 are converted once per element and the kernels are instantiated for few types.

#include <vector>

#include "quorvix/base/element_type.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::op::eval {

// f32, f16 and bf16 compute in float.
bool is_float_computed(const element::Type& type);

// The elements of a tensor as T: its own memory when it is dense and of type T, else a dense
// converted copy.
template <class T>
class Input {
public:
    explicit Input(const Tensor& tensor);
    // Moves keep data() valid (the copy's buffer moves along); copies would not.
    Input(const Input&) = delete;
    Input(Input&&) = default;
    const T* data() const { return m_data; }

private:
    Tensor m_source;
    std::vector<T> m_copy;
    const T* m_data = nullptr;
};

// Elements of T written by a kernel and stored into `tensor` (already prepared) by commit():
// straight into its memory when its type is T, else through a buffer converted on commit.
template <class T>
class Output {
public:
    explicit Output(Tensor& tensor);
    T* data() { return m_data; }
    void commit();

private:
    Tensor m_tensor;
    std::vector<T> m_buffer;
    T* m_data = nullptr;
};

// Integer values of a 1-D or scalar tensor of any integral or real type.
std::vector<int64_t> read_integers(const Tensor& tensor);
// Real values of a tensor of any real or integral type.
std::vector<double> read_reals(const Tensor& tensor);

}  // namespace qx::op::eval
