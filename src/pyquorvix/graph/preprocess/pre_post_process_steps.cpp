/*
 * Binds the core color-format and resize enums and the pre- and post-processing step lists to
 * Python. Every step method forwards to the core method of the same name and returns its own
 * object, so calls chain as steps.convert_element_type(...).mean(...). Several names carry two
 * overloads, and pybind11 tries them in the order registered here: a scalar form before its list
 * form, a full form before a shorter one. Both step classes are registered with PartClass, the
 * same helper the info classes that hand them out use.
 */
#include "graph/preprocess/pre_post_process_steps.hpp"

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "graph/preprocess/part_holder.hpp"
#include "quorvix/preprocess/steps.hpp"

namespace pp = qx::preprocess;

void regenum_graph_ColorFormat(py::module m) {
    py::enum_<pp::ColorFormat>(m, "ColorFormat")
        .value("UNDEFINED", pp::ColorFormat::UNDEFINED)
        .value("NV12_SINGLE_PLANE", pp::ColorFormat::NV12_SINGLE_PLANE)
        .value("NV12_TWO_PLANES", pp::ColorFormat::NV12_TWO_PLANES)
        .value("I420_SINGLE_PLANE", pp::ColorFormat::I420_SINGLE_PLANE)
        .value("I420_THREE_PLANES", pp::ColorFormat::I420_THREE_PLANES)
        .value("RGB", pp::ColorFormat::RGB)
        .value("BGR", pp::ColorFormat::BGR)
        .value("GRAY", pp::ColorFormat::GRAY)
        .value("RGBX", pp::ColorFormat::RGBX)
        .value("BGRX", pp::ColorFormat::BGRX)
        .export_values();
}

// Same pattern: members such as RESIZE_LINEAR are exported beside the enum class.
void regenum_graph_ResizeAlgorithm(py::module m) {
    py::enum_<pp::ResizeAlgorithm>(m, "ResizeAlgorithm")
        .value("RESIZE_LINEAR", pp::ResizeAlgorithm::RESIZE_LINEAR)
        .value("RESIZE_CUBIC", pp::ResizeAlgorithm::RESIZE_CUBIC)
        .value("RESIZE_NEAREST", pp::ResizeAlgorithm::RESIZE_NEAREST)
        .value("RESIZE_BILINEAR_PILLOW", pp::ResizeAlgorithm::RESIZE_BILINEAR_PILLOW)
        .value("RESIZE_BICUBIC_PILLOW", pp::ResizeAlgorithm::RESIZE_BICUBIC_PILLOW)
        .export_values();
}

namespace {

// Shared by the float and list overloads of mean; scale_doc below is shared the same way by scale.
const char* const mean_doc = R"(
    Subtracts a mean value from every element of the tensor, or one mean value per channel.
    The tensor must have the f32 element type.

    :param value: The mean value (or one value per channel).
    :type value: float (or List[float])
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.PreProcessSteps
)";

const char* const scale_doc = R"(
    Divides every element of the tensor by a scale value, or by one value per channel.
    The tensor must have the f32 element type.

    :param value: The scale value (or one value per channel).
    :type value: float (or List[float])
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.PreProcessSteps
)";

// The pre and post texts differ only in which model side supplies the default type and in :rtype:.
const char* const pre_convert_type_doc = R"(
    Converts the tensor's element type. When no type is given, the model input's element type
    is taken.

    :param type: The element type to convert to.
    :type type: quorvix.Type
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.PreProcessSteps
)";

const char* const post_convert_type_doc = R"(
    Converts the tensor's element type. When no type is given, the model output's element type
    is taken.

    :param type: The element type to convert to.
    :type type: quorvix.Type
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.PostProcessSteps
)";

// The pre and post custom texts differ only in :rtype:.
const char* const pre_custom_doc = R"(
    Adds a custom step: a Python function that takes an Output and returns an Output.

    :param operation: The function that builds the step.
    :type operation: function
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.PreProcessSteps
)";

const char* const post_custom_doc = R"(
    Adds a custom step: a Python function that takes an Output and returns an Output.

    :param operation: The function that builds the step.
    :type operation: function
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.PostProcessSteps
)";

// Used by both pad overloads, whose value is either a single float or a list of floats.
const char* const pad_doc = R"(
    Adds padding around the tensor.

    :param pads_begin: Number of elements added before each axis.
    :type pads_begin: List[int]
    :param pads_end: Number of elements added after each axis.
    :type pads_end: List[int]
    :param value: The value of the new elements (one value, or one per channel); 0 if not used.
    :type value: float (or List[float])
    :param mode: The padding mode.
    :type mode: quorvix.preprocess.PaddingMode
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.PreProcessSteps
)";

}  // namespace

