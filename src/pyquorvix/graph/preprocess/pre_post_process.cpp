/*
 * Exposes the core preprocessing builder to Python as PrePostProcessor, along with the nested info
 * and step objects reached from it. A PrePostProcessor is made from a Python model object. Its
 * input() and output() hand out InputInfo and OutputInfo through hand_out_part, and their tensor,
 * preprocess, postprocess and model accessors hand out further parts through the same helper.
 * Setters return their own object, so calls can be chained. build() runs the core build without
 * the GIL and wraps the result in the package's Model class.
 */
#include "graph/preprocess/pre_post_process.hpp"

#include <sstream>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/common.hpp"
#include "core/tensor_conversion.hpp"
#include "graph/preprocess/part_holder.hpp"
#include "graph/preprocess/pre_post_process_steps.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/util/pad_base.hpp"
#include "quorvix/preprocess/pre_post_processor.hpp"
#include "quorvix/base/tensor.hpp"
#include "utils/utils.hpp"

namespace pp = qx::preprocess;

namespace {

// Docstrings passed to pybind11's def; each :rtype: names the Python class whose setter returns
// itself for chaining.
const char* const tensor_set_element_type_doc = R"(
    Sets the element type of the user's input tensor. When it differs from the model input's
    element type, the element type is converted automatically.

    :param type: The user's element type.
    :type type: quorvix.Type
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.InputTensorInfo
)";

const char* const output_set_element_type_doc = R"(
    Sets the element type of the user's output tensor. When it differs from the model output's
    element type, the element type is converted automatically.

    :param type: The user's output element type.
    :type type: quorvix.Type
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.OutputTensorInfo
)";

// Shared by the set_layout of the four tensor and model info classes, so it names no single return
// class.
const char* const set_layout_doc = R"(
    Sets the layout.

    :param layout: The layout.
    :type layout: Union[str, quorvix.Layout]
    :return: Reference to itself, allows chaining of calls in client's code.
)";

const char* const set_from_doc = R"(
    Takes the element type and shape of the user's input tensor from the given tensor; they
    overwrite what set_shape and set_element_type set before.

    :param tensor: The tensor (or numpy array, which is copied) to take them from.
    :type tensor: Union[quorvix.Tensor, numpy.ndarray]
    :return: Reference to itself, allows chaining of calls in client's code.
    :rtype: quorvix.preprocess.InputTensorInfo
)";

// An accessor that hands out a part: the result keeps the object it came from alive.
template <class Owner, class Part>
void def_part(PartClass<Owner>& cls, const char* name, Part& (Owner::*getter)()) {
    // getter is a member-function pointer captured by value; self.*getter calls it on the bound
    // object, and the returned reference goes with self into hand_out_part.
    cls.def(name, [getter](Owner& self) { return hand_out_part(self, (self.*getter)()); });
}

// Only InputTensorInfo gets shape, color, memory-type and set_from setters; OutputTensorInfo,
// registered later, has just element type and layout.
void regclass_graph_InputTensorInfo(py::module m) {
    using Info = pp::InputTensorInfo;
    PartClass<Info> info(m, "InputTensorInfo");
    info.doc() = "quorvix.preprocess.InputTensorInfo wraps qx::preprocess::InputTensorInfo";

    info.def("set_element_type", &Info::set_element_type, py::arg("type"), tensor_set_element_type_doc, self_ref);
    def_layout_method<Info>(info, "set_layout", &Info::set_layout, "layout", set_layout_doc);
    info.def("set_spatial_dynamic_shape", &Info::set_spatial_dynamic_shape, self_ref);
    info.def("set_spatial_static_shape", &Info::set_spatial_static_shape, py::arg("height"), py::arg("width"),
             self_ref);
    info.def("set_shape", &Info::set_shape, py::arg("shape"), self_ref);
    // pybind11 tries overloads in registration order: a PartialShape goes to the first, and a list
    // of integers that the first does not take, such as [1, 3, 224, 224], is turned into a
    // PartialShape here.
    info.def(
        "set_shape",
        [](Info& self, const std::vector<int64_t>& shape) -> Info& { return self.set_shape(qx::PartialShape(shape)); },
        py::arg("shape"), self_ref);
    // sub_names defaults to an empty list, so set_color_format(format) needs no second argument.
    info.def("set_color_format", &Info::set_color_format, py::arg("format"),
             py::arg("sub_names") = std::vector<std::string>{}, self_ref);
    info.def("set_memory_type", &Info::set_memory_type, py::arg("memory_type"), self_ref);
    info.def("set_from", &Info::set_from, py::arg("tensor"), set_from_doc, self_ref);
    // Registered after the Tensor overload, so a quorvix Tensor is taken as is; only other
    // arguments are tried as a numpy array, which is copied into a new tensor first.
    info.def(
        "set_from",
        [](Info& self, py::array& array) -> Info& {
            return self.set_from(Common::copy_array_into_new_tensor(array));
        },
        py::arg("tensor"), set_from_doc, self_ref);
}

