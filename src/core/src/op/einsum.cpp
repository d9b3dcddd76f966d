// Einsum.
//
// Evaluation works on operands that carry one label per axis. First each operand takes its
// diagonals and sums the labels no other operand and not the output needs; then the operands are
// contracted left to right, each pair as one batched matrix product (kernels::gemm_batch) over
// the pair laid out as [batch, kept, contracted] and [batch, contracted, kept] by transposes; the
// last operand is summed and transposed into the output's order. Labels of the "..." axes are
// numbered after the letters, right-aligned across the operands so that they broadcast.
#include "quorvix/op/einsum.hpp"

#include <algorithm>
#include <map>
#include <numeric>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/transpose.hpp"
#include "quorvix/reference/compute_type.hpp"
#include "quorvix/reference/data_movement.hpp"

namespace qx::op::v7 {
namespace {

constexpr int ellipsis_label = 100;  // the first label of the "..." axes

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A term's letters, with "..." kept; throws on anything else.
std::string check_term(const std::string& term, const std::string& equation) {
    // ++dots runs only after a real "..." matches, so a second ellipsis fails; "a..b" fails
    // because compare sees "..b". After a match, i skips the other two dots.
    size_t dots = 0;
    for (size_t i = 0; i < term.size(); ++i) {
        if (term[i] == '.') {
            QX_ASSERT(term.compare(i, 3, "...") == 0 && ++dots == 1, "Einsum equation '", equation,
                      "': an ellipsis must be written '...' and appear at most once in a term");
            i += 2;
        } else {
            QX_ASSERT(is_letter(term[i]), "Einsum equation '", equation, "': '", term[i], "' is not a letter");
        }
    }
    return term;
}

bool has_ellipsis(const std::string& term) {
    return term.find("...") != std::string::npos;
}

size_t letter_count(const std::string& term) {
    // Gives the number of axes the letters cover; "...ij" has 2.
    return term.size() - (has_ellipsis(term) ? 3 : 0);
}

// The labels of a term for an operand of `rank` axes, "..." standing for `ellipsis_rank` - (the
// axes it covers here) .. `ellipsis_rank` - 1, right-aligned.
std::vector<int> labels_of(const std::string& term, size_t rank, size_t ellipsis_rank) {
    std::vector<int> labels;
    for (size_t i = 0; i < term.size(); ++i) {
        if (term[i] == '.') {
            // covered is how many axes "..." spans in this operand, numbered so that its last axis
            // always gets ellipsis_label + ellipsis_rank - 1. For "...ij" with rank 4 and
            // ellipsis_rank 3: covered is 2, and the labels are ellipsis_label + 1, ellipsis_label
            // + 2, 'i', 'j'.
            const size_t covered = rank - letter_count(term);
            for (size_t j = 0; j < covered; ++j)
                labels.push_back(ellipsis_label + static_cast<int>(ellipsis_rank - covered + j));
            i += 2;
        } else {
            // A letter's label is its character code.
            labels.push_back(term[i]);
        }
    }
    return labels;
}

// An operand during evaluation: values in compute type C, row-major in shape, one label per axis;
// labels and shape have the same length.
template <class C>
struct Operand {
    std::vector<C> data;
    Shape shape;
    std::vector<int> labels;
};

// `in` laid out with the labels `labels` and the shape `shape`: every label of the result takes
// the coordinate of the input axes that carry it (equal coordinates for a repeated label: the
// diagonal); an input axis of length 1 broadcasts. Pure permutations take the transpose kernel.
template <class C>
Operand<C> relabel(Operand<C> in, const std::vector<int>& labels, const Shape& shape) {
    // If the operand is already in the requested layout, it is returned as is.
    if (in.labels == labels && in.shape == shape)
        return in;
    Operand<C> out{std::vector<C>(shape_size(shape)), shape, labels};
    // order[k] is the input axis that carries labels[k]; a label the input lacks gets
    // in.labels.size().
    std::vector<size_t> order;
    for (const int label : labels) {
        const auto it = std::find(in.labels.begin(), in.labels.end(), label);
        order.push_back(static_cast<size_t>(it - in.labels.begin()));
    }
    // It counts as a pure permutation only if every label is found, each output length equals its
    // input axis's length and no input axis is used twice.
    const bool permutation = labels.size() == in.labels.size() && in.shape.size() == shape.size() &&
                             std::all_of(order.begin(), order.end(), [&](size_t i) { return i < in.labels.size(); }) &&
                             [&] {
                                 for (size_t k = 0; k < order.size(); ++k)
                                     if (in.shape[order[k]] != shape[k])
                                         return false;
                                 std::vector<size_t> sorted = order;
                                 std::sort(sorted.begin(), sorted.end());
                                 return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
                             }();
    // If the transpose kernel returns false, the general loop below does the work.
    if (permutation && kernels::transpose(in.data.data(), out.data.data(), sizeof(C), in.shape, order))
        return out;
    // Row-major strides of the input; shape [3, 4] gives [4, 1].
    std::vector<size_t> in_strides(in.shape.size(), 1);
    for (size_t i = in.shape.size(); i-- > 1;)
        in_strides[i - 1] = in_strides[i] * in.shape[i];
    std::vector<size_t> strides(labels.size(), 0);
    // Each output axis steps by the sum of the strides of all input axes that carry its label.
    // Labels [i, i] of shape [3, 3] mapped to [i] give stride 4, so the offsets read are 0, 4, 8.
    // A missing label or an axis of length 1 keeps stride 0.
    for (size_t k = 0; k < labels.size(); ++k)
        for (size_t i = 0; i < in.labels.size(); ++i)
            if (in.labels[i] == labels[k] && in.shape[i] != 1)
                strides[k] += in_strides[i];
    std::vector<size_t> coord(labels.size(), 0);
    size_t offset = 0;
    // Odometer over the output coordinates: the last axis advances first, and offset is updated
    // step by step instead of being recomputed for each element.
    for (size_t n = 0; n < out.data.size(); ++n) {
        out.data[n] = in.data[offset];
        for (size_t k = labels.size(); k-- > 0;) {
            offset += strides[k];
            if (++coord[k] < shape[k])
                break;
            // On wrap-around, coord[k] equals shape[k], so this undoes every step taken along axis
            // k.
            offset -= strides[k] * coord[k];
            coord[k] = 0;
        }
    }
    return out;
}

// Holds each input's labels, the output's labels and one length per label, all shared by every
// step of run.
class Contraction {
public:
    Contraction(const Node* node, const std::vector<std::string>& terms, std::string output, const std::vector<Shape>& shapes)
        : m_output_term(std::move(output)) {
        // ellipsis_rank is the largest number of axes "..." covers in any input, so every operand
        // numbers its ellipsis labels against the same end.
        size_t ellipsis_rank = 0;
        for (size_t i = 0; i < terms.size(); ++i)
            if (has_ellipsis(terms[i]))
                ellipsis_rank = std::max(ellipsis_rank, shapes[i].size() - letter_count(terms[i]));
        for (size_t i = 0; i < terms.size(); ++i) {
            m_labels.push_back(labels_of(terms[i], shapes[i].size(), ellipsis_rank));
            for (size_t a = 0; a < shapes[i].size(); ++a) {
                // The first axis seen with a label fixes its length, and a length of 1 on either
                // side broadcasts. A stored 1 is replaced by a longer length seen later: lengths 1
                // and then 5 for one label store 5.
                size_t& size = m_sizes.try_emplace(m_labels[i][a], shapes[i][a]).first->second;
                NODE_VALIDATION_CHECK(node, size == shapes[i][a] || size == 1 || shapes[i][a] == 1,
                                      "Axis ", a, " of input ", i, " (", shapes[i][a],
                                      ") does not match the other axes of its label (", size, ").");
                if (size == 1)
                    size = shapes[i][a];
            }
        }
        // The output's rank is its letter count, plus all ellipsis_rank ellipsis axes when the
        // output has "...".
        m_output = labels_of(m_output_term, letter_count(m_output_term) + (has_ellipsis(m_output_term) ? ellipsis_rank : 0),
                             ellipsis_rank);
    }

