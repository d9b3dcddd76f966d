// The Core and the CPU device: properties, AUTO, reading models, export and import, queries.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorvix/core/serialize.hpp"
#include "test_runtime_util.hpp"

using namespace qx;
using namespace qx::test;

namespace {

// A scratch directory under the system temp directory, named after the process id, created on
// construction and removed with all its contents on destruction. Two instances alive in one
// process share the same path, so the first one destroyed deletes the files of both.
class TempDir {
public:
    TempDir()
        : m_path(std::filesystem::temp_directory_path() / ("qx_runtime_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    // Joins a file name onto the directory. The result is a path only; nothing is created until
    // something writes there.
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Looks only at the first entry whose name equals `name` and compares its mutability. An absent
// name and a listed name with the wrong mutability both give false.
bool lists(const std::vector<PropertyName>& names, const std::string& name, PropertyMutability mutability) {
    for (const auto& n : names)
        if (n == name)
            return n.mutability() == mutability;
    return false;
}

// Output 0 of a compiled model for the input x, through a new request.
Tensor run(CompiledModel compiled, const Tensor& x) {
    // Each call makes a fresh request, so runs share no input or output tensors with earlier ones.
    auto request = compiled.create_infer_request();
    request.set_input_tensor(x);
    request.infer();
    return request.get_output_tensor();
}

// A stream buffer whose writes fail after `room` bytes, by throwing or by reporting less.
class FailingBuffer : public std::streambuf {
public:
    // `room` is the number of bytes still accepted; `throws` picks how the overflowing write
    // fails.
    FailingBuffer(size_t room, bool throws) : m_room(room), m_throws(throws) {}

protected:
    // A write is taken whole or not at all. For example, with room 100, writing 60 leaves 40, and
    // a following write of 50 fails: it throws, or returns 0 so the ostream sees a short write and
    // sets badbit.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        if (static_cast<size_t>(n) <= m_room) {
            m_room -= n;
            return n;
        }
        if (m_throws)
            throw std::runtime_error("disk full");
        // Returning 0 reports nothing written, which is the failure the non-throwing case expects
        // export_model to turn into an error.
        return 0;
    }
    // Single characters go through the same byte count; xsputn never reads its pointer, so nullptr
    // only counts one byte. Returning eof on refusal marks the stream as failed.
    int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }

private:
    // Shrinks with each accepted write and never grows, so once a write is refused, later writes
    // of that size are refused too.
    size_t m_room;
    bool m_throws;
};

}  // namespace

TEST(RuntimeCore, DevicePropertiesBelongToEachCore) {
    Core core;
    Core other;
    // Each property name carries its mutability, which lists() checks.
    const auto names = core.get_property("CPU", supported_properties);
    EXPECT_TRUE(lists(names, "PERF_COUNT", PropertyMutability::RW));
    EXPECT_TRUE(lists(names, "FULL_DEVICE_NAME", PropertyMutability::RO));
    EXPECT_FALSE(core.get_property("CPU", device::full_name).empty());

    // Enabling profiling on one Core must not show through the other, so device settings are per
    // Core and not global.
    core.set_property("CPU", {enable_profiling(true)});
    EXPECT_TRUE(core.get_property("CPU", enable_profiling));
    EXPECT_FALSE(other.get_property("CPU", enable_profiling));
    // Settings given to the Core without a device reach every device.
    other.set_property({{"PERF_COUNT", "YES"}});
    EXPECT_TRUE(other.get_property("CPU", enable_profiling));

    // A refused property map and a substring that the resulting error message must contain.
    struct Refusal {
        AnyMap properties;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {{{"NO_SUCH_KEY", 1}}, "does not support the property 'NO_SUCH_KEY'"},
        {{{"GPU_ENABLE_LOOP_UNROLLING", true}}, "'GPU_ENABLE_LOOP_UNROLLING' belongs to the GPU device"},
        {{{"NPU_TURBO", true}}, "'NPU_TURBO' belongs to the NPU device"},
        {{{"FULL_DEVICE_NAME", "x"}}, "'FULL_DEVICE_NAME' of the CPU device is read-only"},
        {{{"PERF_COUNT", "maybe"}}, "Cannot read the value of the property 'PERF_COUNT'"},
        {{{"INFERENCE_NUM_THREADS", -1}}, "Cannot read the value of the property 'INFERENCE_NUM_THREADS'"},
        {{{"PERFORMANCE_HINT", false}, {"NUM_STREAMS", 2}}, "'PERFORMANCE_HINT'"},
    };
    // The same map is refused both when set on the device and when passed to compile_model, with
    // the same message.
    for (const auto& refusal : refusals) {
        expect_error([&] { core.set_property("CPU", refusal.properties); }, refusal.message);
        expect_error([&] { core.compile_model(mlp(), "CPU", refusal.properties); }, refusal.message);
    }
    // A refused call changes nothing.
    EXPECT_EQ(core.get_property("CPU", num_streams), streams::Num(1));
    // Reading an unknown key is refused like setting one.
    expect_error([&] { core.get_property("CPU", "NO_SUCH_KEY"); }, "does not support the property 'NO_SUCH_KEY'");
}

