#include "graph/rt_map.hpp"

#include <memory>
#include <string>
#include <unordered_map>

#include "core/common.hpp"
#include "utils/utils.hpp"

namespace {

// Walks the keys, values or items of an RTMap. It remembers the last key it gave, not a position
// in the map, so the map may change (or its port move) between two steps without the iterator
// ever touching a freed entry.
class PyRTMapIterator {
public:
    enum class Mode { keys, values, items };

    PyRTMapIterator(py::object owner, Mode mode) : m_owner(std::move(owner)), m_mode(mode) {}

    py::object next() {
        if (m_done)
            throw py::stop_iteration();
        const qx::AnyMap& map = m_owner.cast<const PyRTMap&>().map();
        const auto entry = m_started ? map.upper_bound(m_last_key) : map.begin();
        if (entry == map.end()) {
            m_done = true;
            throw py::stop_iteration();
        }
        m_started = true;
        m_last_key = entry->first;
        if (m_mode == Mode::keys)
            return py::cast(entry->first);
        py::object value = Common::utils::rt_info_value_to_py_object(entry->second);
        if (m_mode == Mode::values)
            return value;
        return py::make_tuple(py::cast(entry->first), value);
    }

private:
    py::object m_owner;
    Mode m_mode;
    bool m_started = false;
    bool m_done = false;
    std::string m_last_key;
};

py::object iterate(const py::object& self, PyRTMapIterator::Mode mode) {
    return py::cast(std::make_unique<PyRTMapIterator>(self, mode));
}

// Writing "precise_0" relies on an internal attribute that is going away.
void warn_if_deprecated_key(const std::string& key) {
    if (key == "precise_0")
        Common::utils::deprecation_warning("Setting 'precise_0' on node rt_info", "2027.0",
                            "This relies on a deprecated internal C++ API attribute "
                            "(DisableFP16Compression).",
                            2);
}

void warn_const_write() {
    Common::utils::deprecation_warning("Setting rt_info via ConstOutput", "2027.0",
                        "Use a non-const output to modify runtime info.", 2);
}

// Reading members shared by RTMap and its view.
bool has_entries(const PyRTMap& self) {
    return !self.map().empty();
}
bool contains(const PyRTMap& self, const std::string& key) {
    return self.map().count(key) > 0;
}
size_t entry_count(const PyRTMap& self) {
    return self.map().size();
}
py::object keys(const py::object& self) {
    return iterate(self, PyRTMapIterator::Mode::keys);
}
py::object items(const py::object& self) {
    return iterate(self, PyRTMapIterator::Mode::items);
}
py::object values(const py::object& self) {
    return iterate(self, PyRTMapIterator::Mode::values);
}

// The live RTMap objects of owned maps, by map address. An entry goes when its object dies,
// before the object releases the owner, so an address is never found for another owner's map.
// Never freed: weak references must not be dropped after the interpreter is gone.
std::unordered_map<const qx::AnyMap*, py::weakref>& live_rt_maps() {
    static auto* maps = new std::unordered_map<const qx::AnyMap*, py::weakref>();
    return *maps;
}

}  // namespace

namespace Common {

py::object owned_rt_map(PyRTMap::Locate locate) {
    const qx::AnyMap* address = &locate();
    auto& live = live_rt_maps();
    if (const auto found = live.find(address); found != live.end())
        return found->second();
    py::object rt_map = py::cast(PyRTMap(std::move(locate)));
    live.emplace(address, py::weakref(rt_map, py::cpp_function([address](py::handle) {
                                          live_rt_maps().erase(address);
                                      })));
    return rt_map;
}

}  // namespace Common

void regclass_graph_RTMap(py::module m) {
    py::class_<PyRTMap, std::unique_ptr<PyRTMap>> rt_map(m, "RTMap");
    rt_map.doc() =
        "quorvix.RTMap makes bindings for std::map<std::string, qx::Any>, which can later be used "
        "as qx::Node::RTMap";

    py::class_<PyRTMapIterator, std::unique_ptr<PyRTMapIterator>>(m, "Iterator")
        .def("__iter__", [](const py::object& self) { return self; })
        .def("__next__", &PyRTMapIterator::next);

    rt_map.def(py::init<>());
    // A warnings filter that raises stops the write: the caller sees the error, never a map
    // changed behind an exception.
    rt_map.def("__setitem__", [](PyRTMap& self, const std::string& key, const std::string& value) {
        warn_if_deprecated_key(key);
        self.map()[key] = value;
    });
    rt_map.def("__setitem__", [](PyRTMap& self, const std::string& key, int64_t value) {
        warn_if_deprecated_key(key);
        self.map()[key] = value;
    });
    rt_map.def("__getitem__", [](PyRTMap& self, const std::string& key) {
        return Common::utils::rt_info_value_to_py_object(self.map()[key]);
    });
    rt_map.def("__bool__", &has_entries, "Check whether the map is nonempty");
    rt_map.def("__iter__", &keys);
    rt_map.def("keys", &keys);
    rt_map.def("items", &items);
    rt_map.def("values", &values);
    rt_map.def("__contains__", &contains);
    rt_map.def("__delitem__", [](PyRTMap& self, const std::string& key) {
        if (self.map().erase(key) == 0)
            throw py::key_error();
    });
    rt_map.def("__len__", &entry_count);
    rt_map.def("__repr__",
               [](const py::object& self) { return "<" + Common::py_class_name(self) + ">"; });
}

// The view reads as RTMap does; it differs in its writes (always warned), in reading a missing
// key (KeyError, nothing added) and in its text.
void regclass_graph_ConstRTMapView(py::module m) {
    py::class_<ConstRTMapView, PyRTMap, std::unique_ptr<ConstRTMapView>> view(m, "_ConstRTMapView");

    view.def("__setitem__", [](ConstRTMapView& self, const std::string& key, const std::string& value) {
        warn_const_write();
        self.map()[key] = value;
    });
    view.def("__setitem__", [](ConstRTMapView& self, const std::string& key, int64_t value) {
        warn_const_write();
        self.map()[key] = value;
    });
    view.def("__delitem__", [](ConstRTMapView& self, const std::string& key) {
        warn_const_write();
        if (self.map().erase(key) == 0)
            throw py::key_error(key);
    });
    view.def("__getitem__", [](const ConstRTMapView& self, const std::string& key) {
        const qx::AnyMap& map = self.map();
        const auto entry = map.find(key);
        if (entry == map.end())
            throw py::key_error(key);
        return Common::utils::rt_info_value_to_py_object(entry->second);
    });
    view.def("__contains__", &contains);
    view.def("__len__", &entry_count);
    view.def("__bool__", &has_entries);
    view.def("__iter__", &keys);
    view.def("keys", &keys);
    view.def("items", &items);
    view.def("values", &values);
    view.def("__repr__", [](const ConstRTMapView&) { return "<RTMap>"; });
}
