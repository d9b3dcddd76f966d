#pragma once
// Native interfaces implemented in Python (decoders, graph iterators): the trampoline rules that
// every such class follows.
//
// - Each operation takes the GIL (making a thread state on a thread without one), finds the
//   Python method of the same name on the Python object of this native object, calls it with the
//   arguments converted to Python, converts the result, and releases the GIL. Without a method
//   (or without the Python object) it throws std::runtime_error
//   `Tried to call pure virtual function "<Interface>::<operation>"` after releasing the GIL,
//   or runs the interface's own implementation where it has one. While the interpreter shuts
//   down no Python method is looked for.
// - A result of the wrong Python type raises pybind11::cast_error "Unable to cast Python instance
//   of type <type> to the result of <Interface>::<operation>"; a Python exception leaves as
//   pybind11::error_already_set.
// - Results returned by reference are kept per object and per calling thread: a reference stays
//   valid until the same operation runs again on that object and thread, or the object dies.
// - A native object taken from Python (a decoder handed to a front end, one that a Python method
//   returns) keeps its Python object alive as long as the core holds it, so its overrides are
//   found; the Python reference is dropped under the GIL.
// - Callbacks and contexts handed to Python are valid only during the call that hands them out.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quorvix/frontend/decoder.hpp"
#include "quorvix/frontend/graph_iterator.hpp"
#include "utils/utils.hpp"

namespace py = pybind11;

namespace Common::utils {

// Results handed out by reference, one per (operation, thread).
class HeldResults {
public:
    template <class T>
    const T& keep(std::string_view operation, T value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::any& slot = m_values[{std::this_thread::get_id(), operation}];
        slot = std::move(value);
        return *std::any_cast<T>(&slot);
    }

private:
    std::mutex m_mutex;
    // Map nodes never move, so a thread's reference survives other threads' insertions.
    std::map<std::pair<std::thread::id, std::string_view>, std::any> m_values;
};

[[noreturn]] void throw_pure_virtual(const char* interface_name, const char* operation);
[[noreturn]] void throw_result_cast_error(const py::handle& result, const char* interface_name, const char* operation);

// Interfaces that Python implements: a native object of theirs taken from Python keeps its owner.
template <class T>
constexpr bool implemented_in_python =
    std::is_base_of_v<qx::frontend::IDecoder, T> || std::is_base_of_v<qx::frontend::GraphIterator, T>;

// How a Python result becomes the native result R: shared pointers to those interfaces keep
// their Python object alive; everything else uses the binding library's conversion of R.
template <class R>
struct ResultFromPython {
    static R convert(const py::object& result) { return result.cast<R>(); }
};
template <class T>
    requires implemented_in_python<T>
struct ResultFromPython<std::shared_ptr<T>> {
    static std::shared_ptr<T> convert(const py::object& result) { return native_keeping_owner<T>(result); }
};

// A native callback lent to Python for one call: the Python function of `python_function`
// forwards to it until `release`, then raises GeneralFailure. An empty callback becomes None.
template <class Arg>
class LentCallback : public std::enable_shared_from_this<LentCallback<Arg>> {
public:
    explicit LentCallback(const std::function<void(Arg)>& callback) : m_callback(&callback) {}
    void release() { m_callback = nullptr; }
    py::object python_function();

private:
    const std::function<void(Arg)>* m_callback;
};

[[noreturn]] void throw_callback_expired();

template <class Arg>
py::object LentCallback<Arg>::python_function() {
    if (!*m_callback)
        return py::none();
    return py::cpp_function([self = this->shared_from_this()](Arg argument) {
        if (!self->m_callback)
            throw_callback_expired();
        // The callee may keep the argument: it then keeps the argument's Python object too.
        using T = typename Arg::element_type;
        (*self->m_callback)(native_keeping_owner<T>(py::cast(argument)));
    });
}

// The base of a trampoline of Interface, named `InterfaceName` in its errors.
template <class Interface, const char* InterfaceName>
class PythonOverrides : public Interface {
protected:
    // Calls the Python method `operation`; without one, `fallback()` when given, else the
    // pure-virtual error. `call(method)` may replace the plain call (to lend objects for the call).
    template <class R, class... Args>
    R forward(const char* operation, Args&&... args) const {
        return forward_with<R>(operation, [&](const py::function& method) { return method(std::forward<Args>(args)...); });
    }

    template <class R, class Call>
    R forward_with(const char* operation, Call&& call, std::function<R()> fallback = {}) const {
        if (!python_is_finalizing()) {
            py::gil_scoped_acquire gil;
            if (py::function method = py::get_override(static_cast<const Interface*>(this), operation)) {
                py::object result = call(method);
                if constexpr (std::is_void_v<R>) {
                    return;
                } else {
                    try {
                        return ResultFromPython<R>::convert(result);
                    } catch (const py::cast_error&) {
                        throw_result_cast_error(result, InterfaceName, operation);
                    } catch (const py::reference_cast_error&) {
                        throw_result_cast_error(result, InterfaceName, operation);
                    }
                }
            }
        }
        if (fallback)
            return fallback();
        throw_pure_virtual(InterfaceName, operation);
    }

    // forward() for operations that return a reference: the result is kept by this object.
    template <class R, class... Args>
    const R& forward_held(const char* operation, Args&&... args) const {
        return m_held.keep(operation, forward<R>(operation, std::forward<Args>(args)...));
    }

    // forward() for an operation that lends `callback` to the Python method for the call.
    template <class Arg>
    void forward_callback(const char* operation, const std::function<void(Arg)>& callback) const {
        forward_with<void>(operation, [&](const py::function& method) {
            const auto lent = std::make_shared<LentCallback<Arg>>(callback);
            struct Release {
                LentCallback<Arg>& lent;
                ~Release() { lent.release(); }
            } release{*lent};
            return method(lent->python_function());
        });
    }

private:
    mutable HeldResults m_held;
};

}  // namespace Common::utils
