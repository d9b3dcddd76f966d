// libFuzzer program: the IR reader (see fuzz_entries.hpp for the input's layout).
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qx::fuzz::read_ir(data, size);
}
