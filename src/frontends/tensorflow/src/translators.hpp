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

// Channels-last to channels-first and back, for a value of rank `rank`.
std::vector<int64_t> to_channels_first(int64_t rank);
std::vector<int64_t> to_channels_last(int64_t rank);

}  // namespace qx::frontend::tensorflow
