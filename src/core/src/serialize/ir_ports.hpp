#pragma once
// The port maps of sub-graph operations in IR files: input and output descriptions and a loop's
// special body ports, each a child element of the layer named after the attribute
// (docs/ir-format.md shows the form).

#include <string>

#include <pugixml.hpp>

#include "quorvix/core/attribute_adapter.hpp"

namespace qx::ir {

// Writes the adapter's value under `layer` when it is a port map; false for other adapters.
bool write_port_map(pugi::xml_node layer, const std::string& name, ValueAccessor<void>& adapter);
// Sets the adapter from the layer's element for `name` when it is a port map (nothing when the
// layer has none); false for other adapters. qx::Exception for a malformed element.
bool read_port_map(pugi::xml_node layer, const std::string& name, ValueAccessor<void>& adapter);

}  // namespace qx::ir
