#include "fuzz_entries.hpp"

#include <cstring>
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

}  // namespace

int read_ir(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t xml_size = 0;
    for (int i = 3; i >= 0; --i)
        xml_size = (xml_size << 8) | data[i];
    data += 4;
    size -= 4;
    if (xml_size > size)
        xml_size = static_cast<uint32_t>(size);
    const std::string xml(reinterpret_cast<const char*>(data), xml_size);
    try {
        shared_core().read_model(xml, bytes_tensor(data + xml_size, size - xml_size));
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

}  // namespace qx::fuzz