void regclass_graph_PreProcessSteps(py::module m) {
    using Steps = pp::PreProcessSteps;
    PartClass<Steps> steps(m, "PreProcessSteps");
    steps.doc() = "quorvix.preprocess.PreProcessSteps wraps qx::preprocess::PreProcessSteps";

    // The float form is registered first, so a Python number takes the scalar form. A list such as
    // [123.7, 116.3, 103.5] falls to the vector overload, whose keyword is values.
    steps.def("mean", py::overload_cast<float>(&Steps::mean), py::arg("value"), mean_doc, self_ref);
    steps.def("mean", py::overload_cast<const std::vector<float>&>(&Steps::mean), py::arg("values"),
              mean_doc, self_ref);
    steps.def("scale", py::overload_cast<float>(&Steps::scale), py::arg("value"), scale_doc, self_ref);
    steps.def("scale", py::overload_cast<const std::vector<float>&>(&Steps::scale), py::arg("values"),
              scale_doc, self_ref);
    // The default qx::element::dynamic stands for no type given; the string is only how that
    // default appears in the signature.
    steps.def("convert_element_type", &Steps::convert_element_type,
              py::arg_v("type", qx::element::dynamic, "quorvix.Type.dynamic"), pre_convert_type_doc,
              self_ref);
    // pybind11's function conversion keeps the Python callable in a holder that takes the GIL
    // to copy, call and drop it, and calls a bound native function of this signature directly.
    steps.def("custom", &Steps::custom, py::arg("operation"), pre_custom_doc, self_ref);
    steps.def("convert_color", &Steps::convert_color, py::arg("dst_format"), self_ref);
    // The three-argument form is registered first; resize(alg) alone matches only the second
    // overload.
    steps.def("resize", py::overload_cast<pp::ResizeAlgorithm, size_t, size_t>(&Steps::resize),
              py::arg("alg"), py::arg("dst_height"), py::arg("dst_width"), self_ref);
    steps.def("resize", py::overload_cast<pp::ResizeAlgorithm>(&Steps::resize), py::arg("alg"), self_ref);
    steps.def("crop", &Steps::crop, py::arg("begin"), py::arg("end"), self_ref);
    // The layout form comes first and gets no docstring (nullptr). The dims form takes uint64_t,
    // so pybind11 refuses a negative entry in dims rather than wrapping it.
    def_layout_method<Steps>(steps, "convert_layout", &Steps::convert_layout, "dst_layout", nullptr);
    steps.def("convert_layout", py::overload_cast<const std::vector<uint64_t>&>(&Steps::convert_layout),
              py::arg("dims"), self_ref);
    steps.def("reverse_channels", &Steps::reverse_channels, self_ref);
    // All four arguments are required. The float overload is tried before the list one, so
    // pad([0,0,1,1], [0,0,1,1], 0.0, PaddingMode.CONSTANT) takes the scalar form.
    steps.def("pad",
              py::overload_cast<const std::vector<int>&, const std::vector<int>&, float, qx::op::PadMode>(
                  &Steps::pad),
              py::arg("pads_begin"), py::arg("pads_end"), py::arg("value"), py::arg("mode"), pad_doc, self_ref);
    steps.def("pad",
              py::overload_cast<const std::vector<int>&, const std::vector<int>&, const std::vector<float>&,
                                qx::op::PadMode>(&Steps::pad),
              py::arg("pads_begin"), py::arg("pads_end"), py::arg("value"), py::arg("mode"), pad_doc, self_ref);
}

// The post-processing list offers only element-type conversion, layout conversion and custom
// steps, with the same default and overload order as the pre-processing list.
void regclass_graph_PostProcessSteps(py::module m) {
    using Steps = pp::PostProcessSteps;
    PartClass<Steps> steps(m, "PostProcessSteps");
    steps.doc() = "quorvix.preprocess.PostprocessSteps wraps qx::preprocess::PostProcessSteps";

    steps.def("convert_element_type", &Steps::convert_element_type,
              py::arg_v("type", qx::element::dynamic, "quorvix.Type.dynamic"), post_convert_type_doc,
              self_ref);
    def_layout_method<Steps>(steps, "convert_layout", &Steps::convert_layout, "dst_layout", nullptr);
    steps.def("convert_layout", py::overload_cast<const std::vector<uint64_t>&>(&Steps::convert_layout),
              py::arg("dims"), self_ref);
    steps.def("custom", &Steps::custom, py::arg("operation"), post_custom_doc, self_ref);
}