// Registers the tensor and model info classes first, then InputInfo and OutputInfo, whose
// accessors return them.
void regclass_graph_PrePostProcessor_parts(py::module m) {
    PartClass<pp::InputModelInfo> input_model(m, "InputModelInfo");
    input_model.doc() = "quorvix.preprocess.InputModelInfo wraps qx::preprocess::InputModelInfo";
    def_layout_method<pp::InputModelInfo>(input_model, "set_layout", &pp::InputModelInfo::set_layout, "layout",
                                          set_layout_doc);

    PartClass<pp::OutputModelInfo> output_model(m, "OutputModelInfo");
    output_model.doc() = "quorvix.preprocess.OutputModelInfo wraps qx::preprocess::OutputModelInfo";
    def_layout_method<pp::OutputModelInfo>(output_model, "set_layout", &pp::OutputModelInfo::set_layout,
                                           "layout", set_layout_doc);

    regclass_graph_InputTensorInfo(m);

    PartClass<pp::OutputTensorInfo> output_tensor(m, "OutputTensorInfo");
    output_tensor.doc() = "quorvix.preprocess.OutputTensorInfo wraps qx::preprocess::OutputTensorInfo";
    output_tensor.def("set_element_type", &pp::OutputTensorInfo::set_element_type, py::arg("type"),
                      output_set_element_type_doc, self_ref);
    def_layout_method<pp::OutputTensorInfo>(output_tensor, "set_layout", &pp::OutputTensorInfo::set_layout,
                                            "layout", set_layout_doc);

    PartClass<pp::InputInfo> input(m, "InputInfo");
    input.doc() = "quorvix.preprocess.InputInfo wraps qx::preprocess::InputInfo";
    // The cast selects the non-const tensor() that returns a reference, the form def_part's getter
    // parameter accepts.
    def_part(input, "tensor", static_cast<pp::InputTensorInfo& (pp::InputInfo::*)()>(&pp::InputInfo::tensor));
    def_part(input, "preprocess", static_cast<pp::PreProcessSteps& (pp::InputInfo::*)()>(&pp::InputInfo::preprocess));
    def_part(input, "model", static_cast<pp::InputModelInfo& (pp::InputInfo::*)()>(&pp::InputInfo::model));

    PartClass<pp::OutputInfo> output(m, "OutputInfo");
    output.doc() = "quorvix.preprocess.OutputInfo wraps qx::preprocess::OutputInfo";
    def_part(output, "tensor", static_cast<pp::OutputTensorInfo& (pp::OutputInfo::*)()>(&pp::OutputInfo::tensor));
    def_part(output, "postprocess",
             static_cast<pp::PostProcessSteps& (pp::OutputInfo::*)()>(&pp::OutputInfo::postprocess));
    def_part(output, "model", static_cast<pp::OutputModelInfo& (pp::OutputInfo::*)()>(&pp::OutputInfo::model));
}

