#pragma once
// Operations over tensors of the string element type (UTF-8 bytes in std::string elements). No
// opset holds them; the ONNX front end builds them.
//
//   StringConcat     a + b element by element, the shapes broadcasting as numpy's.
//   StringSplit      each string cut at "delimiter" (at most "maxsplit" times when >= 0). Without
//                    a delimiter, runs of whitespace separate the parts and leading or trailing
//                    whitespace gives none (a rest left by maxsplit keeps its trailing
//                    whitespace), as Python's str.split. Output 0 holds the parts, shape [..., longest count],
//                    padded with ""; output 1 (i64, the input's shape) the count of each string.
//   RegexFullMatch   whether the whole string matches "pattern" (boolean, the input's shape).
//                    The pattern runs on a linear-time automaton with a bounded memory budget:
//                    no input string can make a match take more than time linear in its length.
//                    A pattern that does not compile, or needs more memory, is refused.
//   StringNormalizer removes the "stopwords" (compared without case unless "is_case_sensitive")
//                    and changes case ("case_change_action": NONE, LOWER or UPPER, Unicode
//                    simple case mapping). The input is [C] or [1, C]; the output [C'] or [1, C']
//                    where C' counts the words kept, and holds one "" when none is kept.
//                    "locale" is recorded; case mapping is the same for every locale.

#include <cstdint>
#include <string>
#include <vector>

#include "quorvix/op/op.hpp"
#include "quorvix/op/util/attr_types.hpp"

namespace qx::op::internal {

class StringConcat : public Op {
public:
    QX_OP("StringConcat", "internal");
    StringConcat() = default;
    StringConcat(const Output<Node>& a, const Output<Node>& b);
    ~StringConcat() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override { return true; }
};

class StringSplit : public Op {
public:
    QX_OP("StringSplit", "internal");
    StringSplit() = default;
    StringSplit(const Output<Node>& data, std::string delimiter, int64_t maxsplit = -1);
    ~StringSplit() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override { return true; }

    // The parts of one string.
    std::vector<std::string> split(const std::string& text) const;

private:
    std::string m_delimiter;
    int64_t m_maxsplit = -1;
};

class RegexFullMatch : public Op {
public:
    QX_OP("RegexFullMatch", "internal");
    RegexFullMatch();
    RegexFullMatch(const Output<Node>& data, std::string pattern);
    ~RegexFullMatch() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override { return true; }

private:
    struct Compiled;
    std::string m_pattern;
    std::shared_ptr<const Compiled> m_compiled;  // made by validation when the pattern changes
};

class StringNormalizer : public Op {
public:
    struct Attributes {
        std::string case_change_action = "NONE";
        bool is_case_sensitive = false;
        std::string locale;
        std::vector<std::string> stopwords;
    };

    QX_OP("StringNormalizer", "internal");
    StringNormalizer() = default;
    StringNormalizer(const Output<Node>& data, Attributes attributes);
    ~StringNormalizer() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override { return true; }

    const Attributes& get_attributes() const { return m_attributes; }

private:
    Attributes m_attributes;
};

}  // namespace qx::op::internal
