/*
 * Test operations for graph tests: Sum merges the element types and shapes of all its inputs and
 * counts its own inference runs, Accumulate is a Sum under another type name that names Sum as its
 * parent, Fork makes a chosen number of outputs, Limit rejects inputs whose first dimension is too
 * large or not static, and Store is a sink bound to a variable. Constructors that take inputs run
 * inference at once, so bad inputs throw during construction. clone_with_new_inputs rebuilds each
 * op from the same attributes.
 */
#pragma once
// Test-only operations for the graph tests.

#include <memory>
#include <string>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/op.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/sink.hpp"
#include "quorvix/op/util/variable.hpp"

namespace qx::test {

// Sums any number of inputs: one element type, shapes merged (no broadcasting).
class Sum : public op::Op {
public:
    QX_OP("Sum", "test");
    Sum() = default;
    explicit Sum(const OutputVector& args) : Op(args) { constructor_validate_and_infer_types(); }

    void validate_and_infer_types() override {
        // Starting fully dynamic lets the first input set the type and shape. With zero inputs the
        // output stays dynamic type and dynamic shape.
        element::Type type = element::dynamic;
        PartialShape shape = PartialShape::dynamic();
        for (size_t i = 0; i < get_input_size(); ++i) {
            NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)),
                                  "Argument element types are inconsistent.");
            NODE_VALIDATION_CHECK(this, PartialShape::merge_into(shape, get_input_partial_shape(i)),
                                  "Argument shapes are inconsistent.");
        }
        set_output_type(0, type, shape);
        // Counts every inference run, including the constructor's, so a fresh Sum holds 1. A clone
        // is built anew and starts again at 1, not at the original's count.
        ++validations;
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Sum>(inputs);
    }

    int validations = 0;
};

// A Sum by another name, for parent chains.
class Accumulate : public Sum {
public:
    QX_OP("Accumulate", "test", Sum);
    using Sum::Sum;
    // Without this override the inherited clone would return a plain Sum and lose the Accumulate
    // type.
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Accumulate>(inputs);
    }
};

// `count` outputs, each with the input's type and shape; attribute "count".
class Fork : public op::Op {
public:
    QX_OP("Fork", "test");
    Fork() = default;
    Fork(const Output<Node>& arg, int64_t count) : Op({arg}), m_count(count) {
        constructor_validate_and_infer_types();
    }
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("count", m_count);
        return true;
    }
    void validate_and_infer_types() override {
        // Checked before the size_t cast below, so a count of 0 or -1 never becomes an output
        // size; -1 would otherwise wrap to a huge value.
        NODE_VALIDATION_CHECK(this, m_count > 0, "count must be positive, got ", m_count, ".");
        set_output_size(static_cast<size_t>(m_count));
        for (size_t i = 0; i < get_output_size(); ++i)
            set_output_type(i, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        // at(0) throws std::out_of_range when no inputs are given; the count is carried over
        // unchanged.
        return std::make_shared<Fork>(inputs.at(0), m_count);
    }

private:
    int64_t m_count = 1;
};

// Requires a static first dimension no larger than `limit` (attribute "limit").
class Limit : public op::Op {
public:
    QX_OP("Limit", "test");
    Limit(const Output<Node>& arg, int64_t limit) : Op({arg}), m_limit(limit) {
        constructor_validate_and_infer_types();
    }
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("limit", m_limit);
        return true;
    }
    void validate_and_infer_types() override {
        const PartialShape& shape = get_input_partial_shape(0);
        // The && order guards each later call: the rank must be static before size(), the size
        // must be above zero before shape[0], and the dimension must be static before
        // get_length(). With limit 4, {4,?} passes, but {5,3} and {?,3} fail.
        NODE_VALIDATION_CHECK(this, shape.rank().is_static() && shape.size() > 0 && shape[0].is_static() &&
                                        shape[0].get_length() <= m_limit,
                              "First dimension must be at most ", m_limit, ", got ", shape, ".");
        set_output_type(0, get_input_element_type(0), shape);
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Limit>(inputs.at(0), m_limit);
    }

private:
    int64_t m_limit;
};

// A sink that writes a variable (as Assign does).
class Store : public op::Sink, public op::util::VariableExtension {
public:
    QX_OP("Store", "test", op::Sink);
    Store(const Output<Node>& arg, const std::shared_ptr<op::util::Variable>& variable)
        : Sink({arg}), m_variable(variable) {
        constructor_validate_and_infer_types();
    }
    void validate_and_infer_types() override {
        set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Store>(inputs.at(0), m_variable);
    }
    std::shared_ptr<op::util::Variable> get_variable() const override { return m_variable; }
    void set_variable(const std::shared_ptr<op::util::Variable>& variable) override { m_variable = variable; }
    // Without a bound variable the id is the empty string.
    std::string get_variable_id() const override { return m_variable ? m_variable->get_info().variable_id : ""; }

private:
    std::shared_ptr<op::util::Variable> m_variable;
};

// By default this makes an f32 parameter of shape {2, 3}.
inline std::shared_ptr<op::v0::Parameter> parameter(const PartialShape& shape = {2, 3},
                                                    const element::Type& type = element::f32) {
    return std::make_shared<op::v0::Parameter>(type, shape);
}

}  // namespace qx::test
