#pragma once
// qx::op::util::MultiSubGraphOp: an operation with N bodies (models). Descriptions connect the
// operation's inputs to body parameters and body results to the operation's outputs, per body:
//   SliceInputDescription      the input cut along `axis` into one part per iteration
//   MergedInputDescription     the input on the first iteration, then body result
//                              `body_value_index` of the iteration before (a back edge)
//   InvariantInputDescription  the same input on every iteration
//   BodyOutputDescription      body result `body_value_index` of one iteration (-1: the last)
//   ConcatOutputDescription    the body result of every iteration, concatenated along `axis`
//
// Slicing and concatenation: an axis of length d is cut in parts of `part_size` elements; a
// negative `start` or `end` counts from d + 1 (-1 is d). With a positive `stride`, part i
// begins at start + i * stride; with a negative one, part i ends at start + i * stride (so
// start = -1, end = 0, stride = -1 walks the axis backwards). The number of parts is
// (|end - start| - part_size) / |stride| + 1. Concatenation puts the value of iteration i at
// i * part_size (the last iteration first for a negative stride).
//
// Validation gives each fed body parameter the type and shape of what feeds it, validates the
// bodies and derives the output types from the body results (dynamic along a concatenation
// axis when the iteration count is unknown). Every index is checked against the operation's
// inputs and the bodies' parameters and results.
//
// Evaluation runs through evaluate_with: the operation's own schedule (which body, how many
// iterations, what feeds what), with the body runs handed to a BodyRunner. The interpreter's
// runner evaluates the body models; a device may hand in its own (compiled bodies).

#include <functional>
#include <memory>
#include <vector>

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/op.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"

namespace qx::op::util {

class MultiSubGraphOp : public Op {
public:
    QX_OP("MultiSubGraphOp", "util");

    class InputDescription {
    public:
        using Ptr = std::shared_ptr<InputDescription>;
        using type_info_t = DiscreteTypeInfo;
        virtual ~InputDescription();
        virtual Ptr copy() const = 0;
        virtual const DiscreteTypeInfo& get_type_info() const = 0;

        uint64_t m_input_index = 0;
        uint64_t m_body_parameter_index = 0;

    protected:
        InputDescription() = default;
        InputDescription(uint64_t input_index, uint64_t body_parameter_index)
            : m_input_index(input_index),
              m_body_parameter_index(body_parameter_index) {}
    };

    class SliceInputDescription : public InputDescription {
    public:
        QX_RTTI("SliceInputDescription");
        SliceInputDescription() = default;
        SliceInputDescription(uint64_t input_index,
                              uint64_t body_parameter_index,
                              int64_t start,
                              int64_t stride,
                              int64_t part_size,
                              int64_t end,
                              int64_t axis);
        Ptr copy() const override;

        int64_t m_start = 0;
        int64_t m_stride = 0;
        int64_t m_part_size = 0;
        int64_t m_end = 0;
        int64_t m_axis = 0;
    };

    class MergedInputDescription : public InputDescription {
    public:
        QX_RTTI("MergedInputDescription");
        MergedInputDescription() = default;
        MergedInputDescription(uint64_t input_index, uint64_t body_parameter_index, uint64_t body_value_index);
        Ptr copy() const override;

        uint64_t m_body_value_index = 0;
    };

    class InvariantInputDescription : public InputDescription {
    public:
        QX_RTTI("InvariantInputDescription");
        InvariantInputDescription() = default;
        InvariantInputDescription(uint64_t input_index, uint64_t body_parameter_index);
        Ptr copy() const override;
    };

    class OutputDescription {
    public:
        using Ptr = std::shared_ptr<OutputDescription>;
        using type_info_t = DiscreteTypeInfo;
        virtual ~OutputDescription();
        virtual Ptr copy() const = 0;
        virtual const DiscreteTypeInfo& get_type_info() const = 0;

        uint64_t m_body_value_index = 0;
        uint64_t m_output_index = 0;

    protected:
        OutputDescription() = default;
        OutputDescription(uint64_t body_value_index, uint64_t output_index)
            : m_body_value_index(body_value_index),
              m_output_index(output_index) {}
    };

    class ConcatOutputDescription : public OutputDescription {
    public:
        QX_RTTI("ConcatOutputDescription");
        ConcatOutputDescription() = default;
        ConcatOutputDescription(uint64_t body_value_index,
                                uint64_t output_index,
                                int64_t start,
                                int64_t stride,
                                int64_t part_size,
                                int64_t end,
                                int64_t axis);
        Ptr copy() const override;

        int64_t m_start = 0;
        int64_t m_stride = 0;
        int64_t m_part_size = 0;
        int64_t m_end = 0;
        int64_t m_axis = 0;
    };

    class BodyOutputDescription : public OutputDescription {
    public:
        QX_RTTI("BodyOutputDescription");
        BodyOutputDescription() = default;
        BodyOutputDescription(uint64_t body_value_index, uint64_t output_index, int64_t iteration = -1);
        Ptr copy() const override;

        int64_t m_iteration = -1;
    };

