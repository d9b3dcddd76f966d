#pragma once
// Helpers used by nearly every binding: paths, model arguments, GIL-safe holders of Python
// objects, deprecation warnings, the conditional keep-alive call policy, and the conversions
// between Python objects and held values (qx::Any).

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvix/base/any.hpp"
#include "quorvix/base/except.hpp"

namespace py = pybind11;

// Native containers bound as Python classes of their own (TensorVector). Declared where every
// binding unit sees them, so that no unit converts them as Python lists instead.
namespace qx {
class Model;
class Tensor;
}
PYBIND11_MAKE_OPAQUE(std::vector<qx::Tensor>)

namespace Common {
namespace utils {

// A str, bytes or pathlib.Path as a file-system path; any other object raises qx::Exception.
std::filesystem::path fs_path_from_py_object(const py::object& obj);

// The core model wrapped by an instance of the quorvix package's Model (never empty): TypeError
// for any other object, AttributeError when the wrapper holds None.
std::shared_ptr<qx::Model> model_from_py_object(const py::object& obj);

// Whether the interpreter is shutting down or gone. Threads of the core must not take the GIL
// then: the interpreter would end them in the middle of native code.
bool python_is_finalizing();

// Holds the GIL for a scope on a thread of the core library (a completion callback), keeping the
// thread's Python state from one scope to the next. Making that state maps a frame stack and
// dropping it unmaps it, which interrupts every core the process runs on: per callback, more than
// a small model's whole run. The state of a thread that ends is deleted by the next such scope.
// Callers check python_is_finalizing() first. Works as well on a thread that holds the GIL or
// has a Python state of its own.
class CoreThreadGil {
public:
    CoreThreadGil();
    ~CoreThreadGil();
    CoreThreadGil(const CoreThreadGil&) = delete;
    CoreThreadGil& operator=(const CoreThreadGil&) = delete;

private:
    enum class Mode { held_before, kept_state, ensured } m_mode;
    PyGILState_STATE m_ensured{};
};

// Shared holders of a Python callable or object whose last owner may be any thread: the
// deleter takes the GIL before dropping the reference (and leaves the reference to the dying
// interpreter during shutdown). The argument is left empty.
std::shared_ptr<py::function> make_gil_safe_function_holder(py::function&& func);
std::shared_ptr<py::object> make_gil_safe_object_holder(py::object&& obj);

// The shared pointer to the native part of `obj` (an instance of the class bound for T, or a
// subclass), keeping the Python object alive while the pointer lives. None gives nullptr;
// another object raises the binding library's cast error.
template <class T>
std::shared_ptr<T> native_keeping_owner(const py::handle& obj) {
    if (obj.is_none())
        return nullptr;
    auto native = obj.cast<std::shared_ptr<T>>();
    auto owner = make_gil_safe_object_holder(py::reinterpret_borrow<py::object>(obj));
    T* address = native.get();
    // The Python object goes first (under the GIL), then the native part it shared.
    return std::shared_ptr<T>(address, [native = std::move(native), owner = std::move(owner)](T*) mutable {
        owner.reset();
        native.reset();
    });
}

// Raises NotImplementedError "This function is not implemented.".
[[noreturn]] void raise_not_implemented();

// The second half of a binding whose arguments need the GIL: the arguments are converted first,
// with the GIL held, then `call` (which touches no Python object) runs with the GIL released and
// its result is returned. Bindings whose arguments need no conversion use
// py::call_guard<py::gil_scoped_release>() instead.
template <class Call>
auto call_without_gil(Call&& call) {
    py::gil_scoped_release release;
    return std::forward<Call>(call)();
}

// Issues a DeprecationWarning "<function_name> is deprecated[ and will be removed in version
// <version>][. <message>]". An error raised by the warnings filter propagates.
void deprecation_warning(const std::string& function_name,
                         const std::string& version = {},
                         const std::string& message = {},
                         int stacklevel = 2);

// Issues a RuntimeWarning with `text`. An error raised by the warnings filter propagates.
void runtime_warning(const char* text);

// The Python class bound for a native type in this interpreter; nullptr when there is none yet
// (its module not imported).
PyTypeObject* bound_class_of(const std::type_info& native_type);

// Whether the object is an instance of the class bound for T; false when T has no bound class.
template <class T>
bool is_instance_of(const py::handle& obj) {
    PyTypeObject* bound = bound_class_of(typeid(T));
    if (!bound)
        return false;
    const int result = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject*>(bound));
    if (result < 0)
        throw py::error_already_set();
    return result == 1;
}

// Call policy: when argument `Condition` is exactly True, keep `Patient` alive at least as long
// as `Nurse` (indices as for py::keep_alive: 0 the result, 1 self or the first argument).
template <size_t Nurse, size_t Patient, size_t Condition>
struct conditional_keep_alive {};

void conditional_keep_alive_impl(size_t nurse,
                                 size_t patient,
                                 size_t condition,
                                 py::detail::function_call& call,
                                 py::handle ret);

}  // namespace utils
}  // namespace Common

