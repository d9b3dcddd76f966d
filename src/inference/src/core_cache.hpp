#pragma once
// The model cache: compiled models exported into CACHE_DIR, one file per model, device and
// settings, and imported instead of compiled when the same model is compiled again. With
// encryption callbacks the files hold what `encrypt` gives and are read through `decrypt`.

#include <filesystem>
#include <optional>
#include <string>

#include "quorvix/base/any.hpp"
#include "quorvix/runtime/properties.hpp"

namespace qx {
class Model;
}

namespace qx::model_cache {

struct Settings {
    std::filesystem::path dir;
    EncryptionCallbacks callbacks;
    // OPTIMIZE_SPEED stores compiled models whole; OPTIMIZE_SIZE leaves out the weights the
    // model compiled holds, which a load takes from that model again.
    CacheMode mode = CacheMode::OPTIMIZE_SPEED;
};

// The file name of a compiled model: a hash of the model's IR, the device and the settings the
// device compiles with. Empty when the model cannot be written as IR (it is not cached then).
std::string key(const Model& model, const std::string& device, const AnyMap& settings);

// The blob stored under `key` (decrypted), if there is one.
std::optional<std::string> load(const Settings& settings, const std::string& key);
// Stores the blob (encrypted); a cache that cannot be written is left alone.
void store(const Settings& settings, const std::string& key, std::string blob);

}  // namespace qx::model_cache
