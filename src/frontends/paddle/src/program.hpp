#pragma once
// The model paddle.jit.save writes, read into plain data: the program (prefix.json, the operation
// list of the program's top block in order) and its parameters (prefix.pdiparams).
//
// Program: {"base_code": {"magic": "pir", "version": N}, "program": {"regions": [{"blocks":
// [{"ops": [...]}]}]}}. Every operation names its type ("<dialect>.<name>", "p" for a parameter),
// reads values by id ("I": [{"%": id}], id 0 for an absent optional input), writes values with
// their types ("O") and carries attributes ("A": [{"N": name, "AT": {"#": kind, "D": data}}]).
// A parameter operation's "A" ends with the parameter's name and its "OA" starts with whether it
// is persistable (stored in the parameters file).
//
// Parameters: the persistable parameters in the byte order of their names, each stored as
// u32 version (0), u64 count of level-of-detail levels, for each level a u64 byte count and that
// many bytes, u32 tensor version (0), i32 size of a descriptor message, the message (field 1:
// the data type code, field 2: the dimensions) and the raw little-endian elements.
//
// Both readers check every size against the bytes they hold and against what the program
// declares (types, shapes, count of parameters), and fail with a GeneralFailure naming the file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::frontend::paddle {

// The type of a value: a dense tensor, or a vector of them (what "combine" builds).
struct ValueType {
    element::Type type = element::dynamic;
    PartialShape shape = PartialShape::dynamic();
    bool is_vector = false;
    std::vector<ValueType> elements;
};

struct OpDesc {
    std::string type;  // "conv2d" for an operator, "builtin.combine" for plumbing, "p" for a parameter
    std::vector<int64_t> inputs;  // value ids; 0 for an absent input
    std::vector<int64_t> outputs;
    std::vector<ValueType> output_types;
    std::map<std::string, Any> attributes;
    // Parameters only.
    std::string parameter_name;
    bool persistable = false;
};

struct Program {
    std::vector<OpDesc> ops;
};

// The program in `text`; `source` names it in messages.
Program read_program(std::string_view text, const std::string& source);

// Whether `text` looks like a program (a JSON object with base_code.magic "pir"); never throws.
bool looks_like_program(std::string_view text);

// The persistable parameters of `program`, by name, read from `bytes` (the parameters file's
// content) into tensors of their own.
std::map<std::string, Tensor> read_parameters(const Program& program, std::string_view bytes,
                                              const std::string& source);

// The whole file; GeneralFailure naming it when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace qx::frontend::paddle
