#pragma once
// The state of a loaded ONNX model that the input model edits and the converter reads.
//
// The parsed ModelProto is kept whole; edits change its node list and tensor names in place
// (renames) or are recorded beside it (shapes, element types, values, inputs and outputs).
// Nodes stay in the file's (topological) order. Nothing here refers to the stream or buffer the
// model was read from.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qx_onnx.pb.h"
#include "quorvix/base/element_type.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::onnx_fe {

struct GraphState {
    std::shared_ptr<qx_onnx::ModelProto> proto;
    std::filesystem::path model_dir;  // where external data may be; empty for models from streams
    bool enable_mmap = true;
    std::map<std::string, int64_t> opsets;  // domain ("" for the default) -> version

    std::vector<qx_onnx::NodeProto*> nodes;  // the nodes that remain, in order
    std::vector<std::string> inputs;         // graph inputs without initializers
    std::vector<std::string> outputs;
    std::map<std::string, const qx_onnx::TensorProto*> initializers;
    // The raw bytes of initializers, moved out of the proto when it is read so that constants
    // share them instead of copying them; the proto's own field is left empty.
    std::map<const qx_onnx::TensorProto*, std::shared_ptr<AlignedBuffer>> raw_data;
    std::map<std::string, PartialShape> shapes;         // declared or set
    std::map<std::string, element::Type> types;         // declared or set
    std::map<std::string, std::shared_ptr<op::v0::Constant>> values;  // set by set_tensor_value
    std::map<std::string, std::set<std::string>> extra_names;          // added names of a tensor
    // The model's local functions by function_key; they live in `proto`.
    std::map<std::string, const qx_onnx::FunctionProto*> functions;
    // A body graph (of If, Loop, Scan) is read into a state of its own that holds a copy of it.
    std::shared_ptr<qx_onnx::GraphProto> body;

    // The node producing `tensor`, or nullptr (inputs, initializers, unknown names).
    qx_onnx::NodeProto* producer(const std::string& tensor) const;
    // The nodes reading `tensor`, each with the input index, in node order.
    std::vector<std::pair<qx_onnx::NodeProto*, int>> consumers(const std::string& tensor) const;
    qx_onnx::NodeProto* node_by_name(const std::string& name) const;
    // The tensor's primary name for a name or an added name; "" when no such tensor exists.
    std::string resolve(const std::string& name) const;
    bool is_source(const std::string& tensor) const;  // an input, an initializer or a set value
    // Keeps only the nodes the outputs need, stopping at inputs; drops inputs nothing reads.
    void prune();
    void rename_tensor(const std::string& from, const std::string& to);
};

// The state of a body graph of a node of `outer`: its own inputs, initializers and nodes; the
// model, its directory and its functions are the outer state's.
std::shared_ptr<GraphState> read_body(const GraphState& outer, const qx_onnx::GraphProto& body);
// The element type and shape a value declares (dynamic where it declares none).
std::pair<element::Type, PartialShape> declared_type(const qx_onnx::ValueInfoProto& info);
// The same of a type; dynamic for any type but a tensor type.
std::pair<element::Type, PartialShape> declared_type(const qx_onnx::TypeProto& declared);
// The domain as the operator sets and tables key it: "" for the default one (also written "ai.onnx").
std::string plain_domain(const std::string& domain);
// The key of a function in GraphState::functions.
std::string function_key(const std::string& domain, const std::string& name, const std::string& overload);

// Reads the model; GeneralFailure for input that is not a well-formed ONNX model.
std::shared_ptr<GraphState> read_model_file(const std::filesystem::path& path, bool enable_mmap);
std::shared_ptr<GraphState> read_model_stream(std::istream& stream, bool enable_mmap);

// Element types of ONNX type codes; GeneralFailure for a code we have no type for.
element::Type element_type_of(int onnx_type);
// A constant holding the tensor's data (inline, typed fields or external data).
std::shared_ptr<op::v0::Constant> make_constant(const qx_onnx::TensorProto& tensor, const GraphState& graph);

}  // namespace qx::onnx_fe
