// Inference inputs and results: dicts of tensors set on requests, and requests' outputs as dicts
// of numpy arrays.

#include "core/inference_io.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <pybind11/gil_safe_call_once.h>

#include "core/remote_tensor.hpp"
#include "core/result_memory.hpp"
#include "core/tensor_conversion.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel_copy.hpp"
#include "quorvix/runtime/compiled_model.hpp"
#include "quorvix/runtime/infer_request.hpp"
#include "quorvix/runtime/plugin/output_handover.hpp"
#include "quorvix/runtime/properties.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace {

using ConstOutput = qx::Output<const qx::Node>;
using Ports = std::vector<ConstOutput>;

// An int key of an inputs dict as an index in [0, largest]; anything else is an OverflowError that
// says so, never an index wrapped around.
size_t input_index_of(const py::handle& key, int64_t largest) {
    int overflow = 0;
    const long long index = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    if (index == -1 && !overflow && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow || index < 0 || index > largest)
        throw std::overflow_error("the input index " + py::str(key).cast<std::string>() +
                                  " is outside the range [0, " + std::to_string(largest) + "]");
    return static_cast<size_t>(index);
}

// A result's copy: dense tensors of whole bytes go into a new array, their bytes copied later
// with the other results' (`regions`); the others take the general path at once.
py::array copied_result(qx::Tensor tensor, std::vector<qx::CopyRegion>& regions) {
    const qx::element::Type& type = tensor.get_element_type();
    if (type.bitwidth() < 8 || !tensor.is_continuous())
        return tensor_data_to_array(tensor, false);
    py::array result = new_result_array(type_helpers::dtype_of_element_type(type), tensor.get_shape());
    if (const size_t bytes = tensor.get_byte_size())
        regions.push_back({result.mutable_data(), tensor.data(), bytes});
    return result;
}

// A result that shares no memory with the request (`tensor` is the output's): the output's memory
// itself when the request can give it away, else a copy. Small results are copied without asking,
// which would cost more than their copy.
py::array unshared_result(qx::InferRequest& request, const ConstOutput& output, qx::Tensor tensor,
                          std::vector<qx::CopyRegion>& regions) {
    if (tensor.get_byte_size() >= qx::OutputHandover::smallest_handed_over) {
        tensor = {};  // a handle held here would keep the memory from being given away
        if (qx::Tensor handed = request.hand_over_output(output))
            return result_array_over(std::move(handed));
        tensor = request.get_tensor(output);
    }
    return copied_result(std::move(tensor), regions);
}

// One output's result. Each way returns its array: a default py::array is itself a new empty
// array, made for nothing.
py::array result_of(qx::InferRequest& request, const ConstOutput& output, bool share_outputs, bool decode_strings,
                    std::vector<qx::CopyRegion>& regions) {
    // Taken before the output is given away, the handle moves nothing.
    qx::Tensor tensor = request.get_tensor(output);
    if (tensor.get_element_type() == qx::element::string) {
        if (share_outputs)
            utils::runtime_warning("Result of a string type will be copied to QXDict!");
        return decode_strings ? string_tensor_to_str_array(tensor) : string_tensor_to_bytes_array(tensor);
    }
    if (share_outputs)
        return tensor_data_to_array(tensor, true);
    return unshared_result(request, output, std::move(tensor), regions);
}

// Integer keys first: they are the commonest, and the cheapest test.
void set_tensor_by_key(qx::InferRequest& request, const py::handle& key, const qx::Tensor& tensor) {
    if (py::isinstance<py::int_>(key))
        request.set_input_tensor(input_index_of(key, INT64_MAX), tensor);
    else if (py::isinstance<py::str>(key))
        request.set_tensor(key.cast<std::string>(), tensor);
    else if (py::isinstance<ConstOutput>(key))
        request.set_tensor(key.cast<const ConstOutput&>(), tensor);
    else
        throw py::type_error("Incompatible key type for tensor named: " + py::str(key).cast<std::string>());
}

