#pragma once
// The translation layer the decoder front ends share: which conversion function turns a framework
// node of one operation type into core operations, and where the converted values live.
//
// - Lookup: the conversion extensions a front end was given come first, the last added winning;
//   then the front end's built-in translators. Extensions and translators receive the same
//   context object: the front end's own context class, derived from qx::frontend::NodeContext,
//   which extensions see through the base class.
// - TensorMap: the core value of each framework value id, filled as the graph is walked in order;
//   reading an id nobody produced is a GeneralFailure naming it.

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend {

template <class Context>
using Translator = std::function<OutputVector(const Context&)>;

template <class Context>
using TranslatorMap = std::map<std::string, Translator<Context>>;

// The conversion function for `op_type`, or an empty function when neither an extension nor a
// built-in translator knows it. `Kind` is the front end's own conversion-extension class.
template <class Kind, class Context>
Translator<Context> find_translator(const std::string& op_type,
                                    const ExtensionHolder& extensions,
                                    const TranslatorMap<Context>& built_in) {
    const auto& added = extensions.conversions();
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        if ((*it)->get_op_type() != op_type)
            continue;
        // The kind's converter may take the framework's own context class, a base of Context.
        if (auto own = std::dynamic_pointer_cast<Kind>(*it); own && own->get_converter()) {
            const auto converter = own->get_converter();
            return [converter](const Context& context) { return converter(context); };
        }
        if (auto generic = std::dynamic_pointer_cast<ConversionExtension>(*it); generic && generic->get_converter()) {
            const CreatorFunction converter = generic->get_converter();
            return [converter](const Context& context) { return converter(context); };
        }
    }
    const auto found = built_in.find(op_type);
    return found == built_in.end() ? Translator<Context>() : found->second;
}

template <class Id>
class TensorMap {
public:
    void set(Id id, const Output<Node>& value) { m_values[id] = value; }
    bool contains(Id id) const { return m_values.count(id) != 0; }
    const Output<Node>& at(Id id) const {
        const auto found = m_values.find(id);
        FRONT_END_GENERAL_CHECK(found != m_values.end(), "The graph reads value ", id, " before any node produces it");
        return found->second;
    }

private:
    std::unordered_map<Id, Output<Node>> m_values;
};

}  // namespace qx::frontend
