#pragma once
// The translators of the ONNX operators, keyed by domain, operator type and the operator-set
// version from which each one serves. The table is filled once, on first use, by one function per
// family of operators (ops_*.cpp), and only read after that, from any thread.
//
// A node of domain D and type T, in a graph that imports D at version V, is translated by the
// entry of D and T with the largest since-version <= V: an operator whose form changed has one
// entry per form. "" and "ai.onnx" name the same default domain. The default domain,
// "ai.onnx.ml" and com.microsoft's quantized operators have translators; a node without one is left to extensions, function bodies or a
// framework node (convert.cpp).

#include <map>
#include <string>
#include <tuple>

#include "node_context.hpp"

namespace qx::onnx_fe {

using Translator = OutputVector (*)(const NodeContext&);

class TranslatorTable {
public:
    // (domain, operator type, since-version) -> translator.
    using Entries = std::map<std::tuple<std::string, std::string, int64_t>, Translator>;

    // The translator of `op_type` from operator-set version `since` on; one entry per key.
    void add(const std::string& op_type, int64_t since, Translator translator, const std::string& domain = "");
    // The translator for a node of `domain` and `op_type` at operator-set version `opset`, or nullptr.
    Translator find(const std::string& domain, const std::string& op_type, int64_t opset) const;
    const Entries& entries() const { return m_entries; }

private:
    Entries m_entries;
};

// The table of every family, built on first use.
const TranslatorTable& translators();

void add_math_translators(TranslatorTable& table);
void add_elementwise_translators(TranslatorTable& table);
void add_nn_translators(TranslatorTable& table);
void add_norm_pool_translators(TranslatorTable& table);
void add_recurrent_translators(TranslatorTable& table);
void add_shape_translators(TranslatorTable& table);
void add_detection_translators(TranslatorTable& table);
void add_control_translators(TranslatorTable& table);
void add_indexing_translators(TranslatorTable& table);
void add_quant_translators(TranslatorTable& table);
void add_attention_translators(TranslatorTable& table);
void add_loss_translators(TranslatorTable& table);
void add_numeric_translators(TranslatorTable& table);
void add_signal_translators(TranslatorTable& table);
void add_vision_translators(TranslatorTable& table);
void add_string_translators(TranslatorTable& table);
void add_ml_translators(TranslatorTable& table);       // the ai.onnx.ml domain
void add_sequence_translators(TranslatorTable& table);  // sequences and optional values
void add_quant_contrib_translators(TranslatorTable& table);  // com.microsoft's quantized operators

}  // namespace qx::onnx_fe
