#include "graph/element_type.hpp"

void regclass_graph_Type(py::module m) {
    (void)m;
}
