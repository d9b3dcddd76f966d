#include "core/common.hpp"

#include <stdexcept>
#include <utility>

#include "quorvix/core/except.hpp"
#include "quorvix/core/serialize.hpp"

namespace type_helpers {
namespace {

using qx::element::Type;

// numpy type number -> element type. The numbers are numpy's and the platform's, so they
// are resolved from the names when first needed.
std::map<int, Type> build_dtype_map() {
    static const std::pair<const char*, Type> names[] = {
        {"float16", qx::element::f16},   {"float32", qx::element::f32},
        {"float64", qx::element::f64},   {"int8", qx::element::i8},
        {"int16", qx::element::i16},     {"int32", qx::element::i32},
        {"int64", qx::element::i64},     {"uint8", qx::element::u8},
        {"uint16", qx::element::u16},    {"uint32", qx::element::u32},
        {"uint64", qx::element::u64},    {"bool", qx::element::boolean},
        {"bytes_", qx::element::string}, {"str_", qx::element::string},
        {"bytes", qx::element::string},  {"str", qx::element::string},
    };
    std::map<int, Type> map;
    for (const auto& [name, type] : names)
        map[py::dtype::from_args(py::str(name)).num()] = type;
    return map;
}

// Lives as long as the process: the dtypes must not be released after the interpreter is gone.
const DtypeTable* build_dtype_table() {
    static const std::pair<Type, const char*> names[] = {
        {qx::element::boolean, "bool"},   {qx::element::bf16, "float16"},
        {qx::element::f16, "float16"},    {qx::element::f32, "float32"},
        {qx::element::f64, "float64"},    {qx::element::i4, "int8"},
        {qx::element::i8, "int8"},        {qx::element::i16, "int16"},
        {qx::element::i32, "int32"},      {qx::element::i64, "int64"},
        {qx::element::u1, "uint8"},       {qx::element::u2, "uint8"},
        {qx::element::u3, "uint8"},       {qx::element::u4, "uint8"},
        {qx::element::u6, "uint8"},       {qx::element::u8, "uint8"},
        {qx::element::u16, "uint16"},     {qx::element::u32, "uint32"},
        {qx::element::u64, "uint64"},     {qx::element::nf4, "uint8"},
        {qx::element::f8e4m3, "uint8"},   {qx::element::f8e5m2, "uint8"},
        {qx::element::string, "bytes_"}, {qx::element::f4e2m1, "uint8"},
        {qx::element::f8e8m0, "uint8"},
    };
    DtypeTable table;
    for (const auto& [type, name] : names)
        table.emplace(type, py::dtype::from_args(py::str(name)));
    return new DtypeTable(std::move(table));
}

}  // namespace

qx::element::Type get_qx_type(const py::dtype& dtype) {
    if (dtype.kind() == 'S' || dtype.kind() == 'U')
        return qx::element::string;
    // A build that throws leaves the static unset, so the next call tries again.
    static const std::map<int, Type> dtype_map = build_dtype_map();
    const auto qx_type_it = dtype_map.find(dtype.num());
    QX_ASSERT(qx_type_it != dtype_map.end(), "Unsupported data type: ",
              static_cast<std::string>(py::str(dtype)));
    return qx_type_it->second;
}

qx::element::Type get_qx_type(const py::array& array) {
    return get_qx_type(array.dtype());
}

const py::dtype& DtypeTable::at(const qx::element::Type& type) const {
    const auto it = find(type);
    if (it == end())
        throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

const DtypeTable& element_type_dtype_table() {
    static const DtypeTable* table = build_dtype_table();
    return *table;
}

py::dtype dtype_of_element_type(const qx::element::Type& type) {
    return element_type_dtype_table().at(type);
}

}  // namespace type_helpers

namespace Common {

std::string py_class_name(const py::handle& obj) {
    return py::str(py::type::handle_of(obj).attr("__name__"));
}

std::string class_name_repr(const py::handle& obj) {
    return "<" + py_class_name(obj) + ">";
}

std::string join_output_reprs(const std::vector<qx::Output<const qx::Node>>& ports, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i > 0)
            text += separator;
        text += py::repr(py::cast(ports[i])).cast<std::string>();
    }
    return text;
}

qx::IRVersion ir_version_from_string(const std::string& version) {
    if (version == "UNSPECIFIED")
        return qx::IRVersion::UNSPECIFIED;
    if (version == "IR_V10")
        return qx::IRVersion::IR_V10;
    if (version == "IR_V11")
        return qx::IRVersion::IR_V11;
    QX_THROW("Invoked with wrong version argument: '", version,
             "'! The supported versions are: 'UNSPECIFIED'(default), 'IR_V10', 'IR_V11'.");
}

}  // namespace Common
