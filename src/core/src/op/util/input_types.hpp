#pragma once
// has_evaluate() of operations whose evaluate dispatches on the element type of input 0.

#include "quorvix/core/node.hpp"
#include "quorvix/reference/typed_eval.hpp"

namespace qx::reference {

// Whether the node has inputs and input 0 has one of the element types of List.
template <class List>
bool input_type_in(const Node& node) {
    return node.get_input_size() > 0 && contains(List{}, node.get_input_element_type(0));
}

}  // namespace qx::reference
