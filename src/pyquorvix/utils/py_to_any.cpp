// Python objects to held values: one chain of type tests, the first match decides.

#include <pybind11/stl.h>

#include "quorvix/core/node_output.hpp"
#include "quorvix/core/partial_shape.hpp"
#include "quorvix/runtime/properties.hpp"
#include "quorvix/runtime/tensor.hpp"
#include "utils/registered.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace utils {

namespace {

// Kinds of list and set elements; kind_none also marks an item of no listed kind, which the scan
// skips.
enum ElementKind : int {
    kind_none = 0,
    kind_str = 1,
    kind_int = 2,
    kind_float = 3,
    kind_bool = 4,
    kind_partial_shape = 5,
    kind_distribution_policy = 6,
};

// bool is tested before int because Python's bool subclasses int: [True] is kind_bool, [1]
// kind_int. The PartialShape and policy tests match only once their classes are bound.
int item_kind(const py::handle& item) {
    if (py::isinstance<py::str>(item))
        return kind_str;
    if (PyBool_Check(item.ptr()))
        return kind_bool;
    if (PyLong_Check(item.ptr()))
        return kind_int;
    if (PyFloat_Check(item.ptr()))
        return kind_float;
    if (is_instance_of<qx::PartialShape>(item))
        return kind_partial_shape;
    if (is_instance_of<qx::hint::ModelDistributionPolicy>(item))
        return kind_distribution_policy;
    return kind_none;
}

template <class Container>
int container_kind(const Container& items) {
    // Items of no kind are skipped, so [None, 1] is kind_int and the later cast decides; the first
    // clash of two kinds throws, e.g. [1, 2.0]; an empty or all-unknown container stays kind_none.
    int kind = kind_none;
    for (const auto& item : items) {
        const int kind_of_item = item_kind(item);
        if (kind_of_item == kind_none)
            continue;
        if (kind != kind_none && kind != kind_of_item)
            QX_THROW("Incorrect attribute. Mixed types in the container are not allowed.");
        kind = kind_of_item;
    }
    return kind;
}

qx::Any from_list(const py::list& list) {
    const int kind = list_element_kind(list);
    // Emptiness is checked after the scan: an empty list gives EmptyList, since no element type
    // can be chosen.
    if (list.empty())
        return EmptyList{};
    // Partial shapes are a list-only kind; a list of distribution policies, or of items with no
    // kind, reaches the assert below.
    switch (kind) {
    case kind_str:
        return list.cast<std::vector<std::string>>();
    case kind_int:
        return list.cast<std::vector<int64_t>>();
    case kind_float:
        return list.cast<std::vector<double>>();
    case kind_bool:
        return list.cast<std::vector<bool>>();
    case kind_partial_shape:
        return list.cast<std::vector<qx::PartialShape>>();
    }
    QX_ASSERT(false, "Unsupported attribute type.");
}

qx::Any from_set(const py::set& set) {
    const int kind = set_element_kind(set);
    if (set.empty())
        return EmptyList{};
    // The set forms mirror the list ones, with distribution policies in place of partial shapes.
    switch (kind) {
    case kind_str:
        return set.cast<std::set<std::string>>();
    case kind_int:
        return set.cast<std::set<int64_t>>();
    case kind_float:
        return set.cast<std::set<double>>();
    case kind_bool:
        return set.cast<std::set<bool>>();
    case kind_distribution_policy:
        return set.cast<std::set<qx::hint::ModelDistributionPolicy>>();
    }
    QX_ASSERT(false, "Unsupported attribute type.");
}

// Only pairs and triples, each item as unsigned int: (1, 2) gives a two-element tuple, while (1,)
// or a four-tuple throws.
qx::Any from_tuple(const py::tuple& tuple) {
    if (tuple.size() == 2)
        return tuple_from_py_tuple<unsigned int, unsigned int>(tuple);
    if (tuple.size() == 3)
        return tuple_from_py_tuple<unsigned int, unsigned int, unsigned int>(tuple);
    QX_THROW("Unsupported tuple size");
}

// The member's value is stored, not the member itself: an int value as int64, a str value as text;
// any other value type throws.
qx::Any from_enum_member(const py::object& member) {
    const py::object value = member.attr("value");
    if (PyLong_Check(value.ptr()))
        return value.cast<int64_t>();
    if (py::isinstance<py::str>(value))
        return value.cast<std::string>();
    QX_THROW("Unsupported enum type.");
}

// A copy of the native value when `obj` is an instance of the class bound for one of Ts.
template <class... Ts>
std::optional<qx::Any> copy_of_bound(const py::object& obj) {
    std::optional<qx::Any> result;
    ((is_instance_of<Ts>(obj) && (result = qx::Any(obj.cast<Ts>()), true)) || ...);
    return result;
}

template <class Map>
Map map_from_py_dict(const py::object& py_obj) {
    QX_ASSERT(py_object_is_any_map(py_obj), "Unsupported attribute type.");
    Map map;
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(py_obj)) {
        const auto value_object = py::reinterpret_borrow<py::object>(value);
        // Str-keyed dict values become nested maps even in the unordered form; anything else,
        // including a dict with another key type, goes through the general chain.
        map[py::cast<std::string>(key)] = py_object_is_any_map(value_object)
                                           ? qx::Any(any_map_from_py_dict(value_object))
                                           : any_from_py_object(value_object);
    }
    return map;
}

}  // namespace

