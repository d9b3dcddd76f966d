#include "graph/coordinate_diff.hpp"

void regclass_graph_CoordinateDiff(py::module m) {
    (void)m;
}