// Streams follow NUM_STREAMS, else the performance hint; they give the number of requests.
TEST(RuntimeCore, StreamsAndOptimalRequests) {
    Core core;
    struct Case {
        AnyMap properties;
        uint32_t streams;
    };
    // Under the THROUGHPUT hint, the stream count follows the thread count given: 8 threads give 2
    // streams and 16 give 4, while hint::num_requests(1) holds it at 1. NUM_STREAMS given as the
    // string "4" reads like the number.
    const std::vector<Case> cases = {
        {{}, 1},
        {{num_streams(3)}, 3},
        {{{"NUM_STREAMS", "4"}}, 4},
        {{{"PERFORMANCE_HINT", "THROUGHPUT"}, {"INFERENCE_NUM_THREADS", 8}}, 2},
        {{hint::performance_mode(hint::PerformanceMode::THROUGHPUT), inference_num_threads(16)}, 4},
        {{hint::performance_mode(hint::PerformanceMode::THROUGHPUT), hint::num_requests(1)}, 1},
    };
    for (const auto& c : cases) {
        auto compiled = core.compile_model(mlp(), "CPU", c.properties);
        EXPECT_EQ(compiled.get_property(optimal_number_of_infer_requests), c.streams);
        EXPECT_EQ(compiled.get_property(num_streams).num, static_cast<int32_t>(c.streams));
        // Asking the Core with the same properties must agree with the compiled model without
        // compiling anything.
        EXPECT_EQ(core.get_property("CPU", optimal_number_of_infer_requests.name(), c.properties).as<uint32_t>(),
                  c.streams);
    }
}

TEST(RuntimeCore, CompiledModelProperties) {
    Core core;
    auto model = mlp();
    auto compiled = core.compile_model(model, "CPU", {enable_profiling(true)});
    EXPECT_EQ(compiled.get_property(model_name), "mlp");
    EXPECT_EQ(compiled.get_property(execution_devices), std::vector<std::string>{"CPU"});
    EXPECT_TRUE(compiled.get_property(enable_profiling));
    EXPECT_FALSE(compiled.get_property(loaded_from_cache));
    EXPECT_TRUE(lists(compiled.get_property(supported_properties), "OPTIMAL_NUMBER_OF_INFER_REQUESTS",
                      PropertyMutability::RO));
    // Settings are fixed once compiled; changing one afterwards is refused.
    expect_error([&] { compiled.set_property({enable_profiling(false)}); }, "cannot change");
    expect_error([&] { compiled.get_property("NO_SUCH_KEY"); }, "'NO_SUCH_KEY'");

    // Profiling on: one executed record per node that ran.
    auto request = compiled.create_infer_request();
    request.infer();
    const auto records = request.get_profiling_info();
    ASSERT_FALSE(records.empty());
    bool matmul_ran = false;
    // Any single executed MatMul record is enough; the flag only accumulates over all records.
    for (const auto& record : records)
        matmul_ran |= record.node_type == "MatMul" && record.status == ProfilingInfo::Status::EXECUTED;
    EXPECT_TRUE(matmul_ran);

    // Settings for one device among others, given to the compile call.
    AnyMap per_device = {{"CPU", AnyMap{{"PERF_COUNT", false}}}, {"GPU", AnyMap{{"GPU_X", 1}}}};
    // Only the CPU entry of the per-device map applies, turning profiling off. The GPU entry with
    // an unknown key is not refused when compiling for CPU.
    auto plain = core.compile_model(model, "CPU", {{device::properties.name(), per_device}});
    EXPECT_FALSE(plain.get_property(enable_profiling));
}

