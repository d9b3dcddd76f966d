#pragma once
// The inputs the fuzz targets feed the core with, written once: the libFuzzer programs call
// them with mutated data, and the GoogleTest suite replays the seed corpus through them. Both
// return 0 whether the core accepts the input or refuses it with an exception; anything else
// (a crash, a sanitizer report, a hang) is the fault being looked for.

#include <cstddef>
#include <cstdint>

namespace qx::fuzz {

// An IR model: 4 bytes (little-endian) giving the length of the XML text, the text, then the
// weights. Read with Core::read_model.
int read_ir(const uint8_t* data, size_t size);

// A compiled-model blob as CompiledModel::export_model writes it, imported for the CPU.
int import_blob(const uint8_t* data, size_t size);

// An ONNX model file's bytes, read and converted by the ONNX front end.
int read_onnx(const uint8_t* data, size_t size);

// A paddle model: 4 bytes (little-endian) giving the length of the program (the JSON text
// paddle.jit.save writes), the program, then the parameters file. Read and converted by the
// paddle front end.
int read_paddle(const uint8_t* data, size_t size);

}  // namespace qx::fuzz
