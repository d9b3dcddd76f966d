#pragma once
// The Python classes of conversion and operation extensions, written once for the core module's
// generic kind and the framework modules' kinds (PyTorch, TensorFlow, ONNX, PaddlePaddle).
//
// A framework kind is registered as two classes: the kind itself (no constructor; Python base
// ConversionExtensionBase, which the core module registered) and a constructible class over
// PyConversionExtension<Kind>, whose converter calls a Python callable. The callable sits in a
// GIL-safe holder, so any thread may drop the extension; each call takes the GIL and hands the
// callable a NodeContext that is valid only during the call (conversion_call.hpp).
//
// Operation extensions take the same argument forms in every module: (fw_type_name, maps) and
// (qx_type_name, fw_type_name, maps), the named forms with in_names_vec and out_names_vec after
// the type names. Both maps default to empty dictionaries; the values become held values
// (any_from_py_object) at construction, so a conversion runs no Python code.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quorvix/frontend/extension/conversion.hpp"
#include "utils/conversion_call.hpp"
#include "utils/utils.hpp"

namespace Common::utils {

template <class Kind>
class PyConversionExtension : public Kind {
public:
    using Kind::Kind;
};

// The converter that calls `callable` with the node's context and reads its result as Result
// (OutputVector or NamedOutputs; the binding library's cast error for anything else).
template <class Result>
std::function<Result(const qx::frontend::NodeContext&)> python_converter(py::function&& callable) {
    const auto holder = make_gil_safe_function_holder(std::move(callable));
    using Call = std::function<Result(const qx::frontend::NodeContext*)>;
    const Call call = [holder](const qx::frontend::NodeContext* context) {
        return (*holder)(context).template cast<Result>();  // call_with_context holds the GIL
    };
    return [call](const qx::frontend::NodeContext& context) { return call_with_context(call, context); };
}

// Registers Kind as `base_name` and the constructible class `name` with the form (operation type,
// converter), the converter returning Result; returns the latter for further forms.
template <class Kind, class Result>
auto register_conversion_extension(py::module m, const char* base_name, const char* name) {
    py::class_<Kind, std::shared_ptr<Kind>, qx::frontend::ConversionExtensionBase>(m, base_name, py::dynamic_attr());
    py::class_<PyConversionExtension<Kind>, std::shared_ptr<PyConversionExtension<Kind>>, Kind> cls(
        m, name, py::dynamic_attr());
    cls.def(py::init([](const std::string& op_type, py::function converter) {
        return std::make_shared<PyConversionExtension<Kind>>(op_type, python_converter<Result>(std::move(converter)));
    }));
    return cls;
}

using AttrValuesMap = std::map<std::string, py::object>;

// Each value as a held value, in the order of the keys.
std::map<std::string, qx::Any> any_map_from_py(const AttrValuesMap& values);

// The forms (fw_type_name, attr_names_map, attr_values_map) and (qx_type_name, fw_type_name,
// attr_names_map, attr_values_map) of an operation extension; NamesMap maps a core attribute name
// to the framework's attribute name (or input index).
template <class Extension, class NamesMap, class Class>
void def_op_extension_forms(Class& cls) {
    cls.def(py::init([](const std::string& fw_type_name, const NamesMap& names, const AttrValuesMap& values) {
                return std::make_shared<Extension>(fw_type_name, fw_type_name, names, any_map_from_py(values));
            }),
            py::arg("fw_type_name"), py::arg("attr_names_map") = NamesMap(),
            py::arg("attr_values_map") = AttrValuesMap());
    cls.def(py::init([](const std::string& qx_type_name, const std::string& fw_type_name, const NamesMap& names,
                        const AttrValuesMap& values) {
                return std::make_shared<Extension>(qx_type_name, fw_type_name, names, any_map_from_py(values));
            }),
            py::arg("qx_type_name"), py::arg("fw_type_name"), py::arg("attr_names_map") = NamesMap(),
            py::arg("attr_values_map") = AttrValuesMap());
}

// The same two forms with the input and output port names after the type names.
template <class Extension, class Class>
void def_named_op_extension_forms(Class& cls) {
    using Names = std::vector<std::string>;
    using NamesMap = std::map<std::string, std::string>;
    cls.def(py::init([](const std::string& fw_type_name, const Names& in_names, const Names& out_names,
                        const NamesMap& names, const AttrValuesMap& values) {
                return std::make_shared<Extension>(fw_type_name, fw_type_name, in_names, out_names, names,
                                                   any_map_from_py(values));
            }),
            py::arg("fw_type_name"), py::arg("in_names_vec"), py::arg("out_names_vec"),
            py::arg("attr_names_map") = NamesMap(), py::arg("attr_values_map") = AttrValuesMap());
    cls.def(py::init([](const std::string& qx_type_name, const std::string& fw_type_name, const Names& in_names,
                        const Names& out_names, const NamesMap& names, const AttrValuesMap& values) {
                return std::make_shared<Extension>(qx_type_name, fw_type_name, in_names, out_names, names,
                                                   any_map_from_py(values));
            }),
            py::arg("qx_type_name"), py::arg("fw_type_name"), py::arg("in_names_vec"), py::arg("out_names_vec"),
            py::arg("attr_names_map") = NamesMap(), py::arg("attr_values_map") = AttrValuesMap());
}

}  // namespace Common::utils
