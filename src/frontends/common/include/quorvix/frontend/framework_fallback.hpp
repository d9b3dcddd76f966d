#pragma once
// qx::frontend::FrameworkFallback: what a conversion does with the nodes it cannot translate, the
// same for every front end.
//
// - full: every node must be translated. A node without a translator is still kept as a
//   framework node, so the walk goes on and finds the others; check_complete() then fails with
//   one OpConversionFailure naming every operation type that was kept.
// - partial (convert_partially): what cannot be translated, for want of a translator or because
//   its translator fails with a conversion or core error, stays a framework node.
// - decode: nothing is translated; every node stays a framework node.
//
// A GeneralFailure is never absorbed: it reports bad input, not a missing translation. In full
// mode a translation that fails after a node was kept reports the kept types instead: values of
// a framework node have no static types, so the later failure is most likely their consequence.
// One object serves one conversion and is used from one thread.
//
// ModalFrontEnd gives a front end whose conversion is one walk in any of the three modes its
// convert, convert_partially and decode.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/framework_node.hpp"
#include "quorvix/frontend/frontend.hpp"
#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend {

enum class ConversionMode { full, partial, decode };

// How a failed full conversion names the operation types nobody translates: a detailed log of
// them ("Model wasn't fully converted. Failed operations detailed log: ..."), or one line
// "No translator found for <type> node." each.
enum class UnconvertedReport { detailed_log, line_per_type };

class FrameworkFallback {
public:
    explicit FrameworkFallback(ConversionMode mode, UnconvertedReport report = UnconvertedReport::detailed_log)
        : m_mode(mode),
          m_report(report) {}

    ConversionMode mode() const { return m_mode; }
    // Whether nodes are offered to translators at all.
    bool translates() const { return m_mode != ConversionMode::decode; }

    // The outputs `translate()` gives; in partial mode nullopt when it fails with a conversion
    // or core error, so that the node is kept.
    template <class Translate>
    auto attempt(Translate&& translate) const -> std::optional<decltype(translate())> {
        try {
            return translate();
        } catch (const GeneralFailure&) {
            throw;
        } catch (const Exception&) {
            if (m_mode == ConversionMode::partial)
                return std::nullopt;
            check_complete();
            throw;
        }
    }

    // Keeps `node` in place of a framework node of `op_type` that was not translated, and returns
    // its outputs; in full mode the type is among those check_complete() names.
    OutputVector keep(const std::string& op_type, const std::shared_ptr<FrameworkNode>& node);

    // What the node of `context` becomes: the outputs `translator(context)` gives where there is
    // a translator (an empty one is none; decode asks none), else, or where partial mode absorbs
    // its failure, those of the framework node `make_node()` gives, kept.
    template <class Translator, class Context, class MakeNode>
    OutputVector translate_or_keep(const Translator& translator, const Context& context, const MakeNode& make_node) {
        auto outputs = translates() && translator ? attempt([&] { return translator(context); }) : std::nullopt;
        return outputs ? std::move(*outputs) : keep(context.get_op_type(), make_node());
    }
    // How many nodes were kept so far.
    size_t kept() const { return m_kept; }
    // The operation types kept in full mode, in name order.
    const std::set<std::string>& unconverted() const { return m_unconverted; }

    // OpConversionFailure naming every unconverted operation type; nothing when there is none.
    void check_complete() const;

private:
    ConversionMode m_mode;
    UnconvertedReport m_report;
    size_t m_kept = 0;
    std::set<std::string> m_unconverted;
};

// The attributes of `context` of the given names that it holds, as text (Any's text forms), for
// a framework node to carry.
std::map<std::string, std::string> attributes_as_text(const NodeContext& context,
                                                      const std::vector<std::string>& names);

// A front end (deriving from `Base`, a FrontEnd) whose convert, convert_partially and decode are
// its one conversion in the three modes.
template <class Base>
class ModalFrontEnd : public Base {
public:
    using Base::Base;

    using Base::convert;
    std::shared_ptr<Model> convert(const InputModel::Ptr& model) const override {
        return convert_in(model, ConversionMode::full);
    }
    std::shared_ptr<Model> convert_partially(const InputModel::Ptr& model) const override {
        return convert_in(model, ConversionMode::partial);
    }
    std::shared_ptr<Model> decode(const InputModel::Ptr& model) const override {
        return convert_in(model, ConversionMode::decode);
    }

protected:
    virtual std::shared_ptr<Model> convert_in(const InputModel::Ptr& model, ConversionMode mode) const = 0;
};

}  // namespace qx::frontend