TEST(RuntimeCore, AutoChoosesTheCpu) {
    Core core;
    auto model = mlp();
    const Tensor x = random_f32({2, 4}, 3);
    // An empty name selects the overload without a device, which must land on the CPU like AUTO
    // does.
    for (const std::string device : {"", "AUTO", "AUTO:CPU"}) {
        auto compiled = device.empty() ? core.compile_model(model) : core.compile_model(model, device);
        EXPECT_EQ(compiled.get_property(execution_devices), std::vector<std::string>{"CPU"}) << device;
        expect_close(run(compiled, x), reference(*model, {x})[0]);
    }
    core.set_property("AUTO", {device::priorities({"GPU", "CPU"})});
    // Priorities read back comma-joined with a trailing comma. With no GPU present, AUTO still
    // falls through to the CPU, but naming only GPU in AUTO:GPU is refused.
    EXPECT_EQ(core.get_property("AUTO", device::priorities), "GPU,CPU,");
    EXPECT_EQ(core.compile_model(model).get_property(execution_devices), std::vector<std::string>{"CPU"});
    expect_error([&] { core.compile_model(model, "AUTO:GPU"); }, "AUTO found none of the devices GPU");
}

TEST(RuntimeCore, ExportAndImport) {
    Core core;
    auto model = mlp();
    // Settings of every kind travel as text and come back typed.
    auto compiled = core.compile_model(model, "CPU",
                                       {num_streams(2), hint::inference_precision(element::f32),
                                        hint::execution_mode(hint::ExecutionMode::ACCURACY),
                                        {"CPU_SPARSE_WEIGHTS_DECOMPRESSION_RATE", 0.5f}});
    // The bytes are copied out before import_model reads the stream, so the later cases can build
    // fresh streams and tensors from them.
    std::stringstream blob;
    compiled.export_model(blob);
    const std::string bytes = blob.str();

    const Tensor x = random_f32({2, 4}, 11);
    // The expected result comes from the original compiled model, so importing must reproduce its
    // output, not just produce a runnable model.
    const Tensor expected = run(compiled, x);
    auto imported = core.import_model(blob, "CPU");
    expect_close(run(imported, x), expected);
    EXPECT_EQ(imported.get_property(num_streams).num, 2);
    EXPECT_EQ(imported.get_property(hint::inference_precision), element::f32);
    EXPECT_EQ(imported.get_property(hint::execution_mode), hint::ExecutionMode::ACCURACY);
    // A float setting given by key, not by typed property, comes back as a float.
    EXPECT_EQ(imported.get_property("CPU_SPARSE_WEIGHTS_DECOMPRESSION_RATE").as<float>(), 0.5f);
    EXPECT_EQ(imported.input().get_any_name(), "x");
    EXPECT_EQ(imported.get_property(model_name), "mlp");

    // From a tensor of the blob's bytes, and through AUTO.
    Tensor tensor_blob(element::u8, Shape{bytes.size()});
    // The same bytes as a u8 tensor, imported through AUTO instead of naming the CPU.
    std::memcpy(tensor_blob.data(), bytes.data(), bytes.size());
    expect_close(run(core.import_model(tensor_blob, "AUTO"), x), expected);

    std::stringstream again(bytes);
    // The blob records its device, so importing it for GPU is refused before anything else is
    // read.
    expect_error([&] { core.import_model(again, "GPU"); }, "compiled for device CPU; it cannot be imported for device GPU");
    std::stringstream garbage("not a blob at all");
    expect_error([&] { core.import_model(garbage, "CPU"); }, "not a compiled model");
    std::stringstream cut(bytes.substr(0, bytes.size() / 2));
    // Half the blob must be detected as truncated, not accepted as a smaller model.
    expect_error([&] { core.import_model(cut, "CPU"); }, "ends too early");

    // A stream that fails to write is reported: by its own error, or as a failed write.
    for (bool throws : {true, false}) {
        // The blob must be longer than 100 bytes, otherwise nothing overflows and the ADD_FAILURE
        // below fires.
        FailingBuffer buffer(100, throws);
        std::ostream failing(&buffer);
        try {
            compiled.export_model(failing);
            ADD_FAILURE() << "the failed write went unnoticed";
        } catch (const std::exception& e) {
            // A throwing buffer's own exception reaches the caller unchanged; a silent short write
            // must become a "failed to write" error.
            if (throws)
                EXPECT_STREQ(e.what(), "disk full");
            else
                EXPECT_NE(std::string(e.what()).find("failed to write"), std::string::npos) << e.what();
        }
    }
}

