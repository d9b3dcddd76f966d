// Reading ONNX files into a GraphState, tensor data into constants, and the graph edits that
// the input model shares (prune, rename).
//
// Untrusted input: every size read from the file is checked against the data actually present
// before anything is allocated, and external data is read only from files inside the model's
// directory.
#include "graph_state.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include "quorvix/base/shared_buffer.hpp"
#include "quorvix/frontend/exception.hpp"

namespace qx::onnx_fe {
namespace {

// The newest version of the default operator set whose operators this front end knows.
constexpr int64_t newest_known_opset = 28;

// The declared type and shape of a value, when it is a tensor; of a graph input also when it is a
// sequence of tensors, which the input holds stacked.
void record_value_info(GraphState& graph, const qx_onnx::ValueInfoProto& info, bool input = false) {
    // A sequence type is accepted only for graph inputs; for value_info and outputs it is skipped.
    // A missing type, or one that is neither tensor nor accepted sequence, records nothing.
    const bool sequence = input && info.has_type() && info.type().has_sequence_type();
    if (!info.has_type() || !(info.type().has_tensor_type() || sequence))
        return;
    const auto [type, shape] = declared_type(info);
    // Only a static type is recorded, so an undefined element type leaves any earlier entry for
    // the name in place.
    if (type.is_static())
        graph.types[info.name()] = type;
    // A sequence's shape is kept only when declared_type could give it a rank. A tensor's shape is
    // kept whenever the file declares one, even when every dimension is dynamic.
    if (sequence ? shape.rank().is_static() : info.type().tensor_type().has_shape())
        graph.shapes[info.name()] = shape;
}

// The tensor's raw bytes as a buffer of their own, without copying them.
std::shared_ptr<AlignedBuffer> take_raw_data(qx_onnx::TensorProto& tensor) {
    // The string is moved, not copied, into shared ownership; the buffer points at its bytes and
    // keeps it alive, so constants can use them without a copy. The tensor's own raw_data is left
    // moved-from, which is why make_constant looks in graph.raw_data before raw_data.
    auto bytes = std::make_shared<std::string>(std::move(*tensor.mutable_raw_data()));
    char* data = bytes->data();
    const size_t size = bytes->size();
    return std::make_shared<SharedBuffer<std::shared_ptr<std::string>>>(data, size, std::move(bytes));
}

// Inputs, initializers, outputs, declared values and nodes of a graph.
void read_graph(GraphState& graph, qx_onnx::GraphProto& g) {
    for (auto& tensor : *g.mutable_initializer()) {
        // Initializers are read first so that the input loop below can skip initializers also
        // listed as inputs. The maps keep pointers into g, which must outlive the state.
        graph.initializers[tensor.name()] = &tensor;
        const element::Type type = element_type_of(tensor.data_type());
        graph.types[tensor.name()] = type;
        // Sub-byte types are copied: the copy clears the unused bits of the last byte.
        if (tensor.has_raw_data() && tensor.data_location() != qx_onnx::TensorProto::EXTERNAL && type.bitwidth() >= 8 &&
            type != element::string)
            graph.raw_data[&tensor] = take_raw_data(tensor);
        // The dimensions are taken as given; element_count checks them only when a constant is
        // built.
        std::vector<Dimension> dims(tensor.dims().begin(), tensor.dims().end());
        graph.shapes[tensor.name()] = PartialShape(dims);
    }
    // value_info, then outputs, then inputs are recorded, so when a name is declared twice the
    // later static type and shape win.
    for (const auto& info : g.value_info())
        record_value_info(graph, info);
    for (const auto& info : g.output())
        record_value_info(graph, info);
    for (const auto& info : g.input()) {
        if (graph.initializers.count(info.name()))
            continue;  // an initializer listed as input (IR < 4) is a constant
        record_value_info(graph, info, true);
        // Only true inputs are listed, so initializers never become parameters.
        graph.inputs.push_back(info.name());
    }
    for (const auto& info : g.output())
        graph.outputs.push_back(info.name());
    // Node pointers keep file order, which prune relies on.
    for (auto& node : *g.mutable_node())
        graph.nodes.push_back(&node);
}

std::shared_ptr<GraphState> make_state(std::shared_ptr<qx_onnx::ModelProto> proto,
                                       std::filesystem::path dir,
                                       bool enable_mmap) {
    FRONT_END_GENERAL_CHECK(proto->has_graph(), "The ONNX model has no graph");
    auto graph = std::make_shared<GraphState>();
    graph->proto = std::move(proto);
    graph->model_dir = std::move(dir);
    graph->enable_mmap = enable_mmap;
    for (const auto& opset : graph->proto->opset_import()) {
        // Imports are keyed by plain domain, so "ai.onnx" and "" share one entry, and a later
        // import of the same domain overwrites an earlier one.
        graph->opsets[plain_domain(opset.domain())] = opset.version();
    }
    // A model that imports no default domain is treated as operator set 1.
    if (!graph->opsets.count(""))
        graph->opsets[""] = 1;
    FRONT_END_GENERAL_CHECK(graph->opsets[""] <= newest_known_opset, "The model uses operator set ",
                            graph->opsets[""], " of the default domain; the newest known is ", newest_known_opset);
    for (const auto& function : graph->proto->functions())
        graph->functions[function_key(function.domain(), function.name(), function.overload())] = &function;
    // This runs after proto is stored because read_graph mutates that proto's graph and keeps
    // pointers into it.
    read_graph(*graph, *graph->proto->mutable_graph());
    return graph;
}

}  // namespace

std::pair<element::Type, PartialShape> declared_type(const qx_onnx::ValueInfoProto& info) {
    // A value with no type is fully dynamic: dynamic element type and dynamic rank.
    return info.has_type() ? declared_type(info.type()) : std::pair{element::dynamic, PartialShape::dynamic()};
}

std::pair<element::Type, PartialShape> declared_type(const qx_onnx::TypeProto& declared) {
    // A sequence of tensors is held stacked: its elements' type, one axis more in front.
    if (declared.has_sequence_type() && declared.sequence_type().has_elem_type() &&
        declared.sequence_type().elem_type().has_tensor_type()) {
        auto [type, shape] = declared_type(declared.sequence_type().elem_type());
        if (shape.rank().is_static())
            shape.insert(shape.begin(), Dimension::dynamic());
        return {type, shape};
    }
    if (!declared.has_tensor_type())
        return {element::dynamic, PartialShape::dynamic()};
    const auto& tensor = declared.tensor_type();
    // Element type 0 is ONNX's undefined type and maps to dynamic instead of failing in
    // element_type_of.
    const auto type = tensor.has_elem_type() && tensor.elem_type() != 0 ? element_type_of(tensor.elem_type())
                                                                          : element::dynamic;
    if (!tensor.has_shape())
        return {type, PartialShape::dynamic()};
    std::vector<Dimension> dims;
    for (const auto& dim : tensor.shape().dim())
        dims.push_back(dim.has_dim_value() && dim.dim_value() >= 0 ? Dimension(dim.dim_value()) : Dimension::dynamic());
    return {type, PartialShape(dims)};
}

// Only "ai.onnx" is mapped to the default domain; every other domain passes unchanged.
std::string plain_domain(const std::string& domain) { return domain == "ai.onnx" ? std::string() : domain; }

std::string function_key(const std::string& domain, const std::string& name, const std::string& overload) {
    // Joined with newlines, ("ai.onnx", "Foo", "") gives "\nFoo\n", the same key as ("", "Foo",
    // "").
    return plain_domain(domain) + '\n' + name + '\n' + overload;
}

std::shared_ptr<GraphState> read_body(const GraphState& outer, const qx_onnx::GraphProto& body) {
    auto graph = std::make_shared<GraphState>();
    // The outer proto and function table are shared so that pointers into them stay valid. The
    // body is copied into a GraphProto of its own because read_graph mutates it and keeps pointers
    // into it, which leaves the outer model untouched. Types, shapes, inputs and initializers
    // start empty and come only from the body.
    graph->proto = outer.proto;
    graph->model_dir = outer.model_dir;
    graph->enable_mmap = outer.enable_mmap;
    graph->opsets = outer.opsets;
    graph->functions = outer.functions;
    graph->body = std::make_shared<qx_onnx::GraphProto>(body);
    read_graph(*graph, *graph->body);
    return graph;
}

namespace {

std::shared_ptr<qx_onnx::ModelProto> parse(std::istream& stream) {
    auto proto = std::make_shared<qx_onnx::ModelProto>();
    // Any parse error is a GeneralFailure; no partial model is kept.
    FRONT_END_GENERAL_CHECK(proto->ParseFromIstream(&stream), "The input is not a valid ONNX model (it cannot be parsed)");
    return proto;
}

// The number of elements of a shape from the file; GeneralFailure for negative dimensions or a
// count that overflows.
size_t element_count(const qx_onnx::TensorProto& tensor) {
    // A tensor with no dimensions is a scalar and counts 1 element.
    size_t count = 1;
    for (const auto dim : tensor.dims()) {
        FRONT_END_GENERAL_CHECK(dim >= 0, "The tensor '", tensor.name(), "' has a negative dimension ", dim);
        const auto d = static_cast<size_t>(dim);
        // A zero dimension skips the division and makes the count 0. Otherwise the count stays at
        // most max/64 after each step, so later multiplying it by up to 64 cannot overflow.
        FRONT_END_GENERAL_CHECK(d == 0 || count <= std::numeric_limits<size_t>::max() / 64 / d, "The tensor '",
                                tensor.name(), "' has too many elements");
        count *= d;
    }
    return count;
}

// A private read-only view of a whole file; unmapped when the last constant using it goes.
std::shared_ptr<void> map_file(const std::filesystem::path& path, size_t size) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes started during its short
    // life.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FRONT_END_GENERAL_CHECK(fd >= 0, "Cannot open the external data file '", path.string(), "'");
    // The whole file is mapped and the tensor's offset is applied to the pointer, so mmap never
    // needs a page-aligned offset.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    FRONT_END_GENERAL_CHECK(address != MAP_FAILED, "Cannot map the external data file '", path.string(), "'");
    // The deleter captures the mapped size, since munmap needs the same length.
    return std::shared_ptr<void>(address, [size](void* a) { ::munmap(a, size); });
}

// The file an external-data location names: relative, inside the model's directory.
std::filesystem::path external_file(const GraphState& graph, const std::string& tensor, const std::string& location) {
    // A model read from a stream has an empty model_dir, so it can never reach external data.
    FRONT_END_GENERAL_CHECK(!graph.model_dir.empty(), "The tensor '", tensor,
                            "' keeps its data in an external file, which a model read from memory cannot reach");
    const std::filesystem::path relative(location);
    // Any ".." component is refused on the text alone, so "a/../b" fails even though it stays
    // inside.
    const bool climbs = std::any_of(relative.begin(), relative.end(), [](const auto& part) { return part == ".."; });
    FRONT_END_GENERAL_CHECK(!location.empty() && relative.is_relative() && !climbs, "The external data path '",
                            location, "' of the tensor '", tensor, "' must be relative and stay inside the model's directory");
    const auto dir = std::filesystem::weakly_canonical(graph.model_dir);
    // weakly_canonical resolves symbolic links in the parts that exist, so a link inside the
    // directory that points outside fails the prefix check below.
    const auto file = std::filesystem::weakly_canonical(dir / relative);
    // The directory must be a prefix of the file path component by component: /m with /m/w/a.bin
    // passes, and /m with /mx/a.bin does not.
    const auto [end, ignored] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
    FRONT_END_GENERAL_CHECK(end == dir.end(), "The external data path '", location, "' of the tensor '", tensor,
                            "' leads outside the model's directory");
    // The target must exist and be a regular file; file_size and the reads below depend on that.
    FRONT_END_GENERAL_CHECK(std::filesystem::is_regular_file(file), "The external data file '", location,
                            "' of the tensor '", tensor, "' does not exist");
    return file;
}

std::shared_ptr<op::v0::Constant> external_constant(const qx_onnx::TensorProto& tensor,
                                                    const GraphState& graph,
                                                    const element::Type& type,
                                                    const Shape& shape,
                                                    size_t bytes) {
    std::string location;
    // Without a length entry the length is the byte count the shape and type need.
    uint64_t offset = 0, length = bytes;
    bool length_given = false;
    for (const auto& entry : tensor.external_data()) {
        if (entry.key() == "location") {
            location = entry.value();
        } else if (entry.key() == "offset" || entry.key() == "length") {
            uint64_t value = 0;
            try {
                value = std::stoull(entry.value());
            } catch (const std::exception&) {
                FRONT_END_THROW("The external data ", entry.key(), " '", entry.value(), "' of the tensor '",
                                tensor.name(), "' is not a number");
            }
            (entry.key() == "offset" ? offset : length) = value;
            length_given |= entry.key() == "length";
        }
    }
    // A given length must equal the needed bytes exactly; more data is refused as well as less.
    FRONT_END_GENERAL_CHECK(!length_given || length == bytes, "The tensor '", tensor.name(), "' needs ", bytes,
                            " bytes; its external data has ", length);
    const auto file = external_file(graph, tensor.name(), location);
    const auto file_size = static_cast<uint64_t>(std::filesystem::file_size(file));
    // The check is written as a subtraction so that offset + bytes cannot overflow. With a
    // 100-byte file, offset 90 and 16 bytes, 16 > 10 fails.
    FRONT_END_GENERAL_CHECK(offset <= file_size && bytes <= file_size - offset, "The external data of the tensor '",
                            tensor.name(), "' lies beyond the end of '", location, "'");
    // An empty tensor neither maps nor reads the file, though its file was still checked.
    if (bytes == 0)
        return std::make_shared<op::v0::Constant>(type, shape);
    if (graph.enable_mmap) {
        auto mapping = map_file(file, static_cast<size_t>(file_size));
        auto* data = static_cast<char*>(mapping.get()) + offset;
        // The buffer holds the mapping, so the file stays mapped exactly as long as a constant
        // holds this buffer; each such constant maps the file separately.
        auto buffer = std::make_shared<SharedBuffer<std::shared_ptr<void>>>(data, bytes, std::move(mapping));
        return std::make_shared<op::v0::Constant>(type, shape, buffer);
    }
    // Read straight into the constant's buffer; sub-byte types go through the copy that clears
    // the unused bits of the last byte.
    auto buffer = std::make_shared<AlignedBuffer>(bytes);
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(buffer->get_ptr<char>(), static_cast<std::streamsize>(bytes));
    // A short read, from a file that shrank after the size check for example, is caught by the
    // count actually read.
    FRONT_END_GENERAL_CHECK(in.gcount() == static_cast<std::streamsize>(bytes), "Cannot read the external data of '",
                            tensor.name(), "'");
    if (type.bitwidth() < 8)
        return std::make_shared<op::v0::Constant>(type, shape, buffer->get_ptr());
    return std::make_shared<op::v0::Constant>(type, shape, buffer);
}

// Values kept in the typed fields, converted to the element type's bytes.
template <class Field, class Store>
std::shared_ptr<op::v0::Constant> typed_constant(const qx_onnx::TensorProto& tensor,
                                                 const Field& field,
                                                 const element::Type& type,
                                                 const Shape& shape,
                                                 size_t values_expected) {
    // For sub-byte types values_expected is the packed byte count rather than the element count,
    // with one stored value per byte.
    FRONT_END_GENERAL_CHECK(static_cast<size_t>(field.size()) == values_expected, "The tensor '", tensor.name(),
                            "' holds ", field.size(), " values; its shape needs ", values_expected);
    std::vector<Store> stored(field.begin(), field.end());
    // The bytes start zeroed and are sized by byte_size, so values not written stay zero.
    std::string bytes(byte_size(type, shape_size(shape)), '\0');
    if (type.bitwidth() < 8) {
        // Each stored value gives one packed byte through the char cast; the bounds on both sizes
        // keep the writes inside the buffer.
        for (size_t i = 0; i < bytes.size() && i < stored.size(); ++i)
            bytes[i] = static_cast<char>(stored[i]);
    } else {
        const size_t width = type.size();
        // The first min(width, sizeof(Store)) bytes of each stored value are copied: a u8 takes 1
        // of an int32's 4 bytes, an f32 all 4 of a float's.
        for (size_t i = 0; i < stored.size(); ++i)
            std::memcpy(bytes.data() + i * width, &stored[i], std::min(width, sizeof(Store)));
    }
    return std::make_shared<op::v0::Constant>(type, shape, bytes.data());
}

}  // namespace

