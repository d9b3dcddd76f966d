#include "graph/shape.hpp"

void regclass_graph_Shape(py::module m) {
    (void)m;
}
