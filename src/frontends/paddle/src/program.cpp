/*
 * Parses a paddle program's JSON into OpDesc records and reads its parameters file into tensors.
 * read_program checks the "pir" magic, takes the first block of the first region, and turns each
 * operation into an OpDesc through operation_of. Parameter operations keep their name and
 * persistable flag; the others keep their input ids, their output ids with types, and the
 * attributes the translators read. read_parameters then sorts the persistable parameters by name
 * and hands each one, with its declared type, to a single ParameterReader that walks the bytes in
 * order. read_program must therefore run first, and the name order decides where each tensor's
 * bytes lie.
 */
#include "program.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "json.hpp"
#include "quorvix/frontend/exception.hpp"

namespace qx::frontend::paddle {

namespace {

// The element type of a type tag ("0.t_f32") or a dtype name ("float32").
element::Type element_type_of_name(std::string_view name) {
    // The map holds both the short names that follow "t_" in a type tag and the dtype names, with
    // "ui8" for unsigned 8-bit. Any other name fails the check below.
    static const std::map<std::string_view, element::Type> types = {
        {"f32", element::f32},     {"float32", element::f32},   {"f64", element::f64},   {"float64", element::f64},
        {"f16", element::f16},     {"float16", element::f16},   {"bf16", element::bf16}, {"bfloat16", element::bf16},
        {"i8", element::i8},       {"int8", element::i8},       {"ui8", element::u8},    {"uint8", element::u8},
        {"i16", element::i16},     {"int16", element::i16},     {"i32", element::i32},   {"int32", element::i32},
        {"i64", element::i64},     {"int64", element::i64},     {"bool", element::boolean},
    };
    const auto found = types.find(name);
    FRONT_END_GENERAL_CHECK(found != types.end(), "Element type \"", std::string(name), "\" is not supported");
    return found->second;
}

// The part after the dialect number: "0.t_f32" -> "t_f32".
std::string_view without_dialect(const std::string& tag) {
    const auto dot = tag.find('.');
    // A tag without a dot is returned whole, so the parameter tag "p" stays "p".
    return dot == std::string::npos ? std::string_view(tag) : std::string_view(tag).substr(dot + 1);
}

// A "t_vec" recurses over its elements, a "t_dtensor" gives an element type and a shape, and any
// other tag keeps the fully dynamic default. depth stops nesting at 8 levels, so a deeply nested
// vector cannot recurse without bound.
ValueType value_type_of(const Json& type, int depth = 0) {
    FRONT_END_GENERAL_CHECK(depth < 8, "A value type nests too deeply");
    const auto tag = without_dialect(type.at("#").as_string("a type tag"));
    ValueType result;
    if (tag == "t_vec") {
        result.is_vector = true;
        for (const Json& element : type.at("D").as_array("a vector type's elements"))
            result.elements.push_back(value_type_of(element, depth + 1));
        return result;
    }
    if (tag != "t_dtensor")
        return result;  // a type the converter does not read: dynamic
    const auto& data = type.at("D").as_array("a tensor type");
    FRONT_END_GENERAL_CHECK(data.size() >= 2, "A tensor type needs an element type and a shape");
    const auto element_tag = without_dialect(data[0].at("#").as_string("an element type tag"));
    // The element entry's tag must start with "t_", and the rest is looked up; "0.t_f32" gives
    // "f32".
    FRONT_END_GENERAL_CHECK(element_tag.substr(0, 2) == "t_", "Element type tag \"", std::string(element_tag),
                            "\" is not a type");
    result.type = element_type_of_name(element_tag.substr(2));
    std::vector<Dimension> dims;
    const auto& shape = data[1].as_array("a tensor shape");
    for (const Json& dim : shape) {
        const int64_t size = dim.as_int("a dimension");
        FRONT_END_GENERAL_CHECK(size >= -1, "Dimension ", size, " is not a size");
        // -1 marks an unknown size, so the shape [-1, 3, 224, 224] becomes {?, 3, 224, 224};
        // values below -1 were rejected above.
        dims.push_back(size < 0 ? Dimension::dynamic() : Dimension(size));
    }
    result.shape = PartialShape(dims);
    return result;
}

// One attribute's value as the translators read it: integer arrays as std::vector<int64_t>,
// other arrays as vectors of their element's kind, dtypes as element::Type. Kinds the converter
// does not read (places, ...) are left out.
Any attribute_value(const Json& attribute, int depth = 0) {
    // A kind not handled below gives an empty Any, and attributes_of then drops that attribute.
    const auto kind = without_dialect(attribute.at("#").as_string("an attribute kind"));
    const Json& data = attribute.at("D");
    if (kind == "a_bool")
        return data.as_bool("a bool attribute");
    // An i32 value outside the int32 range is clamped rather than rejected, so 3000000000 becomes
    // 2147483647.
    if (kind == "a_i32")
        return static_cast<int32_t>(std::clamp<int64_t>(data.as_int("an i32 attribute"),
                                                        std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
    if (kind == "a_i64")
        return data.as_int("an i64 attribute");
    if (kind == "a_f32")
        return static_cast<float>(data.as_double("an f32 attribute"));
    if (kind == "a_f64")
        return data.as_double("an f64 attribute");
    if (kind == "a_str")
        return data.as_string("a string attribute");
    if (kind == "a_dtype")
        return element_type_of_name(data.as_string("a dtype attribute"));
    if (kind == "a_intarray") {
        std::vector<int64_t> values;
        for (const Json& value : data.as_array("an int array attribute"))
            values.push_back(value.as_int("an int array element"));
        return values;
    }
    if (kind != "a_array")
        return {};
    // Only one level of a_array is read; an array inside an array arrives here at depth 1 and
    // fails.
    FRONT_END_GENERAL_CHECK(depth == 0, "Arrays of arrays are not supported as attributes");
    const auto& items = data.as_array("an array attribute");
    std::vector<Any> elements;
    for (const Json& item : items)
        elements.push_back(attribute_value(item, depth + 1));
    // An empty array, or one whose items are all i32 or i64, becomes std::vector<int64_t>. So
    // [a_i32 2, a_i64 3] reads as {2, 3}, and an empty array of any kind reads as an integer
    // array.
    if (elements.empty() || std::all_of(elements.begin(), elements.end(), [](const Any& e) {
            return e.is<int32_t>() || e.is<int64_t>();
        })) {
        std::vector<int64_t> values;
        for (const Any& e : elements)
            values.push_back(e.read_any_as<int64_t>());
        return values;
    }
    // The generic lambdas take a null T* only to name T. all checks that every element holds a T,
    // and collect copies them into a std::vector<T>. Mixed kinds, such as a float next to a
    // string, match none of the tests and give an empty Any.
    auto all = [&elements]<class T>(T*) {
        return std::all_of(elements.begin(), elements.end(), [](const Any& e) { return e.is<T>(); });
    };
    auto collect = [&elements]<class T>(T*) {
        std::vector<T> values;
        for (const Any& e : elements)
            values.push_back(e.as<T>());
        return values;
    };
    if (all(static_cast<float*>(nullptr)))
        return collect(static_cast<float*>(nullptr));
    if (all(static_cast<double*>(nullptr)))
        return collect(static_cast<double*>(nullptr));
    if (all(static_cast<bool*>(nullptr)))
        return collect(static_cast<bool*>(nullptr));
    if (all(static_cast<std::string*>(nullptr)))
        return collect(static_cast<std::string*>(nullptr));
    return {};
}

// A missing "A" list gives no attributes. When a name repeats, the later value replaces the
// earlier one.
std::map<std::string, Any> attributes_of(const Json* list) {
    std::map<std::string, Any> attributes;
    if (!list)
        return attributes;
    for (const Json& attribute : list->as_array("an attribute list")) {
        Any value = attribute_value(attribute.at("AT"));
        if (!value.empty())
            attributes[attribute.at("N").as_string("an attribute name")] = std::move(value);
    }
    return attributes;
}

// Only negative ids fail; id 0 passes, since it stands for an absent optional input.
int64_t value_id(const Json& reference) {
    const int64_t id = reference.at("%").as_int("a value id");
    FRONT_END_GENERAL_CHECK(id >= 0, "Value id ", id, " is negative");
    return id;
}

void add_output(OpDesc& op, const Json& output) {
    op.outputs.push_back(value_id(output));
    const Json* type = output.find("TT");
    // An output without "TT" gets the fully dynamic ValueType, so output_types stays index-aligned
    // with outputs.
    op.output_types.push_back(type ? value_type_of(*type) : ValueType{});
}

OpDesc parameter_of(const Json& json) {
    OpDesc op;
    op.type = "p";
    const auto& a = json.at("A").as_array("a parameter's description");
    FRONT_END_GENERAL_CHECK(!a.empty(), "A parameter has no name");
    // The name is the last entry of "A"; the earlier entries are not read.
    op.parameter_name = a.back().as_string("a parameter name");
    if (const Json* oa = json.find("OA")) {
        const auto& flags = oa->as_array("a parameter's flags");
        // A missing or empty "OA" leaves persistable false, and such a parameter is never looked
        // up in the parameters file.
        op.persistable = !flags.empty() && flags[0].as_int("a parameter's persistable flag") != 0;
    }
    // A parameter's "O" is a single value, not an array, so it has exactly one output type;
    // read_parameters relies on that through output_types.at(0).
    add_output(op, json.at("O"));
    return op;
}

OpDesc operation_of(const Json& json) {
    const std::string& tag = json.at("#").as_string("an operation type");
    if (tag == "p")
        return parameter_of(json);
    OpDesc op;
    // Dialect 0 is the program's own plumbing ("builtin.combine", "builtin.split"), kept apart
    // from the operators of the same name.
    op.type = (tag.rfind("0.", 0) == 0 ? "builtin." : "") + std::string(without_dialect(tag));
    // A "regions" entry that is present but empty is accepted; any region at all fails.
    if (const Json* regions = json.find("regions"))
        FRONT_END_GENERAL_CHECK(regions->as_array("an operation's regions").empty(), "Operation ", op.type,
                                " holds nested blocks (control flow), which the paddle front end does not convert");
    for (const Json& input : json.at("I").as_array("an operation's inputs"))
        op.inputs.push_back(value_id(input));
    for (const Json& output : json.at("O").as_array("an operation's outputs"))
        add_output(op, output);
    op.attributes = attributes_of(json.find("A"));
    return op;
}

}  // namespace

// A parse error, a missing key or a value of the wrong kind all return false. The empty source
// name is passed because no message reaches the caller.
bool looks_like_program(std::string_view text) {
    try {
        const Json document = Json::parse(text, "");
        const Json* base = document.find("base_code");
        const Json* magic = base ? base->find("magic") : nullptr;
        return magic && magic->is(Json::Kind::string) && magic->as_string("") == "pir" && document.find("program");
    } catch (const std::exception&) {
        return false;
    }
}

Program read_program(std::string_view text, const std::string& source) {
    const Json document = Json::parse(text, source);
    const Json* base = document.find("base_code");
    const Json* magic = base ? base->find("magic") : nullptr;
    // The same test as looks_like_program, but here it fails with a message naming source.
    FRONT_END_GENERAL_CHECK(magic && magic->is(Json::Kind::string) && magic->as_string("") == "pir", source,
                            " is not a paddle program: it has no base_code.magic \"pir\"");
    const auto& regions = document.at("program").at("regions").as_array("the program's regions");
    FRONT_END_GENERAL_CHECK(!regions.empty(), source, " holds no program region");
    // Only the first block of the first region is read; any further regions or blocks are not
    // looked at.
    const auto& blocks = regions[0].at("blocks").as_array("a region's blocks");
    FRONT_END_GENERAL_CHECK(!blocks.empty(), source, " holds no program block");
    Program program;
    for (const Json& op : blocks[0].at("ops").as_array("a block's operations"))
        program.ops.push_back(operation_of(op));
    return program;
}

namespace {

// Reads the parameters file front to back; every read checks the bytes left.
class ParameterReader {
public:
    // The reader keeps a view of bytes and a reference to source, so both must outlive it.
    ParameterReader(std::string_view bytes, const std::string& source) : m_bytes(bytes), m_source(source) {}

    // Consumes one record at the current position: the version, the level-of-detail entries
    // (skipped by their byte counts), a second version, the descriptor and then the elements.
    // m_name is set first so that every failure names the parameter.
    Tensor read(const std::string& name, const ValueType& declared) {
        m_name = &name;
        expect(number<uint32_t>() == 0, "an unknown tensor version");
        const uint64_t levels = number<uint64_t>();
        for (uint64_t i = 0; i < levels; ++i)
            skip(number<uint64_t>());
        expect(number<uint32_t>() == 0, "an unknown tensor version");
        const int32_t desc_size = number<int32_t>();
        expect(desc_size >= 0, "a negative descriptor size");
        // take checks desc_size against the bytes left before descriptor parses the message.
        const auto [type, shape] = descriptor(take(static_cast<uint64_t>(desc_size)));
        // A dynamic declared type accepts any stored type. The shapes must be compatible, so a
        // declared {?, 64} accepts a stored {8, 64} but not {8, 32}.
        expect(declared.type.is_dynamic() || type == declared.type, "an element type other than the program's");
        expect(declared.shape.compatible(PartialShape(shape)), "a shape other than the program's");
        // The byte count is checked against the file before anything is allocated.
        uint64_t byte_size = type.size();
        for (size_t dim : shape)
            expect(!__builtin_mul_overflow(byte_size, dim, &byte_size), "too many elements");
        const std::string_view data = take(byte_size);
        Tensor tensor(type, shape);
        // A zero dimension gives a byte_size of 0, and the copy is skipped.
        if (byte_size)
            std::memcpy(tensor.data(), data.data(), byte_size);
        return tensor;
    }

    void finish() const {
        // Must run after the last read: any bytes left over mean the file holds more than the
        // program declares.
        FRONT_END_GENERAL_CHECK(m_pos == m_bytes.size(), m_source, " holds ", m_bytes.size() - m_pos,
                                " bytes after the last parameter the program declares");
    }

private:
    void expect(bool condition, const char* what) const {
        FRONT_END_GENERAL_CHECK(condition, m_source, ": parameter \"", m_name ? *m_name : std::string(), "\" has ",
                                what);
    }

    std::string_view take(uint64_t size) {
        // The size is compared with the bytes left rather than with m_pos + size, so a huge size
        // cannot wrap around and pass.
        FRONT_END_GENERAL_CHECK(size <= m_bytes.size() - m_pos, m_source, " ends inside parameter \"",
                                m_name ? *m_name : std::string(),
                                "\": the file is shorter than the parameters the program declares");
        const auto piece = m_bytes.substr(m_pos, size);
        m_pos += size;
        return piece;
    }
    void skip(uint64_t size) { take(size); }

    template <class T>
    T number() {
        T value;
        // Copying through memcpy reads the number from any offset without an aligned load.
        std::memcpy(&value, take(sizeof(T)).data(), sizeof(T));
        return value;
    }

    // The descriptor message: field 1 the type code (varint), field 2 the dimensions (varints,
    // one per field or packed). Other fields are skipped by their wire type.
    std::pair<element::Type, Shape> descriptor(std::string_view message) const {
        size_t pos = 0;
        // Each byte gives 7 bits, low group first, and its high bit says that more bytes follow.
        // The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. A tenth byte that still has the high bit
        // set fails.
        auto varint = [&]() {
            uint64_t value = 0;
            for (int shift = 0; shift < 64; shift += 7) {
                expect(pos < message.size(), "a truncated descriptor");
                const auto byte = static_cast<uint8_t>(message[pos++]);
                value |= static_cast<uint64_t>(byte & 0x7F) << shift;
                if (!(byte & 0x80))
                    return value;
            }
            expect(false, "a malformed descriptor");
            return value;
        };
        auto dimension = [&](uint64_t raw) {
            const auto dim = static_cast<int64_t>(raw);
            // A raw value of 2^63 or more turns negative in the cast and is rejected, like any
            // dimension above 2^40.
            expect(dim >= 0 && dim <= (int64_t{1} << 40), "a dimension out of range");
            return static_cast<size_t>(dim);
        };
        int64_t code = -1;
        Shape shape;
        while (pos < message.size()) {
            const uint64_t key = varint();
            // The key holds the field number above 3 bits of wire type: 0x08 is field 1 as a
            // varint, and 0x12 is field 2 length-delimited, the packed dimensions.
            const uint64_t field = key >> 3, wire = key & 7;
            if (field == 1 && wire == 0) {
                code = static_cast<int64_t>(varint());
            } else if (field == 2 && wire == 0) {
                shape.push_back(dimension(varint()));
            } else if (field == 2 && wire == 2) {
                // A packed run must end exactly at its stated length; a varint that crosses that
                // end fails the check after the loop.
                const uint64_t length = varint();
                expect(length <= message.size() - pos, "a truncated descriptor");
                const size_t end = pos + length;
                while (pos < end)
                    shape.push_back(dimension(varint()));
                expect(pos == end, "a malformed descriptor");
            } else if (wire == 0) {
                varint();
            } else if (wire == 2) {
                const uint64_t length = varint();
                expect(length <= message.size() - pos, "a truncated descriptor");
                pos += length;
            } else {
                // Wire types other than 0 and 2 are not skipped but fail.
                expect(false, "a malformed descriptor");
            }
        }
        // A descriptor without field 1 leaves code at -1, which element_type_of_code rejects. One
        // without field 2 gives a scalar shape.
        return {element_type_of_code(code), shape};
    }

    element::Type element_type_of_code(int64_t code) const {
        switch (code) {
        case 0: return element::boolean;
        case 1: return element::i16;
        case 2: return element::i32;
        case 3: return element::i64;
        case 4: return element::f16;
        case 5: return element::f32;
        case 6: return element::f64;
        case 20: return element::u8;
        case 21: return element::i8;
        case 22: return element::bf16;
        default: break;
        }
        // expect(false) throws, so the return below it is never reached.
        expect(false, "an unsupported data type code");
        return {};
    }

    std::string_view m_bytes;
    const std::string& m_source;
    size_t m_pos = 0;
    // Points at the name of the parameter being read, only for messages; it is null until the
    // first read.
    const std::string* m_name = nullptr;
};

}  // namespace

std::map<std::string, Tensor> read_parameters(const Program& program, std::string_view bytes,
                                              const std::string& source) {
    // std::map orders the names by byte comparison, and the file stores the tensors in that order.
    // emplace keeps the first declaration of a repeated name.
    std::map<std::string, const ValueType*> declared;  // sorted by name: the file's order
    for (const auto& op : program.ops)
        if (op.type == "p" && op.persistable)
            declared.emplace(op.parameter_name, &op.output_types.at(0));
    ParameterReader reader(bytes, source);
    std::map<std::string, Tensor> parameters;
    for (const auto& [name, type] : declared)
        parameters.emplace(name, reader.read(name, *type));
    reader.finish();
    return parameters;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // The is_regular_file test also rejects a path that opens but is not a regular file, such as a
    // directory.
    FRONT_END_GENERAL_CHECK(file.is_open() && std::filesystem::is_regular_file(path), "Cannot open ", path.string());
    std::ostringstream content;
    content << file.rdbuf();
    // Only bad() is checked, so an empty file gives an empty string rather than a failure.
    FRONT_END_GENERAL_CHECK(!file.bad(), "Cannot read ", path.string());
    return std::move(content).str();
}

}  // namespace qx::frontend::paddle
