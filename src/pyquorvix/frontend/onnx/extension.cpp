// The ONNX front end's extension classes: ConversionExtensionONNX over a Python converter that
// returns a list of outputs, for operators of one type in one domain (empty: the default domain),
// with its converter readable as `m_converter`; and OpExtensionONNX.
#include <pybind11/functional.h>

#include "frontend/onnx/registrations.hpp"
#include "quorvix/frontend/extension/op.hpp"
#include "utils/extension_classes.hpp"

namespace {
using Kind = qx::frontend::onnx::ConversionExtension;
}

void regclass_frontend_onnx_ConversionExtension(py::module_ m) {
    using Common::utils::PyConversionExtension;
    auto cls = Common::utils::register_conversion_extension<Kind, qx::OutputVector>(m, "_ConversionExtensionONNX",
                                                                                    "ConversionExtensionONNX");
    cls.def(py::init([](const std::string& op_type, const std::string& domain, py::function converter) {
        return std::make_shared<PyConversionExtension<Kind>>(
            op_type, domain, Common::utils::python_converter<qx::OutputVector>(std::move(converter)));
    }));
    // A new callable on each read, running the stored converter.
    cls.def_property_readonly("m_converter", [](const Kind& self) { return self.get_converter(); });
}

void regclass_frontend_onnx_OpExtension(py::module_ m) {
    using OpExtension = qx::frontend::onnx::OpExtension;
    using NamesMap = std::map<std::string, std::string>;
    using Common::utils::any_map_from_py;
    using Common::utils::AttrValuesMap;
    py::class_<OpExtension, std::shared_ptr<OpExtension>, Kind> cls(m, "OpExtensionONNX", py::dynamic_attr());
    Common::utils::def_op_extension_forms<OpExtension, NamesMap>(cls);
    cls.def(py::init([](const std::string& qx_type_name, const std::string& fw_type_name, const std::string& fw_domain,
                        const NamesMap& names, const AttrValuesMap& values) {
                return std::make_shared<OpExtension>(qx_type_name, fw_type_name, fw_domain, names,
                                                     any_map_from_py(values));
            }),
            py::arg("qx_type_name"), py::arg("fw_type_name"), py::arg("fw_domain"),
            py::arg("attr_names_map") = NamesMap(), py::arg("attr_values_map") = AttrValuesMap());
}
