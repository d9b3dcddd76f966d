/*
 * Stores each translator under the key (domain, operator type, first opset) and answers lookups
 * with the entry in force at a given opset. add refuses a second translator for the same key with
 * an assertion. find steps back from the first entry past the requested key, relying on the
 * entries being sorted by domain, then operator type, then opset. translators() fills the table
 * once, on first use, from every family's add function.
 */
#include "translator_table.hpp"

#include "quorvix/base/except.hpp"

namespace qx::onnx_fe {

void TranslatorTable::add(const std::string& op_type, int64_t since, Translator translator, const std::string& domain) {
    const bool added = m_entries.emplace(std::tuple(plain_domain(domain), op_type, since), translator).second;
    QX_ASSERT(added, "The ONNX operator ", op_type, " has two translators from operator set ", since);
}

Translator TranslatorTable::find(const std::string& domain, const std::string& op_type, int64_t opset) const {
    const auto key = std::tuple(plain_domain(domain), op_type, opset);
    // The first entry past the key; the one before it, if of the same operator, is in force.
    auto it = m_entries.upper_bound(key);
    // Nothing sorts at or before the key, so there is no translator to return.
    if (it == m_entries.begin())
        return nullptr;
    --it;
    // With Squeeze registered at 1 and 13, opset 11 steps back onto the entry of 1. An opset below
    // an operator's first entry lands on some other operator, which this check rejects.
    const bool same_operator = std::get<0>(it->first) == std::get<0>(key) && std::get<1>(it->first) == op_type;
    return same_operator ? it->second : nullptr;
}

const TranslatorTable& translators() {
    // A function-local static: the lambda builds it on the first call, and later calls share it.
    static const TranslatorTable table = [] {
        TranslatorTable t;
        add_math_translators(t);
        add_detection_translators(t);
        add_elementwise_translators(t);
        add_nn_translators(t);
        add_norm_pool_translators(t);
        add_recurrent_translators(t);
        add_shape_translators(t);
        add_control_translators(t);
        add_indexing_translators(t);
        add_quant_translators(t);
        add_attention_translators(t);
        add_loss_translators(t);
        add_numeric_translators(t);
        add_signal_translators(t);
        add_vision_translators(t);
        add_string_translators(t);
        add_ml_translators(t);
        add_sequence_translators(t);
        add_quant_contrib_translators(t);
        return t;
    }();
    return table;
}

}  // namespace qx::onnx_fe
