#pragma once
// The built-in translators of the PyTorch front end, by operation type ("aten::relu"), and the
// pieces the translator families (ops_*.cpp) share.

#include "node_context.hpp"
#include "quorvix/frontend/translation.hpp"

namespace qx::frontend::pytorch {

using Translators = TranslatorMap<NodeContext>;

// Every built-in translator.
const Translators& translators();

// Each family adds its translators.
void add_elementwise(Translators& table);
void add_nn(Translators& table);
void add_shape(Translators& table);
void add_spatial(Translators& table);
void add_rank(Translators& table);
void add_recurrent(Translators& table);
void add_quant(Translators& table);

// The two operands of a binary operation in one element type, as torch promotes them: a
// floating operand wins over an integer one, a tensor's type over a literal scalar's.
std::pair<Output<Node>, Output<Node>> promoted(const Output<Node>& a, const Output<Node>& b);

inline OutputVector identity(const NodeContext& ctx) { return {ctx.input(0)}; }

}  // namespace qx::frontend::pytorch
