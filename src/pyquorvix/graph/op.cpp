/*
 * Implements the native side of operations written in Python. Each PyOp override takes the GIL and
 * asks python_method for an override on the Python object's class, then either calls it or falls
 * back to the base Op behaviour or a default result. The type information starts as the Python
 * class name with version "extension". update_type_info replaces it when Python calls
 * _update_type_info. regclass_graph_Op binds Op with its own tp_traverse and tp_clear slots, which
 * expose or drop the PyOp's strong reference to its Python object only while that instance solely
 * owns the node.
 */
#include "graph/op.hpp"

#include <pybind11/stl.h>

#include "graph/discrete_type_info.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/tensor.hpp"
#include "utils/utils.hpp"

namespace {

// The PyOp of an Op instance when the instance is its only owner, else nullptr.
PyOp* solely_owned_op(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    // With false as its last argument, get_value_and_holder returns an empty handle instead of
    // throwing when self has no Op part.
    auto v_h = instance->get_value_and_holder(py::detail::get_type_info(typeid(qx::op::Op)), false);
    // An instance whose holder was never built, for example because __init__ has not run or
    // failed, has no PyOp to report.
    if (!v_h || !v_h.holder_constructed())
        return nullptr;
    const auto& holder = v_h.holder<std::shared_ptr<qx::op::Op>>();
    // A use_count of 1 means only this instance's holder owns the node; the dynamic_cast gives
    // nullptr for an Op that is not a PyOp.
    return holder.use_count() == 1 ? dynamic_cast<PyOp*>(holder.get()) : nullptr;
}

// The collector follows "instance -> PyOp -> Python object" only while nothing but the instance
// owns the PyOp: a node a model or another node still uses is never collected.
int op_traverse(PyObject* self, visitproc visit, void* arg) {
    // Visiting the held object lets the collector see the instance -> PyOp -> instance cycle;
    // pybind11's own traversal still runs afterwards.
    if (const PyOp* op = solely_owned_op(self))
        Py_VISIT(op->python_object());
    return py::detail::pybind11_traverse(self, visit, arg);
}

int op_clear(PyObject* self) {
    // Dropping the reference breaks the cycle, and it happens only under sole ownership, so a node
    // still in use keeps its Python object.
    if (PyOp* op = solely_owned_op(self))
        op->release_python_object();
    return py::detail::pybind11_clear(self);
}

}  // namespace

namespace Common {

std::shared_ptr<qx::DiscreteTypeInfo> owned_type_info(const std::shared_ptr<qx::DiscreteTypeInfo>& info) {
    // Records without a name or version come back as the same pointer, uncopied.
    if (!info || !info->name || !info->version_id)
        return info;
    return std::make_shared<DiscreteTypeInfoWrapper>(info->name, info->version_id);
}

}  // namespace Common

// The type name comes from py_obj's class at construction: an instance of a subclass MyOp gives
// name "MyOp" and version "extension".
PyOp::PyOp(const py::object& py_obj)
    : qx::op::Op(),
      m_py_obj(Common::utils::make_gil_safe_object_holder(py::object(py_obj))),
      m_type_info(std::make_shared<DiscreteTypeInfoWrapper>(
          py::type::handle_of(py_obj).attr("__name__").cast<std::string>(), "extension")) {}

PyOp::~PyOp() = default;

py::function PyOp::python_method(const char* name) const {
    const auto* type = py::detail::get_type_info(typeid(qx::op::Op));
    const py::handle self = py::detail::get_object_handle(static_cast<const qx::op::Op*>(this), type);
    // An empty handle means no Python instance is registered for this node, so there is no method
    // to call.
    if (!self)
        return {};
    // Lookup is on the class, so an attribute set on the instance does not count, and a bound C++
    // method from Op or Node counts as absent, which keeps a call from looping back into this
    // PyOp.
    const py::object attribute = py::getattr(py::type::handle_of(self), name, py::none());
    if (attribute.is_none() || (py::isinstance<py::function>(attribute) &&
                                py::reinterpret_borrow<py::function>(attribute).is_cpp_function()))
        return {};
    // The method is fetched again from the instance so that it comes back bound to self.
    return py::reinterpret_borrow<py::object>(self).attr(name).cast<py::function>();
}

