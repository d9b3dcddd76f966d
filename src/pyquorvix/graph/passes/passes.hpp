#pragma once
// The `passes` submodule: pass bases, the pass manager, matchers, matcher passes, graph
// rewrites, predicates and pattern nodes. regmodule_graph_passes creates the submodule and calls
// the registrations below in the module's fixed order.

#include <functional>

#include <pybind11/pybind11.h>

#include "quorvix/pass/pattern/op/pattern.hpp"

namespace py = pybind11;

void regmodule_graph_passes(py::module_ m);

void regclass_graph_passes_Predicate(py::module_ m);
void regclass_graph_passes_PatternSymbolValue(py::module_ m);
void regclass_graph_passes_PassBase(py::module_ m);
void regclass_graph_passes_ModelPass(py::module_ m);
void regclass_graph_passes_Matcher(py::module_ m);
void regclass_graph_passes_MatcherPass(py::module_ m);
void regclass_graph_passes_GraphRewrite(py::module_ m);
void regclass_graph_passes_Manager(py::module_ m);
void regclass_passes_pattern_ops(py::module_ m);

namespace Common::passes {

// A Python predicate as a core one: a callable with two or more required positional parameters
// gets the symbol map (a dict of PatternSymbolValue copies) and the value, any other callable the
// value alone. The callable is held GIL-safe and called with the GIL taken, on any thread.
qx::pass::pattern::op::Predicate predicate_from_callable(const py::function& callable);

}  // namespace Common::passes
