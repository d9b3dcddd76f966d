#pragma once
// The definitions every operation of one input derived from UnaryElementwiseArithmetic shares:
// constructor, clone and evaluate; only the element types it evaluates (TYPES, an
// element::type_list) and the function (a generic lambda over the compute type, or a kernels
// function object that also maps whole arrays) differ. Used inside the operation's namespace.

#include "op/util/input_types.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/reference/typed_eval.hpp"

#define QX_DEFINE_UNARY_OPERATION(NAME, TYPES, ...)                                                 \
    NAME::NAME(const Output<Node>& arg) : util::UnaryElementwiseArithmetic(arg) {                    \
        constructor_validate_and_infer_types();                                                      \
    }                                                                                                \
    NAME::~NAME() = default;                                                                         \
    std::shared_ptr<Node> NAME::clone_with_new_inputs(const OutputVector& inputs) const {           \
        NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), "."); \
        return std::make_shared<NAME>(inputs[0]);                                                    \
    }                                                                                                \
    bool NAME::evaluate(TensorVector& outputs, const TensorVector& inputs) const {                   \
        return ::qx::reference::evaluate_unary<TYPES>(outputs, inputs, __VA_ARGS__);                 \
    }                                                                                                \
    bool NAME::has_evaluate() const {                                                                \
        return ::qx::reference::input_type_in<TYPES>(*this);                                         \
    }