void PyOp::validate_and_infer_types() {
    {
        // The inner scope releases the GIL before the base version runs.
        py::gil_scoped_acquire gil;
        if (py::function method = python_method("validate_and_infer_types")) {
            method();
            return;
        }
    }
    qx::op::Op::validate_and_infer_types();
}

bool PyOp::visit_attributes(qx::AttributeVisitor& visitor) {
    py::gil_scoped_acquire gil;
    py::function method = python_method("visit_attributes");
    if (!method)
        return true;
    // Any truthy Python result counts as true through py::bool_.
    return py::bool_(method(py::cast(&visitor, py::return_value_policy::reference)));
}

bool PyOp::has_evaluate() const {
    py::gil_scoped_acquire gil;
    if (py::function method = python_method("has_evaluate"))
        return py::bool_(method());
    // Without has_evaluate, the answer is whether the class defines evaluate.
    return static_cast<bool>(python_method("evaluate"));
}

bool PyOp::evaluate(qx::TensorVector& output_values, const qx::TensorVector& input_values) const {
    py::gil_scoped_acquire gil;
    py::function method = python_method("evaluate");
    if (!method)
        return false;
    // The Python method fills the caller's own tensors: both vectors are passed by reference.
    auto& inputs = const_cast<qx::TensorVector&>(input_values);
    return py::bool_(method(py::cast(&output_values, py::return_value_policy::reference),
                            py::cast(&inputs, py::return_value_policy::reference)));
}

std::shared_ptr<qx::Node> PyOp::clone_with_new_inputs(const qx::OutputVector& new_args) const {
    py::gil_scoped_acquire gil;
    const py::object inputs = py::cast(new_args);  // a new list of copies
    if (py::function method = python_method("clone_with_new_inputs"))
        return method(inputs).cast<std::shared_ptr<qx::Node>>();
    // Without a Python clone, the held object's class is called with the input list as its only
    // argument, so its constructor must accept that.
    return py::type::handle_of(*m_py_obj)(inputs).cast<std::shared_ptr<qx::Node>>();
}

void PyOp::update_type_info() {
    py::gil_scoped_acquire gil;
    py::function method = python_method("get_type_info");
    if (!method)
        return;
    const py::object info = method();
    // Anything but a DiscreteTypeInfo is refused before the cast, and m_type_info stays unchanged
    // when this throws.
    if (!py::isinstance<qx::DiscreteTypeInfo>(info))
        QX_THROW("operation type_info must be an instance of DiscreteTypeInfo, but ",
                 std::string(py::str(py::type::handle_of(info))), " is passed.");
    m_type_info = Common::owned_type_info(info.cast<std::shared_ptr<qx::DiscreteTypeInfo>>());
}

void regclass_graph_Op(py::module m) {
    py::class_<qx::op::Op, PyOp, std::shared_ptr<qx::op::Op>, qx::Node> op(
        m, "Op", py::custom_type_setup([](PyHeapTypeObject* heap_type) {
            heap_type->ht_type.tp_traverse = op_traverse;
            heap_type->ht_type.tp_clear = op_clear;
        }));
    // The PyOp is returned as shared_ptr<Op> to match the holder type the class is bound with.
    op.def(py::init([](const py::object& py_obj) { return std::shared_ptr<qx::op::Op>(std::make_shared<PyOp>(py_obj)); }));
    // For an Op that is not a PyOp the call does nothing.
    op.def("_update_type_info", [](qx::op::Op& self) {
        if (auto* py_op = dynamic_cast<PyOp*>(&self))
            py_op->update_type_info();
    });
}
