// InferRequest: the Python class over InferRequestWrapper. Tensors are set and read with the GIL
// held; the runs (infer, start_async), the waits and the state and profiling queries release it
// around the core call.

#include "core/infer_request.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>


#include "core/common.hpp"
#include "core/inference_io.hpp"
#include "core/plain_calls.hpp"
#include "core/python_error.hpp"
#include "core/remote_tensor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/runtime/compiled_model.hpp"
#include "quorvix/runtime/properties.hpp"
#include "utils/utils.hpp"

namespace {

using ConstOutput = qx::Output<const qx::Node>;
using WrapperPtr = std::shared_ptr<InferRequestWrapper>;

// Returns the clock's raw tick count since its epoch, the form stored in the TimePoint fields.
// get_latency turns the difference of two such counts back into a Clock::duration.
InferRequestWrapper::Clock::rep now() {
    return InferRequestWrapper::Clock::now().time_since_epoch().count();
}

// Issues a Python RuntimeWarning at stack level 1 and needs the GIL. PyErr_WarnEx returns nonzero
// when the warning filters turn the warning into an exception. Throwing error_already_set then
// raises that exception in Python, and in start_async this happens before the run is started.
void warn(const char* text) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) != 0)
        throw py::error_already_set();
}

// The list forms of the batch setters go through the package's TensorVector.
qx::TensorVector tensors_from_list(const py::list& tensors) {
    // Imports the quorvix package on every call, calls its TensorVector on the list and casts the
    // result back to C++. It needs the GIL. A list the package cannot convert raises from the call
    // or the cast before any tensor is set.
    return py::module_::import("quorvix").attr("TensorVector")(tensors).cast<qx::TensorVector>();
}

template <class Setter>
void set_indexed_tensors(const py::dict& tensors, Setter&& set) {
    // Each (index, tensor) pair from Common::indexed_tensors_from_dict goes to set in the order
    // that function yields them. Nothing is rolled back, so if one set throws, the earlier pairs
    // stay applied.
    for (const auto& [index, tensor] : Common::indexed_tensors_from_dict(tensors))
        set(index, tensor);
}

// The keys of the request's result dicts, made on its first run: one object per output for every
// run instead of a new port object (converted and hashed) per result.
py::tuple output_keys(InferRequestWrapper& self) {
    // Built from self.outputs on the first call and kept in the wrapper, so every later run reuses
    // the same key objects.
    if (!self.output_keys)
        self.output_keys = Common::utils::make_gil_safe_object_holder(Common::output_keys(self.outputs));
    // reinterpret_borrow takes a new reference to the stored object and treats it as a tuple
    // without checking its type.
    return py::reinterpret_borrow<py::tuple>(*self.output_keys);
}

py::dict results_of(InferRequestWrapper& self, bool share_outputs, bool decode_strings) {
    // The copy arena goes in as a raw pointer. It stays alive through self.copy_threads, or, for a
    // device arena, through the compiled model the request keeps.
    return Common::results_to_py_dict(self.request, self.outputs, output_keys(self), share_outputs, decode_strings,
                                      self.copy_threads.get());
}

// Runs the request on its inputs, set before with the GIL held, and converts its results.
py::dict run_sync_infer(InferRequestWrapper& self, bool share_outputs, bool decode_strings) {
    // Only the core run and its two timestamps happen without the GIL. The start is recorded just
    // before infer and the end just after, so the latency covers the run alone. Asynchronous runs
    // record their end in the request's callback instead.
    Common::utils::call_without_gil([&self] {
        InferRequestWrapper::record(*self.start_time);
        self.request.infer();
        InferRequestWrapper::record(*self.end_time);
    });
    // The results are converted only after call_without_gil has returned, with the GIL held again.
    return results_of(self, share_outputs, decode_strings);
}

// The package's call: inputs in any of its forms (dicts, lists, arrays, scalars, tensors) are
// converted and set here, so a run crosses from Python once.
py::object infer_py_inputs(InferRequestWrapper& self, const py::handle& inputs, bool share_inputs, bool share_outputs,
                           bool decode_strings) {
    // The hold lives until the function returns. That is after the results mapping is built, since
    // a return value is computed before locals are destroyed.
    const qx::RequestHold held = self.request.hold();  // inputs, run and outputs as one step
    // The Python inputs are matched against the request's input ports and set with the GIL held.
    // The input copies holder and the copy arena are passed along.
    Common::set_py_inputs(self.request, self.inputs, inputs, share_inputs, self.input_copies.get(),
                          self.copy_threads.get());
    // Python receives the result of Common::results_mapping over the dict that run_sync_infer
    // builds.
    return Common::results_mapping(run_sync_infer(self, share_outputs, decode_strings));
}

