#pragma once
// Runtime-information maps as Python sees them: the class RTMap, its item iterator and the
// read-only-port view _ConstRTMapView.

#include <functional>
#include <utility>

#include <pybind11/pybind11.h>

#include "quorvix/base/any.hpp"

namespace py = pybind11;

// The map behind one RTMap object: a map of its own (RTMap()), or a map inside a graph object.
// A map inside a graph object is looked up anew on every access through a function that holds
// the object (a node, a port handle, a descriptor, a model): ports live in their node's port
// lists, which grow and shrink, so a map address taken once could outlive the map.
class PyRTMap {
public:
    using Locate = std::function<qx::AnyMap&()>;

    PyRTMap() = default;
    explicit PyRTMap(Locate locate) : m_locate(std::move(locate)) {}
    PyRTMap(const PyRTMap&) = default;
    PyRTMap(PyRTMap&&) = default;
    PyRTMap& operator=(const PyRTMap&) = default;
    PyRTMap& operator=(PyRTMap&&) = default;
    virtual ~PyRTMap() = default;

    qx::AnyMap& map() const { return m_locate ? m_locate() : m_own; }

private:
    mutable qx::AnyMap m_own;
    Locate m_locate;
};

// The map of a read-only port. Writes still reach the port (they are deprecated); `owner`, the
// ConstOutput the view came from, stays alive as long as the view.
struct ConstRTMapView : PyRTMap {
    ConstRTMapView(Locate locate, py::object owner) : PyRTMap(std::move(locate)), owner(std::move(owner)) {}
    py::object owner;
};

// The RTMap of a map that stays put while its owner lives (a node's, a descriptor's): while
// Python holds an RTMap for that map, asking again gives that same object. `locate` must hold
// the owner. Port maps move with their node's port lists and get a new RTMap on every call.
namespace Common {
py::object owned_rt_map(PyRTMap::Locate locate);
}  // namespace Common

void regclass_graph_RTMap(py::module m);
void regclass_graph_ConstRTMapView(py::module m);