// The index of the input that `key` names: an int in range, a tensor name or a port of an input.
std::optional<size_t> input_index_of(const Ports& inputs, const py::handle& key) {
    if (PyLong_Check(key.ptr())) {
        int overflow = 0;
        const long index = PyLong_AsLongAndOverflow(key.ptr(), &overflow);
        if (overflow == 0 && index >= 0 && static_cast<size_t>(index) < inputs.size())
            return static_cast<size_t>(index);
        PyErr_Clear();  // an index out of any range: set_tensor_by_key reports it
        return std::nullopt;
    }
    if (PyUnicode_Check(key.ptr())) {
        const auto name = key.cast<std::string>();
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i].get_names().count(name))
                return i;
        return std::nullopt;
    }
    if (py::isinstance<ConstOutput>(key)) {
        const auto& port = key.cast<const ConstOutput&>();
        const auto it = std::find(inputs.begin(), inputs.end(), port);
        if (it != inputs.end())
            return static_cast<size_t>(it - inputs.begin());
    }
    return std::nullopt;
}

// One converted input: the tensor to set, or (reused) the tensor of an earlier copy, already set.
// `copied`: the tensor is this unit's copy of `array`, free to reuse; `fill`: the array's bytes are
// still to be copied into it (with the other inputs', on the run's threads).
struct PendingInput {
    qx::Tensor tensor;
    py::object array;
    bool copied = false, reused = false, fill = false;
};

PendingInput pending_input(qx::InferRequest& request, const Ports& inputs, std::optional<size_t> index,
                           const py::object& value, const qx::element::Type& type, bool share,
                           const InputCopies* copies) {
    // An array is no tensor: the commonest input skips the slower class checks.
    const bool is_tensor = !py::isinstance<py::array>(value) &&
                           (py::isinstance<qx::Tensor>(value) || py::isinstance<RemoteTensorWrapper>(value));
    if (share || is_tensor || !index || !copies)
        return {tensor_from_py_input(value, type, share), py::none()};
    py::array array = py_input_array(value, type);
    if (*index < copies->size()) {
        const qx::Tensor& earlier = (*copies)[*index];
        // Only while the request still holds the earlier copy: a tensor set since is the caller's.
        if (earlier && dense_array_fits(array, earlier) && request.get_tensor(inputs[*index]) == earlier)
            return {earlier, std::move(array), true, true, true};
    }
    if (array_is_shareable(array))
        return {tensor_for_dense_array(array), std::move(array), true, false, true};
    qx::Tensor copy = tensor_from_py_input(array, type, false);
    return {std::move(copy), std::move(array), true, false, false};
}

// One input given to a run: its key, the input's index (none when the key names no input), its
// value and, once converted, what is to be set.
struct InputEntry {
    py::object key;
    std::optional<size_t> index;
    py::object value;
    PendingInput pending = {};
};

// The entries of set_py_inputs' `data`: a dict's items, a sequence's values by position, or the
// single value of the only input.
std::vector<InputEntry> input_entries(const Ports& inputs, const py::handle& data, bool single) {
    std::vector<InputEntry> entries;
    if (single) {
        entries.push_back({py::none(), inputs.size() == 1 ? std::optional<size_t>(0) : std::nullopt,
                           py::reinterpret_borrow<py::object>(data)});
    } else if (PyDict_Check(data.ptr())) {
        const auto dict = py::reinterpret_borrow<py::dict>(data);
        entries.reserve(dict.size());
        for (const auto& [key, value] : dict)
            entries.push_back({py::reinterpret_borrow<py::object>(key), input_index_of(inputs, key),
                               py::reinterpret_borrow<py::object>(value)});
    } else {
        const auto values = py::reinterpret_borrow<py::sequence>(data);
        entries.reserve(values.size());
        for (size_t index = 0; index < values.size(); ++index)
            entries.push_back({py::int_(index), index < inputs.size() ? std::optional<size_t>(index) : std::nullopt,
                               values[index]});
    }
    return entries;
}

}  // namespace

void apply_input_tensors(qx::InferRequest& request, const py::dict& inputs) {
    for (const auto& [key, value] : inputs)
        set_tensor_by_key(request, key, cast_to_tensor(value));
}

