// TfIdfVectorizer: the checks of the pool against its attributes, shape inference, and the
// evaluation over a map from each pooled n-gram to its column.

#include "quorvix/op/tf_idf_vectorizer.hpp"

#include <algorithm>
#include <map>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::internal {

namespace {

using Ngrams = std::map<std::vector<int64_t>, int64_t>;  // n-gram -> column

// The pooled n-grams of the counted sizes with their columns; refuses a pool that does not fit.
Ngrams pooled(const Node* node, const TfIdfVectorizer::Attributes& a) {
    Ngrams ngrams;
    size_t next = 0;  // the pool's n-gram number, which picks the column
    const auto pool_size = static_cast<int64_t>(a.pool.size());
    // Entry k starts the run of n-grams of size k+1, which ends at the next entry or at the pool's
    // end. For example, a pool of 7 with ngram_counts {0, 3} gives three unigrams in pool[0..3)
    // and two bigrams in pool[3..7), so next ends at 5.
    for (size_t k = 0; k < a.ngram_counts.size(); ++k) {
        const int64_t begin = a.ngram_counts[k];
        const int64_t end = k + 1 < a.ngram_counts.size() ? a.ngram_counts[k + 1] : pool_size;
        const auto size = static_cast<int64_t>(k + 1);
        // A run must lie inside the pool, must not start before the previous one, and must split
        // evenly into n-grams of its size.
        NODE_VALIDATION_CHECK(node, begin >= 0 && begin <= end && end <= pool_size && (end - begin) % size == 0,
                              "ngram_counts ", shape_ops::to_text(a.ngram_counts), " do not split the pool of ",
                              pool_size, " into n-grams of sizes 1, 2, ...");
        for (int64_t start = begin; start < end; start += size, ++next) {
            NODE_VALIDATION_CHECK(node, next < a.ngram_indexes.size(), "ngram_indexes has ", a.ngram_indexes.size(),
                                  " columns for more n-grams.");
            // An n-gram outside [min_gram, max_gram] still uses up its index through next but
            // never enters the map, so it is never counted. A repeated n-gram keeps the column of
            // its last occurrence.
            if (size >= a.min_gram && size <= a.max_gram)
                ngrams[std::vector<int64_t>(a.pool.begin() + start, a.pool.begin() + start + size)] =
                    a.ngram_indexes[next];
        }
    }
    // Every entry of ngram_indexes must belong to exactly one pooled n-gram, so the counts match
    // exactly.
    NODE_VALIDATION_CHECK(node, next == a.ngram_indexes.size(), "ngram_indexes has ", a.ngram_indexes.size(),
                          " columns for ", next, " n-grams.");
    return ngrams;
}

int64_t columns_of(const TfIdfVectorizer::Attributes& a) {
    // The column count is the largest index plus one, so gaps become columns that stay zero. For
    // example, {2, 0} gives 3 columns, and column 1 is always 0.
    return a.ngram_indexes.empty() ? 0 : *std::max_element(a.ngram_indexes.begin(), a.ngram_indexes.end()) + 1;
}

}  // namespace

TfIdfVectorizer::TfIdfVectorizer(const Output<Node>& tokens, const Attributes& attributes)
    : Op({tokens}),
      m_attributes(attributes) {
    constructor_validate_and_infer_types();
}

TfIdfVectorizer::~TfIdfVectorizer() = default;

void TfIdfVectorizer::validate_and_infer_types() {
    const Attributes& a = m_attributes;
    NODE_VALIDATION_CHECK(this, a.mode == "TF" || a.mode == "IDF" || a.mode == "TFIDF", "mode '", a.mode,
                          "' is not TF, IDF or TFIDF.");
    NODE_VALIDATION_CHECK(this, a.min_gram >= 1 && a.max_gram >= a.min_gram && a.max_skip >= 0,
                          "The n-gram sizes [", a.min_gram, ", ", a.max_gram, "] and max_skip ", a.max_skip,
                          " do not make sense.");
    const auto negative = [](int64_t i) { return i < 0; };
    NODE_VALIDATION_CHECK(this, std::none_of(a.ngram_indexes.begin(), a.ngram_indexes.end(), negative),
                          "ngram_indexes must not be negative.");
    const int64_t columns = columns_of(a);
    // Weights are read by column, so a non-empty list must cover every column.
    NODE_VALIDATION_CHECK(this, a.weights.empty() || static_cast<int64_t>(a.weights.size()) >= columns, "weights has ",
                          a.weights.size(), " values for ", columns, " columns.");
    // Called only for its checks on the pool; the map it builds is thrown away.
    pooled(this, a);
    const element::Type& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_integral_number(), "The tokens must be integers, got ",
                          type, ".");
    const PartialShape& shape = get_input_partial_shape(0);
    NODE_VALIDATION_CHECK(this, shape.rank().is_dynamic() || shape.rank().get_length() == 1 ||
                                    shape.rank().get_length() == 2,
                          "The tokens must be [C] or [B, C], got ", shape, ".");
    // A rank-1 input gives [columns]; a rank-2 input keeps its batch dimension and gives [B,
    // columns].
    if (shape.rank().is_dynamic())
        set_output_type(0, element::f32, PartialShape::dynamic());
    else if (shape.rank().get_length() == 1)
        set_output_type(0, element::f32, PartialShape{columns});
    else
        set_output_type(0, element::f32, PartialShape{shape[0], columns});
}

