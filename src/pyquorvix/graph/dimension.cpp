#include "graph/dimension.hpp"

void regclass_graph_Dimension(py::module m) {
    (void)m;
}
