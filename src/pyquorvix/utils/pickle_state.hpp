#pragma once
// __getstate__/__setstate__ for classes whose pickled state carries nothing: the state is the tuple
// (0,) and restoring makes the instance a new default value. __setstate__ works as an ordinary
// method, not as a constructor: the binding library treats any function of that name as one, and
// silently ignores a constructor called on an instance already built, so `manager.__setstate__([0])`
// would return None instead of refusing the list. Unpickling calls it on an instance made by
// __new__, whose C++ value is not built yet; it builds it then. A state that is not a tuple fails
// with the binding library's TypeError for incompatible arguments.

#include <pybind11/pybind11.h>

namespace Common::utils {

// A method's `self` as the Python object, whether or not its C++ value is built yet; signatures
// show it as T.
template <class T>
struct UnbuiltSelf {
    pybind11::handle object;
};

}  // namespace Common::utils

namespace pybind11::detail {

template <class T>
struct type_caster<Common::utils::UnbuiltSelf<T>> {
    PYBIND11_TYPE_CASTER(Common::utils::UnbuiltSelf<T>, const_name<T>());
    bool load(handle source, bool) {
        if (!isinstance<T>(source))
            return false;
        value.object = source;
        return true;
    }
    static handle cast(const Common::utils::UnbuiltSelf<T>& self, return_value_policy, handle) {
        return self.object.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace Common::utils {

// Makes `self` hold a new default T: replaces the value of a built instance, builds an unbuilt one.
template <class T>
void reset_to_default(UnbuiltSelf<T> self) {
    namespace detail = pybind11::detail;
    auto* instance = reinterpret_cast<detail::instance*>(self.object.ptr());
    auto value_and_holder = instance->get_value_and_holder(detail::get_type_info(typeid(T)));
    if (value_and_holder.holder_constructed()) {
        *value_and_holder.template value_ptr<T>() = T();
        return;
    }
    value_and_holder.value_ptr() = new T();
    value_and_holder.type->init_instance(instance, nullptr);
}

// Defines the two methods on `cls`.
template <class Class>
void def_default_pickling(Class& cls) {
    using T = typename Class::type;
    cls.def("__getstate__", [](const T&) { return pybind11::make_tuple(0); });
    cls.def("__setstate__", [](UnbuiltSelf<T> self, const pybind11::tuple&) { reset_to_default(self); });
    pybind11::handle function = pybind11::detail::get_function(cls.attr("__setstate__"));
    pybind11::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()))->is_constructor = false;
}

}  // namespace Common::utils
