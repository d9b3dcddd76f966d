// CompiledModel: the Python class over qx::CompiledModel. Requests are created, runtime models
// read and models exported with the GIL released; an export is made in native memory first and
// then written into the Python io.BytesIO with the GIL held.

#include "core/compiled_model.hpp"

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "core/infer_request.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/runtime/compiled_model.hpp"
#include "utils/out_py_buffer.hpp"
#include "utils/property_map.hpp"
#include "utils/utils.hpp"

namespace {

using ConstOutput = qx::Output<const qx::Node>;
using CompiledModelClass = py::class_<qx::CompiledModel, std::shared_ptr<qx::CompiledModel>>;

// The request is created with the GIL released, then wrapped together with this model's current
// input and output port lists and handed to Python as a shared pointer.
std::shared_ptr<InferRequestWrapper> create_infer_request(qx::CompiledModel& self) {
    // The lambda captures self by reference, which is sound because the call returns before this
    // function does.
    qx::InferRequest request = Common::utils::call_without_gil([&self] { return self.create_infer_request(); });
    return Common::share_infer_request(InferRequestWrapper(std::move(request), self.inputs(), self.outputs()));
}

// What the core writes during an export, one piece per write, kept in native memory so that the
// export runs with the GIL released. The pieces then go to the Python stream one write each, as
// if the core had written there itself.
class ExportPieces : public std::streambuf {
public:
    // Each write by the core adds one entry here, and the order of entries is the order in which
    // the writes happened.
    std::vector<std::string> pieces;

protected:
    // No put area is ever set, so every single-character write arrives here. An EOF argument is
    // only a flush request: nothing is stored, and not_eof returns a non-EOF value so the stream
    // sees success.
    int_type overflow(int_type character) override {
        if (!traits_type::eq_int_type(character, traits_type::eof()))
            pieces.emplace_back(1, traits_type::to_char_type(character));
        return traits_type::not_eof(character);
    }
    // Bulk writes land here and are stored whole. Returning the full count tells the ostream that
    // nothing was lost, so it does not set badbit.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        pieces.emplace_back(data, static_cast<size_t>(count));
        return count;
    }
};

// Exports the model with the GIL released, then writes it into `stream` from its current
// position, flushes and rewinds it.
void export_into(const qx::CompiledModel& self, const py::object& stream) {
    // The pieces must outlive the ostream inside the lambda, and they are read after the GIL is
    // taken back.
    ExportPieces exported;
    // Nothing inside this lambda touches a Python object, which is what lets it run without the
    // GIL.
    Common::utils::call_without_gil([&] {
        std::ostream native(&exported);
        self.export_model(native);
    });
    // Back under the GIL, this buffer forwards writes to the Python stream starting from its
    // current position.
    Common::utils::OutPyBuffer buffer(stream);
    std::ostream out(&buffer);
    // A failing Python write stops the copy, and its error reaches the caller instead of
    // leaving a silently truncated stream.
    out.exceptions(std::ios::badbit);
    // Each stored piece is replayed as one write, so the Python stream sees the same write
    // boundaries the core produced.
    for (const std::string& piece : exported.pieces)
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The native flush runs first so that anything held in the buffer reaches the Python stream.
    // The Python flush and the rewind come after it.
    out.flush();
    stream.attr("flush")();
    // Rewinding to 0 lets the caller call read() straight away, although that also covers any
    // bytes that were before the old position.
    stream.attr("seek")(0);
}

// Self arrives as a Python object so that a Python subclass's own name appears in the repr. The
// cast then reaches the C++ model.
std::string compiled_model_repr(const py::object& self) {
    const auto& compiled = self.cast<const qx::CompiledModel&>();
    // The result reads "<Name:\ninputs[\n" + port reprs + "\n]\noutputs[\n" + port reprs + "\n]>",
    // with an empty block when there are no ports.
    return "<" + Common::py_class_name(self) + ":\ninputs[\n" + Common::join_output_reprs(compiled.inputs()) +
           "\n]\noutputs[\n" + Common::join_output_reprs(compiled.outputs()) + "\n]>";
}

// This example is appended to the docstring of the no-argument export_model overload.
const char* const export_example = R"(

            .. code-block:: python

                user_stream = compiled.export_model()

                with open('./my_model', 'wb') as f:
                    f.write(user_stream.getvalue())

                # ...

                new_compiled = core.import_model(user_stream, "CPU")
        )";

