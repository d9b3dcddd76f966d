#pragma once
// Tags through which a decoder describes a value that is not a plain tensor of one element type:
// a tensor, complex number, list or scalar of a framework, each carrying its element type as a
// held value, and strings and None, which carry nothing. Decoders return them inside a qx::Any.
// Tags have no equality and no text form.

#include "quorvix/base/any.hpp"

namespace qx::frontend::type {

struct Tensor {
    Tensor() = default;
    explicit Tensor(const Any& element_type) : element_type(element_type) {}
    Any element_type;
};

struct Complex {
    Complex() = default;
    explicit Complex(const Any& element_type) : element_type(element_type) {}
    Any element_type;
};

struct List {
    List() = default;
    explicit List(const Any& element_type) : element_type(element_type) {}
    Any element_type;
};

struct Str {};

struct PyNone {};

struct PyScalar {
    PyScalar() = default;
    explicit PyScalar(const Any& element_type) : element_type(element_type) {}
    Any element_type;
};

}  // namespace qx::frontend::type
