/*
 * Names, loads and stores cache files of compiled models. `key` hashes the library build, the
 * device, the model's IR text and weights, and each setting into a 16-digit hex name. `load` reads
 * the whole file and passes it through `decrypt` when that is set. `store` passes the blob through
 * `encrypt`, writes it to a temporary file next to the target and renames it into place. Every
 * filesystem error in `store` is swallowed, so a cache that cannot be written never fails the
 * compile.
 */
#include "core_cache.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <iomanip>
#include <sstream>

#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/core/version.hpp"

namespace qx::model_cache {
namespace {

// 64-bit FNV-1a, fed piece by piece.
class Hash {
public:
    // Each byte is XORed into the state and then multiplied by the FNV prime. A separator is mixed
    // in at the end of each piece.
    void add(const std::string& bytes) {
        for (unsigned char c : bytes) {
            m_value ^= c;
            m_value *= 1099511628211ull;
        }
        add_separator();
    }
    std::string hex() const {
        std::ostringstream text;
        // The value is padded to 16 hex digits, so 0xabc gives "0000000000000abc" and every key
        // has the same length.
        text << std::hex << std::setw(16) << std::setfill('0') << m_value;
        return text.str();
    }

private:
    // Mixing 0xff after each piece makes piece boundaries count, so the pieces "ab" and "c" hash
    // differently from "a" and "bc".
    void add_separator() { m_value = (m_value ^ 0xff) * 1099511628211ull; }
    uint64_t m_value = 14695981039346656037ull;
};

std::filesystem::path file_of(const Settings& settings, const std::string& key) {
    return settings.dir / (key + ".blob");
}

}  // namespace

// An empty key means the model is not cached. The build number comes first, so a different library
// build never matches an older file.
std::string key(const Model& model, const std::string& device, const AnyMap& settings) {
    std::ostringstream xml;
    std::ostringstream bin;
    try {
        serialize(model, xml, bin);
    } catch (const std::exception&) {
        return {};
    }
    Hash hash;
    hash.add(get_quorvix_version().buildNumber);
    hash.add(device);
    hash.add(xml.str());
    hash.add(bin.str());
    for (const auto& [name, value] : settings) {
        hash.add(name);
        hash.add(value.read_any_as<std::string>());
    }
    return hash.hex();
}

std::optional<std::string> load(const Settings& settings, const std::string& key) {
    std::ifstream file(file_of(settings, key), std::ios::binary);
    // A missing or unopenable file is a cache miss.
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    // A read that stopped for any reason other than end of file also counts as a miss, rather than
    // returning a short blob.
    if (!file && !file.eof())
        return std::nullopt;
    std::string blob = content.str();
    return settings.callbacks.decrypt ? settings.callbacks.decrypt(blob) : blob;
}

// The blob is taken by value so it can be replaced by its encrypted form in place.
void store(const Settings& settings, const std::string& key, std::string blob) {
    if (settings.callbacks.encrypt)
        blob = settings.callbacks.encrypt(blob);
    std::error_code error;
    // A failure here is ignored; opening the file below then fails and nothing is left behind.
    std::filesystem::create_directories(settings.dir, error);
    // Written aside and renamed, so a reader never sees half a file.
    const auto target = file_of(settings, key);
    auto partial = target;
    // The process id and a hash of the thread id keep concurrent writers of the same key from
    // sharing one temporary file. The last rename wins.
    partial += ".partial-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    {
        // The inner block closes the file before the rename, so the rename moves a complete file.
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!file) {
            std::filesystem::remove(partial, error);
            return;
        }
    }
    // The rename replaces an existing target. If the rename fails, the temporary file is removed.
    std::filesystem::rename(partial, target, error);
    if (error)
        std::filesystem::remove(partial, error);
}

}  // namespace qx::model_cache
