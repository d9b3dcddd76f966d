#include "graph/partial_shape.hpp"

void regclass_graph_PartialShape(py::module m) {
    (void)m;
}
