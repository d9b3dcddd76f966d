// Held values to Python objects: one chain of type tests, the first match decides.

#include <pybind11/stl.h>

#include "quorvix/core/model.hpp"
#include "quorvix/core/partial_shape.hpp"
#include "quorvix/core/symbol.hpp"
#include "quorvix/runtime/properties.hpp"
#include "quorvix/runtime/tensor.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace utils {

namespace {

// The Python form of the held value when it is one of Ts, by the binding library's conversion.
template <class... Ts>
std::optional<py::object> cast_first_held(const qx::Any& any) {
    // The fold stops at the first Ts the value holds, because the assignment's comma expression
    // yields true. For example, with <int64_t, double> and a held double, the int64_t test fails,
    // the double test succeeds, and result is set; the result stays empty if none match.
    std::optional<py::object> result;
    ((any.is<Ts>() && (result = py::cast(any.as<Ts>()), true)) || ...);
    return result;
}

// The str is built from the data and the size rather than from a C string.
py::str text_to_py(const std::string& text) {
    return py::str(text.data(), text.size());
}

// Each name's text maps to "RO", "RW" or "WO". A repeated name keeps the last entry, and any other
// mutability throws std::runtime_error.
py::dict property_names_to_py(const std::vector<qx::PropertyName>& names) {
    py::dict result;
    for (const auto& name : names) {
        switch (name.mutability()) {
        case qx::PropertyMutability::RO:
            result[text_to_py(name)] = "RO";
            break;
        case qx::PropertyMutability::RW:
            result[text_to_py(name)] = "RW";
            break;
        case qx::PropertyMutability::WO:
            result[text_to_py(name)] = "WO";
            break;
        default:
            throw std::runtime_error("Unknown mutability type");
        }
    }
    return result;
}

// Each element is converted by py_object_from_any, so nested vectors of Any become nested lists.
py::list any_vector_to_py(const std::vector<qx::Any>& values) {
    py::list result;
    for (const auto& value : values)
        result.append(py_object_from_any(value));
    return result;
}

// The returned pointer refers into the Any (or the Meta it holds), so it is valid only while that
// value lives; nullptr means neither kind.
const qx::AnyMap* map_of(const qx::Any& any) {
    if (any.is<std::shared_ptr<qx::Meta>>())
        return &any.as<std::shared_ptr<qx::Meta>>()->as_map();
    if (any.is<qx::AnyMap>())
        return &any.as<qx::AnyMap>();
    return nullptr;
}

}  // namespace

// The tests run in a fixed order and the first match returns, so a type must be tested before any
// later branch that would also accept it.
py::object py_object_from_any(const qx::Any& any) {
    if (any.empty())
        return py::none();
    // A held Python object is returned as the same object, not converted.
    if (any.is<std::shared_ptr<py::object>>())
        return *any.as<std::shared_ptr<py::object>>();
    // Held text reaches Python whole, embedded NULs included.
    if (any.is<std::string>())
        return text_to_py(any.as<std::string>());
    // A held stream count answers to int and reads as its number.
    if (any.is<int>())
        return py::int_(any.read_any_as<int>());
    if (auto value = cast_first_held<int64_t, unsigned int, uint64_t, float, double, bool,
                                     std::vector<std::string>, std::vector<int>,
                                     std::vector<int64_t>, std::vector<unsigned int>,
                                     std::vector<float>, std::vector<double>>(any))
        return *value;
    if (any.is<std::vector<qx::Any>>())
        return any_vector_to_py(any.as<std::vector<qx::Any>>());
    if (auto value = cast_first_held<std::tuple<unsigned int, unsigned int>,
                                     std::tuple<unsigned int, unsigned int, unsigned int>,
                                     std::map<std::string, std::string>,
                                     std::map<std::string, unsigned int>,
                                     std::map<std::string, int>, std::map<std::string, uint64_t>,
                                     std::map<std::string, std::map<unsigned int, float>>,
                                     std::map<qx::element::Type, float>>(any))
        return *value;
    if (any.is<qx::AnyMap>())
        return any_map_to_py_dict(any.as<qx::AnyMap>());
    if (any.is<std::vector<qx::PropertyName>>())
        return property_names_to_py(any.as<std::vector<qx::PropertyName>>());
    if (any.is<std::shared_ptr<qx::Meta>>())
        return any_map_to_py_dict(any.as<std::shared_ptr<qx::Meta>>()->as_map());
    if (auto value = cast_first_held<std::shared_ptr<qx::Symbol>, qx::element::Type,
                                     qx::hint::Priority, qx::hint::PerformanceMode,
                                     qx::zorlan_auto::SchedulePolicy, qx::hint::SchedulingCoreType,
                                     std::set<qx::hint::ModelDistributionPolicy>>(any))
        return *value;
    // Constness is removed so that the value reaches Python through the caster registered for a
    // non-const Model.
    if (any.is<std::shared_ptr<const qx::Model>>())
        return py::cast(std::const_pointer_cast<qx::Model>(any.as<std::shared_ptr<const qx::Model>>()));
    if (auto value = cast_first_held<qx::hint::ExecutionMode, qx::log::Level,
                                     qx::zorlan_cpu::KvtPartitioner, qx::device::Type,
                                     qx::WorkloadType, qx::CacheMode>(any))
        return *value;
    // Device UUID and LUID values are returned as their text from any_to_text, not as structured
    // objects.
    if (any.is<qx::device::UUID>() || any.is<qx::device::LUID>())
        return py::str(qx::util::any_to_text(any));
    if (auto value = cast_first_held<qx::device::PCIInfo, qx::zorlan_npu::CompilerType>(any))
        return *value;
    // The PyTorch type tags join the chain here once they are bound.
    if (any.is<qx::Tensor>())
        return py::cast(any.as<qx::Tensor>());
    // A raw pointer is returned as its integer address.
    if (any.is<void*>())
        return py::int_(reinterpret_cast<uint64_t>(any.as<void*>()));
    // This is reached when the held value matches none of the branches above.
    throw py::type_error("Failed to convert parameter to Python representation!");
}

// Keys become str with the full text kept, and values are converted recursively by
// py_object_from_any.
py::dict any_map_to_py_dict(const qx::AnyMap& map) {
    py::dict result;
    for (const auto& [key, value] : map)
        result[text_to_py(key)] = py_object_from_any(value);
    return result;
}

// This accepts either an AnyMap or a Meta through map_of, and throws a qx error for any other held
// type.
py::dict rt_info_map_to_py_dict(const qx::Any& map_or_meta) {
    const qx::AnyMap* map = map_of(map_or_meta);
    if (!map)
        QX_THROW("Only qx::AnyMap or qx::Meta are expected here.");
    py::dict result;
    for (const auto& [key, value] : *map)
        result[text_to_py(key)] = rt_info_value_to_py_object(value);
    return result;
}

// Maps (or Metas) are turned into dicts recursively. Any other value is cast as the qx::Any itself
// and does not go through py_object_from_any.
py::object rt_info_value_to_py_object(const qx::Any& value) {
    if (map_of(value))
        return rt_info_map_to_py_dict(value);
    return py::cast(value);
}

}  // namespace utils
}  // namespace Common
