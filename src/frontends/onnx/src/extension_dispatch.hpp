#pragma once
// The ONNX front end's use of extensions: conversion and operation extensions replace the
// translator of the operators they name, and the node context they see is a
// qx::frontend::NodeContext over the ONNX node.
//
// A generic conversion extension matches its operator type in any domain; an ONNX conversion
// extension matches its type in its own domain ("" and "ai.onnx" being the same). Among those that
// match, the one added last wins, so a user can override a built-in translator or an earlier
// extension.

#include <optional>

#include "node_context.hpp"
#include "quorvix/frontend/extension/holder.hpp"

namespace qx::onnx_fe {

// The outputs the matching extension gives for the node, or nullopt when no extension matches.
// Any failure of the extension (a Python error included) becomes an OpConversionFailure naming
// the node; so does a result whose size does not fit the node's outputs.
std::optional<OutputVector> convert_by_extension(const frontend::ExtensionHolder& extensions, const NodeContext& ctx);

}  // namespace qx::onnx_fe
