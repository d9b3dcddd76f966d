/*
 * Creates the passes submodule and registers its classes in order: Predicate (which registers
 * PatternSymbolValue) first, then the pass classes and manager, then the pattern nodes and
 * predicate functions.
 */
#include "graph/passes/passes.hpp"

void regmodule_graph_passes(py::module_ m) {
    py::module_ m_passes = m.def_submodule("passes", "Package quorvix.passes wraps qx::passes");
    regclass_graph_passes_Predicate(m_passes);
    regclass_graph_passes_PassBase(m_passes);
    regclass_graph_passes_ModelPass(m_passes);
    regclass_graph_passes_Matcher(m_passes);
    regclass_graph_passes_MatcherPass(m_passes);
    regclass_graph_passes_GraphRewrite(m_passes);
    // The ready-made transformations take their place here.
    regclass_graph_passes_Manager(m_passes);
    regclass_passes_pattern_ops(m_passes);
}