// The package's infer, whose plain calls run here (core/plain_calls.hpp).
struct PlainInfer {
    // Describes infer for Common::plain_calls: the Python method name, its parameter names, how
    // many may be positional, their defaults, and in run how the parsed values reach
    // infer_py_inputs.
    static constexpr const char* name = "infer";
    // Values reach run in this order, so values[0] is inputs and values[3] is decode_strings.
    static constexpr std::array<const char*, 4> parameters = {"inputs", "share_inputs", "share_outputs",
                                                              "decode_strings"};
    // Only the first three parameters may be given by position.
    static constexpr Py_ssize_t positional = 3;  // decode_strings is keyword-only
    // Index 1, share_inputs, the first of the three boolean parameters that follow inputs.
    static constexpr Py_ssize_t first_flag = 1;
    // Defaults by position: inputs None, share_inputs and share_outputs False, decode_strings
    // True. The infer defaults match the results property below, which also shares no outputs and
    // decodes strings.
    static std::array<PyObject*, 4> defaults() { return {Py_None, Py_False, Py_False, Py_True}; }
    static py::object run(PyObject* self, const std::array<PyObject*, 4>& values) {
        // bound_object takes the InferRequestWrapper out of the Python self. A flag counts as true
        // only when its value is the Py_True object itself, by pointer comparison.
        return infer_py_inputs(Common::plain_calls::bound_object<InferRequestWrapper>(self), values[0],
                               values[1] == Py_True, values[2] == Py_True, values[3] == Py_True);
    }
};

void start_async(InferRequestWrapper& self, const py::object& userdata, const char* no_callback_warning) {
    // None leaves the stored userdata as it was. Any other value replaces it when set_callback has
    // installed a Python callback. Otherwise the warning is issued and the value is dropped, and
    // if the warning raises, no run starts.
    if (!userdata.is_none()) {
        if (self.user_callback_set)
            self.set_userdata(userdata);
        else
            warn(no_callback_warning);
    }
    // The start time is recorded without the GIL just before the run starts. The end time is
    // recorded by whichever callback the request has, the default one from the constructor or the
    // one from set_callback.
    Common::utils::call_without_gil([&self] {
        InferRequestWrapper::record(*self.start_time);
        self.request.start_async();
    });
}

// A plain list: a returned std::vector<qx::Tensor> would reach Python as the opaque TensorVector.
py::list port_tensors(InferRequestWrapper& self, const std::vector<ConstOutput>& ports) {
    // Calls the core get_tensor once per port, in the ports' order, and casts each result to a
    // Python Tensor on its own. The list therefore matches the port list index by index.
    py::list tensors;
    for (const auto& port : ports)
        tensors.append(py::cast(self.request.get_tensor(port)));
    return tensors;
}

// Builds "<Name:\ninputs[\n...\n]\noutputs[\n...\n]>", with the class name taken from the Python
// object and each side joined by Common::join_output_reprs. The cast throws unless self wraps an
// InferRequestWrapper.
std::string request_repr(const py::object& self) {
    const auto& wrapper = self.cast<const InferRequestWrapper&>();
    return "<" + Common::py_class_name(self) + ":\ninputs[\n" + Common::join_output_reprs(wrapper.inputs) +
           "\n]\noutputs[\n" + Common::join_output_reprs(wrapper.outputs) + "\n]>";
}

// The infer and start_async docstrings come in tensor and dict forms that differ only in the
// inputs parameter. Each form is used by the matching overload below.
const char* const infer_dict_doc = R"(
            Infers specified input(s) in synchronous mode.

            Blocks all methods of InferRequest while request is running.
            Calling any method will lead to throwing exceptions.

            GIL is released while running the inference.

            :param inputs: Data to set on input tensors.
            :type inputs: dict[Union[int, str, quorvix.ConstOutput], quorvix.Tensor]
            :param share_outputs: Whether the result arrays share memory with the output tensors.
            :type share_outputs: bool
            :param decode_strings: Whether string results are decoded to str.
            :type decode_strings: bool
            :return: Dictionary of results from output tensors with ports as keys.
            :rtype: dict[quorvix.ConstOutput, numpy.array]
        )";

const char* const infer_tensor_doc = R"(
            Infers specified input(s) in synchronous mode.

            Blocks all methods of InferRequest while request is running.
            Calling any method will lead to throwing exceptions.

            GIL is released while running the inference.

            :param inputs: Data to set on single input tensor.
            :type inputs: quorvix.Tensor
            :param share_outputs: Whether the result arrays share memory with the output tensors.
            :type share_outputs: bool
            :param decode_strings: Whether string results are decoded to str.
            :type decode_strings: bool
            :return: Dictionary of results from output tensors with ports as keys.
            :rtype: dict[quorvix.ConstOutput, numpy.array]
        )";

const char* const start_async_tensor_doc = R"(
            Starts inference of specified input(s) in asynchronous mode.

            Returns immediately. Inference starts also immediately.
            Calling any method while the request is running will lead to throwing exceptions.

            GIL is released while running the inference.

            :param inputs: Data to set on single input tensor.
            :type inputs: quorvix.Tensor
            :param userdata: Any data that will be passed inside callback call.
            :type userdata: Any
        )";

const char* const start_async_dict_doc = R"(
            Starts inference of specified input(s) in asynchronous mode.

            Returns immediately. Inference starts also immediately.
            Calling any method while the request is running will lead to throwing exceptions.

            GIL is released while running the inference.

            :param inputs: Data to set on input tensors.
            :type inputs: dict[Union[int, str, quorvix.ConstOutput], quorvix.Tensor]
            :param userdata: Any data that will be passed inside callback call.
            :type userdata: Any
        )";

// The shared middle of every batch-setter docstring, which batch_doc places between a head and a
// params section.
const char* const batch_doc_tail = R"(
            The model input needs a batch dimension, and the number of tensors needs to
            match the batch size. Each tensor must match the input's element type and
            shape (except the batch dimension).
)";