    const std::vector<int>& labels(size_t i) const { return m_labels[i]; }
    // at() throws for a label that no input carries.
    size_t size_of(int label) const { return m_sizes.at(label); }
    const std::vector<int>& output() const { return m_output; }
    Shape shape_of(const std::vector<int>& labels) const {
        Shape shape;
        for (const int label : labels)
            shape.push_back(size_of(label));
        return shape;
    }

private:
    std::string m_output_term;
    std::vector<std::vector<int>> m_labels;
    std::map<int, size_t> m_sizes;
    std::vector<int> m_output;
};

// Sums the labels of `op` outside `needed` and removes repeated labels (diagonals).
template <class C>
Operand<C> reduce_to(Operand<C> op, const std::vector<int>& needed, const Contraction& plan) {
    // Each label goes once into kept (still needed) or into summed, in first-seen order; this also
    // drops repeated labels.
    std::vector<int> kept, summed;
    for (const int label : op.labels) {
        auto& group = std::find(needed.begin(), needed.end(), label) != needed.end() ? kept : summed;
        if (std::find(group.begin(), group.end(), label) == group.end())
            group.push_back(label);
    }
    // With nothing to sum and no repeated label, the operand is returned unchanged.
    if (summed.empty() && kept.size() == op.labels.size())
        return op;
    std::vector<int> all = kept;
    all.insert(all.end(), summed.begin(), summed.end());
    // Putting the kept labels before the summed ones makes each kept coordinate a contiguous run
    // of cols values; relabel reads a repeated label along its diagonal.
    const Operand<C> laid = relabel(std::move(op), all, plan.shape_of(all));
    const size_t rows = shape_size(plan.shape_of(kept)), cols = shape_size(plan.shape_of(summed));
    Operand<C> out{std::vector<C>(rows, C{0}), plan.shape_of(kept), kept};
    // Each row sums its run. With nothing summed, cols is 1 and the row copies one value; a summed
    // label of length 0 makes cols 0 and the row 0. Labels [i, j] of shape [2, 3] with only i
    // needed give rows 2 and cols 3.
    for (size_t r = 0; r < rows; ++r)
        out.data[r] = std::accumulate(laid.data.begin() + static_cast<std::ptrdiff_t>(r * cols),
                                      laid.data.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols), C{0});
    return out;
}

bool contains(const std::vector<int>& labels, int label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The product of two operands whose labels are unique, keeping the labels in `needed`.
template <class C>
Operand<C> contract(Operand<C> a, Operand<C> b, const std::vector<int>& needed, const Contraction& plan) {
    // A label held by both operands is a batch axis while still needed and is summed otherwise;
    // every other label belongs to one side only.
    std::vector<int> batch, a_only, b_only, summed;
    for (const int label : a.labels) {
        if (contains(b.labels, label))
            (contains(needed, label) ? batch : summed).push_back(label);
        else
            a_only.push_back(label);
    }
    for (const int label : b.labels)
        if (!contains(a.labels, label))
            b_only.push_back(label);
    auto join = [](std::initializer_list<const std::vector<int>*> parts) {
        std::vector<int> all;
        for (const auto* part : parts)
            all.insert(all.end(), part->begin(), part->end());
        return all;
    };
    // a becomes [batch, a_only, summed] and b becomes [batch, summed, b_only]: count row-major
    // matrices of M×K and K×N.
    const auto a_labels = join({&batch, &a_only, &summed}), b_labels = join({&batch, &summed, &b_only});
    const Operand<C> la = relabel(std::move(a), a_labels, plan.shape_of(a_labels));
    const Operand<C> lb = relabel(std::move(b), b_labels, plan.shape_of(b_labels));
    const size_t count = shape_size(plan.shape_of(batch));
    kernels::GemmShape shape;
    shape.M = shape_size(plan.shape_of(a_only));
    shape.N = shape_size(plan.shape_of(b_only));
    shape.K = shape_size(plan.shape_of(summed));
    // Leading dimensions stay at least 1 even when an axis group has no elements.
    shape.lda = std::max<size_t>(shape.K, 1);
    shape.ldb = std::max<size_t>(shape.N, 1);
    shape.ldc = std::max<size_t>(shape.N, 1);
    const auto out_labels = join({&batch, &a_only, &b_only});
    Operand<C> out{std::vector<C>(count * shape.M * shape.N, C{0}), plan.shape_of(out_labels), out_labels};
    // K is 0 only when a summed label has length 0; every product is then an empty sum, and the
    // zeros already written are the result.
    if (shape.K == 0 || out.data.empty())
        return out;
    std::vector<const C*> pa(count), pb(count);
    std::vector<C*> pc(count);
    // Pointer i addresses batch entry i of each operand and of the result; with M = 2 and K = 3,
    // a's entries lie 6 values apart.
    for (size_t i = 0; i < count; ++i) {
        pa[i] = la.data.data() + i * shape.M * shape.K;
        pb[i] = lb.data.data() + i * shape.K * shape.N;
        pc[i] = out.data.data() + i * shape.M * shape.N;
    }
    kernels::gemm_batch<C>(shape, count, pa.data(), pb.data(), pc.data());
    return out;
}

template <class C>
Operand<C> run(std::vector<Operand<C>> operands, const Contraction& plan) {
    // Labels needed after operand i: the output's and those of the operands other than i.
    auto needed_except = [&](size_t skip_from, size_t skip_to) {
        std::vector<int> needed = plan.output();
        for (size_t j = 0; j < operands.size(); ++j)
            if (j < skip_from || j > skip_to)
                needed.insert(needed.end(), operands[j].labels.begin(), operands[j].labels.end());
        return needed;
    };
    // First each operand sums the labels that only it carries and the output lacks, so those axes
    // never enter a product.
    for (size_t i = 0; i < operands.size(); ++i) {
        const auto needed = needed_except(i, i);
        operands[i] = reduce_to(std::move(operands[i]), needed, plan);
    }
    Operand<C> acc = std::move(operands[0]);
    for (size_t i = 1; i < operands.size(); ++i) {
        // During the fold, acc stands for operands 0..i, so the needed labels are the output's and
        // those of the operands after i; labels shared only within 0..i are summed inside
        // contract.
        const auto needed = needed_except(0, i);
        acc = contract(std::move(acc), std::move(operands[i]), needed, plan);
        acc = reduce_to(std::move(acc), needed, plan);
    }
    // With a single operand the loop does nothing and only these two steps run; the final relabel
    // puts the labels in the output's order and broadcasts any axis of length 1.
    acc = reduce_to(std::move(acc), plan.output(), plan);
    return relabel(std::move(acc), plan.output(), plan.shape_of(plan.output()));
}

// T is the tensors' element type and C the type computed in; values are widened to C on input and
// cast back to T on output.
template <class T, class C>
bool evaluate_as(const Node* node, TensorVector& outputs, const TensorVector& inputs, const std::vector<std::string>& terms,
                 const std::string& output_term) {
    std::vector<Shape> shapes;
    for (const auto& input : inputs)
        shapes.push_back(input.get_shape());
    const Contraction plan(node, terms, output_term, shapes);
    std::vector<Operand<C>> operands;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Tensor dense = reference::dense(inputs[i]);
        const T* values = dense.data<const T>();
        operands.push_back({std::vector<C>(values, values + dense.get_size()), shapes[i], plan.labels(i)});
    }
    const Operand<C> result = run(std::move(operands), plan);
    // The output takes input 0's element type, which evaluate has checked that all inputs share.
    Tensor& out = qx::prepare_output(outputs[0], inputs[0].get_element_type(), result.shape);
    std::transform(result.data.begin(), result.data.end(), out.data<T>(), [](C v) { return static_cast<T>(v); });
    return true;
}

}  // namespace

