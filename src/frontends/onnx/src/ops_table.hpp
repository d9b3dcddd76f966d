#pragma once
// The translator table, filled by one function per family of operators.

#include <map>
#include <string>

#include "node_context.hpp"

namespace qx::onnx_fe {

using TranslatorTable = std::map<std::string, Translator>;

void add_math_translators(TranslatorTable& table);
void add_elementwise_translators(TranslatorTable& table);
void add_nn_translators(TranslatorTable& table);
void add_norm_pool_translators(TranslatorTable& table);
void add_recurrent_translators(TranslatorTable& table);
void add_shape_translators(TranslatorTable& table);
void add_detection_translators(TranslatorTable& table);
void add_control_translators(TranslatorTable& table);
void add_indexing_translators(TranslatorTable& table);
void add_quant_translators(TranslatorTable& table);

Output<Node> flatten(const Output<Node>& x, int64_t axis);
// The convolution of x by w (grouped or not) with the node's window attributes, without bias.
Output<Node> convolve(const NodeContext& ctx, const Output<Node>& x, const Output<Node>& w);

}  // namespace qx::onnx_fe
