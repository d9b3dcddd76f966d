#include "fuzz_entries.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <exception>
#include <sstream>
#include <string>

#include "quorvix/frontend/manager.hpp"
#include "quorvix/runtime/compiled_model.hpp"
#include "quorvix/runtime/core.hpp"

namespace qx::fuzz {
namespace {

Core& shared_core() {
    static Core core;
    return core;
}

Tensor bytes_tensor(const uint8_t* data, size_t size) {
    Tensor tensor(element::u8, Shape{size});
    if (size)
        std::memcpy(tensor.data(), data, size);
    return tensor;
}

// The two parts of a framed input: 4 bytes (little-endian) giving the length of the first part,
// the first part (cut to what there is), the rest. Null when there are not 4 bytes.
std::optional<std::pair<std::string_view, std::string_view>> framed(const uint8_t* data, size_t size) {
    if (size < 4)
        return std::nullopt;
    uint32_t first_size = 0;
    for (int i = 3; i >= 0; --i)
        first_size = (first_size << 8) | data[i];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    first_size = static_cast<uint32_t>(std::min<size_t>(first_size, rest.size()));
    return std::pair{rest.substr(0, first_size), rest.substr(first_size)};
}

}  // namespace

int read_ir(const uint8_t* data, size_t size) {
    const auto parts = framed(data, size);
    if (!parts)
        return 0;
    const std::string xml(parts->first);
    const auto* weights = reinterpret_cast<const uint8_t*>(parts->second.data());
    try {
        shared_core().read_model(xml, bytes_tensor(weights, parts->second.size()));
    } catch (const std::exception&) {
        // A refusal is a right answer to a bad file.
    }
    return 0;
}

int import_blob(const uint8_t* data, size_t size) {
    try {
        shared_core().import_model(bytes_tensor(data, size), "CPU");
    } catch (const std::exception&) {
    }
    return 0;
}

int read_onnx(const uint8_t* data, size_t size) {
    // Straight to the ONNX front end: through read_model, bytes starting with '<' would reach the
    // IR reader, which has its own target.
    static const auto front_end = frontend::FrontEndManager().load_by_framework("onnx");
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    try {
        front_end->convert(front_end->load(static_cast<std::istream*>(&stream), false));
    } catch (const std::exception&) {
    }
    return 0;
}

int read_paddle(const uint8_t* data, size_t size) {
    static const auto front_end = frontend::FrontEndManager().load_by_framework("paddle");
    const auto parts = framed(data, size);
    if (!parts)
        return 0;
    std::istringstream program{std::string(parts->first)};
    std::istringstream parameters{std::string(parts->second)};
    try {
        front_end->convert(front_end->load(static_cast<std::istream*>(&program), static_cast<std::istream*>(&parameters)));
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace qx::fuzz
