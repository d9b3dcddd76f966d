#pragma once
// The layout of an output port, kept in the port's runtime information under the key "layout"
// (a qx::Layout, or its text when it came from a file or from Python).

#include "quorvix/core/layout.hpp"
#include "quorvix/core/node_output.hpp"

namespace qx::layout {

// The default layout when the port has none.
Layout get_layout(const Output<const Node>& output);
Layout get_layout(const Output<Node>& output);
// The default layout removes the entry.
void set_layout(Output<Node> output, const Layout& layout);

}  // namespace qx::layout