    using MultiSubgraphInputDescriptionVector = std::vector<InputDescription::Ptr>;
    using MultiSubgraphOutputDescriptionVector = std::vector<OutputDescription::Ptr>;

    // Runs body `body` on `inputs` (one per body parameter) into `outputs` (one per result).
    using BodyRunner = std::function<void(size_t body, const TensorVector& inputs, TensorVector& outputs)>;

    ~MultiSubGraphOp() override;

    size_t get_internal_subgraphs_size() const { return m_bodies.size(); }
    // qx::Exception for an index that names no body.
    const std::shared_ptr<Model>& get_function(size_t index) const;
    void set_function(size_t index, const std::shared_ptr<Model>& func);
    const MultiSubgraphInputDescriptionVector& get_input_descriptions(size_t index) const;
    const MultiSubgraphOutputDescriptionVector& get_output_descriptions(size_t index) const;
    void set_input_descriptions(size_t index, const MultiSubgraphInputDescriptionVector& inputs);
    void set_output_descriptions(size_t index, const MultiSubgraphOutputDescriptionVector& outputs);

    // qx::NodeValidationFailure naming the first body parameter that nothing feeds (validation
    // allows them while an operation is being built; running needs every one).
    void check_parameters_fed() const;

    // The operation's values computed with `run` for the body runs.
    virtual void evaluate_with(TensorVector& outputs, const TensorVector& inputs, const BodyRunner& run) const = 0;
    bool has_evaluate() const override { return true; }
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate(TensorVector& outputs,
                  const TensorVector& inputs,
                  const EvaluationContext& evaluation_context) const override;

protected:
    MultiSubGraphOp() = default;
    explicit MultiSubGraphOp(size_t bodies);
    MultiSubGraphOp(const OutputVector& arguments, size_t bodies);

    // Checks every description of body `index` against the operation's inputs and the body.
    void check_descriptions(size_t index) const;
    // Gives each described parameter of body `index` the type and shape of what feeds it.
    void feed_body(size_t index);
    // The largest output index any description names, plus one.
    size_t described_output_count() const;
    // Copies bodies (cloned) and descriptions (copied) into `copy`.
    void copy_bodies_into(MultiSubGraphOp& copy) const;
    // Whether each parameter of body `index` is fed: by an input description, and for a loop by
    // the current iteration.
    virtual std::vector<bool> fed_parameters(size_t index) const;
    // Feeds parameter `index` of `body` with `type` and `shape`.
    static void feed_parameter(Model& body, size_t index, const element::Type& type, const PartialShape& shape);

    std::vector<std::shared_ptr<Model>> m_bodies;
    std::vector<MultiSubgraphInputDescriptionVector> m_input_descriptions;
    std::vector<MultiSubgraphOutputDescriptionVector> m_output_descriptions;
};

// Where the parts of a sliced input or a concatenated output lie along its axis.
struct SliceGeometry {
    int64_t begin = 0;      // element where part 0 begins
    int64_t step = 0;       // elements between the beginnings of two parts (negative backwards)
    int64_t part_size = 0;
    int64_t count = 0;      // number of parts
};
// The geometry over an axis of length `length`; qx::Exception when the description does not fit.
SliceGeometry slice_geometry(int64_t start, int64_t stride, int64_t part_size, int64_t end, int64_t length);

// The shape both shapes fit: equal dimensions stay, others become dynamic.
PartialShape common_shape(const PartialShape& a, const PartialShape& b);

// The body parameter that `value` names, by its index in `body`; qx::Exception if absent.
size_t body_parameter_index(const Model& body, const std::shared_ptr<v0::Parameter>& parameter);
// The index of the body result that holds `value`; a Result is added for a value no result holds.
size_t body_result_index(Model& body, const Output<Node>& value);

}  // namespace qx::op::util

namespace qx {

// Description lists are untyped attributes: visitors recognise them by type.
template <>
class AttributeAdapter<std::vector<std::shared_ptr<op::util::MultiSubGraphOp::InputDescription>>>
    : public DirectValueAccessor<std::vector<std::shared_ptr<op::util::MultiSubGraphOp::InputDescription>>> {
public:
    QX_RTTI("AttributeAdapter<std::vector<std::shared_ptr<MultiSubGraphOp::InputDescription>>>");
    explicit AttributeAdapter(std::vector<std::shared_ptr<op::util::MultiSubGraphOp::InputDescription>>& value)
        : DirectValueAccessor(value) {}
};

template <>
class AttributeAdapter<std::vector<std::shared_ptr<op::util::MultiSubGraphOp::OutputDescription>>>
    : public DirectValueAccessor<std::vector<std::shared_ptr<op::util::MultiSubGraphOp::OutputDescription>>> {
public:
    QX_RTTI("AttributeAdapter<std::vector<std::shared_ptr<MultiSubGraphOp::OutputDescription>>>");
    explicit AttributeAdapter(std::vector<std::shared_ptr<op::util::MultiSubGraphOp::OutputDescription>>& value)
        : DirectValueAccessor(value) {}
};

}  // namespace qx