void Einsum::parse_equation(const std::string& equation, std::vector<std::string>& input_terms, std::string& output_term) {
    // Spaces are dropped anywhere in the equation before parsing.
    std::string text;
    for (const char c : equation)
        if (c != ' ')
            text += c;
    const auto arrow = text.find("->");
    // With no arrow, npos makes lhs the whole text.
    const std::string lhs = text.substr(0, arrow);
    input_terms.clear();
    size_t start = 0;
    // Splits at each comma; an empty term between two commas is kept, and it then fits only a
    // rank-0 input.
    while (true) {
        const auto comma = lhs.find(',', start);
        input_terms.push_back(check_term(lhs.substr(start, comma - start), equation));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    std::map<char, int> occurrences;
    bool ellipsis = false;
    for (const auto& term : input_terms) {
        ellipsis = ellipsis || has_ellipsis(term);
        for (const char c : term)
            if (c != '.')
                ++occurrences[c];
    }
    // Implicit output: "..." if any input has one, then each letter used exactly once, in
    // character order (std::map), so uppercase comes before lowercase; "ij,jk" gives "ik".
    if (arrow == std::string::npos) {
        output_term = ellipsis ? "..." : "";
        for (const auto& [letter, count] : occurrences)
            if (count == 1)
                output_term += letter;
        return;
    }
    // An explicit output may use only input letters, each at most once, and may use "..." only if
    // some input has it.
    output_term = check_term(text.substr(arrow + 2), equation);
    QX_ASSERT(output_term.find("->") == std::string::npos, "Einsum equation '", equation, "' has more than one '->'");
    for (const char c : output_term) {
        if (c == '.')
            continue;
        QX_ASSERT(occurrences.count(c), "Einsum equation '", equation, "': the output's '", c,
                  "' is not in any input");
        QX_ASSERT(std::count(output_term.begin(), output_term.end(), c) == 1, "Einsum equation '", equation,
                  "': the output repeats '", c, "'");
    }
    QX_ASSERT(!has_ellipsis(output_term) || ellipsis, "Einsum equation '", equation,
              "': the output has '...' but no input has");
}

Einsum::Einsum(const OutputVector& inputs, const std::string& equation) : Op(inputs), m_equation(equation) {
    constructor_validate_and_infer_types();
}

Einsum::~Einsum() = default;

void Einsum::validate_and_infer_types() {
    std::vector<std::string> terms;
    std::string output;
    std::string parse_error;
    // A parse error is caught and reported as a validation failure of this node.
    try {
        parse_equation(m_equation, terms, output);
    } catch (const Exception& error) {
        parse_error = error.what();
    }
    NODE_VALIDATION_CHECK(this, parse_error.empty(), "The equation does not parse: ", parse_error);
    NODE_VALIDATION_CHECK(this, terms.size() == get_input_size(), "The equation '", m_equation, "' has ", terms.size(),
                          " input terms for ", get_input_size(), " inputs.");
    // All inputs must merge into one element type; dynamic merges with any type.
    element::Type type = element::dynamic;
    for (size_t i = 0; i < get_input_size(); ++i)
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)),
                              "Inputs must have one element type.");
    // Dimensions per letter and of the "..." axes (right-aligned, broadcast).
    std::map<char, Dimension> letters;
    std::vector<Dimension> ellipsis;
    bool ellipsis_known = true;
    for (size_t i = 0; i < terms.size(); ++i) {
        const PartialShape& shape = get_input_partial_shape(i);
        const auto& term = terms[i];
        // An input of unknown rank adds no lengths; if its term has "...", the ellipsis lengths
        // cannot be known.
        if (shape.rank().is_dynamic()) {
            ellipsis_known = ellipsis_known && !has_ellipsis(term);
            continue;
        }
        NODE_VALIDATION_CHECK(this, has_ellipsis(term) ? shape.size() >= letter_count(term) : shape.size() == term.size(),
                              "Input ", i, " of shape ", shape, " does not fit the term '", term, "'.");
        const size_t covered = shape.size() - letter_count(term);
        size_t axis = 0;
        for (size_t c = 0; c < term.size(); ++c) {
            if (term[c] == '.') {
                // Ellipsis lengths are right-aligned by padding the shorter list at the front with
                // 1s: lengths [5] followed by an input with ellipsis axes [3, 1] give [3, 5].
                if (ellipsis.size() < covered)
                    ellipsis.insert(ellipsis.begin(), covered - ellipsis.size(), Dimension(1));
                for (size_t j = 0; j < covered; ++j) {
                    Dimension& d = ellipsis[ellipsis.size() - covered + j];
                    const Dimension& e = shape[axis + j];
                    // A known length of 1 takes the other side's length, and an input axis of
                    // length 1 changes nothing; only two lengths that are both other than 1 must
                    // merge.
                    if (d.is_static() && d.get_length() == 1)
                        d = e;
                    else if (!(e.is_static() && e.get_length() == 1))
                        NODE_VALIDATION_CHECK(this, Dimension::merge(d, d, e), "The '...' axes of input ", i,
                                              " do not broadcast with those of the other inputs.");
                }
                axis += covered;
                c += 2;
                continue;
            }
            // Letters follow the same rule: a stored 1 is replaced, and a new 1 is ignored.
            auto [it, fresh] = letters.try_emplace(term[c], shape[axis]);
            if (!fresh) {
                Dimension& d = it->second;
                const Dimension& e = shape[axis];
                if (d.is_static() && d.get_length() == 1)
                    d = e;
                else if (!(e.is_static() && e.get_length() == 1))
                    NODE_VALIDATION_CHECK(this, Dimension::merge(d, d, e), "The axes labelled '", term[c],
                                          "' have different lengths.");
            }
            ++axis;
        }
    }
    PartialShape shape = PartialShape::dynamic();
    // The output shape is known unless the output has "..." and some input with "..." has an
    // unknown rank; a letter seen only in inputs of unknown rank gets a dynamic length.
    if (ellipsis_known || !has_ellipsis(output)) {
        std::vector<Dimension> dims;
        for (size_t c = 0; c < output.size(); ++c) {
            if (output[c] == '.') {
                dims.insert(dims.end(), ellipsis.begin(), ellipsis.end());
                c += 2;
            } else {
                const auto it = letters.find(output[c]);
                dims.push_back(it == letters.end() ? Dimension::dynamic() : it->second);
            }
        }
        shape = PartialShape(dims);
    }
    set_output_type(0, type, shape);
}

