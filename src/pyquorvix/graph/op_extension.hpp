#pragma once
// OpExtension: an operation extension made from a Python subclass of Op. PyOpExtension keeps
// the class and instantiates it whenever the core (the IR reader) or NodeFactory wants an
// operation of its type. Core.add_extension builds one from a class too.
//
// create_outputs takes the GIL, so the core may call it on any thread; the reference to the
// class sits in a GIL-safe holder, so the last owner (a Core, possibly on one of its threads)
// may drop the extension anywhere.

#include <memory>

#include <pybind11/pybind11.h>

#include "quorvix/core/op_extension.hpp"

namespace py = pybind11;

class PyOpExtension : public qx::BaseOpExtension {
public:
    // From a subclass of Op whose instances report a complete type information.
    explicit PyOpExtension(const py::object& dtype);
    ~PyOpExtension() override;

    const qx::DiscreteTypeInfo& get_type_info() const override { return *m_type_info; }
    qx::OutputVector create_outputs(const qx::OutputVector& inputs, qx::AttributeVisitor& visitor) const override;
    std::vector<qx::Extension::Ptr> companion_extensions() const override { return {}; }

private:
    std::shared_ptr<py::object> m_dtype;
    std::shared_ptr<qx::DiscreteTypeInfo> m_type_info;
};

void regclass_graph_OpExtension(py::module m);
