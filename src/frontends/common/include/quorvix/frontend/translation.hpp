#pragma once
// The translation layer every front end shares: which conversion function turns a framework node
// of one operation type into core operations, and where the converted values live.
//
// - Lookup: the conversion extensions a front end was given come first, the last added winning;
//   then the front end's built-in translators. Extensions and translators receive the same
//   context object: the front end's own context class, derived from qx::frontend::NodeContext,
//   which extensions see through the base class. An extension serves a node of its operation
//   type when it offers a converter that returns a list of outputs (its framework's own kind, or
//   a generic one) and the front end's filter, if any, accepts it (ONNX: the extension's domain).
//   A front end whose translators give outputs by port name (Paddle) looks up with
//   find_named_conversion, which takes the converters that do. The built-in translators are a
//   TranslatorMap or any lookup `op_type -> translator` (ONNX: a table keyed by domain and
//   operator-set version).
// - TensorMap: the core value of each framework value id, filled as the graph is walked in order;
//   reading an id nobody produced is a GeneralFailure naming it. set_constant fills it from a
//   constant node's decoder.
// - constant_value: what NodeContext::get_values_from_const_input hands an extension for a value
//   that folds to a constant.
// - i64_const, i64_scalar, scalar_like, as_type, transposed, unary, binary: the small builders
//   every translator family needs; known_rank and normalized_axis: the rank and axis checks, with
//   the node named in the failure.
//
// framework_fallback.hpp keeps the nodes nobody translates; body.hpp converts sub-graphs.

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "quorvix/core/axes.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend {

// A conversion function; `Result` is OutputVector, or NamedOutputs where outputs go by port name.
template <class Context, class Result = OutputVector>
using Translator = std::function<Result(const Context&)>;

template <class Context>
using TranslatorMap = std::map<std::string, Translator<Context>>;

// Which conversion extensions of a node's operation type may serve it; empty accepts all.
using ExtensionFilter = std::function<bool(const ConversionExtensionBase&)>;

// What the lookup found: a translator (empty when nothing serves the node) and whether it is an
// extension's converter, which a front end may guard more closely than its own translators.
template <class Context, class Result = OutputVector>
struct Conversion {
    Translator<Context, Result> translator;
    bool by_extension = false;
    explicit operator bool() const { return static_cast<bool>(translator); }
};

// The converter `extension` offers to translators that return `Result`, as a translator of the
// front end's context: that of the front end's own kind `Kind` (whose converter may take the
// framework's own context class, a base of Context), or of a generic extension; empty for one
// whose converter returns the other form.
template <class Kind, class Context, class Result>
Translator<Context, Result> converter_of(const ConversionExtensionBase& extension) {
    if (const auto* own = dynamic_cast<const Kind*>(&extension); own && own->get_converter())
        return [converter = own->get_converter()](const Context& context) -> Result { return converter(context); };
    const auto* generic = dynamic_cast<const ConversionExtension*>(&extension);
    if (!generic)
        return {};
    if constexpr (std::is_same_v<Result, NamedOutputs>) {
        if (generic->get_converter_named())
            return [converter = generic->get_converter_named()](const Context& context) { return converter(context); };
    } else if (generic->get_converter()) {
        return [converter = generic->get_converter()](const Context& context) { return converter(context); };
    }
    return {};
}

// The built-in translator of `op_type` from a TranslatorMap or a lookup function.
template <class Context, class Result, class BuiltIn>
Translator<Context, Result> built_in_translator(const BuiltIn& built_in, const std::string& op_type) {
    if constexpr (std::is_convertible_v<const BuiltIn&, const TranslatorMap<Context>&>) {
        const auto found = built_in.find(op_type);
        return found == built_in.end() ? Translator<Context>() : found->second;
    } else {
        return Translator<Context, Result>(built_in(op_type));  // a null function pointer gives an empty one
    }
}

// The conversion of a node of `op_type` to outputs of the form `Result`. `Kind` is the front
// end's own conversion-extension class.
template <class Kind, class Context, class Result, class BuiltIn>
Conversion<Context, Result> find_conversion_to(const std::string& op_type,
                                               const ExtensionHolder& extensions,
                                               const BuiltIn& built_in,
                                               const ExtensionFilter& accepts) {
    const auto& added = extensions.conversions();
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        if ((*it)->get_op_type() != op_type || (accepts && !accepts(**it)))
            continue;
        if (auto translator = converter_of<Kind, Context, Result>(**it))
            return {std::move(translator), true};
    }
    return {built_in_translator<Context, Result>(built_in, op_type), false};
}