bool Einsum::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("equation", m_equation);
    return true;
}

std::shared_ptr<Node> Einsum::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Einsum>(inputs, m_equation);
}

bool Einsum::has_evaluate() const {
    using element::Type_t;
    // Returns whether the first input's type is in the list; the empty lambda is passed only to
    // test membership.
    return get_input_size() > 0 &&
           dispatch_element_type(element::type_list<Type_t::f32, Type_t::f16, Type_t::bf16, Type_t::f64, Type_t::i32,
                                                    Type_t::i64>{},
                                 get_input_element_type(0), []<class T>() {});
}

bool Einsum::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    std::vector<std::string> terms;
    std::string output;
    // The equation is parsed again here, and a parse error now throws from evaluate instead of
    // being reported as a validation failure.
    parse_equation(m_equation, terms, output);
    if (inputs.size() != terms.size() || inputs.empty())
        return false;
    outputs.resize(1);
    using element::Type_t;
    const auto& type = inputs[0].get_element_type();
    for (size_t i = 0; i < inputs.size(); ++i) {
        NODE_VALIDATION_CHECK(this, inputs[i].get_element_type() == type, "Inputs must have one element type.");
        const auto& shape = inputs[i].get_shape();
        NODE_VALIDATION_CHECK(this, has_ellipsis(terms[i]) ? shape.size() >= letter_count(terms[i]) : shape.size() == terms[i].size(),
                              "Input ", i, " of shape ", shape, " does not fit the term '", terms[i], "'.");
    }
    bool done = false;
    // The first list that holds the type runs and stops the chain: f16 and bf16 are computed in
    // float, f64 in double, and i32 and i64 in their own types; any other type leaves done false.
    dispatch_element_type(element::type_list<Type_t::f32, Type_t::f16, Type_t::bf16>{}, type,
                          [&]<class T>() { done = evaluate_as<T, float>(this, outputs, inputs, terms, output); }) ||
        dispatch_element_type(element::type_list<Type_t::f64>{}, type,
                              [&]<class T>() { done = evaluate_as<T, double>(this, outputs, inputs, terms, output); }) ||
        dispatch_element_type(element::type_list<Type_t::i32>{}, type,
                              [&]<class T>() { done = evaluate_as<T, int32_t>(this, outputs, inputs, terms, output); }) ||
        dispatch_element_type(element::type_list<Type_t::i64>{}, type,
                              [&]<class T>() { done = evaluate_as<T, int64_t>(this, outputs, inputs, terms, output); });
    return done;
}

}  // namespace qx::op::v7

QX_REGISTER_OPERATION(qx::op::v7::Einsum, 7);
