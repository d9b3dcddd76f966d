#pragma once
// Constant folding at compilation: nodes whose values do not depend on the inputs or on state
// become Constants, so no request computes them again.

#include <string>
#include <vector>

namespace qx {
class Model;
}

namespace qx::cpu::plan {

// A node that folding replaced, for the profiling records.
struct FoldedNode {
    std::string name;  // friendly name
    std::string type;  // operation type name
};

// Replaces every foldable node whose inputs are all Constants (and every ShapeOf of a static
// shape) by Constants holding its values, in topological order so that whole constant
// subgraphs fold; the Constants take the node's friendly name and its outputs' tensor names.
// A node whose evaluation fails is kept (the error then shows when a request runs it).
// Revalidates the model when anything changed.
std::vector<FoldedNode> fold_constants(Model& model);

}  // namespace qx::cpu::plan