// The built model, wrapped by the package's Model class.
py::object wrap_built_model(const std::shared_ptr<qx::Model>& model) {
    // Looked up on every build; anything under the name that is not a class raises TypeError
    // naming its type instead of being called.
    const py::object package_model = py::module_::import("quorvix").attr("Model");
    if (!py::isinstance<py::type>(package_model))
        throw py::type_error("Object of type '" + std::string(py::str(py::type::of(package_model).attr("__name__"))) +
                             "' is not an instance of 'type'");
    // Calling the class with the cast C++ model makes the Python Model object the caller receives.
    return package_model(py::cast(model));
}

}  // namespace

// Enums and step classes are registered before the parts and PrePostProcessor that use them.
void regclass_graph_PrePostProcessor(py::module m) {
    regenum_graph_ColorFormat(m);
    regenum_graph_ResizeAlgorithm(m);
    // The core's EDGE mode (value 1) is not offered.
    py::enum_<qx::op::PadMode>(m, "PaddingMode")
        .value("CONSTANT", qx::op::PadMode::CONSTANT)
        .value("REFLECT", qx::op::PadMode::REFLECT)
        .value("SYMMETRIC", qx::op::PadMode::SYMMETRIC)
        .export_values();
    regclass_graph_PreProcessSteps(m);
    regclass_graph_PostProcessSteps(m);
    regclass_graph_PrePostProcessor_parts(m);

    using PPP = pp::PrePostProcessor;
    py::class_<PPP, std::shared_ptr<PPP>> ppp(m, "PrePostProcessor");
    ppp.doc() = "quorvix.preprocess.PrePostProcessor wraps qx::preprocess::PrePostProcessor";
    // Any Python object is accepted; Common::utils::model_from_py_object turns it into the core
    // model the builder works on.
    ppp.def(py::init([](const py::object& model) {
                return std::make_shared<PPP>(Common::utils::model_from_py_object(model));
            }),
            py::arg("model"), "It creates PrePostProcessor.");
    // Three input overloads: none, a tensor name (str) or an index (int); pybind11 tries them in
    // this order, and output below mirrors them.
    ppp.def("input", [](PPP& self) { return hand_out_part(self, self.input()); });
    ppp.def(
        "input", [](PPP& self, const std::string& name) { return hand_out_part(self, self.input(name)); },
        py::arg("tensor_name"));
    ppp.def(
        "input", [](PPP& self, size_t index) { return hand_out_part(self, self.input(index)); },
        py::arg("input_index"));
    ppp.def("output", [](PPP& self) { return hand_out_part(self, self.output()); });
    ppp.def(
        "output", [](PPP& self, const std::string& name) { return hand_out_part(self, self.output(name)); },
        py::arg("tensor_name"));
    ppp.def(
        "output", [](PPP& self, size_t index) { return hand_out_part(self, self.output(index)); },
        py::arg("output_index"));
    // The GIL is released only around the core build, so other Python threads can run meanwhile;
    // custom steps' callables take it back themselves, as noted where custom is bound. The GIL is
    // held again before wrap_built_model, which imports and calls Python.
    ppp.def("build", [](PPP& self) {
        std::shared_ptr<qx::Model> model;
        {
            py::gil_scoped_release release;
            model = self.build();
        }
        return wrap_built_model(model);
    });
    ppp.def("__str__", [](const PPP& self) {
        std::stringstream text;
        text << self;
        // The streamed text goes through bytes.decode with UTF-8, so invalid bytes raise
        // UnicodeDecodeError rather than yielding a broken str.
        return py::str(py::bytes(text.str()).attr("decode")("utf-8"));
    });
    ppp.def("__repr__", [](const py::object& self) {
        // Takes the Python object, so the class name comes from Common::py_class_name and the text
        // from str(self), including any overriding __str__.
        return "<" + Common::py_class_name(self) + ": " + std::string(py::str(self)) + ">";
    });
}
