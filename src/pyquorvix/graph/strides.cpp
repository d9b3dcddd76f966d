#include "graph/strides.hpp"

void regclass_graph_Strides(py::module m) {
    (void)m;
}
