#include "graph/layout.hpp"

void regclass_graph_Layout(py::module m) {
    (void)m;
}