// The conversion of a node of `op_type` to a list of outputs.
template <class Kind, class Context, class BuiltIn>
Conversion<Context> find_conversion(const std::string& op_type,
                                    const ExtensionHolder& extensions,
                                    const BuiltIn& built_in,
                                    const ExtensionFilter& accepts = {}) {
    return find_conversion_to<Kind, Context, OutputVector>(op_type, extensions, built_in, accepts);
}

// The conversion of a node of `op_type` to outputs by port name.
template <class Kind, class Context, class BuiltIn>
Conversion<Context, NamedOutputs> find_named_conversion(const std::string& op_type,
                                                        const ExtensionHolder& extensions,
                                                        const BuiltIn& built_in) {
    return find_conversion_to<Kind, Context, NamedOutputs>(op_type, extensions, built_in, {});
}

// A front end's built-in table: what each translator family adds, in order.
template <class Context>
TranslatorMap<Context> table_of(std::initializer_list<void (*)(TranslatorMap<Context>&)> families) {
    TranslatorMap<Context> table;
    for (const auto add : families)
        add(table);
    return table;
}

// The conversion function for `op_type`, or an empty function when neither an extension nor a
// built-in translator knows it.
template <class Kind, class Context>
Translator<Context> find_translator(const std::string& op_type,
                                    const ExtensionHolder& extensions,
                                    const TranslatorMap<Context>& built_in) {
    return find_conversion<Kind, Context>(op_type, extensions, built_in).translator;
}

// A 1-D i64 constant of the values.
Output<Node> i64_const(const std::vector<int64_t>& values);
Output<Node> i64_scalar(int64_t value);
// A scalar of the element type of `like`; converted like it at run time when that type is not
// known yet.
Output<Node> scalar_like(const Output<Node>& like, double value);
// x in `type`: x itself when it has that type already, or when `type` is not known (there is
// nothing to convert to).
Output<Node> as_type(const Output<Node>& x, const element::Type& type);
// x with its axes permuted; x itself for the identity order.
Output<Node> transposed(const Output<Node>& x, const std::vector<int64_t>& order);

// The operations that map one to one onto a core operation of the same inputs. `unary<Op>` fits
// a table of translators of any context: a function pointer of the front end's context class
// deduces it, a std::function takes the base class.
template <class Op, class Context = NodeContext>
OutputVector unary(const Context& ctx) {
    return {std::make_shared<Op>(ctx.get_input(0))};
}

template <class Op, class Context = NodeContext>
OutputVector binary(const Context& ctx) {
    return {std::make_shared<Op>(ctx.get_input(0), ctx.get_input(1))};
}

// The rank of x; an OpConversionFailure naming the node (`ctx.where()`) when it is not known.
template <class Context>
int64_t known_rank(const Context& ctx, const Output<Node>& x) {
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the input needs a known rank");
    return rank.get_length();
}

// `axis` of a value of rank `rank` counted from the front (quorvix/core/axes.hpp). An axis
// outside the rank, or a negative one where the rank is not known, is an OpConversionFailure
// naming the node.
template <class Context>
int64_t normalized_axis(const Context& ctx, int64_t axis, const Dimension& rank) {
    if (rank.is_dynamic()) {
        FRONT_END_OP_CONVERSION_CHECK(axis >= 0, ctx.where(), ": the negative axis ", axis,
                                      " needs an input of known rank");
        return axis;
    }
    FRONT_END_OP_CONVERSION_CHECK(util::axis_in_range(axis, rank.get_length()), ctx.where(), ": axis ", axis,
                                  " is out of range for rank ", rank);
    return util::normalize(axis, rank.get_length());
}

// `axis` of x counted from the front.
template <class Context>
int64_t normalized_axis(const Context& ctx, const Output<Node>& x, int64_t axis) {
    return normalized_axis(ctx, axis, x.get_partial_shape().rank());
}

// The value of `value` when it folds to a constant, else an empty value: a scalar (rank 0) as
// double, bool or int64_t by the element type's kind, any other shape as a vector of them.
Any constant_value(const Output<Node>& value);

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

// Sets the value of a constant node: the first value of `constant` (its decoder's as_constant
// answer) under the first of its output `ids`. An OpConversionFailure naming the node (`name()`,
// asked only then) when the decoder gave either none.
template <class Id, class Name>
void set_constant(TensorMap<Id>& values, const std::vector<Id>& ids, const OutputVector& constant, const Name& name) {
    FRONT_END_OP_CONVERSION_CHECK(!constant.empty() && !ids.empty(), name(), ": a constant needs a value from "
                                  "as_constant and an output id, the decoder gave ", constant.size(), " values and ",
                                  ids.size(), " ids");
    values.set(ids[0], constant[0]);
}

}  // namespace qx::frontend