element::Type element_type_of(int onnx_type) {
    using T = qx_onnx::TensorProto;
    // Any ONNX type code not listed here falls through to the throw below.
    switch (onnx_type) {
    case T::FLOAT: return element::f32;
    case T::UINT8: return element::u8;
    case T::INT8: return element::i8;
    case T::UINT16: return element::u16;
    case T::INT16: return element::i16;
    case T::INT32: return element::i32;
    case T::INT64: return element::i64;
    case T::STRING: return element::string;
    case T::BOOL: return element::boolean;
    case T::FLOAT16: return element::f16;
    case T::DOUBLE: return element::f64;
    case T::UINT32: return element::u32;
    case T::UINT64: return element::u64;
    case T::BFLOAT16: return element::bf16;
    case T::FLOAT8E4M3FN: return element::f8e4m3;
    case T::FLOAT8E5M2: return element::f8e5m2;
    case T::UINT4: return element::u4;
    case T::INT4: return element::i4;
    case T::FLOAT4E2M1: return element::f4e2m1;
    case T::FLOAT8E8M0: return element::f8e8m0;
    case T::UINT2: return element::u2;
    default: break;
    }
    FRONT_END_THROW("The ONNX element type ", onnx_type, " has no element type here");
}

std::shared_ptr<op::v0::Constant> make_constant(const qx_onnx::TensorProto& tensor, const GraphState& graph) {
    const element::Type type = element_type_of(tensor.data_type());
    // The shape is checked before any data is read, so negative or overflowing dimensions fail
    // first.
    const size_t count = element_count(tensor);
    const Shape shape(tensor.dims().begin(), tensor.dims().end());
    // Strings come only from string_data, and their number must equal the element count.
    if (type == element::string) {
        FRONT_END_GENERAL_CHECK(static_cast<size_t>(tensor.string_data_size()) == count, "The tensor '",
                                tensor.name(), "' holds ", tensor.string_data_size(), " strings; its shape needs ", count);
        std::vector<std::string> strings(tensor.string_data().begin(), tensor.string_data().end());
        return std::make_shared<op::v0::Constant>(type, shape, strings);
    }
    const size_t bytes = byte_size(type, count);
    // External data is handled first, whether or not raw data is present.
    if (tensor.data_location() == qx_onnx::TensorProto::EXTERNAL)
        return external_constant(tensor, graph, type, shape, bytes);
    // Raw bytes taken by read_graph are used with no copy, after checking that their size matches.
    if (const auto taken = graph.raw_data.find(&tensor); taken != graph.raw_data.end()) {
        const size_t size = taken->second->size();
        FRONT_END_GENERAL_CHECK(size == bytes, "The tensor '", tensor.name(), "' has ", size,
                                " bytes of data; its shape and type need ", bytes);
        return std::make_shared<op::v0::Constant>(type, shape, taken->second);
    }
    // This reaches raw data read_graph left in place, such as sub-byte types, and the size must
    // match exactly.
    if (tensor.has_raw_data()) {
        FRONT_END_GENERAL_CHECK(tensor.raw_data().size() == bytes, "The tensor '", tensor.name(), "' has ",
                                tensor.raw_data().size(), " bytes of data; its shape and type need ", bytes);
        return std::make_shared<op::v0::Constant>(type, shape, tensor.raw_data().data());
    }
    // For sub-byte types the int32 field holds packed bytes, so its expected length is the byte
    // count; for other types it is the element count.
    const size_t packed = type.bitwidth() < 8 ? bytes : count;
    if (type == element::f32)
        return typed_constant<decltype(tensor.float_data()), float>(tensor, tensor.float_data(), type, shape, count);
    if (type == element::f64)
        return typed_constant<decltype(tensor.double_data()), double>(tensor, tensor.double_data(), type, shape, count);
    if (type == element::i64)
        return typed_constant<decltype(tensor.int64_data()), int64_t>(tensor, tensor.int64_data(), type, shape, count);
    // u32 and u64 both read from uint64_data; the remaining types below read from int32_data.
    if (type == element::u32 || type == element::u64)
        return typed_constant<decltype(tensor.uint64_data()), uint64_t>(tensor, tensor.uint64_data(), type, shape, count);
    return typed_constant<decltype(tensor.int32_data()), int32_t>(tensor, tensor.int32_data(), type, shape, packed);
}

