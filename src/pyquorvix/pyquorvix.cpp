// Start-up of the core module: interpreter and build checks, the module-wide registrations
// (exception translators), then one registration call per unit, in the
// module's fixed order (a base class always before the classes derived from it).
//
// Where things live (src/pyquorvix/README.md has the whole map): core/ the runtime classes and
// the conversions every unit shares (tensor_conversion: the one home of the numpy array and dtype
// rules), graph/ the graph classes and operations, utils/ the helpers linked into every module
// of the project (paths, GIL-safe holders, qx::Any conversions). Binding helpers live in
// namespace Common; every unit has one regclass_<Class> or regmodule_<submodule>.

#include <array>
#include <memory>
#include <string_view>

#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>

#include "quorvix/runtime/plugin/iinfer_request.hpp"

#include "core/async_infer_queue.hpp"
#include "core/common.hpp"
#include "core/compiled_model.hpp"
#include "core/core.hpp"
#include "core/experimental.hpp"
#include "core/extension_class.hpp"
#include "core/infer_request.hpp"
#include "core/profiling_info.hpp"
#include "core/remote_context.hpp"
#include "core/remote_tensor.hpp"
#include "core/variable_state.hpp"
#include "core/version_class.hpp"
#include "core/properties/properties.hpp"
#include "core/python_error.hpp"
#include "core/tensor.hpp"
#include "frontend/frontend_classes.hpp"
#include "graph/any.hpp"
#include "graph/attribute_visitor.hpp"
#include "graph/axis_set.hpp"
#include "graph/axis_vector.hpp"
#include "graph/batch.hpp"
#include "graph/coordinate.hpp"
#include "graph/coordinate_diff.hpp"
#include "graph/descriptor_tensor.hpp"
#include "graph/dimension.hpp"
#include "graph/discrete_type_info.hpp"
#include "graph/ops/assign.hpp"
#include "graph/ops/attention_extensions.hpp"
#include "graph/ops/constant.hpp"
#include "graph/ops/if.hpp"
#include "graph/ops/loop.hpp"
#include "graph/ops/parameter.hpp"
#include "graph/ops/read_value.hpp"
#include "graph/ops/result.hpp"
#include "graph/ops/tensor_iterator.hpp"
#include "graph/layout.hpp"
#include "graph/layout_helpers.hpp"
#include "graph/model.hpp"
#include "graph/node.hpp"
#include "graph/ops/op_util.hpp"
#include "graph/node_factory.hpp"
#include "graph/node_input.hpp"
#include "graph/node_output.hpp"
#include "graph/op.hpp"
#include "graph/op_extension.hpp"
#include "graph/partial_shape.hpp"
#include "graph/passes/passes.hpp"
#include "graph/preprocess/pre_post_process.hpp"
#include "graph/rt_map.hpp"
#include "graph/shape.hpp"
#include "graph/strides.hpp"
#include "graph/symbol.hpp"
#include "graph/util.hpp"
#include "offline/offline_transformations.hpp"
#include "graph/element_type.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/core/shutdown.hpp"
#include "quorvix/core/version.hpp"
#include "quorvix/base/tensor.hpp"
#include "startup_checks.hpp"
#include "utils/module_startup.hpp"
#include "utils/utils.hpp"

namespace py = pybind11;

// Tensors compare by identity; TensorVector binds no comparison of its own.
template <>
struct pybind11::detail::is_comparable<qx::TensorVector> : std::false_type {};

namespace pyquorvix::build_info {
extern const char* const build_id;  // generated at configure time
}

namespace {

void check_versions_compatible() {
    const std::string binding_version = pyquorvix::build_info::build_id;
    const std::string core_version = qx::get_quorvix_version().buildNumber;
    if (!Common::versions_compatible(binding_version, core_version)) {
        qx::AssertFailure::create(
            __FILE__, __LINE__, "versions_compatible", qx::Exception::default_msg,
            "Quorvix Python version (" + binding_version +
                ") mismatches with Quorvix Runtime library version (" + core_version +
                "). It can happen if you have 2 or more different versions of Quorvix installed in "
                "system. Please ensure that environment variables (e.g. PATH, PYTHONPATH) are set "
                "correctly so that Quorvix Runtime and Python libraries point to same release.");
    }
}

// Asynchronous runs still going when the script ends are cancelled and waited for while the
// interpreter still works: their callbacks need it, and the kernels' code must outlive them.
void finish_running_jobs_at_exit() {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release release;
        qx::IAsyncInferRequest::finish_all_jobs();
    }));
}

