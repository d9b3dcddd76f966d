#pragma once
// The built-in translators of the paddle front end, by operation type ("conv2d"), each with the
// names of its input ports (in the program's input order) and of its output ports (in the
// program's output order). A translator returns its results by output port name; a port it
// leaves out is a value the converted model cannot read.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "node_context.hpp"
#include "quorvix/frontend/translation.hpp"

namespace qx::frontend::paddle {

using Translator = std::function<NamedOutputs(const NodeContext&)>;

struct OpDef {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    Translator translate;
};

using Translators = std::map<std::string, OpDef>;

// Every built-in translator.
const Translators& translators();
// The port names of an operation without a built-in translator: every input under "X", every
// output under "Out".
const OpDef& default_ports();

// The results of a translator whose one output port is "Out".
inline NamedOutputs out(const Output<Node>& value) { return {{"Out", {value}}}; }

// Each family adds its translators.
void add_elementwise(Translators& table);
void add_nn(Translators& table);
void add_shape(Translators& table);

// A constant the program asks to fill: OpConversionFailure naming `what` when it would take more
// than 1 GiB, so a hostile program cannot make the converter allocate without bound.
void check_fill_size(const std::string& what, const element::Type& type, const Shape& shape);

}  // namespace qx::frontend::paddle
