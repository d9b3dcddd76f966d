#pragma once
// TfIdfVectorizer: counts, per row of integer tokens, the n-grams of a pool, and weighs the counts.
// No opset holds it; front ends build it.
//
// Input [C] or [B, C] of an integer type; output [S] or [B, S] f32, S = max(ngram_indexes) + 1.
// The pool holds the n-grams by size: those of size k + 1 from pool[ngram_counts[k]] to the next
// start (or the pool's end); n-gram j of the pool (in pool order) counts into column
// ngram_indexes[j]. In a row, an n-gram of size n >= 2 is read at positions p, p + d, ...,
// p + (n - 1) d for every distance d from 1 to max_skip + 1; unigrams are read once. Only sizes
// from min_gram to max_gram count. "mode": TF (the counts), IDF (weights[column], or 1, where the
// count is not 0), TFIDF (count times weights[column], or the counts without weights).

#include <string>
#include <vector>

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class TfIdfVectorizer : public Op {
public:
    QX_OP("TfIdfVectorizer", "internal");

    struct Attributes {
        std::string mode = "TF";
        int64_t min_gram = 1;
        int64_t max_gram = 1;
        int64_t max_skip = 0;
        std::vector<int64_t> ngram_counts;
        std::vector<int64_t> ngram_indexes;
        std::vector<int64_t> pool;
        std::vector<float> weights;
    };

    TfIdfVectorizer() = default;
    TfIdfVectorizer(const Output<Node>& tokens, const Attributes& attributes);
    ~TfIdfVectorizer() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Attributes& get_attributes() const { return m_attributes; }

private:
    Attributes m_attributes;
};

}  // namespace qx::op::internal