std::shared_ptr<GraphState> read_model_file(const std::filesystem::path& path, bool enable_mmap) {
    std::ifstream file(path, std::ios::binary);
    FRONT_END_GENERAL_CHECK(file.is_open() && std::filesystem::is_regular_file(path), "Cannot open the model file '",
                            path.string(), "'");
    // The absolute parent directory becomes model_dir, the root for external data.
    return make_state(parse(file), std::filesystem::absolute(path).parent_path(), enable_mmap);
}

std::shared_ptr<GraphState> read_model_stream(std::istream& stream, bool enable_mmap) {
    // An empty model_dir makes external_file refuse every external-data tensor.
    return make_state(parse(stream), {}, enable_mmap);
}

qx_onnx::NodeProto* GraphState::producer(const std::string& tensor) const {
    // Nodes are scanned in order and the first node listing the tensor as an output is returned.
    for (auto* node : nodes)
        for (const auto& output : node->output())
            if (output == tensor)
                return node;
    return nullptr;
}

std::vector<std::pair<qx_onnx::NodeProto*, int>> GraphState::consumers(const std::string& tensor) const {
    std::vector<std::pair<qx_onnx::NodeProto*, int>> found;
    // One pair is added for each matching input position, so a node using the tensor twice appears
    // twice.
    for (auto* node : nodes)
        for (int i = 0; i < node->input_size(); ++i)
            if (node->input(i) == tensor)
                found.emplace_back(node, i);
    return found;
}