bool TfIdfVectorizer::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("mode", m_attributes.mode);
    visitor.on_attribute("min_gram", m_attributes.min_gram);
    visitor.on_attribute("max_gram", m_attributes.max_gram);
    visitor.on_attribute("max_skip", m_attributes.max_skip);
    visitor.on_attribute("ngram_counts", m_attributes.ngram_counts);
    visitor.on_attribute("ngram_indexes", m_attributes.ngram_indexes);
    visitor.on_attribute("pool", m_attributes.pool);
    visitor.on_attribute("weights", m_attributes.weights);
    return true;
}

std::shared_ptr<Node> TfIdfVectorizer::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<TfIdfVectorizer>(inputs.at(0), m_attributes);
}

bool TfIdfVectorizer::has_evaluate() const { return get_input_element_type(0).is_integral_number(); }

bool TfIdfVectorizer::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Attributes& a = m_attributes;
    const Shape& shape = inputs.at(0).get_shape();
    // Rank 0 or a rank above 2 is left unevaluated.
    if (shape.empty() || shape.size() > 2)
        return false;
    const auto tokens = shape_ops::values_i64(inputs[0]);
    // A rank-1 input is treated as a single row whose length is its only dimension.
    const size_t rows = shape.size() == 2 ? shape[0] : 1, length = shape.back();
    const auto columns = static_cast<size_t>(columns_of(a));
    const Ngrams ngrams = pooled(this, a);
    outputs.resize(1);
    const Shape out_shape = shape.size() == 2 ? Shape{rows, columns} : Shape{columns};
    float* out = qx::prepare_output(outputs[0], element::f32, out_shape).data<float>();
    // Counts build up with +=, so every cell must start at zero.
    std::fill(out, out + rows * columns, 0.0f);
    std::vector<int64_t> ngram;
    for (size_t r = 0; r < rows; ++r) {
        const int64_t* row = tokens.data() + r * length;
        float* counts = out + r * columns;
        // distance is the skip plus one. For each distance and start, the n-gram grows by stepping
        // distance tokens, and each prefix up to max_gram is looked up. With tokens [a, b, c],
        // distance 1 gives a, ab, b, bc, c, and distance 2 adds ac.
        for (size_t distance = 1; distance <= static_cast<size_t>(a.max_skip) + 1; ++distance)
            for (size_t start = 0; start < length; ++start) {
                ngram.clear();
                for (size_t at = start; at < length && ngram.size() < static_cast<size_t>(a.max_gram); at += distance) {
                    ngram.push_back(row[at]);
                    // Without this, each token would count once per distance, max_skip+1 times in
                    // all.
                    if (ngram.size() == 1 && distance > 1)
                        continue;  // unigrams count at the first distance only
                    if (const auto found = ngrams.find(ngram); found != ngrams.end())
                        counts[found->second] += 1.0f;
                }
            }
        // TF keeps the raw counts. IDF replaces any non-zero count with the weight. TFIDF
        // multiplies the count by the weight. With count 2 and weight 0.5 these give 2, 0.5 and 1.
        for (size_t c = 0; c < columns; ++c) {
            const float weight = a.weights.empty() ? 1.0f : a.weights[c];
            if (a.mode == "IDF")
                counts[c] = counts[c] > 0.0f ? weight : 0.0f;
            else if (a.mode == "TFIDF")
                counts[c] *= weight;
        }
    }
    return true;
}

}  // namespace qx::op::internal
