/*
 * Puts a vectorcall's arguments in parameter order when the call is plain, or passes it unchanged,
 * with self put first, to a Python method. plain_arguments fills slots the caller has already set
 * to defaults; call_with_self is the fallback.
 */
#include "core/plain_calls.hpp"

#include <algorithm>
#include <vector>

namespace Common::plain_calls {
namespace {

Py_ssize_t parameter_named(const Parameters& parameters, PyObject* name) {
    for (Py_ssize_t i = 0; i < parameters.count; ++i)
        if (PyUnicode_CompareWithASCIIString(name, parameters.names[i]) == 0)
            return i;
    return -1;
}

}  // namespace

bool plain_arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** values) {
    if (nargs > parameters.positional)
        return false;
    // Records which slots are filled, so a keyword that repeats a positional argument or another
    // keyword fails. Lists of more than sixteen parameters are never plain.
    bool given[16] = {};
    if (parameters.count > static_cast<Py_ssize_t>(std::size(given)))
        return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = args[i];
        given[i] = true;
    }
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        const Py_ssize_t i = parameter_named(parameters, PyTuple_GET_ITEM(kwnames, k));
        if (i < 0 || given[i])
            return false;
        values[i] = args[nargs + k];
        given[i] = true;
    }
    // Checks only the slots from first_flag on, whether given or default: each must be exactly
    // True or False, so 1 or None sends the call to Python.
    return std::all_of(values + parameters.first_flag, values + parameters.count,
                       [](PyObject* flag) { return flag == Py_True || flag == Py_False; });
}

PyObject* call_with_self(PyObject* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> with_self{self};
    with_self.insert(with_self.end(), args, args + nargs + keywords);
    return PyObject_Vectorcall(method, with_self.data(), nargs + 1, kwnames);
}

}  // namespace Common::plain_calls