qx_onnx::NodeProto* GraphState::node_by_name(const std::string& name) const {
    // An empty name never matches, so unnamed nodes cannot be found by name.
    for (auto* node : nodes)
        if (!name.empty() && node->name() == name)
            return node;
    return nullptr;
}

std::string GraphState::resolve(const std::string& name) const {
    if (name.empty())
        return {};
    // A name known anywhere in the graph resolves to itself. Otherwise it may be an alias in
    // extra_names, which gives that entry's tensor; with neither, the result is empty.
    if (initializers.count(name) || values.count(name) || producer(name) ||
        std::find(inputs.begin(), inputs.end(), name) != inputs.end() || !consumers(name).empty())
        return name;
    for (const auto& [tensor, names] : extra_names)
        if (names.count(name))
            return tensor;
    return {};
}

bool GraphState::is_source(const std::string& tensor) const {
    // These are tensors whose values exist without any node: initializers, set values and inputs.
    return initializers.count(tensor) || values.count(tensor) ||
           std::find(inputs.begin(), inputs.end(), tensor) != inputs.end();
}

void GraphState::prune() {
    std::set<std::string> needed(outputs.begin(), outputs.end());
    std::vector<qx_onnx::NodeProto*> kept;
    // The walk goes backwards from the outputs and relies on producers being listed before
    // consumers. With outputs {y} and nodes A: x->t, B: t->y, C: x->z, C is dropped, B and A are
    // kept, and x stays needed.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        auto* node = *it;
        const bool used = std::any_of(node->output().begin(), node->output().end(), [&](const std::string& output) {
            // An output that is also a source, such as a tensor given a fixed value, keeps no node
            // alive.
            return needed.count(output) && !is_source(output);
        });
        if (!used)
            continue;
        kept.push_back(node);
        needed.insert(node->input().begin(), node->input().end());
    }
    nodes.assign(kept.rbegin(), kept.rend());
    // Inputs that no kept node or output needs are dropped as well.
    std::erase_if(inputs, [&](const std::string& input) { return !needed.count(input); });
}

void GraphState::rename_tensor(const std::string& from, const std::string& to) {
    // Every reference to the name is moved: node inputs and outputs, the input and output lists,
    // and the keys of each map.
    for (auto* node : nodes) {
        for (auto& name : *node->mutable_input())
            if (name == from)
                name = to;
        for (auto& name : *node->mutable_output())
            if (name == from)
                name = to;
    }
    for (auto* list : {&inputs, &outputs})
        std::replace(list->begin(), list->end(), from, to);
    auto move_key = [&](auto& map) {
        // extract moves the entry without copying its value; an absent key gives an empty handle
        // and the map is left as it was.
        auto node = map.extract(from);
        if (!node.empty()) {
            node.key() = to;
            map.insert(std::move(node));
        }
    };
    move_key(initializers);
    move_key(shapes);
    move_key(types);
    move_key(values);
    move_key(extra_names);
}

}  // namespace qx::onnx_fe