// Concatenates head, the shared tail and params. The returned std::string is a temporary, and its
// c_str() stays valid until the end of the full expression, which includes the cls.def call that
// takes it.
std::string batch_doc(const char* head, const char* params) {
    return std::string(head) + batch_doc_tail + params;
}

void add_tensor_setters(py::class_<InferRequestWrapper, WrapperPtr>& cls) {
    // Dict form: the keys and tensors are applied by Common::apply_input_tensors with the GIL
    // held.
    cls.def(
        "set_tensors",
        [](InferRequestWrapper& self, const py::dict& inputs) { Common::apply_input_tensors(self.request, inputs); },
        py::arg("inputs"), R"(
            Set tensors using given keys.

            :param inputs: Data to set on tensors.
            :type inputs: dict[Union[int, str, quorvix.ConstOutput], quorvix.Tensor]
        )");
    // Each batch setter comes as a TensorVector form and a list form, and both forms share one
    // docstring built from a head and params.
    const char* name_head = R"(
            Sets batch of tensors for input data to infer by tensor name.
            Current version supports set tensors to model inputs only.)";
    const char* name_params = R"(
            :param tensor_name: Name of input tensor.
            :type tensor_name: str
            :param tensors: Input tensors for batched infer request.
            :type tensors: quorvix.TensorVector or list[quorvix.Tensor]
        )";
    // pybind11 tries overloads in the order they are defined, first without implicit conversions.
    // A TensorVector argument therefore matches this form. A Python list matches the py::list form
    // below directly and is converted through the package's TensorVector.
    cls.def(
        "set_tensors",
        [](InferRequestWrapper& self, const std::string& name, const qx::TensorVector& tensors) {
            self.request.set_tensors(name, tensors);
        },
        py::arg("tensor_name"), py::arg("tensors"), batch_doc(name_head, name_params).c_str());
    cls.def(
        "set_tensors",
        [](InferRequestWrapper& self, const std::string& name, const py::list& tensors) {
            self.request.set_tensors(name, tensors_from_list(tensors));
        },
        py::arg("tensor_name"), py::arg("tensors"), batch_doc(name_head, name_params).c_str());
    const char* port_head = R"(
            Sets batch of tensors for input data to infer by port.
            Current version supports set tensors to model inputs only.)";
    const char* port_params = R"(
            :param port: Port of input tensor.
            :type port: quorvix.ConstOutput
            :param tensors: Input tensors for batched infer request.
            :type tensors: quorvix.TensorVector or list[quorvix.Tensor]
        )";
    // The same TensorVector and list pair, keyed by a ConstOutput port instead of a tensor name.
    cls.def(
        "set_tensors",
        [](InferRequestWrapper& self, const ConstOutput& port, const qx::TensorVector& tensors) {
            self.request.set_tensors(port, tensors);
        },
        py::arg("port"), py::arg("tensors"), batch_doc(port_head, port_params).c_str());
    cls.def(
        "set_tensors",
        [](InferRequestWrapper& self, const ConstOutput& port, const py::list& tensors) {
            self.request.set_tensors(port, tensors_from_list(tensors));
        },
        py::arg("port"), py::arg("tensors"), batch_doc(port_head, port_params).c_str());

    cls.def(
        "set_output_tensors",
        [](InferRequestWrapper& self, const py::dict& outputs) {
            // The keys are output indexes, and each pair goes to set_output_tensor(index, tensor)
            // one at a time.
            set_indexed_tensors(outputs, [&](size_t i, const qx::Tensor& t) { self.request.set_output_tensor(i, t); });
        },
        py::arg("outputs"), R"(
            Set output tensors using given indexes.

            :param outputs: Data to set on output tensors.
            :type outputs: dict[int, quorvix.Tensor]
        )");
    cls.def(
        "set_input_tensors",
        [](InferRequestWrapper& self, const py::dict& inputs) {
            // The input-side counterpart: each index and tensor pair goes to set_input_tensor.
            set_indexed_tensors(inputs, [&](size_t i, const qx::Tensor& t) { self.request.set_input_tensor(i, t); });
        },
        py::arg("inputs"), R"(
            Set input tensors using given indexes.

            :param inputs: Data to set on input tensors.
            :type inputs: dict[int, quorvix.Tensor]
        )");
    const char* single_head = R"(
            Sets batch of tensors for single input data.)";
    const char* single_params = R"(
            :param tensors: Input tensors for batched infer request.
            :type tensors: quorvix.TensorVector or list[quorvix.Tensor]
        )";
    // Without an index or name, the batch goes to the model's single input through
    // set_input_tensors(tensors).
    cls.def(
        "set_input_tensors",
        [](InferRequestWrapper& self, const qx::TensorVector& tensors) { self.request.set_input_tensors(tensors); },
        py::arg("tensors"), batch_doc(single_head, single_params).c_str());
    cls.def(
        "set_input_tensors",
        [](InferRequestWrapper& self, const py::list& tensors) {
            self.request.set_input_tensors(tensors_from_list(tensors));
        },
        py::arg("tensors"), batch_doc(single_head, single_params).c_str());
    const char* index_head = R"(
            Sets batch of tensors for input data to infer by input index.)";
    const char* index_params = R"(
            :param idx: Index of input tensor.
            :type idx: int
            :param tensors: Input tensors for batched infer request.
            :type tensors: quorvix.TensorVector or list[quorvix.Tensor]
        )";
    // Index-keyed batch pair: idx selects the model input that receives the whole TensorVector or
    // converted list.
    cls.def(
        "set_input_tensors",
        [](InferRequestWrapper& self, size_t idx, const qx::TensorVector& tensors) {
            self.request.set_input_tensors(idx, tensors);
        },
        py::arg("idx"), py::arg("tensors"), batch_doc(index_head, index_params).c_str());
    cls.def(
        "set_input_tensors",
        [](InferRequestWrapper& self, size_t idx, const py::list& tensors) {
            self.request.set_input_tensors(idx, tensors_from_list(tensors));
        },
        py::arg("idx"), py::arg("tensors"), batch_doc(index_head, index_params).c_str());
}

