#include "graph/coordinate.hpp"

void regclass_graph_Coordinate(py::module m) {
    (void)m;
}
