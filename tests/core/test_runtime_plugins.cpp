// The model cache, device plugins from shared libraries and extension libraries.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_runtime_util.hpp"

using namespace qx;
using namespace qx::test;

namespace {

// Creates a directory named after the process id under the system temp directory, with any missing
// parents, and removes it with everything in it on destruction. Two live instances in one process
// would share the path; each test here makes only one.
class TempDir {
public:
    TempDir() : m_path(std::filesystem::temp_directory_path() / ("qx_plugins_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Lists the direct entries of dir in directory_iterator's order, which is unspecified, so callers
// use only the count or treat every entry alike.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files.push_back(entry.path());
    return files;
}

// Reads the whole file as raw bytes through the stream buffer, so a binary cache blob comes back
// unchanged.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The file libquorvix was loaded from: a library without the entry points.
std::string core_library() {
    Dl_info info{};
    // dladdr maps the address of a function defined in libquorvix to the shared object that holds
    // it, and dli_fname is the path that object was loaded from.
    dladdr(reinterpret_cast<void*>(&get_quorvix_version), &info);
    return info.dli_fname;
}

// Takes the compiled model by value and makes a new request on each call, so runs share no request
// state. The model must have exactly one input and one output.
Tensor run(CompiledModel compiled, const Tensor& x) {
    auto request = compiled.create_infer_request();
    request.set_input_tensor(x);
    request.infer();
    return request.get_output_tensor();
}

}  // namespace

TEST(RuntimeCache, SecondCompileLoadsTheCachedModel) {
    TempDir dir;
    Core core;
    auto model = mlp();
    const Tensor x = random_f32({2, 4}, 8);
    const Tensor expected = reference(*model, {x})[0];
    const AnyMap cached = {cache_dir(dir.path().string())};

    // The first compile finds no entry and writes exactly one file. The second, with the same
    // model and the same properties, finds that file, and its results must still match the
    // interpreter's.
    auto first = core.compile_model(model, "CPU", cached);
    EXPECT_FALSE(first.get_property(loaded_from_cache));
    ASSERT_EQ(files_in(dir.path()).size(), 1u);
    auto second = core.compile_model(model, "CPU", cached);
    EXPECT_TRUE(second.get_property(loaded_from_cache));
    expect_close(run(second, x), expected);

    // Other settings make another entry; so does another model.
    AnyMap two_streams = cached;
    // num_streams enters the cache key, so this compile misses. conv() misses too, which leaves 1
    // + 2 = 3 entries.
    two_streams.insert(num_streams(2));
    EXPECT_FALSE(core.compile_model(model, "CPU", two_streams).get_property(loaded_from_cache));
    EXPECT_FALSE(core.compile_model(conv(), "CPU", cached).get_property(loaded_from_cache));
    EXPECT_EQ(files_in(dir.path()).size(), 3u);

    // A damaged entry is compiled again and replaced.
    for (const auto& file : files_in(dir.path()))
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "damaged";
    // Every file now holds only the word "damaged", so the load fails and the model is compiled
    // afresh. The next compile then loads from cache, which shows the entry was written again.
    EXPECT_FALSE(core.compile_model(model, "CPU", cached).get_property(loaded_from_cache));
    EXPECT_TRUE(core.compile_model(model, "CPU", cached).get_property(loaded_from_cache));
}

TEST(RuntimeCache, EncryptionCallbacksSeeTheBlob) {
    TempDir dir;
    std::atomic<int> encrypted{0}, decrypted{0};
    // Inverting every bit is its own inverse, so one function serves both directions, and an
    // inverted blob cannot start with the plain header.
    auto flip = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(~c);
        return text;
    };
    EncryptionCallbacks callbacks;
    callbacks.encrypt = [&](const std::string& blob) {
        // rfind from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(blob.rfind("QXCBLOB", 0), 0u);  // the plain blob
        ++encrypted;
        return flip(blob);
    };
    callbacks.decrypt = [&](const std::string& blob) {
        ++decrypted;
        return flip(blob);
    };
    Core core;
    core.set_property({cache_dir(dir.path().string()), cache_encryption_callbacks(callbacks)});
    expect_error([&] { core.get_property(cache_encryption_callbacks.name()); }, "can be set but not read");