void add_runs(py::class_<InferRequestWrapper, WrapperPtr>& cls) {
    // The Tensor form is defined first. A single Tensor goes through set_input_tensor, which
    // throws for a model with several inputs, and a dict falls through to the next overload.
    // share_outputs and decode_strings have no defaults here, so callers pass all three arguments.
    cls.def(
        "infer",
        [](InferRequestWrapper& self, const qx::Tensor& inputs, bool share_outputs, bool decode_strings) {
            const qx::RequestHold held = self.request.hold();  // inputs, run and outputs as one step
            // The input is set with the GIL held, before run_sync_infer releases the GIL for the
            // run.
            self.request.set_input_tensor(inputs);
            return run_sync_infer(self, share_outputs, decode_strings);
        },
        py::arg("inputs"), py::arg("share_outputs"), py::arg("decode_strings"), infer_tensor_doc);
    cls.def(
        "infer",
        [](InferRequestWrapper& self, const py::dict& inputs, bool share_outputs, bool decode_strings) {
            const qx::RequestHold held = self.request.hold();  // inputs, run and outputs as one step
            Common::apply_input_tensors(self.request, inputs);
            return run_sync_infer(self, share_outputs, decode_strings);
        },
        py::arg("inputs"), py::arg("share_outputs"), py::arg("decode_strings"), infer_dict_doc);
    // infer_py_inputs bound as is: all four arguments are required, and inputs takes any form that
    // set_py_inputs accepts.
    cls.def("_infer", &infer_py_inputs, py::arg("inputs"), py::arg("share_inputs"), py::arg("share_outputs"),
            py::arg("decode_strings"));
    // A static method, so it is called on the class. The lambda captures the class as a
    // py::handle, which does not keep the class object alive. It returns what
    // Common::plain_calls::method_over builds from the class, the given Python method and
    // PlainInfer.
    cls.def_static("_plain_calls_in_binding", [cls = py::handle(cls)](const py::function& method) {
        return Common::plain_calls::method_over<PlainInfer>(cls, method);
    });
    cls.def(
        "_start_async",
        [](InferRequestWrapper& self, const py::object& inputs, const py::object& userdata, bool share_inputs) {
            const qx::RequestHold held = self.request.hold();  // inputs, run and outputs as one step
            // The flag set_py_inputs returns only picks the warning text. The single form's
            // message mentions userdata, as the Tensor overload of start_async does, and the other
            // message matches the dict overload.
            const bool single =
                Common::set_py_inputs(self.request, self.inputs, inputs, share_inputs, self.input_copies.get(),
                                  self.copy_threads.get());
            // The hold is released when the lambda returns, while the started run may still be
            // going.
            start_async(self, userdata,
                        single ? "There is no callback function to pass `userdata` into!"
                               : "There is no callback function!");
        },
        py::arg("inputs"), py::arg("userdata"), py::arg("share_inputs"));
    cls.def(
        "start_async",
        [](InferRequestWrapper& self, const qx::Tensor& inputs, const py::object& userdata) {
            const qx::RequestHold held = self.request.hold();  // inputs, run and outputs as one step
            self.request.set_input_tensor(inputs);
            // The single-tensor form warns with the same text as the single case of _start_async.
            start_async(self, userdata, "There is no callback function to pass `userdata` into!");
        },
        py::arg("inputs"), py::arg("userdata"), start_async_tensor_doc);
    cls.def(
        "start_async",
        [](InferRequestWrapper& self, const py::dict& inputs, const py::object& userdata) {
            const qx::RequestHold held = self.request.hold();  // inputs, run and outputs as one step
            Common::apply_input_tensors(self.request, inputs);
            // The dict form warns with the shorter text, the same as the non-single case of
            // _start_async.
            start_async(self, userdata, "There is no callback function!");
        },
        py::arg("inputs"), py::arg("userdata"), start_async_dict_doc);
    // cancel keeps the GIL held, unlike wait and wait_for.
    cls.def(
        "cancel", [](InferRequestWrapper& self) { self.request.cancel(); }, R"(
            Cancels inference request.
        )");
    // call_guard releases the GIL for the whole lambda. Callbacks that take the GIL on a core
    // thread can therefore run while this thread blocks.
    cls.def(
        "wait",
        [](InferRequestWrapper& self) { self.request.wait(); }, py::call_guard<py::gil_scoped_release>(), R"(
            Waits for the result to become available.
            Blocks until the result becomes available.

            GIL is released while running this function.
        )");
    cls.def(
        "wait_for",
        [](InferRequestWrapper& self, int32_t timeout) {
            // timeout is an int32 count of milliseconds, and the core's ready flag is returned as
            // is.
            return self.request.wait_for(std::chrono::milliseconds(timeout));
        },
        py::call_guard<py::gil_scoped_release>(), py::arg("timeout"), R"(
            Waits for the result to become available.
            Blocks until specified timeout has elapsed or
            the result becomes available, whichever comes first.

            GIL is released while running this function.

            :param timeout: Maximum duration in milliseconds (ms) of blocking call.
            :type timeout: int
            :return: True if InferRequest is ready, False otherwise.
            :rtype: bool
        )");
    // Binds set_user_callback. The userdata given here can later be replaced by non-None userdata
    // passed to start_async.
    cls.def("set_callback", &InferRequestWrapper::set_user_callback, py::arg("callback"), py::arg("userdata"), R"(
            Sets a callback function that will be called on success or failure of asynchronous InferRequest.

            :param callback: Function defined in Python.
            :type callback: function
            :param userdata: Any data that will be passed inside callback call.
            :type userdata: Any
        )");
}

