#pragma once
// qx::op::util::SubGraphOp: a MultiSubGraphOp with one body (number 0) run over iterations
// (TensorIterator, Loop). The set_*_input calls add an operation input and describe how it
// feeds a body parameter; get_iter_value and get_concatenated_slices add an operation output
// from a body value (adding a body Result when none holds it) and return it.

#include "quorvix/op/util/multi_subgraph_base.hpp"

namespace qx::op::util {

class SubGraphOp : public MultiSubGraphOp {
public:
    QX_OP("SubGraphOp", "util", MultiSubGraphOp);
    ~SubGraphOp() override;

    const std::shared_ptr<Model>& get_function() const { return get_function(0); }
    void set_function(const std::shared_ptr<Model>& func) { MultiSubGraphOp::set_function(0, func); }
    using MultiSubGraphOp::get_function;
    using MultiSubGraphOp::set_function;
    const MultiSubgraphInputDescriptionVector& get_input_descriptions() const { return m_input_descriptions[0]; }
    const MultiSubgraphOutputDescriptionVector& get_output_descriptions() const { return m_output_descriptions[0]; }
    using MultiSubGraphOp::get_input_descriptions;
    using MultiSubGraphOp::get_output_descriptions;

    void set_sliced_input(const std::shared_ptr<v0::Parameter>& parameter,
                          const Output<Node>& value,
                          int64_t start,
                          int64_t stride,
                          int64_t part_size,
                          int64_t end,
                          int64_t axis);
    void set_merged_input(const std::shared_ptr<v0::Parameter>& body_parameter,
                          const Output<Node>& initial_value,
                          const Output<Node>& successive_value);
    void set_invariant_input(const std::shared_ptr<v0::Parameter>& body_parameter, const Output<Node>& value);
    Output<Node> get_iter_value(const Output<Node>& body_value, int64_t iteration = -1);
    virtual Output<Node> get_concatenated_slices(const Output<Node>& value,
                                                 int64_t start,
                                                 int64_t stride,
                                                 int64_t part_size,
                                                 int64_t end,
                                                 int64_t axis);

    // The iteration count validation found, or -1 when it is only known while running.
    int64_t get_num_iterations() const { return m_num_iterations; }

protected:
    SubGraphOp();
    explicit SubGraphOp(const OutputVector& arguments);

    // Validates the body with fed parameters and sets the outputs; `iterations` as in
    // get_num_iterations. Merged parameters whose result differs in shape are relaxed.
    void validate_body_and_outputs(int64_t iterations);
    // The iterations the sliced inputs allow, or -1 when unknown (or no input is sliced).
    int64_t sliced_iterations() const;
    // Runs the body at most `iterations` times (-1: no limit but the sliced inputs), feeding and
    // collecting as the descriptions say, until `keep_going(i, body_outputs)`, asked after
    // iteration i, says stop. Body parameter `iteration_parameter` (SIZE_MAX for none) receives
    // the iteration number.
    void iterate(TensorVector& outputs,
                 const TensorVector& inputs,
                 const BodyRunner& run,
                 int64_t iterations,
                 size_t iteration_parameter,
                 const std::function<bool(int64_t, const TensorVector&)>& keep_going) const;

    int64_t m_num_iterations = -1;

private:
    struct PartInPlace;
    std::vector<PartInPlace> parts_in_place(TensorVector& outputs, int64_t iterations) const;
    bool read_once(size_t result) const;
    void concatenate(Tensor& out, const TensorVector& parts, const ConcatOutputDescription& concat, size_t output) const;
};

}  // namespace qx::op::util
