#include "graph/axis_set.hpp"

void regclass_graph_AxisSet(py::module m) {
    (void)m;
}
