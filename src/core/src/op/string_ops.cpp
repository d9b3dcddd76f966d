// The string operations (see string_ops.hpp). Regular expressions run on RE2, whose automata
// match in time linear in the text and whose memory is capped per pattern (regex_memory).
#include "quorvix/op/string_ops.hpp"

#include <cwctype>
#include <locale.h>
#include <re2/re2.h>
#include <set>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "quorvix/reference/binary_elementwise.hpp"

namespace qx::op::internal {
namespace {

// The memory one compiled pattern may use; a pattern that needs more is refused.
constexpr int64_t regex_memory = 8 << 20;

// A dynamic element type passes, so validation can run before the input type is settled.
void check_string_input(const Node* node, size_t index) {
    const auto& type = node->get_input_element_type(index);
    NODE_VALIDATION_CHECK(node, type.is_dynamic() || type == element::string, "The input ", index,
                          " must hold strings. Got: ", type, ".");
}

bool is_space(char c) {
    // Only these six ASCII whitespace bytes count; no byte of a multibyte UTF-8 sequence matches.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// --- StringConcat ---------------------------------------------------------------------------------

StringConcat::StringConcat(const Output<Node>& a, const Output<Node>& b) : Op({a, b}) {
    constructor_validate_and_infer_types();
}
StringConcat::~StringConcat() = default;

void StringConcat::validate_and_infer_types() {
    check_string_input(this, 0);
    check_string_input(this, 1);
    // The two inputs broadcast with NumPy rules, whatever any node setting says.
    const auto shape = util::infer_broadcast_shape(this, get_input_partial_shape(0), get_input_partial_shape(1),
                                                   AutoBroadcastType::NUMPY);
    set_output_type(0, element::string, shape);
}
bool StringConcat::visit_attributes(AttributeVisitor&) {
    return true;
}
std::shared_ptr<Node> StringConcat::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<StringConcat>(inputs[0], inputs[1]);
}
bool StringConcat::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    using types = element::type_list<element::Type_t::string>;
    // Each output string is a's element followed by b's element after broadcasting; e.g. ["x",
    // "y"] with "!" gives ["x!", "y!"].
    return reference::evaluate_binary<types>(outputs, inputs, AutoBroadcastType::NUMPY,
                                             [](const std::string& a, const std::string& b) { return a + b; });
}

// --- StringSplit ----------------------------------------------------------------------------------

StringSplit::StringSplit(const Output<Node>& data, std::string delimiter, int64_t maxsplit)
    : Op({data}), m_delimiter(std::move(delimiter)), m_maxsplit(maxsplit) {
    constructor_validate_and_infer_types();
}
StringSplit::~StringSplit() = default;

void StringSplit::validate_and_infer_types() {
    check_string_input(this, 0);
    // -1 means no limit, and any smaller value is refused.
    NODE_VALIDATION_CHECK(this, m_maxsplit >= -1, "maxsplit must be -1 (no limit) or at least 0. Got: ", m_maxsplit, ".");
    const auto& shape = get_input_partial_shape(0);
    // Output 0 adds a trailing axis of unknown length for the parts, and output 1 holds each
    // string's part count in the input shape.
    PartialShape parts = shape;
    if (parts.rank().is_static())
        parts.push_back(Dimension::dynamic());
    set_output_type(0, element::string, parts);
    set_output_type(1, element::i64, shape);
}
bool StringSplit::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("delimiter", m_delimiter);
    visitor.on_attribute("maxsplit", m_maxsplit);
    return true;
}
std::shared_ptr<Node> StringSplit::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 1);
    return std::make_shared<StringSplit>(inputs[0], m_delimiter, m_maxsplit);
}

std::vector<std::string> StringSplit::split(const std::string& text) const {
    std::vector<std::string> parts;
    // maxsplit is the most parts split off before the remainder is taken whole; a negative value
    // never stops splitting.
    auto splits_left = [&] { return m_maxsplit < 0 || static_cast<int64_t>(parts.size()) < m_maxsplit; };
    size_t at = 0;
    // An empty delimiter splits on runs of whitespace. Leading and repeated whitespace make no
    // empty parts, and text made only of whitespace gives no parts at all.
    if (m_delimiter.empty()) {
        while (true) {
            while (at < text.size() && is_space(text[at]))
                ++at;
            if (at == text.size())
                break;
            if (!splits_left()) {  // the rest, trailing whitespace included
                parts.push_back(text.substr(at));
                break;
            }
            // Example: "  a b  c " with maxsplit 1 gives ["a", "b  c "].
            const size_t end = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), is_space) -
                               text.begin();
            parts.push_back(text.substr(at, end - at));
            at = end;
        }
        return parts;
    }
    // With a delimiter, each occurrence ends a part, so neighbouring delimiters make empty parts.
    // "a,,b" split on "," gives ["a", "", "b"], and with maxsplit 1 gives ["a", ",b"]. The limit
    // is tested before each search.
    for (size_t found; splits_left() && (found = text.find(m_delimiter, at)) != std::string::npos;
         at = found + m_delimiter.size())
        parts.push_back(text.substr(at, found - at));
    // The remainder is always added, so an empty text gives one empty part.
    parts.push_back(text.substr(at));
    return parts;
}

