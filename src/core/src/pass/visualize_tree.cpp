/*
 * Draws a model's graph with Graphviz. dot_text gives each op, in the model's op order, a boxed
 * DOT node labelled with its type, its friendly name and every output's element type and shape. It
 * then adds one edge per input, labelled "source output -> input index"; the optional node
 * modifier can change each node's attributes first. run_on_model either writes only the DOT text
 * or writes it next to the target and runs `dot` to render it. The pass never edits the model and
 * returns false in both cases.
 */
#include "quorvix/pass/visualize_tree.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"

extern char** environ;

namespace qx::pass {

namespace {

// A DOT string literal.
std::string quoted(const std::string& text) {
    // Quotes and backslashes get a backslash and a newline becomes the two characters \n, so a"b
    // turns into "a\"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

std::string node_label(const Node& node) {
    std::ostringstream label;
    label << node.get_type_name() << "\n" << node.get_friendly_name();
    // Each output adds one line, so a node with two outputs has four label lines.
    for (size_t i = 0; i < node.get_output_size(); ++i)
        label << "\n" << node.get_output_element_type(i) << " " << node.get_output_partial_shape(i);
    return label.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    // Truncation replaces whatever an earlier run left in the file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing first flushes the stream, so a write error that only shows on flush is still caught
    // by the check.
    file.close();
    QX_ASSERT(file.good(), "VisualizeTree: cannot write '", path.string(), "'");
}

// Runs graphviz's `dot` (found on PATH, no shell involved) to draw `dot_file` into `out_file`.
void render(const std::filesystem::path& dot_file, const std::filesystem::path& out_file, const std::string& format) {
    std::string type_flag = "-T" + format, dot_arg = dot_file.string(), out_arg = out_file.string();
    std::string program = "dot", out_flag = "-o";
    // argv needs non-const char*, so the strings are locals whose data() stays valid until
    // posix_spawnp returns; the list ends with nullptr.
    char* argv[] = {program.data(), type_flag.data(), dot_arg.data(), out_flag.data(), out_arg.data(), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "dot", nullptr, nullptr, argv, environ);
    // A missing `dot` gets its own message pointing to dot_only, separate from other spawn errors.
    QX_ASSERT(error != ENOENT, "VisualizeTree: graphviz's renderer 'dot' was not found on PATH (install graphviz, ",
              "or ask for the DOT file alone with dot_only)");
    QX_ASSERT(error == 0, "VisualizeTree: cannot start graphviz's renderer 'dot': ", std::strerror(error));
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child is always waited for.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit with status 0 counts as success; a signal kill or non-zero exit throws.
    QX_ASSERT(WIFEXITED(status) && WEXITSTATUS(status) == 0, "VisualizeTree: graphviz's renderer 'dot' failed to draw '",
              out_file.string(), "' in the format '", format, "'");
}

}  // namespace

VisualizeTree::VisualizeTree(std::filesystem::path file_name, NodeModifiers nm, bool dot_only)
    : m_file_name(std::move(file_name)),
      m_node_modifiers(std::move(nm)),
      m_dot_only(dot_only) {}

std::string VisualizeTree::dot_text(const Model& model) const {
    const NodeVector ops = model.get_ordered_ops();
    // Each node's id is its position in the ordered ops and becomes its DOT name, e.g. n0, n1.
    std::unordered_map<const Node*, size_t> id;
    std::ostringstream dot;
    dot << "digraph {\n";
    for (const auto& node : ops) {
        // emplace reads id.size() before inserting, so the first node gets 0, the second 1, and so
        // on.
        id.emplace(node.get(), id.size());
        std::vector<std::string> attributes = {"label=" + quoted(node_label(*node)), "shape=box"};
        // The modifier may append, remove or rewrite attributes; whatever remains is written
        // space-separated.
        if (m_node_modifiers)
            m_node_modifiers(*node, attributes);
        dot << "    n" << id[node.get()] << " [";
        for (size_t i = 0; i < attributes.size(); ++i)
            dot << (i ? " " : "") << attributes[i];
        dot << "];\n";
    }
    // Edges are written after all nodes so every source already has an id; id.at throws if a
    // source is not among the ordered ops.
    for (const auto& node : ops)
        for (size_t i = 0; i < node->get_input_size(); ++i) {
            const Output<Node> source = node->input_value(i);
            // e.g. "n3 -> n5 [label="0 -> 1"]" means output 0 of n3 feeds input 1 of n5.
            dot << "    n" << id.at(source.get_node()) << " -> n" << id[node.get()] << " [label=\""
                << source.get_index() << " -> " << i << "\"];\n";
        }
    dot << "}\n";
    return dot.str();
}

bool VisualizeTree::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "VisualizeTree: no model to draw");
    const std::string text = dot_text(*model);
    const std::string extension = m_file_name.extension().string();
    // A target named "graph.dot", or any name with dot_only set, gets the DOT text itself and no
    // rendering.
    if (m_dot_only || extension == ".dot") {
        write_file(m_file_name, text);
        return false;
    }
    // The extension without its dot names the format: "graph.png" gives png, and "graph" with no
    // extension gives svg.
    const std::string format = extension.empty() ? "svg" : extension.substr(1);
    std::filesystem::path dot_file = m_file_name;
    // The DOT text goes beside the target with ".dot" appended, e.g. "graph.png.dot", and stays
    // there after rendering.
    dot_file += ".dot";
    write_file(dot_file, text);
    render(dot_file, m_file_name, format);
    return false;
}

}  // namespace qx::pass