namespace pybind11 {
namespace detail {

template <size_t Nurse, size_t Patient, size_t Condition>
struct process_attribute<Common::utils::conditional_keep_alive<Nurse, Patient, Condition>>
    : public process_attribute_default<Common::utils::conditional_keep_alive<Nurse, Patient, Condition>> {
    // pybind11 runs pre-call hooks before it loads the arguments, so one overload's hook would
    // judge arguments meant for another. The link is made once this overload has accepted them.
    static void postcall(function_call& call, handle ret) {
        if (ret.ptr() != PYBIND11_TRY_NEXT_OVERLOAD)
            Common::utils::conditional_keep_alive_impl(Nurse, Patient, Condition, call, handle());
    }
};

}  // namespace detail
}  // namespace pybind11

// --- held values ---------------------------------------------------------------------------
// Conversions between Python objects and qx::Any, shared by every binding that passes values of
// no fixed type (attributes, properties, runtime information).

namespace Common {
namespace utils {

// The held value of an empty Python list or set, whose element type cannot be known.
struct EmptyList {};

// The kind of the items of a list or set: 0 none recognised, 1 str, 2 int, 3 float, 4 bool,
// 5 PartialShape, 6 ModelDistributionPolicy. Mixed kinds raise.
int list_element_kind(const py::list& list);
int set_element_kind(const py::set& set);

// A dict (or subclass) whose keys are all str.
bool py_object_is_any_map(const py::object& obj);

qx::Any any_from_py_object(const py::object& obj);

// A Python int as a 64-bit signed integer; std::overflow_error (OverflowError in Python) naming
// it by `what` when it does not fit.
int64_t int64_from_py_int(const py::handle& value, const char* what);
qx::AnyMap any_map_from_py_dict(const py::object& py_obj);
std::unordered_map<std::string, qx::Any> unordered_any_map_from_py_dict(const py::object& py_obj);

template <class... Args>
std::tuple<Args...> tuple_from_py_tuple(const py::tuple& py_tuple) {
    QX_ASSERT(py_tuple.size() == sizeof...(Args), "Size of py::tuple does not match size of std::tuple");
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return std::tuple<Args...>{py_tuple[I].cast<Args>()...};
    }(std::index_sequence_for<Args...>{});
}

// The Python form of a held value; TypeError "Failed to convert parameter to Python
// representation!" for a held type without one.
py::object py_object_from_any(const qx::Any& any);
py::dict any_map_to_py_dict(const qx::AnyMap& map);

// Runtime information: nested maps become dicts, every other value a QXAny.
py::dict rt_info_map_to_py_dict(const qx::Any& map_or_meta);
py::object rt_info_value_to_py_object(const qx::Any& value);

}  // namespace utils
}  // namespace Common