bool StringSplit::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 1 || inputs[0].get_element_type() != element::string)
        return false;
    const Tensor in = reference::dense(inputs[0]);
    const auto* text = in.data<const std::string>();
    std::vector<std::vector<std::string>> parts(in.get_size());
    // longest becomes the length of output 0's trailing axis.
    size_t longest = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i] = split(text[i]);
        longest = std::max(longest, parts[i].size());
    }
    Shape shape = in.get_shape();
    shape.push_back(longest);
    outputs.resize(2);
    auto* out = qx::prepare_output(outputs[0], element::string, shape).data<std::string>();
    auto* counts = qx::prepare_output(outputs[1], element::i64, in.get_shape()).data<int64_t>();
    for (size_t i = 0; i < parts.size(); ++i) {
        counts[i] = static_cast<int64_t>(parts[i].size());
        for (size_t j = 0; j < longest; ++j)
            out[i * longest + j] = j < parts[i].size() ? std::move(parts[i][j]) : std::string();
    }
    return true;
}

// --- RegexFullMatch -------------------------------------------------------------------------------

struct RegexFullMatch::Compiled {
    // Compiled holds the RE2 object, so each pattern is built once with the options below.
    explicit Compiled(const std::string& pattern) : regex(pattern, options()) {}
    static RE2::Options options() {
        RE2::Options o;
        // An invalid pattern is reported through ok() and error() during validation instead of
        // being logged.
        o.set_log_errors(false);
        o.set_max_mem(regex_memory);
        return o;
    }
    RE2 regex;
};

// A default-constructed node holds no compiled pattern, so evaluate returns false until
// validate_and_infer_types has run.
RegexFullMatch::RegexFullMatch() = default;
RegexFullMatch::RegexFullMatch(const Output<Node>& data, std::string pattern)
    : Op({data}), m_pattern(std::move(pattern)) {
    constructor_validate_and_infer_types();
}
RegexFullMatch::~RegexFullMatch() = default;

void RegexFullMatch::validate_and_infer_types() {
    check_string_input(this, 0);
    // The pattern is compiled again only when none is held or when m_pattern differs from the held
    // one, e.g. after visit_attributes changed it. The new result replaces m_compiled only after
    // it passes the check.
    if (!m_compiled || m_compiled->regex.pattern() != m_pattern) {
        auto compiled = std::make_shared<const Compiled>(m_pattern);
        NODE_VALIDATION_CHECK(this, compiled->regex.ok(), "The pattern \"", m_pattern,
                              "\" is not a valid regular expression: ", compiled->regex.error(), ".");
        m_compiled = std::move(compiled);
    }
    set_output_type(0, element::boolean, get_input_partial_shape(0));
}
bool RegexFullMatch::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("pattern", m_pattern);
    return true;
}
std::shared_ptr<Node> RegexFullMatch::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 1);
    // The clone compiles its own copy of the pattern during its own validation.
    return std::make_shared<RegexFullMatch>(inputs[0], m_pattern);
}
bool RegexFullMatch::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 1 || inputs[0].get_element_type() != element::string || !m_compiled)
        return false;
    const Tensor in = reference::dense(inputs[0]);
    const auto* text = in.data<const std::string>();
    auto* out = static_cast<char*>(reference::prepare_output(outputs, 0, element::boolean, in.get_shape()).data());
    for (size_t i = 0; i < in.get_size(); ++i)
        out[i] = RE2::FullMatch(text[i], m_compiled->regex) ? 1 : 0;
    return true;
}

// --- StringNormalizer -----------------------------------------------------------------------------

namespace {

// The code point of the UTF-8 sequence at text[at] and its length in bytes; length 0 when the
// bytes there are not a well-formed sequence.
std::pair<char32_t, size_t> decode_utf8(const std::string& text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four. A continuation byte or any other lead gives 0.
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return {0, 0};
    // 0x7f >> length keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
    // 0x07 for four.
    char32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next >> 6) != 2)
            return {0, 0};
        // Example: bytes 0xC3 0xA9 give 0xC3 & 0x1f = 3, then (3 << 6) | 0x29 = 0xE9, with length
        // 2.
        code = (code << 6) | (next & 0x3f);
    }
    return {code, length};
}