void add_requests_and_export(CompiledModelClass& cls) {
    cls.def("create_infer_request", &create_infer_request, R"(
            Creates an inference request object used to infer the compiled model.
            The created request has allocated input and output tensors.

            :return: New InferRequest object.
            :rtype: quorvix.InferRequest
        )");
    cls.def(
        "export_model",
        [](const qx::CompiledModel& self) {
            // Each call creates a fresh, empty BytesIO, so the export starts at offset 0 and the
            // rewind returns to it.
            py::object stream = py::module_::import("io").attr("BytesIO")();
            export_into(self, stream);
            return stream;
        },
        (std::string(R"(
            Exports the compiled model to bytes/output stream.

            GIL is released while running this function.

            :return: io.BytesIO object, rewound to its start, that contains this compiled model.
            :rtype: io.BytesIO)") + export_example).c_str());
    // This second overload shares the name, and pybind11 tries the overloads in registration
    // order, so a call with no arguments still matches the first one.
    cls.def(
        "export_model",
        [](const qx::CompiledModel& self, const py::object& model_stream) {
            // io is imported on every call, and the isinstance check accepts BytesIO subclasses as
            // well.
            if (!py::isinstance(model_stream, py::module_::import("io").attr("BytesIO")))
                throw py::type_error("CompiledModel.export_model(model_stream) incompatible function argument: "
                                     "`model_stream` must be an io.BytesIO object but " +
                                     py::repr(model_stream).cast<std::string>() + "` provided");
            // Writing starts at the stream's current position, so content before that position
            // stays in place.
            export_into(self, model_stream);
        },
        py::arg("model_stream"), R"(
            Exports the compiled model to bytes/output stream.

            Advanced version of `export_model`. It utilizes, streams from the standard
            Python library `io`.

            Function performs flushing of the stream, writes to it, and then rewinds
            the stream to the beginning (using seek(0)).

            GIL is released while running this function.

            :param model_stream: A stream object to which the model will be serialized.
            :type model_stream: io.BytesIO
            :rtype: None

            .. code-block:: python

                user_stream = io.BytesIO()
                compiled.export_model(user_stream)

                with open('./my_model', 'wb') as f:
                    f.write(user_stream.getvalue()) # or read() if seek(0) was applied before

                # ...

                new_compiled = core.import_model(user_stream, "CPU")
        )");
}

void add_properties(CompiledModelClass& cls) {
    cls.def(
        "set_property",
        [](qx::CompiledModel& self, const std::map<std::string, py::object>& properties) {
            // The whole dict is converted into the core's property map and set in a single call.
            self.set_property(Common::utils::any_map_from_properties(properties));
        },
        py::arg("properties"), R"(
            Sets properties for current compiled model.

            :param properties: dict of pairs: (property name, property value)
            :type properties: dict
            :rtype: None
        )");
    cls.def(
        "set_property",
        [](qx::CompiledModel& self, const std::pair<std::string, py::object>& property) {
            // A single (name, value) pair becomes a map with one entry, and its value is converted
            // the same way dict values are.
            self.set_property({{property.first, Common::utils::any_from_py_object(property.second)}});
        },
        py::arg("property"), R"(
            Sets properties for current compiled model.

            :param property: tuple of (property name, matching property value).
            :type property: tuple
        )");
    cls.def(
        "get_property",
        [](const qx::CompiledModel& self, const std::string& property) {
            // The core's value is converted back into a matching Python object.
            return Common::utils::py_object_from_any(self.get_property(property));
        },
        py::arg("property"), R"(
            Gets properties for current compiled model.

            :param name: Property name.
            :type name: str
            :rtype: Any
        )");
    // The const pointer is cast away so Python receives an ordinary Model. The GIL is released for
    // the device query.
    cls.def(
        "get_runtime_model",
        [](const qx::CompiledModel& self) { return std::const_pointer_cast<qx::Model>(self.get_runtime_model()); },
        py::call_guard<py::gil_scoped_release>(), R"(
            Gets runtime model information from a device.

            This object (returned model) represents the internal device-specific model
            which is optimized for the particular accelerator. It contains device-specific nodes,
            runtime information, and can be used only to understand how the source model
            is optimized and which kernels, element types, and layouts are selected.

            :return: Model, containing Executable Graph information.
            :rtype: quorvix.Model
        )");
    // The member function is bound directly, and the call guard releases the GIL while it runs.
    cls.def("release_memory", &qx::CompiledModel::release_memory, py::call_guard<py::gil_scoped_release>(), R"(
            Release intermediate memory.

            This method forces the Compiled model to release memory allocated for intermediate structures,
            e.g. caches, tensors, temporal buffers etc., when possible
        )");
}

// `inputs`/`outputs` and the single-port getters; `kind` is "input" or "output".
template <class List, class Single, class ByIndex, class ByName>
void add_ports(CompiledModelClass& cls, const std::string& kind, List list, Single single, ByIndex by_index,
               ByName by_name) {
    // The docstrings are built from kind, so "input" gives "Gets all inputs of a compiled model."
    // with ":return: Inputs".
    const std::string all_doc = "\n            Gets all " + kind + "s of a compiled model.\n\n            :return: " +
                                (kind == "input" ? "Inputs" : "Outputs") + " of a compiled model.\n" +
                                "            :rtype: list[quorvix.ConstOutput]\n        ";
    const std::string list_name = kind + "s";
    // The read-only property's name is the plural of kind: "inputs" or "outputs".
    cls.def_property_readonly(list_name.c_str(), list, all_doc.c_str());
    const std::string single_doc = "\n            Gets a single " + kind +
                                   " of a compiled model.\n            If " +
                                   (kind == "input" ? "a" : "the") + " model has more than one " + kind +
                                   ", this method throws an exception.\n\n            :return: A compiled model " +
                                   kind + ".\n            :rtype: quorvix.ConstOutput\n        ";
    // Three overloads share this name: no argument, index and tensor_name. pybind11 picks one from
    // the argument types, so an int selects the index overload and a str selects the name
    // overload.
    cls.def(kind.c_str(), single, single_doc.c_str());
    const std::string index_doc = "\n            Gets " + kind + " of a compiled model identified by an index.\n" +
                                  "            If the " + kind +
                                  " with given index is not found, this method throws an exception.\n\n" +
                                  "            :param index: An " + kind + " index.\n" +
                                  "            :type index: int\n            :return: A compiled model " + kind +
                                  ".\n            :rtype: quorvix.ConstOutput\n        ";
    cls.def(kind.c_str(), by_index, py::arg("index"), index_doc.c_str());
    const std::string name_doc = "\n            Gets " + kind + " of a compiled model identified by a tensor_name.\n" +
                                 "            If the " + kind +
                                 " with given tensor name is not found, this method throws an exception.\n\n" +
                                 "            :param tensor_name: An " + kind + " tensor name.\n" +
                                 "            :type tensor_name: str\n            :return: A compiled model " +
                                 kind + ".\n            :rtype: quorvix.ConstOutput\n        ";
    cls.def(kind.c_str(), by_name, py::arg("tensor_name"), name_doc.c_str());
}

}  // namespace

// The class is registered first, then its constructor, requests and export, properties, ports and
// finally __repr__.
void regclass_CompiledModel(py::module m) {
    CompiledModelClass cls(m, "CompiledModel",
                           "quorvix.CompiledModel represents Model that is compiled for a specific device by applying "
                           "multiple optimization transformations, then mapping to compute kernels.");
    // The copy constructor makes a new qx::CompiledModel from other, owned by a new shared
    // pointer.
    cls.def(py::init([](const qx::CompiledModel& other) { return std::make_shared<qx::CompiledModel>(other); }),
            py::arg("other"));
    add_requests_and_export(cls);
    add_properties(cls);
    // Each lambda fixes its return type to ConstOutput, so Python receives ConstOutput objects
    // from every single-port getter.
    add_ports(
        cls, "input", &qx::CompiledModel::inputs,
        [](const qx::CompiledModel& self) -> ConstOutput { return self.input(); },
        [](const qx::CompiledModel& self, size_t index) -> ConstOutput { return self.input(index); },
        [](const qx::CompiledModel& self, const std::string& name) -> ConstOutput { return self.input(name); });
    add_ports(
        cls, "output", &qx::CompiledModel::outputs,
        [](const qx::CompiledModel& self) -> ConstOutput { return self.output(); },
        [](const qx::CompiledModel& self, size_t index) -> ConstOutput { return self.output(index); },
        [](const qx::CompiledModel& self, const std::string& name) -> ConstOutput { return self.output(name); });
    // The repr is given a Python object rather than the C++ reference, so that the subclass name
    // can be read from it.
    cls.def("__repr__", &compiled_model_repr);
}