void add_tensor_access(py::class_<InferRequestWrapper, WrapperPtr>& cls) {
    // get_tensor has three forms, by name, by ConstOutput port and by non-const Output port, and
    // each returns the core tensor for pybind11 to cast.
    cls.def(
        "get_tensor",
        [](InferRequestWrapper& self, const std::string& name) { return self.request.get_tensor(name); },
        py::arg("name"), R"(
            Gets input/output tensor of InferRequest.

            :param name: Name of tensor to get.
            :type name: str
            :return: A Tensor object with given name.
            :rtype: quorvix.Tensor
        )");
    cls.def(
        "get_tensor", [](InferRequestWrapper& self, const ConstOutput& port) { return self.request.get_tensor(port); },
        py::arg("port"), R"(
            Gets input/output tensor of InferRequest.

            :param port: Port of tensor to get.
            :type port: quorvix.ConstOutput
            :return: A Tensor object for the port.
            :rtype: quorvix.Tensor
        )");
    cls.def(
        "get_tensor",
        [](InferRequestWrapper& self, const qx::Output<qx::Node>& port) { return self.request.get_tensor(port); },
        py::arg("port"), R"(
            Gets input/output tensor of InferRequest.

            :param port: Port of tensor to get.
            :type port: quorvix.Output
            :return: A Tensor object for the port.
            :rtype: quorvix.Tensor
        )");
    cls.def(
        "get_input_tensor",
        [](InferRequestWrapper& self, size_t index) { return self.request.get_input_tensor(index); },
        py::arg("index"), R"(
            Gets input tensor of InferRequest.

            :param index: An index of tensor to get.
            :type index: int
            :return: An input Tensor with index idx for the model.
                     If a tensor with specified idx is not found,
            an exception is thrown.
            :rtype: quorvix.Tensor
        )");
    // The no-argument form; pybind11 picks between the two get_input_tensor forms by argument
    // count.
    cls.def(
        "get_input_tensor", [](InferRequestWrapper& self) { return self.request.get_input_tensor(); }, R"(
            Gets input tensor of InferRequest.

            :return: An input Tensor for the model.
                     If model has several inputs, an exception is thrown.
            :rtype: quorvix.Tensor
        )");
    cls.def(
        "get_output_tensor",
        [](InferRequestWrapper& self, size_t index) { return self.request.get_output_tensor(index); },
        py::arg("index"), R"(
            Gets output tensor of InferRequest.

            :param index: An index of tensor to get.
            :type index: int
            :return: An output Tensor with index idx for the model.
                     If a tensor with specified idx is not found, an exception is thrown.
            :rtype: quorvix.Tensor
        )");
    cls.def(
        "get_output_tensor", [](InferRequestWrapper& self) { return self.request.get_output_tensor(); }, R"(
            Gets output tensor of InferRequest.

            :return: An output Tensor for the model.
                     If model has several outputs, an exception is thrown.
            :rtype: quorvix.Tensor
        )");

    cls.def(
        "set_tensor",
        [](InferRequestWrapper& self, const std::string& name, const RemoteTensorWrapper& tensor) {
            // The remote form passes the wrapper's tensor member to the same core set_tensor as
            // the plain form below. Being defined first, it is tried first for a tensor argument.
            self.request.set_tensor(name, tensor.tensor);
        },
        py::arg("name"), py::arg("tensor"), R"(
            Sets input/output tensor of InferRequest.

            :param name: Name of input/output tensor.
            :type name: str
            :param tensor: RemoteTensor object. The element_type and shape of a tensor
                           must match the model's input/output element_type and shape.
            :type tensor: quorvix.RemoteTensor
        )");
    cls.def(
        "set_tensor",
        [](InferRequestWrapper& self, const std::string& name, const qx::Tensor& tensor) {
            self.request.set_tensor(name, tensor);
        },
        py::arg("name"), py::arg("tensor"), R"(
            Sets input/output tensor of InferRequest.

            :param name: Name of input/output tensor.
            :type name: str
            :param tensor: Tensor object. The element_type and shape of a tensor
                           must match the model's input/output element_type and shape.
            :type tensor: quorvix.Tensor
        )");
    cls.def(
        "set_tensor",
        [](InferRequestWrapper& self, const ConstOutput& port, const qx::Tensor& tensor) {
            self.request.set_tensor(port, tensor);
        },
        py::arg("port"), py::arg("tensor"), R"(
            Sets input/output tensor of InferRequest.

            :param port: Port of input/output tensor.
            :type port: quorvix.ConstOutput
            :param tensor: Tensor object. The element_type and shape of a tensor
                           must match the model's input/output element_type and shape.
            :type tensor: quorvix.Tensor
        )");
    cls.def(
        "set_tensor",
        [](InferRequestWrapper& self, const qx::Output<qx::Node>& port, const qx::Tensor& tensor) {
            self.request.set_tensor(port, tensor);
        },
        py::arg("port"), py::arg("tensor"), R"(
            Sets input/output tensor of InferRequest.

            :param port: Port of input/output tensor.
            :type port: quorvix.Output
            :param tensor: Tensor object. The element_type and shape of a tensor
                           must match the model's input/output element_type and shape.
            :type tensor: quorvix.Tensor
        )");
    // index is a size_t, and the core call checks it against the model's inputs, as the docstring
    // says.
    cls.def(
        "set_input_tensor",
        [](InferRequestWrapper& self, size_t index, const qx::Tensor& tensor) {
            self.request.set_input_tensor(index, tensor);
        },
        py::arg("index"), py::arg("tensor"), R"(
            Sets input tensor of InferRequest.

            :param index: Index of input tensor. If index is greater than
                          number of model's inputs, an exception is thrown.
            :type index: int
            :param tensor: Tensor object. The element_type and shape of a tensor
                           must match with the model's input element_type and shape.
            :type tensor: quorvix.Tensor
        )");
    cls.def(
        "set_input_tensor",
        [](InferRequestWrapper& self, const qx::Tensor& tensor) { self.request.set_input_tensor(tensor); },
        py::arg("tensor"), R"(
            Sets input tensor of InferRequest with single input.
            If model has several inputs, an exception is thrown.

            :param tensor: Tensor object. The element_type and shape of a tensor
                           must match with the model's input element_type and shape.
            :type tensor: quorvix.Tensor
        )");
    cls.def(
        "set_output_tensor",
        [](InferRequestWrapper& self, size_t index, const qx::Tensor& tensor) {
            self.request.set_output_tensor(index, tensor);
        },
        py::arg("index"), py::arg("tensor"), R"(
            Sets output tensor of InferRequest.

            :param index: Index of output tensor.
            :type index: int
            :param tensor: Tensor object. The element_type and shape of a tensor
                           must match with the model's output element_type and shape.
            :type tensor: quorvix.Tensor
        )");
    cls.def(
        "set_output_tensor",
        [](InferRequestWrapper& self, const qx::Tensor& tensor) { self.request.set_output_tensor(tensor); },
        py::arg("tensor"), R"(
            Sets output tensor of InferRequest with single output.
            If model has several outputs, an exception is thrown.

            :param tensor: Tensor object. The element_type and shape of a tensor
                           must match with the model's output element_type and shape.
            :type tensor: quorvix.Tensor
        )");
}