int list_element_kind(const py::list& list) {
    return container_kind(list);
}

int set_element_kind(const py::set& set) {
    return container_kind(set);
}

// A dict counts as a map only when every key is str, so {1: 'a'} is not one, while an empty dict
// is.
bool py_object_is_any_map(const py::object& obj) {
    if (!py::isinstance<py::dict>(obj))
        return false;
    for (const auto& item : py::reinterpret_borrow<py::dict>(obj)) {
        if (!py::isinstance<py::str>(item.first))
            return false;
    }
    return true;
}

qx::AnyMap any_map_from_py_dict(const py::object& py_obj) {
    return map_from_py_dict<qx::AnyMap>(py_obj);
}

std::unordered_map<std::string, qx::Any> unordered_any_map_from_py_dict(const py::object& py_obj) {
    return map_from_py_dict<std::unordered_map<std::string, qx::Any>>(py_obj);
}

qx::Any any_from_py_object(const py::object& obj) {
    // numpy and pathlib are imported on every call, so numpy must be importable for any
    // conversion.
    const auto numpy_float32 = py::module_::import("numpy").attr("float32");
    const auto path_class = py::module_::import("pathlib").attr("Path");

    // A pathlib.Path is stored as its str() text, like a string.
    if (py::isinstance<py::str>(obj) || py::isinstance(obj, path_class))
        return py::str(obj).cast<std::string>();
    if (PyBool_Check(obj.ptr()))
        return obj.cast<bool>();
    if (py::isinstance<py::bytes>(obj))
        return obj.cast<std::string>();
    // float comes before numpy.float32, which is not a float subclass, so a Python float gives
    // double and a numpy.float32 gives float.
    if (PyFloat_Check(obj.ptr()))
        return obj.cast<double>();
    if (py::isinstance(obj, numpy_float32))
        return obj.cast<float>();
    // bool was taken above, so True never reaches this int test.
    if (PyLong_Check(obj.ptr()))
        return obj.cast<int64_t>();
    if (obj.is_none())
        return qx::Any();
    // An IntEnum member is an int and was taken above as its integer; other Enum members go by
    // their value.
    if (py::isinstance(obj, py::module_::import("enum").attr("Enum")))
        return from_enum_member(obj);
    if (py::isinstance<py::list>(obj))
        return from_list(obj);
    if (py::isinstance<py::tuple>(obj))
        return from_tuple(obj);
    // A dict with a non-str key fails this test and ends in the Python-object holder.
    if (py_object_is_any_map(obj))
        return any_map_from_py_dict(obj);
    // An object that already wraps a held value is copied out.
    if (is_instance_of<qx::Any>(obj))
        return obj.cast<qx::Any>();
    if (auto value = copy_of_bound<qx::element::Type, qx::PartialShape, qx::hint::Priority,
                                   qx::hint::PerformanceMode, qx::zorlan_auto::SchedulePolicy,
                                   qx::hint::SchedulingCoreType>(obj))
        return *value;
    if (PySet_Check(obj.ptr()))
        return from_set(obj);
    if (auto value = copy_of_bound<qx::hint::ExecutionMode, qx::log::Level,
                                   qx::zorlan_cpu::KvtPartitioner, qx::device::Type,
                                   qx::streams::Num, qx::WorkloadType,
                                   qx::zorlan_npu::CompilerType>(obj))
        return *value;
    // Anything past the last test is kept as the Python object itself in a GIL-safe holder.
    if (is_instance_of<qx::Tensor>(obj))
        return obj.cast<qx::Tensor>();
    if (is_instance_of<qx::Output<qx::Node>>(obj))
        return obj.cast<qx::Output<qx::Node>>();
    // Decoders, graph iterators and the PyTorch type tags join the chain here, in that order, as
    // their classes are bound.
    return make_gil_safe_object_holder(py::object(obj));
}

}  // namespace utils
}  // namespace Common
