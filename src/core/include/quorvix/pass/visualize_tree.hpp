#pragma once
// VisualizeTree: writes the graph as DOT text, one box per operation with its type, friendly
// name and output element types and shapes, one edge per value. Unless `dot_only` (or the file
// name ends in ".dot"), the DOT text goes to "<file_name>.dot" and graphviz's `dot` renders it
// into `file_name` in the format its extension names (".svg", ".png", ...). The model is never
// changed.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorvix/pass/pass.hpp"

namespace qx {
class Node;
}

namespace qx::pass {

class VisualizeTree : public ModelPass {
public:
    QX_PASS_RTTI("VisualizeTree", ModelPass)
    // Called for each node drawn with the DOT attributes of its box ("label=...", "shape=...");
    // it may change or add attributes.
    using NodeModifiers = std::function<void(const Node&, std::vector<std::string>& attributes)>;

    explicit VisualizeTree(std::filesystem::path file_name, NodeModifiers nm = {}, bool dot_only = false);

    // qx::Exception when a file cannot be written, when `dot` is not found or when it fails.
    bool run_on_model(const std::shared_ptr<Model>& model) override;

    // The DOT text of the model (node modifier applied).
    std::string dot_text(const Model& model) const;

private:
    std::filesystem::path m_file_name;
    NodeModifiers m_node_modifiers;
    bool m_dot_only;
};

}  // namespace qx::pass