// Used twice, as the get_profiling_info method and as the profiling_info property. Both release
// the GIL during the core query.
std::vector<qx::ProfilingInfo> profiling_info(InferRequestWrapper& self) {
    return self.request.get_profiling_info();
}

void add_queries(py::class_<InferRequestWrapper, WrapperPtr>& cls) {
    const char* profiling_doc = R"(
            Queries performance is measured per layer to get feedback on what
            is the most time-consuming operation, not all plugins provide
            meaningful data.

            GIL is released while running this function.

            :return: List of profiling information for operations in model.
            :rtype: list[quorvix.ProfilingInfo]
        )";
    cls.def("get_profiling_info", &profiling_info, py::call_guard<py::gil_scoped_release>(), profiling_doc);
    // query_state and get_profiling_info release the GIL, while reset_state and get_compiled_model
    // below keep it.
    cls.def(
        "query_state",
        [](InferRequestWrapper& self) { return self.request.query_state(); }, py::call_guard<py::gil_scoped_release>(),
        R"(
            Gets state control interface for given infer request.

            GIL is released while running this function.

            :return: List of VariableState objects.
            :rtype: list[quorvix.VariableState]
        )");
    cls.def(
        "reset_state", [](InferRequestWrapper& self) { self.request.reset_state(); }, R"(
            Resets all internal variable states for relevant infer request to
            a value specified as default for the corresponding `ReadValue` node
        )");
    cls.def(
        "get_compiled_model", [](InferRequestWrapper& self) { return self.request.get_compiled_model(); }, R"(
            Returns the compiled model.

            :return: Compiled model object.
            :rtype: quorvix.CompiledModel
        )");
    // Reads the object currently in the userdata holder, which set_callback and non-None
    // start_async userdata replace.
    cls.def_property_readonly("userdata", &InferRequestWrapper::get_userdata, R"(
            Gets currently held userdata.

            :rtype: Any
        )");
    // The lambda returns by value, so each access copies the port list before pybind11 converts
    // it.
    cls.def_property_readonly(
        "model_inputs", [](const InferRequestWrapper& self) { return self.inputs; }, R"(
            Gets all inputs of a compiled model which was used to create this InferRequest.

            :rtype: list[quorvix.ConstOutput]
        )");
    cls.def_property_readonly(
        "model_outputs", [](const InferRequestWrapper& self) { return self.outputs; }, R"(
            Gets all outputs of a compiled model which was used to create this InferRequest.

            :rtype: list[quorvix.ConstOutput]
        )");
    // A new list is built on every access through port_tensors, so it reflects the tensors the
    // request holds at that moment.
    cls.def_property_readonly(
        "input_tensors", [](InferRequestWrapper& self) { return port_tensors(self, self.inputs); }, R"(
            Gets all input tensors of this InferRequest.

            :rtype: list[quorvix.Tensor]
        )");
    cls.def_property_readonly(
        "output_tensors", [](InferRequestWrapper& self) { return port_tensors(self, self.outputs); }, R"(
            Gets all output tensors of this InferRequest.

            :rtype: list[quorvix.Tensor]
        )");
    // Milliseconds from the last recorded start and end times. It is 0 before any run, since both
    // times start at 0.
    cls.def_property_readonly("latency", &InferRequestWrapper::get_latency, R"(
            Gets latency of this InferRequest.

            :rtype: float
        )");
    // The getter is a cpp_function with its own call guard, so reading the property releases the
    // GIL like get_profiling_info does.
    cls.def_property_readonly(
        "profiling_info", py::cpp_function(&profiling_info, py::call_guard<py::gil_scoped_release>()), R"(
            Performance is measured per layer to get feedback on the most time-consuming operation.
            Not all plugins provide meaningful data!

            GIL is released while running this function.

            :return: Inference time.
            :rtype: list[quorvix.ProfilingInfo]
        )");
    // Converts the request's current output tensors without running. Outputs are not shared and
    // strings are decoded, the same as the PlainInfer defaults.
    cls.def_property_readonly(
        "results",
        [](InferRequestWrapper& self) { return results_of(self, false, true); },
        R"(
            Gets all outputs tensors of this InferRequest.

            Note: All string-based data is decoded by default.

            :return: Dictionary of results from output tensors with ports as keys.
            :rtype: dict[quorvix.ConstOutput, numpy.array]
        )");
    // Uses request_repr, so the repr lists the input and output ports.
    cls.def("__repr__", &request_repr);
}

