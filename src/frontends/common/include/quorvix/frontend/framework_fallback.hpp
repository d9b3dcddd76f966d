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

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/framework_node.hpp"
#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend {

enum class ConversionMode { full, partial, decode };

class FrameworkFallback {
public:
    explicit FrameworkFallback(ConversionMode mode) : m_mode(mode) {}

    ConversionMode mode() const { return m_mode; }
    // Whether nodes are offered to translators at all.
    bool translates() const { return m_mode != ConversionMode::decode; }

    // The outputs `translate()` gives; in partial mode nullopt when it fails with a conversion
    // or core error, so that the node is kept.
    template <class Translate>
    std::optional<OutputVector> attempt(Translate&& translate) const {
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
    // How many nodes were kept so far.
    size_t kept() const { return m_kept; }
    // The operation types kept in full mode, in name order.
    const std::set<std::string>& unconverted() const { return m_unconverted; }

    // OpConversionFailure naming every unconverted operation type; nothing when there is none.
    void check_complete() const;

private:
    ConversionMode m_mode;
    size_t m_kept = 0;
    std::set<std::string> m_unconverted;
};

// The attributes of `context` of the given names that it holds, as text (Any's text forms), for
// a framework node to carry.
std::map<std::string, std::string> attributes_as_text(const NodeContext& context,
                                                      const std::vector<std::string>& names);

}  // namespace qx::frontend