void encode_utf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
        return;
    }
    const int length = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    // The low byte of 0xf00 >> length is the lead-byte marker: 0xC0, 0xE0 or 0xF0 for lengths 2, 3
    // and 4. Example: 0xE9 gives a lead of 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>((0xf00 >> length) | (code >> (6 * (length - 1)))));
    for (int i = length - 2; i >= 0; --i)
        out.push_back(static_cast<char>(0x80 | ((code >> (6 * i)) & 0x3f)));
}

// UTF-8 text with each character case-mapped by the C.UTF-8 locale (Unicode simple case
// mapping); bytes that are not well-formed UTF-8 are kept as they are.
std::string change_case(const std::string& text, bool upper) {
    // The locale is created once and then reused; if newlocale fails, utf8 is null and every
    // character is kept unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto [code, length] = decode_utf8(text, at);
        if (length == 0) {
            // A malformed byte is copied on its own, and decoding resumes at the next byte.
            out.push_back(text[at++]);
            continue;
        }
        const auto wide = static_cast<wint_t>(code);
        const wint_t mapped = !utf8 ? wide : upper ? towupper_l(wide, utf8) : towlower_l(wide, utf8);
        encode_utf8(static_cast<char32_t>(mapped), out);
        at += length;
    }
    return out;
}

}  // namespace

StringNormalizer::StringNormalizer(const Output<Node>& data, Attributes attributes)
    : Op({data}), m_attributes(std::move(attributes)) {
    constructor_validate_and_infer_types();
}
StringNormalizer::~StringNormalizer() = default;

void StringNormalizer::validate_and_infer_types() {
    check_string_input(this, 0);
    const auto& action = m_attributes.case_change_action;
    // The action is compared as an exact, case-sensitive string.
    NODE_VALIDATION_CHECK(this, action == "NONE" || action == "LOWER" || action == "UPPER",
                          "case_change_action must be NONE, LOWER or UPPER. Got: ", action, ".");
    const auto& shape = get_input_partial_shape(0);
    const auto rank = shape.rank();
    // Shapes [C] and [1, C] are accepted; at inference, a first dimension that may be 1 passes.
    NODE_VALIDATION_CHECK(this,
                          rank.is_dynamic() || rank.get_length() == 1 ||
                              (rank.get_length() == 2 && shape[0].compatible(1)),
                          "The input must have the shape [C] or [1, C]. Got: ", shape, ".");
    PartialShape out = shape;
    if (rank.is_static())
        out[rank.get_length() - 1] = Dimension::dynamic();
    set_output_type(0, element::string, out);
}
bool StringNormalizer::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("case_change_action", m_attributes.case_change_action);
    visitor.on_attribute("is_case_sensitive", m_attributes.is_case_sensitive);
    visitor.on_attribute("locale", m_attributes.locale);
    visitor.on_attribute("stopwords", m_attributes.stopwords);
    return true;
}
std::shared_ptr<Node> StringNormalizer::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 1);
    return std::make_shared<StringNormalizer>(inputs[0], m_attributes);
}
bool StringNormalizer::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 1 || inputs[0].get_element_type() != element::string)
        return false;
    const Tensor in = reference::dense(inputs[0]);
    const Shape& shape = in.get_shape();
    // At run time the shape is checked exactly, and any other shape makes evaluate return false.
    if (shape.empty() || shape.size() > 2 || (shape.size() == 2 && shape[0] != 1))
        return false;
    const bool sensitive = m_attributes.is_case_sensitive;
    // Case-insensitive comparison lowercases both the stopwords and each word. The word written
    // out is still the original, changed only by the case action.
    auto key = [&](const std::string& word) { return sensitive ? word : change_case(word, false); };
    std::set<std::string> stopwords;
    for (const auto& word : m_attributes.stopwords)
        stopwords.insert(key(word));
    const auto& action = m_attributes.case_change_action;
    std::vector<std::string> kept;
    const auto* words = in.data<const std::string>();
    for (size_t i = 0; i < in.get_size(); ++i) {
        if (stopwords.count(key(words[i])))
            continue;
        // Example: words ["The", "cat"] with stopwords ["the"], case-insensitive and action UPPER,
        // give ["CAT"].
        kept.push_back(action == "NONE" ? words[i] : change_case(words[i], action == "UPPER"));
    }
    // When every word is a stopword, a single empty string is output, so the last axis is never 0.
    if (kept.empty())
        kept.emplace_back();
    Shape out_shape = shape;
    // Only the last axis changes, so a [1, C] input gives [1, kept].
    out_shape.back() = kept.size();
    auto* out = reference::prepare_output(outputs, 0, element::string, out_shape).data<std::string>();
    std::move(kept.begin(), kept.end(), out);
    return true;
}

}  // namespace qx::op::internal