// The threads one run of `request` may use, as its compiled model says (1 where it does not).
size_t run_thread_count(qx::InferRequest& request) {
    // Any std::exception from reading the compiled model or its properties gives 1.
    try {
        const qx::CompiledModel compiled = request.get_compiled_model();
        const int32_t threads = compiled.get_property(qx::inference_num_threads);
        const int32_t streams = compiled.get_property(qx::num_streams).to_integer();
        // Threads per stream, at least 1. For example, 8 threads and 2 streams give 4, and 2
        // threads and 4 streams give 0, raised to 1. A stream count below 1 is taken as 1.
        return static_cast<size_t>(std::max(1, threads / std::max(1, streams)));
    } catch (const std::exception&) {
        return 1;
    }
}

// An arena of `threads` threads for the requests' copies: one per count, shared by all requests,
// since copies run with the GIL held, one at a time. Never freed: arenas outlive the interpreter's
// teardown.
std::shared_ptr<const qx::ThreadArena> shared_copy_arena(size_t threads) {
    // The mutex guards the map across threads. Both static locals are initialized once, as the
    // language guarantees for function-local statics.
    static std::mutex mutex;
    // Allocated with new and never deleted, so the map's destructor, and with it the release of
    // its arenas, never runs.
    static auto* arenas = new std::map<size_t, std::shared_ptr<const qx::ThreadArena>>();
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts an empty pointer for a new count, which is filled below, while a count
    // seen before returns its arena. For example, two requests with count 4 get the same arena,
    // and one with count 1 gets another.
    auto& arena = (*arenas)[threads];
    if (!arena)
        arena = std::make_shared<const qx::ThreadArena>(threads);
    // Returned as a copy, so the map and each request hold shares of the arena.
    return arena;
}

// The threads of the request's runs where the device keeps them: just after a run (the results'
// copy) and just before one (the inputs') their workers are still or soon spinning, where the
// shared arena's have gone to sleep since the last call and must be woken one after another.
// Not owned: the arena lives as long as the compiled model, which the request keeps.
std::shared_ptr<const qx::ThreadArena> copy_arena(qx::InferRequest& request) {
    if (const qx::ThreadArena* threads = request.run_threads())
        return std::shared_ptr<const qx::ThreadArena>(std::shared_ptr<void>(), threads);
    // Without a device arena, the request falls back to the shared arena sized by
    // run_thread_count.
    return shared_copy_arena(run_thread_count(request));
}

}  // namespace

