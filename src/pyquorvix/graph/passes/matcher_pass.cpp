// Matcher, MatcherPass, GraphRewrite and BackwardGraphRewrite.
//
// A Python callback is held by the core pass GIL-safe and called with the GIL taken; it gets the
// Python Matcher that already wraps the core matcher (or a new one holding a copy). An error it
// raises travels through the core to the Python caller of run_passes or apply.

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "core/common.hpp"
#include "graph/passes/passes.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/symbol.hpp"
#include "quorvix/pass/graph_rewrite.hpp"
#include "quorvix/pass/pattern/matcher.hpp"
#include "utils/utils.hpp"

namespace {

using qx::pass::BackwardGraphRewrite;
using qx::pass::GraphRewrite;
using qx::pass::MatcherPass;
using qx::pass::ModelPass;
using qx::pass::PassBase;
using qx::pass::pattern::Matcher;
using qx::pass::pattern::PatternSymbolMap;
using NodePtr = std::shared_ptr<qx::Node>;
using MatcherCallback = py::typing::Callable<bool(Matcher&)>;

// Used as pybind11's alias type for MatcherPass. It inherits the constructors and re-declares
// register_matcher in a public section, so the binding can take its address.
class PyMatcherPass : public MatcherPass {
public:
    using MatcherPass::MatcherPass;
    using MatcherPass::register_matcher;
};

// The Python callable is kept in a GIL-safe holder that the returned core callback captures by
// value. Each call takes the GIL, passes the matcher cast with return_value_policy::copy, and
// converts the result with cast<bool>, which throws if the result cannot be read as a bool.
qx::pass::matcher_pass_callback bridge_callback(const py::function& callback) {
    auto holder = Common::utils::make_gil_safe_function_holder(py::function(callback));
    return [holder](Matcher& matcher) {
        py::gil_scoped_acquire gil;
        return (*holder)(py::cast(matcher, py::return_value_policy::copy)).cast<bool>();
    };
}

// The kinds are tested in the order integer, double, dynamic, and a dynamic value is stored as
// what s() returns. A value of none of these kinds gives an empty Any, which the callers drop.
qx::Any symbol_value_to_any(const qx::pass::pattern::PatternSymbolValue& value) {
    if (value.is_integer())
        return qx::Any(value.i());
    if (value.is_double())
        return qx::Any(value.d());
    if (value.is_dynamic())
        return qx::Any(value.s());
    return {};
}

// Integers, doubles, symbols and groups of them (a group inside a group is refused); values of
// no kind are left out.
qx::AnyMap symbol_map_to_any_map(const PatternSymbolMap& symbols) {
    // Example: a map of a to 2 and b to a group of 3 and 1.5 becomes a to 2 and b to [3, 1.5]. A
    // group still appears as an empty list when none of its items has a kind.
    qx::AnyMap result;
    for (const auto& [name, value] : symbols) {
        if (!value.is_group()) {
            if (qx::Any held = symbol_value_to_any(value); !held.empty())
                result[name] = std::move(held);
            continue;
        }
        std::vector<qx::Any> group;
        for (const auto& gi : value.g()) {
            QX_ASSERT(!gi.is_group());
            if (qx::Any held = symbol_value_to_any(gi); !held.empty())
                group.push_back(std::move(held));
        }
        result[name] = std::move(group);
    }
    return result;
}

void add_matcher_accessors(py::class_<Matcher, std::shared_ptr<Matcher>>& matcher) {
    matcher.def("get_name", &Matcher::get_name);
    matcher.def("get_match_root", &Matcher::get_match_root);
    matcher.def("get_match_value", [](const Matcher& self) { return self.get_match_value(); });
    matcher.def("get_match_nodes", &Matcher::get_matched_nodes);
    matcher.def("get_match_values", [](const Matcher& self) { return self.get_matched_values(); });
    // The core pattern-to-value map is rebuilt as a dict whose keys and values are the cast
    // pattern and value objects.
    matcher.def("get_pattern_value_map", [](const Matcher& self) {
        py::dict result;
        for (const auto& [pattern, value] : self.get_pattern_value_map())
            result[py::cast(pattern)] = py::cast(value);
        return result;
    });
    // Symbols go through symbol_map_to_any_map, then any_map_to_py_dict makes the Python dict.
    matcher.def("get_symbols", [](const Matcher& self) {
        return Common::utils::any_map_to_py_dict(symbol_map_to_any_map(self.get_symbols()));
    });
    // pybind11 tries the Output overload first, then the Node overload; both return the core match
    // result.
    matcher.def(
        "match", [](Matcher& self, const qx::Output<qx::Node>& output) { return self.match(output); },
        "Matches registered pattern starting from given output.");
    matcher.def(
        "match", [](Matcher& self, const NodePtr& node) { return self.match(node); },
        "Matches registered pattern starting from given Node.");
}

// A free function, so both rewrite classes bind the same GraphRewrite::add_matcher; the core's
// returned pass goes back to Python.
std::shared_ptr<MatcherPass> add_matcher(GraphRewrite& self, const std::shared_ptr<MatcherPass>& pass) {
    return self.add_matcher(pass);
}

// The constructors and add_matcher of GraphRewrite and BackwardGraphRewrite.
template <class Rewrite, class... Bases>
void add_rewrite_methods(py::class_<Rewrite, Bases...>& rewrite, const std::string& name) {
    const std::string doc = "\n    Register single MatcherPass pass inside " + name +
                            ".\n\n    :param pass: MatcherPass instance.\n    :type pass: quorvix.passes.MatcherPass\n";
    rewrite.def(py::init<>());
    // none(false) makes None raise TypeError at the call. The object is built by the constructor
    // of the concrete Rewrite, so BackwardGraphRewrite gets its own type rather than a
    // GraphRewrite.
    rewrite.def(py::init([](const std::shared_ptr<MatcherPass>& pass) { return std::make_shared<Rewrite>(pass); }),
                py::arg("pass").none(false), doc.c_str());
    rewrite.def("add_matcher", &add_matcher, py::arg("pass").none(false), doc.c_str());
}

}  // namespace