    auto model = mlp();
    // With no per-call properties, the compile uses the cache directory and callbacks set on the
    // Core, so encrypt runs once on the blob it stores.
    EXPECT_FALSE(core.compile_model(model, "CPU").get_property(loaded_from_cache));
    EXPECT_EQ(encrypted, 1);
    const auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(read_file(files[0]).rfind("QXCBLOB", 0), 0u);  // stored encrypted

    auto loaded = core.compile_model(model, "CPU");
    EXPECT_TRUE(loaded.get_property(loaded_from_cache));
    EXPECT_EQ(decrypted, 1);
    const Tensor x = random_f32({2, 4}, 9);
    expect_close(run(loaded, x), reference(*model, {x})[0]);
}

TEST(RuntimePlugins, RegistrationAndItsRefusals) {
    TempDir dir;
    Core core;
    // Registering a missing library, or one without the entry point, succeeds. The failure shows
    // only when the device is used.
    core.register_plugin("no_such_plugin", "FAKE");
    core.register_plugin(core_library(), "SELF");
    // Devices whose plugins do not load are not available, and calls on them say why.
    EXPECT_EQ(core.get_available_devices(), std::vector<std::string>{"CPU"});
    // The short name is turned into the file name 'libno_such_plugin.so' before loading.
    expect_error([&] { core.compile_model(mlp(), "FAKE"); }, "Cannot load the library 'libno_such_plugin.so'");
    expect_error([&] { core.get_property("SELF", supported_properties.name()); },
                 "has no entry point 'create_plugin_engine'");

    expect_error([&] { core.register_plugin("x", "FAKE"); }, "Device 'FAKE' is already registered");
    expect_error([&] { core.register_plugin("x", "CPU"); }, "Device 'CPU' is built in");
    expect_error([&] { core.register_plugin("x", "A.B"); }, "must not be empty nor contain '.' or ':'");
    expect_error([&] { core.unload_plugin("FAKE"); }, "this Core has not loaded its plugin");
    // Compiling on CPU makes this Core load the CPU plugin, so the first unload succeeds and the
    // second finds nothing loaded.
    core.compile_model(mlp(), "CPU");
    core.unload_plugin("CPU");
    expect_error([&] { core.unload_plugin("CPU"); }, "this Core has not loaded its plugin");

    // A plugins file: locations relative to its directory.
    const auto xml = dir.path() / "plugins.xml";
    std::ofstream(xml) << "<quorvix><plugins><plugin name=\"DEV\" location=\"./libdev.so\"><properties>"
                          "<property key=\"K\" value=\"V\"/></properties></plugin></plugins></quorvix>";
    Core listed(xml);
    // The relative location is resolved against the plugins file's own directory, so the error
    // names libdev.so inside dir.
    expect_error([&] { listed.compile_model(mlp(), "DEV"); }, (dir.path() / "libdev.so").string());
    // The truncated text leaves its elements unclosed, so the constructor fails while parsing it.
    std::ofstream(xml, std::ios::trunc) << "<quorvix><plugins>";
    expect_error([&] { Core broken(xml); }, "Cannot read the plugins file");
}

TEST(RuntimePlugins, ExtensionLibraries) {
    Core core;
    // The loader's failures are standard runtime errors.
    using ::testing::HasSubstr;
    using ::testing::ThrowsMessage;
    // Loader failures reach the caller as std::runtime_error, checked here by type and by message
    // prefix.
    EXPECT_THAT([&] { core.add_extension(std::filesystem::path("/no/such/libext.so")); },
                ThrowsMessage<std::runtime_error>(HasSubstr("Cannot load library \"/no/such/libext.so\": ")));
    EXPECT_THAT([&] { core.add_extension(std::filesystem::path(core_library())); },
                ThrowsMessage<std::runtime_error>(HasSubstr("GetProcAddress cannot locate method 'create_extensions': ")));
    // An Extension object is accepted directly, but a null Extension::Ptr is refused.
    core.add_extension(std::make_shared<Extension>());
    expect_error([&] { core.add_extension(Extension::Ptr()); }, "not empty pointers");
}