void define_module_functions(py::module_ m) {
    m.def("get_version", [] { return std::string(qx::get_quorvix_version().buildNumber); });
    m.def(
        "serialize",
        [](const py::object& model,
           const py::object& xml_path,
           const py::object& bin_path,
           const std::string& version) {
            // Converted in this order: the order decides which error a call reports.
            auto core_model = Common::utils::model_from_py_object(model);
            const qx::IRVersion ir_version = Common::ir_version_from_string(version);
            const auto bin = Common::utils::fs_path_from_py_object(bin_path);
            const auto xml = Common::utils::fs_path_from_py_object(xml_path);
            qx::serialize(core_model, xml, bin, ir_version);
        },
        py::arg("model"), py::arg("xml_path"), py::arg("bin_path") = py::str(""),
        py::arg("version") = "UNSPECIFIED",
        R"(
            Write the model into IR files (an .xml graph and a .bin weights file) as it is: no weight
            compression and no other transformation is applied. Use quorvix.save_model instead,
            except for debugging.

            :param model: the model to write
            :type model: quorvix.Model
            :param xml_path: where the .xml file is written
            :type xml_path: Union[str, bytes, pathlib.Path]
            :param bin_path: where the .bin file is written (optional);
                             the same name as for xml_path will be used by default
            :type bin_path: Union[str, bytes, pathlib.Path]
            :param version: the IR version to write (optional)
            :type version: str

            Supported versions:
            - "UNSPECIFIED" (default): Use the latest or model version
            - "IR_V10": v10 IR
            - "IR_V11": v11 IR

            :Examples:

            1. The default version, weights next to the graph file:

            .. code-block:: python

                serialize(model, xml_path="./model.xml")

            2. IR version 10 with the weights file named:

            .. code-block:: python

                serialize(model, xml_path="./model.xml", bin_path="./weights.bin", version="IR_V10")
        )");
    m.def(
        "save_model",
        [](const py::object& model, const py::object& output_model, bool compress_to_fp16) {
            auto core_model = Common::utils::model_from_py_object(model);
            qx::save_model(core_model, Common::utils::fs_path_from_py_object(output_model), compress_to_fp16);
        },
        py::arg("model"), py::arg("output_model"), py::arg("compress_to_fp16") = true,
        R"(
            Save model into IR files (xml and bin). Floating point weights are compressed to FP16 by default.
            The transformations of the model conversion flow of the QXC tool are applied to a copy of
            the model before it is written; the given model is not changed.

            :param model: the model to save
            :type model: quorvix.Model
            :param output_model: path of the .xml file; the .bin file is written next to it
            :type output_model: Union[str, bytes, pathlib.Path]
            :param compress_to_fp16: whether to compress floating point weights to FP16 (default: True). The parameter is ignored for pre-optimized models.
            :type compress_to_fp16: bool

            :Example:

            .. code-block:: python

                save_model(model, "./model.xml")
        )");
    m.def("shutdown", &qx::shutdown, R"(
                    Shut down the Quorvix by deleting all static-duration objects allocated by the library and releasing
                    dependent resources

                    This function should be used by advanced user to control unload the resources.

                    You might want to use this function if you are developing a dynamically-loaded library which should clean up all
                    resources after itself when the library is unloaded.
                )");
}

// The binding library's vector binding with three accessors replaced, each keeping the overload
// order of the standard binding: a slice assignment of another length is a ValueError (the binding
// library raises RuntimeError), and items are handed out as copies of the tensor handles (references
// into the vector's storage would dangle once the vector grows or is cleared).
void regclass_TensorVector(py::module_ m) {
    auto vector = py::bind_vector<qx::TensorVector>(m, "TensorVector");
    const auto slice_of = [](const qx::TensorVector& self, const py::slice& slice) {
        size_t start = 0, stop = 0, step = 0, length = 0;
        if (!slice.compute(self.size(), &start, &stop, &step, &length))
            throw py::error_already_set();
        return std::array<size_t, 3>{start, step, length};
    };
    const auto checked_index = [](const qx::TensorVector& self, py::ssize_t index) {
        const auto size = static_cast<py::ssize_t>(self.size());
        if (index < 0)
            index += size;
        if (index < 0 || index >= size)
            throw py::index_error();
        return static_cast<size_t>(index);
    };
    for (const char* name : {"__getitem__", "__setitem__", "__iter__"})
        py::delattr(vector, name);
    vector.def("__setitem__", [checked_index](qx::TensorVector& self, py::ssize_t index, const qx::Tensor& value) {
        self[checked_index(self, index)] = value;
    });
    vector.def(
        "__getitem__",
        [slice_of](const qx::TensorVector& self, const py::slice& slice) {
            auto [start, step, length] = slice_of(self, slice);
            auto items = std::make_unique<qx::TensorVector>();
            items->reserve(length);
            for (size_t i = 0; i < length; ++i, start += step)
                items->push_back(self[start]);
            return items;
        },
        py::arg("s"), "Retrieve list elements using a slice object");
    vector.def(
        "__setitem__",
        [slice_of](qx::TensorVector& self, const py::slice& slice, const qx::TensorVector& value) {
            auto [start, step, length] = slice_of(self, slice);
            if (length != value.size())
                throw py::value_error("Left and right hand size of slice assignment have different sizes!");
            for (size_t i = 0; i < length; ++i, start += step)
                self[start] = value[i];
        },
        "Assign list elements using a slice object");
    vector.def("__getitem__", [checked_index](const qx::TensorVector& self, py::ssize_t index) {
        return self[checked_index(self, index)];
    });
    vector.def(
        "__iter__",
        [](const qx::TensorVector& self) {
            return py::make_iterator<py::return_value_policy::copy>(self.begin(), self.end());
        },
        py::keep_alive<0, 1>());
}

