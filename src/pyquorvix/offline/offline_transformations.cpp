// The `_offline_transformations` submodule. Each function unwraps its model first (a bad model
// argument fails before any pass exists), then runs one pipeline of qx::offline on the caller's
// thread with the GIL held, as the passes may call Python (custom operations). The functions
// have no doc strings of their own and return None.

#include "offline/offline_transformations.hpp"

#include <pybind11/stl.h>

#include "quorvix/offline/pipelines.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "utils/utils.hpp"

namespace {

using Common::utils::model_from_py_object;
namespace offline = qx::offline;

}  // namespace

// Each lambda takes the model as a plain py::object and converts it through model_from_py_object
// inside the body, so any object that function accepts is valid.
void regmodule_offline_transformations(py::module_ m) {
    py::module_ m_offline = m.def_submodule("_offline_transformations", "Offline transformations module");
    m_offline.doc() = "quorvix._offline_transformations is a private module contains different offline passes.";

    // cf is required and has no default, while smart_reshape defaults to false; both are forwarded
    // unchanged.
    m_offline.def(
        "apply_moc_transformations",
        [](const py::object& model, bool cf, bool smart_reshape) {
            offline::apply_moc_transformations(model_from_py_object(model), cf, smart_reshape);
        },
        py::arg("model"), py::arg("cf"), py::arg("smart_reshape") = false);
    // pybind11/stl converts a Python list of str into the vector of parameter names; an element
    // that is not a str fails argument matching.
    m_offline.def(
        "apply_moc_legacy_transformations",
        [](const py::object& model, const std::vector<std::string>& params_with_custom_types) {
            offline::apply_moc_legacy_transformations(model_from_py_object(model), params_with_custom_types);
        },
        py::arg("model"), py::arg("params_with_custom_types"));
    // use_const_initializer is the only flag in this module that defaults to true.
    m_offline.def(
        "apply_low_latency_transformation",
        [](const py::object& model, bool use_const_initializer) {
            offline::apply_low_latency_transformation(model_from_py_object(model), use_const_initializer);
        },
        py::arg("model"), py::arg("use_const_initializer") = true);
    m_offline.def(
        "apply_pruning_transformation",
        [](const py::object& model) { offline::apply_pruning_transformation(model_from_py_object(model)); },
        py::arg("model"));
    // There are two overloads under one name: pybind11 tries this dict form, which stl converts to
    // a std::map of names, before the ParamResPairs form below.
    m_offline.def(
        "apply_make_stateful_transformation",
        [](const py::object& model, const std::map<std::string, std::string>& param_res_names) {
            offline::apply_make_stateful_transformation(model_from_py_object(model), param_res_names);
        },
        py::arg("model"), py::arg("param_res_names"));
    // This overload is reached only when the argument does not convert to a std::map<std::string,
    // std::string>.
    m_offline.def(
        "apply_make_stateful_transformation",
        [](const py::object& model, const qx::pass::MakeStateful::ParamResPairs& pairs_to_replace) {
            offline::apply_make_stateful_transformation(model_from_py_object(model), pairs_to_replace);
        },
        py::arg("model"), py::arg("pairs_to_replace"));
    m_offline.def(
        "compress_model_transformation",
        [](const py::object& model) { offline::compress_model_transformation(model_from_py_object(model)); },
        py::arg("model"));
    m_offline.def(
        "compress_quantize_weights_transformation",
        [](const py::object& model) {
            offline::compress_quantize_weights_transformation(model_from_py_object(model));
        },
        py::arg("model"));
    m_offline.def(
        "convert_sequence_to_tensor_iterator_transformation",
        [](const py::object& model) {
            offline::convert_sequence_to_tensor_iterator_transformation(model_from_py_object(model));
        },
        py::arg("model"));
    m_offline.def(
        "apply_fused_names_cleanup",
        [](const py::object& model) { offline::apply_fused_names_cleanup(model_from_py_object(model)); },
        py::arg("model"));
    // Every flag defaults to false and can be passed by keyword. Because all eight are bool, the
    // order of the arguments below must match the order of the parameters exactly, or flags are
    // silently swapped.
    m_offline.def(
        "paged_attention_transformation",
        [](const py::object& model, bool use_block_indices_inputs, bool use_score_outputs,
           bool allow_score_aggregation, bool allow_cache_rotation, bool allow_xattention, bool allow_adaptive_rkv,
           bool allow_qq_bias, bool is_draft_model) {
            // The flags are forwarded positionally in the same order as the lambda's parameters.
            offline::paged_attention_transformation(model_from_py_object(model), use_block_indices_inputs,
                                                    use_score_outputs, allow_score_aggregation, allow_cache_rotation,
                                                    allow_xattention, allow_adaptive_rkv, allow_qq_bias,
                                                    is_draft_model);
        },
        py::arg("model"), py::arg("use_block_indices_inputs") = false, py::arg("use_score_outputs") = false,
        py::arg("allow_score_aggregation") = false, py::arg("allow_cache_rotation") = false,
        py::arg("allow_xattention") = false, py::arg("allow_adaptive_rkv") = false, py::arg("allow_qq_bias") = false,
        py::arg("is_draft_model") = false);
    // The function takes only the model and forwards it as-is.
    m_offline.def(
        "stateful_to_stateless_transformation",
        [](const py::object& model) { offline::stateful_to_stateless_transformation(model_from_py_object(model)); },
        py::arg("model"));
}
