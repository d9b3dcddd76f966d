#pragma once
// Matcher passes and graph rewrites.
//
// A MatcherPass pairs a Matcher with a callback. apply(node) matches the pattern at the node
// and, on a match, calls the callback, which may rewrite the graph through the Node methods and
// qx::replace_node; the callback's answer (true: the node was taken care of) is apply's result.
// Nodes the callback creates and hands to register_new_node are offered to the matchers again.
//
// A GraphRewrite runs its matcher passes over a model: it takes the model's nodes in topological
// order (BackwardGraphRewrite: reversed) as they are when the run starts, and offers each node
// still alive to the matcher passes in the order they were added; the first callback that
// returns true ends the walk for that node. Nodes registered as new are offered next, before the
// rest. Disabled matcher passes (the pass configuration) are skipped.
//
// Failures: an exception of a callback or predicate leaves the run at once; what callbacks did
// before stays done. No lock is held while callbacks run.

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quorvix/pass/pass.hpp"
#include "quorvix/pass/pattern/matcher.hpp"

namespace qx::pass {

using matcher_pass_callback = std::function<bool(pattern::Matcher&)>;

class MatcherPass : public PassBase {
public:
    QX_PASS_RTTI("MatcherPass", PassBase)
    MatcherPass();
    // qx::Exception for an empty matcher or callback.
    MatcherPass(const std::shared_ptr<pattern::Matcher>& matcher, const matcher_pass_callback& callback);
    ~MatcherPass() override;

    // Matches at the node and calls the callback; false without a match or matcher.
    bool apply(std::shared_ptr<Node> node);

    template <class T, class... Args>
    std::shared_ptr<T> register_new_node(Args&&... args) {
        auto node = std::make_shared<T>(std::forward<Args>(args)...);
        m_new_nodes.push_back(node);
        return node;
    }
    template <class T>
    std::shared_ptr<T> register_new_node(const std::shared_ptr<T>& node) {
        m_new_nodes.push_back(node);
        return node;
    }
    std::shared_ptr<Node> register_new_node_(const std::shared_ptr<Node>& node);

    const NodeVector& get_new_nodes() const { return m_new_nodes; }
    void clear_new_nodes() { m_new_nodes.clear(); }
    const std::shared_ptr<pattern::Matcher>& get_matcher() const { return m_matcher; }

protected:
    void register_matcher(const std::shared_ptr<pattern::Matcher>& matcher, const matcher_pass_callback& callback);

private:
    std::shared_ptr<pattern::Matcher> m_matcher;
    matcher_pass_callback m_callback;
    NodeVector m_new_nodes;
};

class GraphRewrite : public ModelPass {
public:
    QX_PASS_RTTI("GraphRewrite", ModelPass)
    GraphRewrite();
    explicit GraphRewrite(const std::shared_ptr<MatcherPass>& pass);
    ~GraphRewrite() override;

    template <class T, class... Args>
    std::shared_ptr<T> add_matcher(Args&&... args) {
        auto pass = std::make_shared<T>(std::forward<Args>(args)...);
        add_matcher(std::static_pointer_cast<MatcherPass>(pass));
        return pass;
    }
    // Appends the pass (qx::Exception for an empty pointer) and gives it this rewrite's pass
    // configuration; returns the same pass.
    std::shared_ptr<MatcherPass> add_matcher(const std::shared_ptr<MatcherPass>& pass);

    // Also hands the configuration to the matcher passes.
    void set_pass_config(const std::shared_ptr<PassConfig>& pass_config) override;
    bool run_on_model(const std::shared_ptr<Model>& model) override;

    const std::vector<std::shared_ptr<MatcherPass>>& get_matchers() const { return m_matchers; }

protected:
    // The walk over `nodes` described at the top of this header.
    bool apply_matcher_passes(NodeVector nodes);

    std::vector<std::shared_ptr<MatcherPass>> m_matchers;
};

class BackwardGraphRewrite : public GraphRewrite {
public:
    QX_PASS_RTTI("BackwardGraphRewrite", GraphRewrite)
    using GraphRewrite::GraphRewrite;
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

}  // namespace qx::pass
