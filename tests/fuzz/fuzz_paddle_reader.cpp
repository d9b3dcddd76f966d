// libFuzzer program: the paddle front end's readers of the program and the parameters, and its
// converter (see fuzz_entries.hpp).
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qx::fuzz::read_paddle(data, size);
}
