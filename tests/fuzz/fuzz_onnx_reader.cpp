// libFuzzer program: the ONNX front end's reader and converter (see fuzz_entries.hpp).
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qx::fuzz::read_onnx(data, size);
}