// The ports are copied, userdata moves into a GIL-safe holder, and the start and end times begin
// at 0 in shared_ptrs that callbacks can keep. copy_threads uses this->request, the member already
// moved into, because the parameter of the same name is moved from. This needs request to be
// declared before copy_threads in the class, since members initialize in declaration order.
InferRequestWrapper::InferRequestWrapper(qx::InferRequest&& request,
                                         const Ports& inputs,
                                         const Ports& outputs,
                                         bool set_default_callback,
                                         py::object&& userdata)
    : request(std::move(request)),
      inputs(inputs),
      outputs(outputs),
      userdata(Common::utils::make_gil_safe_object_holder(std::move(userdata))),
      start_time(std::make_shared<TimePoint>(0)),
      end_time(std::make_shared<TimePoint>(0)),
      copy_threads(copy_arena(this->request)) {
    if (set_default_callback) {
        // The default callback captures a copy of the end_time pointer, not the wrapper, so it
        // stays valid after the wrapper is gone.
        this->request.set_callback([end_time = end_time](std::exception_ptr failure) {
            // The end is recorded before the failure is rethrown, so a failed run still has a
            // latency.
            record(*end_time);
            Common::rethrow_request_failure(failure);
        });
    }
}

void InferRequestWrapper::set_user_callback(py::function callback, py::object userdata) {
    // userdata is stored before the callback is installed, in the same holder the new callback
    // captures.
    set_userdata(std::move(userdata));
    // From now on, start_async stores non-None userdata instead of warning.
    user_callback_set = true;
    // The callback holds shares of what it uses, not the wrapper: a request deleted while it
    // runs leaves nothing dangling.
    request.set_callback([userdata = this->userdata, end_time = end_time,
                          callback = Common::utils::make_gil_safe_function_holder(std::move(callback))](
                             std::exception_ptr failure) {
        // As in the default callback, the end time is recorded before the failure check.
        record(*end_time);
        // A non-null failure is thrown here, before the Python callback is reached.
        Common::rethrow_request_failure(failure);
        // During interpreter finalization the callback returns without taking the GIL or calling
        // Python.
        if (Common::utils::python_is_finalizing())
            return;
        // Takes the GIL on the core thread for the Python call, which is the only place the
        // callback and userdata objects are touched.
        Common::utils::CoreThreadGil gil;
        // The callback gets the object held at call time, so userdata that start_async stored
        // after set_callback is what it receives. A Python error is wrapped in
        // Common::StoredPyError.
        try {
            (*callback)(*userdata);
        } catch (const py::error_already_set& error) {
            // Kept so that every wait until the next run raises it again.
            throw Common::StoredPyError(error);
        }
    });
}

// Assigns into the existing holder instead of replacing it, so callbacks that captured the holder
// see the new object.
void InferRequestWrapper::set_userdata(py::object object) {
    *userdata = std::move(object);
}

py::object InferRequestWrapper::get_userdata() const {
    // Returns a new reference to the object in the holder.
    return *userdata;
}

double InferRequestWrapper::get_latency() const {
    // The difference of two raw counts becomes a Clock::duration, then nanoseconds, scaled by 1e-6
    // to milliseconds, so 2,500,000 ns gives 2.5. While a new run has started but not ended, the
    // start is later than the end and the value is negative.
    const Clock::duration elapsed(end_time->load() - start_time->load());
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 1e-6;
}

void InferRequestWrapper::record(TimePoint& point) {
    // Static, so callbacks can record into a captured TimePoint without the wrapper.
    point.store(now());
}

namespace Common {

std::shared_ptr<InferRequestWrapper> share_infer_request(InferRequestWrapper&& wrapper) {
    // Moves the wrapper into a new heap object whose shared_ptr has a custom deleter, used both by
    // the Python constructor and as the holder type's pointer.
    return std::shared_ptr<InferRequestWrapper>(new InferRequestWrapper(std::move(wrapper)),
                                                [](InferRequestWrapper* request) {
                                                    // PyGILState_Check tells whether this thread holds
                                                    // the GIL. If it does, the GIL is released during
                                                    // the delete and retaken when release leaves scope.
                                                    // Other threads, such as a request callback taking
                                                    // the GIL, are then not held up while the request is
                                                    // destroyed.
                                                    if (PyGILState_Check()) {
                                                        py::gil_scoped_release release;
                                                        delete request;
                                                    } else {
                                                        delete request;
                                                    }
                                                });
}

void rethrow_request_failure(const std::exception_ptr& failure) {
    // A null failure means the run succeeded, and nothing happens.
    if (!failure)
        return;
    try {
        // Only std::exception is caught and rethrown through QX_THROW with the prefix "Caught
        // exception: " and its what() text. Other exception types leave unchanged.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        QX_THROW("Caught exception: ", error.what());
    }
}

}  // namespace Common

void regclass_InferRequest(py::module m) {
    py::class_<InferRequestWrapper, WrapperPtr> cls(
        m, "InferRequest",
        "quorvix.InferRequest represents infer request which can be run in asynchronous or synchronous manners.");
    // Copy-constructs a wrapper from other. start_time and end_time are shared_ptrs, so both
    // objects record into and read the same times. The copy goes through share_infer_request for
    // its deleter.
    cls.def(py::init([](const InferRequestWrapper& other) { return Common::share_infer_request(InferRequestWrapper(other)); }),
            py::arg("other"), R"(
            Creates a new InferRequest over the same request as `other`, sharing its
            userdata and latency.

            :param other: InferRequest to share the request with.
            :type other: quorvix.InferRequest
        )");
    // Each helper registers its own methods on cls. Overloads of one name are tried in the order
    // they were added.
    add_tensor_setters(cls);
    add_runs(cls);
    add_tensor_access(cls);
    add_queries(cls);
}
