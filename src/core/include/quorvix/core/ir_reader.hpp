#pragma once
// Reading IR files (versions 10 and 11, docs/ir-format.md) back into models.
//
// Each layer becomes the operation its "type" names in the opset its "version" names
// ("opset8" -> qx::get_opset(8)); its attributes are set through its visit_attributes, its
// inputs connected, and its types inferred. Friendly names, tensor names and the runtime
// information of the model, the operations and their ports are restored (runtime-information
// values come back as text, or as nested maps). Constant data is taken from the weights: where
// the weights are aligned for it the constants share their memory (and keep them alive),
// otherwise they copy it.
//
// Errors are qx::Exception: malformed XML, an unsupported version, an operation type a version
// does not know (the message names both), a bad attribute text (naming the layer and the
// attribute), weights out of range, or a graph that does not validate.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/core/node_output.hpp"

namespace qx {

class AttributeVisitor;
class Extension;
class Model;
class Node;
class Tensor;

// Creates operations that the opsets do not hold (extension operations): for a layer's type
// and version, the outputs of a new operation over `inputs` whose attributes it read from
// `visitor`; no outputs to fall back to the opsets.
using OperationFactory = std::function<std::vector<Output<Node>>(const std::string& type,
                                                                 const std::string& version,
                                                                 const std::vector<Output<Node>>& inputs,
                                                                 AttributeVisitor& visitor)>;

// The factory of the operation extensions among `extensions` (library wrappers included): the
// last one whose type name and version match a layer builds it.
OperationFactory operation_factory(std::vector<std::shared_ptr<Extension>> extensions);

// From files. An empty `bin_path` looks for the XML file's name with the extension ".bin" and
// reads the model without weights when there is no such file; a given `bin_path` must exist.
// With `map_weights` the weights file is mapped into memory (copy-on-write, so the file never
// changes) and the constants share the mapping instead of a copy.
std::shared_ptr<Model> read_ir(const std::filesystem::path& xml_path,
                               const std::filesystem::path& bin_path = {},
                               const OperationFactory& factory = {},
                               bool map_weights = false);

// From XML text and the weights as a tensor (its bytes; an empty tensor means no weights). The
// model's constants may share the tensor's memory.
std::shared_ptr<Model> read_ir(const std::string& xml_text,
                               const Tensor& weights,
                               const OperationFactory& factory = {});

// From a stream holding the XML text (read to its end).
std::shared_ptr<Model> read_ir(std::istream& xml, const Tensor& weights, const OperationFactory& factory = {});

}  // namespace qx
