#include "graph/symbol.hpp"

void regclass_graph_Symbol(py::module m) {
    (void)m;
}
