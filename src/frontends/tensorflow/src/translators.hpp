#pragma once
// The built-in translators of the TensorFlow front end, by operation type ("Conv2D"), and the
// pieces the translator families (ops_*.cpp) share. Layouts: an operation whose data_format is
// channels-last (NHWC, the default) is computed by the channels-first core operation between
// two transposes, so the converted model keeps the user's layout.

#include "node_context.hpp"
#include "quorvix/frontend/translation.hpp"

namespace qx::frontend::tensorflow {

using Translators = TranslatorMap<Context>;

// Every built-in translator.
const Translators& translators();

// Each family adds its translators.
void add_elementwise(Translators& table);
void add_nn(Translators& table);
void add_shape(Translators& table);
void add_control(Translators& table);
void add_list(Translators& table);
void add_space(Translators& table);
void add_indexing(Translators& table);
void add_quant(Translators& table);

Output<Node> i64_const(const std::vector<int64_t>& values);
// x converted to `type` unless it has it already.
Output<Node> as_type(const Output<Node>& x, const element::Type& type);
// The rank of x, which must be known.
int64_t known_rank(const Context& ctx, const Output<Node>& x);
// x with its axes permuted.
Output<Node> transposed(const Output<Node>& x, const std::vector<int64_t>& order);
// Channels-last to channels-first and back, for a value of rank `rank`.
std::vector<int64_t> to_channels_first(int64_t rank);
std::vector<int64_t> to_channels_last(int64_t rank);

template <class Op>
OutputVector unary(const Context& ctx) {
    return {std::make_shared<Op>(ctx.input(0))};
}

template <class Op>
OutputVector binary(const Context& ctx) {
    return {std::make_shared<Op>(ctx.input(0), ctx.input(1))};
}

}  // namespace qx::frontend::tensorflow
