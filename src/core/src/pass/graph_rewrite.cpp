/*
 * MatcherPass pairs one pattern matcher with a callback: apply matches a node and lets the
 * callback rewrite it. GraphRewrite gathers MatcherPasses that share its PassConfig and offers
 * each node to the enabled ones, in topological order (reverse order for BackwardGraphRewrite).
 * For each node, only the first matcher whose callback returns true takes effect. Nodes the
 * callback registered as new are offered next, ahead of the rest of the queue.
 */
#include "quorvix/pass/graph_rewrite.hpp"

#include <algorithm>

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"

namespace qx::pass {

// --- MatcherPass -----------------------------------------------------------------------------

MatcherPass::MatcherPass() = default;

MatcherPass::MatcherPass(const std::shared_ptr<pattern::Matcher>& matcher, const matcher_pass_callback& callback) {
    register_matcher(matcher, callback);
}

MatcherPass::~MatcherPass() = default;

void MatcherPass::register_matcher(const std::shared_ptr<pattern::Matcher>& matcher,
                                   const matcher_pass_callback& callback) {
    QX_ASSERT(matcher, "A matcher pass needs a matcher.");
    QX_ASSERT(callback, "A matcher pass needs a callback.");
    m_matcher = matcher;
    m_callback = callback;
}

bool MatcherPass::apply(std::shared_ptr<Node> node) {
    // New nodes are cleared on each call, so get_new_nodes only reports what this call registered.
    m_new_nodes.clear();
    if (!m_matcher || !node)
        return false;
    if (!m_matcher->match(node))
        return false;
    // A match counts as a change only when the callback says so; on false the next matcher gets
    // the node.
    return m_callback(*m_matcher);
}

std::shared_ptr<Node> MatcherPass::register_new_node_(const std::shared_ptr<Node>& node) {
    return register_new_node(node);
}

// --- GraphRewrite ----------------------------------------------------------------------------

GraphRewrite::GraphRewrite() = default;

GraphRewrite::GraphRewrite(const std::shared_ptr<MatcherPass>& pass) {
    add_matcher(pass);
}

GraphRewrite::~GraphRewrite() = default;

std::shared_ptr<MatcherPass> GraphRewrite::add_matcher(const std::shared_ptr<MatcherPass>& pass) {
    QX_ASSERT(pass, "Cannot add an empty matcher pass.");
    // The pass gets the config when it is added; set_pass_config later hands a new one to all
    // added passes.
    pass->set_pass_config(get_pass_config());
    m_matchers.push_back(pass);
    return pass;
}

void GraphRewrite::set_pass_config(const std::shared_ptr<PassConfig>& pass_config) {
    ModelPass::set_pass_config(pass_config);
    for (const auto& matcher : m_matchers)
        matcher->set_pass_config(pass_config);
}

bool GraphRewrite::run_on_model(const std::shared_ptr<Model>& model) {
    return apply_matcher_passes(model->get_ordered_ops());
}

bool BackwardGraphRewrite::run_on_model(const std::shared_ptr<Model>& model) {
    NodeVector nodes = model->get_ordered_ops();
    std::reverse(nodes.begin(), nodes.end());
    return apply_matcher_passes(std::move(nodes));
}

bool GraphRewrite::apply_matcher_passes(NodeVector nodes) {
    std::vector<std::shared_ptr<MatcherPass>> active;
    for (const auto& matcher : m_matchers)
        if (!get_pass_config()->is_disabled(matcher->get_type_info()))
            active.push_back(matcher);
    if (active.empty())
        return false;

    // Weak references: a node that a callback took out of the graph dies and is not offered.
    // One that stays alive elsewhere (a matcher's last match) is known by its lost consumers.
    struct Entry {
        std::weak_ptr<Node> node;
        bool had_users;
    };
    std::deque<Entry> queue;
    for (const auto& node : nodes)
        queue.push_back({node, !node->get_users().empty()});
    nodes.clear();
    bool changed = false;
    while (!queue.empty()) {
        const std::shared_ptr<Node> node = queue.front().node.lock();
        const bool had_users = queue.front().had_users;
        queue.pop_front();
        // Dead nodes and nodes that lost all their consumers during the run are skipped.
        if (!node || (had_users && node->get_users().empty()))
            continue;
        for (const auto& matcher : active) {
            if (!matcher->apply(node))
                continue;
            changed = true;
            const NodeVector& new_nodes = matcher->get_new_nodes();
            // Walking backwards with push_front keeps the registered order: new nodes [a, b] make
            // the queue start a, b.
            for (auto it = new_nodes.rbegin(); it != new_nodes.rend(); ++it)
                queue.push_front({*it, false});
            matcher->clear_new_nodes();
            // The rewritten node is not offered to the remaining matchers and is not queued again.
            break;
        }
    }
    return changed;
}

}  // namespace qx::pass