TEST(RuntimeCore, ReadModels) {
    Core core;
    TempDir dir;
    auto model = mlp();
    // Writes mlp.xml and the mlp.bin weights that the following read calls find beside it or name
    // directly.
    serialize(model, dir / "mlp.xml");
    const Tensor x = random_f32({2, 4}, 5);
    const Tensor expected = reference(*model, {x})[0];

    // The .bin beside the .xml is found, or named.
    expect_close(run(core.compile_model(core.read_model(dir / "mlp.xml"), "CPU"), x), expected);
    expect_close(run(core.compile_model(core.read_model(dir / "mlp.xml", dir / "mlp.bin"), "CPU"), x), expected);
    // compile_model also takes the path itself and reads the model on its own.
    expect_close(run(core.compile_model(dir / "mlp.xml", "CPU"), x), expected);

    // From text and weights in memory. The compiled model keeps copies of weights it was only
    // lent, so overwriting them after the call changes nothing.
    std::ostringstream xml, bin;
    serialize(*model, xml, bin);
    std::string weights_bytes = bin.str();
    // The tensor points at weights_bytes' memory without owning it; that is the lending the next
    // comment relies on.
    Tensor weights(element::u8, Shape{weights_bytes.size()}, weights_bytes.data());
    expect_close(run(core.compile_model(core.read_model(xml.str(), weights), "CPU"), x), expected);
    auto from_memory = core.compile_model(xml.str(), weights, "CPU");
    // Zeroing the lent bytes would corrupt from_memory if the compiled model still pointed at
    // them.
    std::fill(weights_bytes.begin(), weights_bytes.end(), '\0');
    expect_close(run(from_memory, x), expected);

    // The .onnx extension picks the ONNX reader, which must refuse text that is not an ONNX model.
    std::ofstream(dir / "model.onnx") << "whatever";
    expect_error([&] { core.read_model(dir / "model.onnx"); }, "is not a valid ONNX model");
    // Text that no reader accepts, with an empty weights tensor, is refused by every front end.
    expect_error([&] { core.read_model("{\"graph\": 1}", Tensor()); }, "nor a model that a front end reads");
    expect_error([&] { core.read_model(dir / "missing.xml"); }, "does not exist");
}

TEST(RuntimeCore, DevicesVersionsQueriesAndContexts) {
    Core core;
    // The CPU is the only registered device, which is why AUTO always resolves to it above.
    EXPECT_EQ(core.get_available_devices(), std::vector<std::string>{"CPU"});
    const auto versions = core.get_versions("CPU");
    ASSERT_EQ(versions.count("CPU"), 1u);
    EXPECT_STREQ(versions.at("CPU").description, "Quorvix CPU device");
    EXPECT_STREQ(versions.at("CPU").buildNumber, get_quorvix_version().buildNumber);

    auto model = conv();
    const auto supported = core.query_model(model, "CPU");
    // query_model answers one entry per op, keyed by friendly name, and the CPU claims all of
    // them.
    EXPECT_EQ(supported.size(), model->get_ordered_ops().size());
    for (const auto& node : model->get_ordered_ops())
        EXPECT_EQ(supported.at(node->get_friendly_name()), "CPU");

    expect_error([&] { core.create_context("CPU", {}); }, "CPU does not support remote contexts");
    expect_error([&] { core.get_default_context("CPU"); }, "CPU does not support remote contexts");
    expect_error([&] { core.compile_model(model, "FOO"); }, "Device 'FOO' is not registered");

    // The cache directory is read from the Core itself, without a device, and is empty by default.
    EXPECT_EQ(core.get_property(cache_dir.name()).as<std::string>(), "");
    // A Core-level setting without a device reads back through the same device-less get_property.
    core.set_property({enable_mmap(false)});
    EXPECT_FALSE(core.get_property(enable_mmap.name()).as<bool>());
    expect_error([&] { core.get_property("NO_SUCH_KEY"); }, "'NO_SUCH_KEY'");
}
