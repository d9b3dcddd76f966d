#pragma once
// Writing models as IR files: an XML graph file and a binary weights file (docs/ir-format.md).
//
// Every attribute of every operation is written through the attribute visitors, so any
// operation whose attributes have a text form round-trips through qx::read_ir (ir_reader.hpp).
// Writing fails with qx::Exception, naming the operation and attribute, for an attribute that
// has no form in the file (an untyped adapter the writer does not know); nothing is left on
// disk then.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>

namespace qx {

class Model;
namespace op::v0 {
class Constant;
}

// The IR version to write. UNSPECIFIED writes the latest (11).
//   IR_V11: dynamic dimensions as "?" or intervals ("1..10"); runtime information of the
//           model, its operations and their ports.
//   IR_V10: every dynamic dimension as "-1" (interval bounds are lost); no runtime information.
enum class IRVersion : uint8_t {
    UNSPECIFIED = 0,
    IR_V10 = 10,
    IR_V11 = 11,
};

// Writes the model as it is (no weight compression). An empty `bin_path` writes the weights next
// to the XML file, under its name with the extension ".bin". Missing parent directories are
// created.
void serialize(const std::shared_ptr<const Model>& model,
               const std::filesystem::path& xml_path,
               const std::filesystem::path& bin_path = {},
               IRVersion version = IRVersion::UNSPECIFIED);

// The same into streams: the XML text into `xml`, the weights into `bin`.
void serialize(const Model& model, std::ostream& xml, std::ostream& bin, IRVersion version = IRVersion::UNSPECIFIED);

// Writes IR 11 to `output_model` and the weights next to it (extension ".bin"). With
// `compress_to_fp16`, the f32 constants are written as f16 constants followed by a Convert back
// to f32 (compress_model_to_f16 on a copy; the given model is not changed).
void save_model(const std::shared_ptr<const Model>& model,
                const std::filesystem::path& output_model,
                bool compress_to_fp16 = true);

// Replaces every f32 Constant of the model by an f16 Constant of the same values followed by a
// Convert to f32, which takes over the constant's friendly name, output names and consumers and
// is marked with the runtime-information key "decompression". Values are rounded to the nearest
// f16 (ties to even); finite values beyond the f16 range are clamped to +-65504, infinities and
// NaN stay what they are. Constants already f16 are left alone, so running it twice changes
// nothing more. Returns whether anything changed.
bool compress_model_to_f16(const std::shared_ptr<Model>& model);

// The model's runtime-information key that makes serialize write it compressed.
inline constexpr const char* postponed_fp16_compression_key = "postponed_fp16_compression";

namespace pass {
// Without `postponed`, qx::compress_model_to_f16. With it, the graph stays as it is and the
// model is marked (postponed_fp16_compression_key): serialize then writes a compressed copy.
// Returns whether the model changed.
bool compress_model_to_f16(const std::shared_ptr<Model>& model, bool postponed);
}  // namespace pass

// The f16 Constant of an f32 Constant's values, rounded as compress_model_to_f16 rounds them
// (the one weight compression, shared with the ConvertFP32ToFP16 pass). Its friendly name is the
// given constant's, with "_compressed"; it takes the runtime information, not the tensor names.
std::shared_ptr<op::v0::Constant> compress_constant_to_f16(const op::v0::Constant& constant);

}  // namespace qx
