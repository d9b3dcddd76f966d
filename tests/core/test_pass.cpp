// The pass framework: manager registration and order, graph rewrites, pattern nodes and the
// predicates whose behaviour Python does not show.

#include <gtest/gtest.h>

#include "error_checks.hpp"
#include "graph_test_ops.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/op/abs.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/pass/graph_rewrite.hpp"
#include "quorvix/pass/manager.hpp"
#include "quorvix/pass/pattern/op/label.hpp"
#include "quorvix/pass/pattern/op/optional.hpp"
#include "quorvix/pass/pattern/op/or.hpp"
#include "quorvix/pass/pattern/op/wrap_type.hpp"
#include "quorvix/pass/pattern/predicates.hpp"

using namespace qx;
using namespace qx::pass;
using namespace qx::pass::pattern;

namespace {

// Builds an f32 Parameter, by default of static shape {2,3}, as a leaf for graphs and patterns.
std::shared_ptr<qx::op::v0::Parameter> parameter(const PartialShape& shape = PartialShape{2, 3}) {
    return std::make_shared<qx::op::v0::Parameter>(element::f32, shape);
}

bool matches(const std::shared_ptr<Node>& pattern, const std::shared_ptr<Node>& node) {
    Matcher matcher(pattern, "test");
    return matcher.match(node);
}

// A model pass that appends its given name to a shared log each time it runs, so tests can see
// which passes ran and in what order.
class Recorder : public ModelPass {
public:
    Recorder(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    QX_PASS_RTTI("Recorder", ModelPass)
    bool run_on_model(const std::shared_ptr<Model>&) override {
        m_log.push_back(m_name);
        return false;
    }

private:
    // Held by reference, so the log must outlive the pass.
    std::vector<std::string>& m_log;
    std::string m_name;
};

}  // namespace

TEST(Pass, ManagerRunsInOrderAndFollowsPassesWithValidation) {
    for (bool validation : {true, false}) {
        std::vector<std::string> log;
        Manager manager;
        manager.set_per_pass_validation(validation);
        manager.register_pass<Recorder>(log, "a");
        manager.register_pass<Validate>();
        manager.register_pass_instance(std::make_shared<Recorder>(log, "b"));
        std::vector<std::string> names;
        for (const auto& pass : manager.get_passes())
            names.push_back(pass->get_type_info().name);
        // With per-pass validation on, the manager follows every registered pass with a Validate,
        // including the Validate registered explicitly, so three registrations list five passes.
        // With it off, the list is exactly what was registered.
        const std::vector<std::string> expected =
            validation ? std::vector<std::string>{"Recorder", "Validate", "Validate", "Recorder", "Validate"}
                       : std::vector<std::string>{"Recorder", "Validate", "Recorder"};
        EXPECT_EQ(names, expected);
        auto p = parameter();
        manager.run_passes(std::make_shared<Model>(OutputVector{p}, ParameterVector{p}));
        // Only Recorders write to the log, so the Validate passes leave no trace here.
        EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    }
}

TEST(Pass, DisabledPassesAreSkippedAndConfigurationIsShared) {
    std::vector<std::string> log;
    Manager manager;
    auto pass = manager.register_pass<Recorder>(log, "a");
    // A registered pass shares the manager's config object, so disabling a type there reaches the
    // pass.
    EXPECT_EQ(pass->get_pass_config(), manager.get_pass_config());
    manager.get_pass_config()->disable<Recorder>();
    auto p = parameter();
    manager.run_passes(std::make_shared<Model>(OutputVector{p}, ParameterVector{p}));
    EXPECT_TRUE(log.empty());
    // Registering a null pass raises an error with this message.
    test::expect_error([&] { manager.register_pass_instance(nullptr); }, "Cannot register an empty pass.");
}

TEST(Pattern, WrapTypeAcceptsDerivedTypesThroughTheParentChain) {
    auto p = parameter();
    auto relu = std::make_shared<qx::op::v0::Relu>(p);
    auto sum = std::make_shared<test::Sum>(OutputVector{p, p});
    auto accumulate = std::make_shared<test::Accumulate>(OutputVector{p, p});
    // wrap_type matches the named type or anything derived from it: Relu passes as a unary
    // elementwise arithmetic op and Accumulate as a Sum. A Sum is not an Accumulate, and Relu is
    // not Abs.
    EXPECT_TRUE(matches(pattern::op::wrap_type<qx::op::util::UnaryElementwiseArithmetic>(), relu));
    EXPECT_TRUE(matches(pattern::op::wrap_type<test::Sum>(), accumulate));
    EXPECT_FALSE(matches(pattern::op::wrap_type<test::Accumulate>(), sum));
    EXPECT_FALSE(matches(pattern::op::wrap_type<qx::op::v0::Abs>(), relu));
}

TEST(Pattern, InputsInAnyForm) {
    auto p = parameter();
    auto sum = std::make_shared<test::Sum>(OutputVector{p, p->output(0), p});
    auto any = pattern::op::any_input();
    // A node, an output and a NodeVector each stand for one input, so three arguments in any of
    // these forms match the three-input Sum, while two arguments do not.
    EXPECT_TRUE(matches(pattern::op::wrap_type<test::Sum>({any, any->output(0), NodeVector{any}}), sum));
    EXPECT_FALSE(matches(pattern::op::wrap_type<test::Sum>({any, any}), sum));
}

TEST(Pattern, FailedBranchesLeaveNoEntries) {
    auto p = parameter();
    auto relu = std::make_shared<qx::op::v0::Relu>(p);
    auto abs_branch = pattern::op::wrap_type<qx::op::v0::Abs>({pattern::op::any_input()});
    auto relu_branch = pattern::op::wrap_type<qx::op::v0::Relu>({pattern::op::any_input()});
    auto either = std::make_shared<pattern::op::Or>(OutputVector{abs_branch, relu_branch});
    Matcher matcher(either, "or");
    ASSERT_TRUE(matcher.match(relu));
    // The Abs branch that failed leaves no binding in the map, and only the Relu ends up among the
    // matched nodes.
    EXPECT_EQ(matcher.get_pattern_value_map().count(abs_branch), 0u);
    EXPECT_EQ(matcher.get_pattern_value_map().at(relu_branch), relu->output(0));
    EXPECT_EQ(matcher.get_matched_nodes(), NodeVector{relu});
}

TEST(Pattern, CyclicPatternIsRefused) {
    auto optional = std::make_shared<pattern::op::Optional>(std::vector<DiscreteTypeInfo>{qx::op::v0::Relu::get_type_info_static()},
                                                   OutputVector{pattern::op::any_input()});
    // Feeding the Optional its own output makes the pattern cyclic, and match raises this error
    // for it.
    optional->set_argument(0, optional->output(0));
    auto abs = std::make_shared<qx::op::v0::Abs>(parameter());
    Matcher matcher(optional, "cycle");
    test::expect_error([&] { matcher.match(abs); }, "the pattern has a cycle");
    optional->set_argument(0, pattern::op::any_input()->output(0));  // lets the node go
}

TEST(Pattern, ShapeNotation) {
    struct Case {
        const char* notation;
        PartialShape shape;
        bool expected;
    };
    // In the notation, ? matches any one dimension and ... any run of them. A name must take one
    // static value everywhere it appears, so [N, N] fails on {3,4} and [N] fails on a dynamic
    // dimension. A fixed list does not match an unknown rank.
    const Case cases[] = {
        {"[2, 3]", {2, 3}, true},       {"[2,?]", {2, 3}, true},     {"2,3,4", {2, 3}, false},
        {"[...]", PartialShape::dynamic(), true}, {"[..., 3]", {1, 2, 3}, true}, {"[2, ...]", {3}, false},
        {"[N, N]", {3, 3}, true},       {"[N, N]", {3, 4}, false},   {"[N]", {Dimension::dynamic()}, false},
        {"[]", PartialShape{}, true},   {"[2, 3]", PartialShape::dynamic(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape_matches(c.notation)(parameter(c.shape)->output(0)), c.expected) << c.notation;
    // An unknown token, two ellipses and an empty entry are refused when the predicate is built,
    // not when it runs.
    for (const char* bad : {"[2, x-1]", "[..., ...]", "[2,,3]"})
        EXPECT_THROW(shape_matches(bad), Exception) << bad;
}

TEST(Pattern, AttributesCompareByValue) {
    auto p = parameter();
    auto concat = std::make_shared<qx::op::v0::Concat>(OutputVector{p, p}, 1);
    struct Case {
        Any value;
        bool expected;
    };
    // The axis is 1, and numbers compare by value across types, so int32 1 and 1.0 match. A string
    // or a bool does not match, and neither does a different value.
    const Case cases[] = {{int64_t{1}, true}, {int32_t{1}, true}, {1.0, true}, {uint64_t{2}, false},
                          {std::string("1"), false}, {true, false}};
    for (const auto& c : cases)
        EXPECT_EQ(attrs_match({{"axis", c.value}})(concat->output(0)), c.expected) << c.value.type_info().name();
    // An attribute the node lacks gives false.
    EXPECT_FALSE(attrs_match({{"no_such", int64_t{1}}})(concat->output(0)));
}

TEST(GraphRewrite, FirstCallbackReturningTrueEndsTheWalkForANode) {
    // Both matchers match the same Relu. A true from the first ends the walk for that node, so the
    // second runs only when the first returns false.
    for (bool first_answer : {true, false}) {
        auto p = parameter();
        auto relu = std::make_shared<qx::op::v0::Relu>(p);
        auto model = std::make_shared<Model>(OutputVector{relu}, ParameterVector{p});
        std::vector<std::string> calls;
        auto pass = [&](const std::string& name, bool answer) {
            return std::make_shared<MatcherPass>(std::make_shared<Matcher>(pattern::op::wrap_type<qx::op::v0::Relu>(), name),
                                                 [&calls, name, answer](Matcher&) {
                                                     calls.push_back(name);
                                                     return answer;
                                                 });
        };
        GraphRewrite rewrite;
        rewrite.add_matcher(pass("first", first_answer));
        rewrite.add_matcher(pass("second", true));
        rewrite.run_on_model(model);
        const std::vector<std::string> expected =
            first_answer ? std::vector<std::string>{"first"} : std::vector<std::string>{"first", "second"};
        EXPECT_EQ(calls, expected);
    }
}