// The module-wide exception translators; pybind11 tries the last registered first.
// Core exceptions reach Python as RuntimeError with their message. Their messages may carry bytes
// that are not UTF-8 (a file name given as bytes): those bytes are replaced, where the default
// translation would raise UnicodeDecodeError. A Python error of a callback that the runtime ran
// on its own thread (InferRequest and AsyncInferQueue callbacks) was stored there and is raised
// again as the error it was.
void add_exception_translators() {
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const qx::Exception& failure) {
            const std::string_view what = failure.what();
            PyObject* text = PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace");
            if (!text)
                return;  // the decoder's own error stays set
            PyErr_SetObject(PyExc_RuntimeError, text);
            Py_DECREF(text);
        }
    });
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const Common::StoredPyError& stored) {
            stored.restore();
        }
    });
}

void init_core_module(py::module_ m) {
    m.doc() = "Package quorvix._pyquorvix which wraps quorvix native interfaces";
    add_exception_translators();
    check_versions_compatible();
    finish_running_jobs_at_exit();
    define_module_functions(m);

    regclass_Extension(m);
    regclass_graph_RTMap(m);
    regclass_graph_Type(m);
    regclass_graph_Symbol(m);
    regclass_graph_Dimension(m);
    regclass_graph_Layout(m);
    regclass_graph_Shape(m);
    regclass_graph_PartialShape(m);
    regclass_graph_OpExtension(m);
    regclass_graph_Strides(m);
    regclass_graph_CoordinateDiff(m);
    regclass_graph_AxisSet(m);
    regclass_graph_AxisVector(m);
    regclass_graph_Coordinate(m);
    regclass_graph_DiscreteTypeInfo(m);
    regclass_graph_AttributeVisitor(m);
    regclass_graph_Output<qx::Node>(m, "");
    regclass_Tensor(m);
    regclass_graph_descriptor_Tensor(m);
    regclass_TensorVector(m);
    regclass_graph_Input(m);
    regclass_graph_Node(m);
    regclass_graph_NodeFactory(m);
    regclass_graph_ConstRTMapView(m);
    regclass_graph_Output<const qx::Node>(m, "Const");
    regmodule_graph_util(m);
    regclass_graph_Op(m);

    py::module_ m_op = m.def_submodule("op", "Package meshtra.impl.op that wraps qx::op");
    regmodule_graph_op_util(m_op);
    regclass_graph_op_Assign(m_op);
    regclass_graph_op_Constant(m_op);
    regclass_graph_op_PagedAttentionExtension(m_op);
    regclass_graph_op_GroupQueryAttentionExtension(m_op);
    regclass_graph_op_Parameter(m_op);
    regclass_graph_op_ReadValue(m_op);
    regclass_graph_op_Result(m_op);
    regclass_graph_op_If(m_op);
    regclass_graph_op_Loop(m_op);
    regclass_graph_op_TensorIterator(m_op);

    regmodule_experimental(m);

    py::module_ m_preprocess =
        m.def_submodule("preprocess", "Package quorvix.preprocess that wraps qx::preprocess");
    regclass_graph_PrePostProcessor(m_preprocess);

    regclass_graph_Any(m);
    regclass_graph_Model(m);
    regmodule_graph_batch(m);
    regmodule_graph_passes(m);

    regmodule_graph_layout_helpers(m);
    regclass_CompiledModel(m);
    regclass_Version(m);
    regclass_ProfilingInfo(m);
    regclass_VariableState(m);
    regclass_RemoteTensor(m);
    regclass_InferRequest(m);
    regclass_RemoteContext(m);
    regclass_Core(m);
    regclass_AsyncInferQueue(m);
    regclass_VAContext(m);
    regclass_VASurfaceTensor(m);

    regmodule_properties(m);

    regclass_frontend_Place(m);
    regclass_frontend_InputModel(m);
    regclass_frontend_InitializationFailure(m);
    regclass_frontend_GeneralFailure(m);
    regclass_frontend_OpConversionFailure(m);
    regclass_frontend_OpValidationFailure(m);
    regclass_frontend_NotImplementedFailure(m);
    regclass_frontend_FrontEnd(m);
    regclass_frontend_FrontEndManager(m);
    regclass_frontend_NodeContext(m);
    regclass_frontend_IDecoder(m);
    regclass_frontend_TelemetryExtension(m);
    regclass_frontend_DecoderTransformationExtension(m);
    regclass_frontend_ConversionExtensionBase(m);
    regclass_frontend_ConversionExtension(m);
    regclass_frontend_ProgressReporterExtension(m);
    regclass_frontend_OpExtension(m);

    regmodule_offline_transformations(m);
}

int exec_core_module(PyObject* module_object) {
    return Common::utils::exec_module_once(module_object, &init_core_module);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__pyquorvix();

extern "C" PYBIND11_EXPORT PyObject* PyInit__pyquorvix() {
    return Common::utils::init_module<&exec_core_module>("_pyquorvix", py::mod_gil_not_used());
}
