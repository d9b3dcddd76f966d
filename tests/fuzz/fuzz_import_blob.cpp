// libFuzzer program: the reader of exported compiled-model blobs.
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qx::fuzz::import_blob(data, size);
}