void regclass_graph_passes_Matcher(py::module_ m) {
    py::class_<Matcher, std::shared_ptr<Matcher>> matcher(m, "Matcher");
    matcher.doc() = "quorvix.passes.Matcher wraps qx::pass::pattern::Matcher";
    // The pattern root may be given as a Node or as an Output, each with a name.
    matcher.def(py::init([](const NodePtr& node, const std::string& name) {
                    return std::make_shared<Matcher>(node, name);
                }),
                py::arg("node"), py::arg("name"),
                R"(
                Creates Matcher object with given pattern root node and matcher name.
                Matcher object is used for pattern matching on Model.

                :param node: pattern root node.
                :type node: quorvix.Node

                :param name: pattern name. Usually matches the MatcherPass class name.
                :type name: str
                )");
    matcher.def(py::init([](const qx::Output<qx::Node>& output, const std::string& name) {
                    return std::make_shared<Matcher>(output, name);
                }),
                py::arg("output"), py::arg("name"),
                R"(
                Creates Matcher object with given pattern root node output and matcher name.
                Matcher object is used for pattern matching on Model.

                :param output: pattern root node output.
                :type output: quorvix.Output

                :param name: pattern name. Usually matches the MatcherPass class name.
                :type name: str
                )");
    add_matcher_accessors(matcher);
}

void regclass_graph_passes_MatcherPass(py::module_ m) {
    // PyMatcherPass is the alias, which lets Python code subclass MatcherPass.
    py::class_<MatcherPass, std::shared_ptr<MatcherPass>, PassBase, PyMatcherPass> matcher_pass(m, "MatcherPass");
    matcher_pass.doc() = "quorvix.passes.MatcherPass wraps qx::pass::MatcherPass";
    matcher_pass.def(py::init<>());
    // None is refused for the matcher, and the callback crosses through bridge_callback, so the
    // core pass stores the GIL-safe holder.
    matcher_pass.def(py::init([](const std::shared_ptr<Matcher>& matcher, const MatcherCallback& callback) {
                         return std::make_shared<MatcherPass>(matcher, bridge_callback(callback));
                     }),
                     py::arg("matcher").none(false), py::arg("callback"),
                     R"(
                     Create MatcherPass from existing Matcher and callback objects.

                     :param matcher: Object with matcher pattern.
                     :type matcher: quorvix.passes.Matcher

                     :param callback: Function that performs transformation on the matched nodes.
                     :type callback: function

                     :return: created MatcherPass instance.
                     :rtype: quorvix.passes.MatcherPass
                     )");
    matcher_pass.def("apply", &MatcherPass::apply, py::arg("node"), R"(
                     Execute MatcherPass on given Node.

                     :return: callback return code.
                     :rtype: bool
                     )");
    matcher_pass.def("register_new_node", &MatcherPass::register_new_node_, py::arg("node"), R"(
                     Register node for additional pattern matching.

                     :param node: Node for additional pattern matching.
                     :type node: quorvix.Node

                     :return: registered node instance
                     :rtype: quorvix.Node
                     )");
    // The member pointer comes from PyMatcherPass, where register_matcher is public, but it has
    // MatcherPass's member type, so it applies to any MatcherPass object, Python subclass or not.
    matcher_pass.def(
        "register_matcher",
        [](MatcherPass& self, const std::shared_ptr<Matcher>& matcher, const MatcherCallback& callback) {
            (self.*(&PyMatcherPass::register_matcher))(matcher, bridge_callback(callback));
        },
        py::arg("matcher").none(false), py::arg("callback"),
        R"(
                     Initialize matcher and callback for further execution.

                     :param matcher: Object with matcher pattern.
                     :type matcher: quorvix.passes.Matcher

                     :param callback: Function that performs transformation on the matched nodes.
                     :type callback: function
                     )");
    matcher_pass.def("__repr__", [](const py::object& self) { return Common::class_name_repr(self); });
}

void regclass_graph_passes_GraphRewrite(py::module_ m) {
    py::class_<GraphRewrite, std::shared_ptr<GraphRewrite>, ModelPass, PassBase> graph_rewrite(m, "GraphRewrite");
    graph_rewrite.doc() =
        "quorvix.passes.GraphRewrite executes sequence of MatcherPass transformations in topological order";
    add_rewrite_methods(graph_rewrite, "GraphRewrite");

    // BackwardGraphRewrite lists GraphRewrite among its bases, so Python treats it as one. It gets
    // its own constructors and add_matcher from add_rewrite_methods.
    py::class_<BackwardGraphRewrite, std::shared_ptr<BackwardGraphRewrite>, GraphRewrite, ModelPass, PassBase>
        backward(m, "BackwardGraphRewrite");
    backward.doc() = "quorvix.passes.BackwardGraphRewrite executes sequence of MatcherPass transformations in "
                     "reversed topological order";
    add_rewrite_methods(backward, "BackwardGraphRewrite");
    backward.def("__repr__", [](const py::object& self) { return Common::class_name_repr(self); });
}
