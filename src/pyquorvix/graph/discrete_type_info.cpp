#include "graph/discrete_type_info.hpp"

void regclass_graph_DiscreteTypeInfo(py::module m) {
    (void)m;
}
