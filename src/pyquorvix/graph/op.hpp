#pragma once
// Op: operations written in Python. PyOp is the native node behind a Python subclass of Op;
// each virtual operation takes the GIL and calls the Python method of the same name when the
// subclass defines one (methods bound on Op or Node do not count), so the core may call it on
// any thread, the CPU device's included.
//
// Lifetime: PyOp keeps a strong reference to the object given to Op.__init__ (usually the
// subclass instance itself, so native node and Python object keep each other alive while the
// core uses the node). The reference sits in a GIL-safe holder: the last owner may drop the node
// on any thread. While the Python object is the node's only owner, Python's garbage collector
// sees that reference, so an Op that nothing uses any more is collected instead of leaking.

#include <memory>

#include <pybind11/pybind11.h>

#include "quorvix/op/op.hpp"

namespace py = pybind11;

class PyOp : public qx::op::Op {
public:
    explicit PyOp(const py::object& py_obj);
    ~PyOp() override;

    void validate_and_infer_types() override;
    bool visit_attributes(qx::AttributeVisitor& visitor) override;
    bool has_evaluate() const override;
    // Without a Python "evaluate" there is nothing to compute: false, never a silent success.
    bool evaluate(qx::TensorVector& output_values, const qx::TensorVector& input_values) const override;
    const qx::DiscreteTypeInfo& get_type_info() const override { return *m_type_info; }
    std::shared_ptr<qx::Node> clone_with_new_inputs(const qx::OutputVector& new_args) const override;

    // Re-reads the type information from a Python "get_type_info"; nothing without one.
    void update_type_info();

    // For the garbage collector: the Python object held, and dropping it.
    PyObject* python_object() const { return m_py_obj ? m_py_obj->ptr() : nullptr; }
    void release_python_object() { m_py_obj.reset(); }

private:
    // The Python method `name` of this operation's Python object, or an empty function when its
    // class defines none. Needs the GIL.
    py::function python_method(const char* name) const;

    std::shared_ptr<py::object> m_py_obj;
    std::shared_ptr<qx::DiscreteTypeInfo> m_type_info;
};

// The type information as a record that owns its texts: a record Python holds may be a copy of a
// native one whose texts belong to a node that goes away. A record without a name or version
// stays as it is (the callers refuse it).
std::shared_ptr<qx::DiscreteTypeInfo> owned_type_info(const std::shared_ptr<qx::DiscreteTypeInfo>& info);

void regclass_graph_Op(py::module m);