bool set_py_inputs(qx::InferRequest& request, const Ports& inputs, const py::handle& data, bool share,
                   InputCopies* copies, const qx::ThreadArena* copy_threads) {
    if (data.is_none())
        return false;
    const bool single = !PyDict_Check(data.ptr()) && !PyList_Check(data.ptr()) && !PyTuple_Check(data.ptr());
    std::vector<InputEntry> entries = input_entries(inputs, data, single);
    // Every value is converted before any is set, so a value that cannot be converted sets nothing.
    std::vector<bool> named(entries.size() > 1 ? inputs.size() : 0);
    for (auto& [key, index, value, pending] : entries) {
        const auto type = index ? inputs[*index].get_element_type() : qx::element::dynamic;
        // An input named twice takes new tensors: the last value set must win.
        const bool again = index && !named.empty() && named[*index];
        if (index && !named.empty())
            named[*index] = true;
        pending = pending_input(request, inputs, index, value, type, share, again ? nullptr : copies);
    }
    // The dense arrays' bytes, all at once, before any tensor is set: a refused one leaves no
    // tensor set without its values.
    std::vector<qx::CopyRegion> regions;
    for (const auto& entry : entries)
        if (const PendingInput& pending = entry.pending; pending.fill) {
            const auto dense = py::reinterpret_borrow<py::array>(pending.array);
            regions.push_back({pending.tensor.data(), dense.data(), static_cast<size_t>(dense.nbytes())});
        }
    qx::copy_regions_on(copy_threads, regions);
    for (auto& [key, index, value, pending] : entries) {
        auto& [tensor, array, copied, reused, fill] = pending;
        if (reused)
            continue;
        if (single)
            request.set_input_tensor(tensor);
        else
            set_tensor_by_key(request, key, tensor);
        // A tensor from elsewhere drops the earlier copy: its memory is not kept for nothing.
        if (copies && index) {
            copies->resize(inputs.size());
            (*copies)[*index] = copied ? tensor : qx::Tensor();
        }
    }
    return single;
}

std::map<size_t, qx::Tensor> indexed_tensors_from_dict(const py::dict& tensors) {
    std::map<size_t, qx::Tensor> indexed;
    for (const auto& [key, value] : tensors) {
        if (!py::isinstance<py::int_>(key))
            throw py::type_error("incompatible function arguments!");
        // A C int, as the setters' indices are; a negative key names no port and is refused by
        // the unsigned cast, never wrapped around to a huge index.
        const auto index = static_cast<uint32_t>(input_index_of(key, INT32_MAX));
        if (!py::isinstance<qx::Tensor>(value))
            QX_THROW("Unable to cast tensor ", index, "!");
        indexed[index] = value.cast<const qx::Tensor&>();
    }
    return indexed;
}

py::dict results_to_py_dict(qx::InferRequest& request,
                            const std::vector<ConstOutput>& outputs,
                            const py::tuple& keys,
                            bool share_outputs,
                            bool decode_strings,
                            const qx::ThreadArena* copy_threads) {
    py::dict results;
    std::vector<qx::CopyRegion> regions;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const py::array value = result_of(request, outputs[i], share_outputs, decode_strings, regions);
        if (PyDict_SetItem(results.ptr(), keys[i].ptr(), value.ptr()) != 0)
            throw py::error_already_set();
    }
    qx::copy_regions_on(copy_threads, regions);
    return results;
}

py::tuple output_keys(const std::vector<ConstOutput>& outputs) {
    py::tuple keys(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i)
        keys[i] = py::cast(outputs[i]);
    return keys;
}

py::object results_mapping(py::dict results) {
    // Made as QXDict._take makes it, without the Python calls: object.__new__, then its dict.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> mapping_class;
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> dict_name;
    const py::object& cls = mapping_class.call_once_and_store_result(
        [] { return py::module_::import("quorvix.data_helpers").attr("QXDict"); }).get_stored();
    const py::object& name = dict_name.call_once_and_store_result(
        [] { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString("_dict")); }).get_stored();
    const auto type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    auto self = py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_new(type, py::tuple().ptr(), nullptr));
    if (!self || PyObject_SetAttr(self.ptr(), name.ptr(), results.ptr()) != 0)
        throw py::error_already_set();
    return self;
}

uint32_t query_optimal_request_count(const qx::CompiledModel& compiled_model) {
    try {
        const std::string optimal = qx::optimal_number_of_infer_requests.name();
        const auto supported_properties = compiled_model.get_property(qx::supported_properties.name())
                                              .read_any_as<std::vector<qx::PropertyName>>();
        QX_ASSERT(std::find(supported_properties.begin(), supported_properties.end(), optimal) !=
                      supported_properties.end(),
                  "Can't load network: ", optimal, " is not supported!",
                  " Please specify number of infer requests directly!");
        return compiled_model.get_property(optimal).read_any_as<unsigned int>();
    } catch (const std::exception& error) {
        QX_THROW("Can't load network: ", error.what(), " Please specify number of infer requests directly!");
    }
}

}  // namespace Common
