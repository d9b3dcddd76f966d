#pragma once
// The built-in translators of the JAX front end, by primitive name ("dot_general"), and the
// pieces the translator families (ops_*.cpp) share. A jaxpr is fully typed: the operands of a
// binary primitive already share one element type, and every shape is known.

#include "node_context.hpp"
#include "quorvix/frontend/translation.hpp"

namespace qx::frontend::jax {

using Translators = TranslatorMap<NodeContext>;

// Every built-in translator.
const Translators& translators();

// Each family adds its translators.
void add_elementwise(Translators& table);
void add_nn(Translators& table);
void add_shape(Translators& table);
void add_control(Translators& table);

// The static shape of x; OpConversionFailure when a dimension is unknown.
Shape static_shape(const NodeContext& ctx, const Output<Node>& x);
Output<Node> reshaped(const Output<Node>& x, const std::vector<int64_t>& shape);

}  // namespace qx::frontend::jax
