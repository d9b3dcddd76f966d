#pragma once
// Which conversion serves an ONNX node, through the shared lookup (quorvix/frontend/translation.hpp):
// the conversion extensions first, the one added last winning, then the built-in translator of
// the node's domain, type and operator-set version (translator_table.hpp).
//
// A generic conversion extension matches its operator type in any domain; an ONNX conversion
// extension matches its type in its own domain ("" and "ai.onnx" being the same). The lookup
// fails with an OpConversionFailure when the serving extension only names its outputs.
//
// The conversion found is guarded so that its failures name the node: any failure of an
// extension (a Python error included) becomes an OpConversionFailure, and so does a result whose
// size does not fit the node's outputs or that lacks a port; a core error of a built-in
// translator becomes an OpValidationFailure. Conversion and general failures pass unchanged.

#include <string>

#include "node_context.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/translation.hpp"

namespace qx::onnx_fe {

// An empty conversion when neither an extension nor a translator serves the node.
frontend::Conversion<NodeContext> find_conversion(const frontend::ExtensionHolder* extensions, const NodeContext& ctx);

// "Node 'name' (domain.Type)" for messages.
std::string describe(const qx_onnx::NodeProto& node);

}  // namespace qx::onnx_fe
