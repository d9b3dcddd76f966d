#include "graph/axis_vector.hpp"

void regclass_graph_AxisVector(py::module m) {
    (void)m;
}
