#pragma once
// Element-type plumbing shared by the evaluate() functions of the unary, softmax, reduction and
// normalisation operations. Included only by their .cpp files.
//
// Kernels are templates over the storage type T. They compute in compute_t<T>: float for f16,
// bf16 and f32, double for f64, the type itself for integers, so a narrow float is converted once
// on the way in and once on the way out.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/kernels/unary.hpp"
#include "quorvix/reference/compute_type.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::reference {

// The type sums and products accumulate in: double for reals, 64-bit integers otherwise.
template <class T>
using accumulate_t = std::conditional_t<std::is_floating_point_v<compute_t<T>>, double,
                                        std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;

// The element types the kernels cover, for dispatch_element_type.
using RealTypes = element::real_types;
using NumericTypes = element::numeric_types;

template <element::Type_t... Ts>
bool contains(element::type_list<Ts...>, const element::Type& type) {
    return ((type == Ts) || ...);
}

// outputs[index] made a dense tensor of `type` and `shape` (see qx::prepare_output); adds
// missing entries to `outputs`.
inline Tensor& prepare_output(TensorVector& outputs, size_t index, const element::Type& type, const Shape& shape) {
    if (outputs.size() <= index)
        outputs.resize(index + 1);
    return qx::prepare_output(outputs[index], type, shape);
}

// out = f(in) element by element over storage type T, f taking and returning compute_t<T>;
// large tensors in parallel chunks.
template <class T, class F>
void apply_unary(const Tensor& in, TensorVector& outputs, F&& f) {
    Tensor& out = prepare_output(outputs, 0, in.get_element_type(), in.get_shape());
    kernels::unary<compute_t<T>>(in.data<const T>(), out.data<T>(), in.get_size(), f);
}

// apply_unary over input 0 for the element types of List; false for any other type.
template <class List, class F>
bool evaluate_unary(TensorVector& outputs, const TensorVector& inputs, F&& f) {
    if (inputs.empty())
        return false;
    return dispatch_element_type(List{}, inputs[0].get_element_type(),
                                 [&]<class T>() { apply_unary<T>(inputs[0], outputs, f); });
}

// The data seen as [outer, length, inner] around `axis`.
struct AxisSplit {
    size_t outer = 1, length = 1, inner = 1;
    AxisSplit(const Shape& shape, size_t axis) {
        for (size_t i = 0; i < shape.size(); ++i)
            (i < axis ? outer : i == axis ? length : inner) *= static_cast<const std::vector<size_t>&>(shape)[i];
    }
};

// The single value of a tensor with one element (a scalar input), in compute_t<T>.
template <class T>
compute_t<T> scalar_value(const Tensor& tensor) {
    QX_ASSERT(tensor.get_size() == 1, "Expected a single value, got ", tensor.get_size());
    return static_cast<compute_t<T>>(tensor.data<const T>()[0]);
}

}  // namespace qx::reference
