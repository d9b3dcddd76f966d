#pragma once
// Methods of the package's classes whose plain calls run in the binding. A package method that
// only converts and passes its arguments on costs a Python frame and then the binding's matching
// of overloads, together a tenth of a small model's call. Here such a method is a method of the
// bound class: a plain call (arguments by position or by their parameters' names, flags that are
// bools) runs in C++; any other call goes to the package's Python method, which keeps the errors
// of its signature and its conversions.
//
// A `Call` describes one method:
//   name                    the method's name
//   parameters              the parameters' names, in order; `defaults()` their values
//   positional              how many of them may be given by position
//   first_flag              the parameters from this one on are flags
//   run(self, values)       the call, given the arguments in the parameters' order

#include <cxxabi.h>

#include <array>
#include <string>
#include <typeinfo>

#include <pybind11/pybind11.h>

namespace Common::plain_calls {

namespace py = pybind11;

struct Parameters {
    const char* const* names;
    Py_ssize_t count;
    Py_ssize_t positional;
    Py_ssize_t first_flag;
};

// The call's arguments in the parameters' order over their defaults (`values`); false for a call
// that is not plain (too many positional arguments, an unknown or repeated name, a flag not a bool).
bool plain_arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** values);

// `method(self, *args, **kwargs)` for a vectorcall's arguments.
PyObject* call_with_self(PyObject* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

// Runs `call` as the binding's own calls run: what a conversion makes lives to the end of the
// call, and a C++ error becomes the Python error its translators make of it.
template <class Function>
PyObject* as_bound_call(Function&& call) {
    try {
        py::detail::loader_life_support temporaries;
        return call().release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The object of bound class `T` behind `self`, as a cast finds it, with the class's record looked
// up once instead of by its C++ type's name on every call.
template <class T>
T& bound_object(PyObject* self) {
    static const py::detail::type_info* const bound_class = py::detail::get_type_info(typeid(T));
    py::detail::type_caster_generic caster(bound_class);
    if (!caster.load(self, false) || !caster.value)
        throw py::reference_cast_error();
    return *static_cast<T*>(caster.value);
}

template <class Call>
PyObject*& python_method() {
    static PyObject* method = nullptr;  // the package's method, for every call that is not plain
    return method;
}

template <class Call>
PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Parameters parameters{Call::parameters.data(), static_cast<Py_ssize_t>(Call::parameters.size()),
                                           Call::positional, Call::first_flag};
    std::array<PyObject*, Call::parameters.size()> values = Call::defaults();
    if (!plain_arguments(parameters, args, nargs, kwnames, values.data()))
        return call_with_self(python_method<Call>(), self, args, nargs, kwnames);
    return as_bound_call([&] { return Call::run(self, values); });
}

// The method for the package's class (a subclass of the bound class `cls`), with `method`'s
// signature and text; `method` takes the calls that are not plain.
template <class Call>
py::object method_over(py::handle cls, const py::function& method) {
    const py::str signature = py::module_::import("inspect").attr("signature")(method);
    static const std::string doc = std::string(Call::name) + signature.template cast<std::string>() + "\n--\n\n" +
                                   py::str(method.attr("__doc__")).template cast<std::string>();
    static PyMethodDef definition = {Call::name,
                                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call<Call>)),
                                     METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
    PyObject*& kept = python_method<Call>();
    Py_XDECREF(kept);
    kept = method.inc_ref().ptr();
    return py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &definition));
}

}  // namespace Common::plain_calls
