#pragma once
// Helpers of the shape, data-movement, quantisation and state operation tests.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error_checks.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/parameter.hpp"

namespace qx::test {


// An i64 constant: 1-D by default, or of the given shape.
inline std::shared_ptr<op::v0::Constant> i64s(const std::vector<int64_t>& values, const Shape& shape = {0}) {
    const Shape s = shape == Shape{0} ? Shape{values.size()} : shape;
    return std::make_shared<op::v0::Constant>(element::i64, s, values);
}
inline std::shared_ptr<op::v0::Constant> scalar(int64_t value) {
    return i64s({value}, Shape{});
}

inline std::shared_ptr<op::v0::Parameter> param(const element::Type& type, const PartialShape& shape) {
    return std::make_shared<op::v0::Parameter>(type, shape);
}

// A tensor of the given type and shape holding the values (converted).
template <class T>
Tensor tensor(const element::Type& type, const Shape& shape, const std::vector<T>& values) {
    return op::v0::Constant(type, shape, values).get_tensor_view();
}

// 0, 1, 2, ... as f32.
inline Tensor iota_f32(const Shape& shape) {
    std::vector<float> values(shape_size(shape));
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i);
    return tensor(element::f32, shape, values);
}

template <class T>
std::vector<T> values_of(const Tensor& t) {
    return op::v0::Constant(t).cast_vector<T>();
}

// "[1,-2,3]" for traces.
inline std::string to_text(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            text += ",";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

// The value of a node's output `index`, given values of parameters.
inline Tensor run(const Output<Node>& output, const std::map<Output<Node>, Tensor>& known = {}) {
    return evaluate_outputs({output}, known).at(0);
}

}  // namespace qx::test
