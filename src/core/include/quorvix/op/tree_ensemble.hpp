#pragma once
// qx::op::internal::TreeEnsemble: a sum (or average, minimum, maximum) of decision trees. No
// opset holds it; the ONNX front end builds it.
//
// Input X [N, F] (f16, f32 or f64); output [N, n_targets] of X's type. The trees share flat
// node lists: node i tests feature nodes_featureids[i] of a row against nodes_splits[i] by
// nodes_modes[i] (0 <=, 1 <, 2 >=, 3 >, 4 ==, 5 !=, 6 member of a set) and goes on to
// nodes_truenodeids[i] or nodes_falsenodeids[i], which name a leaf instead of a node where
// nodes_trueleafs[i] / nodes_falseleafs[i] is 1. A NaN feature takes the true branch where
// nodes_missing_value_tracks_true[i] is 1 (the list may be empty: never). Leaf j adds
// leaf_weights[j] to target leaf_targetids[j]. The sets of the member nodes, in node order, are
// membership_values split at NaNs. A tree starts at each of tree_roots; a root whose two branches
// are the same leaf is that leaf. aggregate_function: 0 average, 1 sum, 2 minimum, 3 maximum
// of the weights that reach a target (0 where none does); post_transform: 0 none, 2 logistic
// (1 softmax, 3 softmax-zero and 4 probit are refused).

#include <cstdint>
#include <vector>

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class TreeEnsemble : public Op {
public:
    struct Attributes {
        int64_t aggregate_function = 1;
        int64_t post_transform = 0;
        int64_t n_targets = 1;
        std::vector<int64_t> tree_roots;
        std::vector<int64_t> nodes_featureids, nodes_modes, nodes_truenodeids, nodes_falsenodeids;
        std::vector<int64_t> nodes_trueleafs, nodes_falseleafs, nodes_missing_value_tracks_true;
        std::vector<double> nodes_splits, membership_values;
        std::vector<int64_t> leaf_targetids;
        std::vector<double> leaf_weights;
    };

    QX_OP("TreeEnsemble", "internal");
    TreeEnsemble() = default;
    TreeEnsemble(const Output<Node>& x, Attributes attributes);
    ~TreeEnsemble() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Attributes& get_attributes() const { return m_attributes; }

private:
    // The leaf a row reaches from a root.
    size_t leaf_of(const double* row, size_t root) const;

    Attributes m_attributes;
    std::vector<std::vector<double>> m_sets;  // per node, the members of a member node (validation)
};

}  // namespace qx::op::internal
