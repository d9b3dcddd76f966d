#pragma once
// Inference inputs and results: dicts of tensors set on requests, and requests' outputs as dicts
// of numpy arrays.

#include <cstdint>
#include <map>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvix/core/node_output.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {
class CompiledModel;
class InferRequest;
class Tensor;
}  // namespace qx

namespace py = pybind11;

namespace Common {

// --- inference inputs and results -----------------------------------------------------------

// Sets every entry of an inputs dict on the request, in the dict's order: a ConstOutput key by
// port, a str key by tensor name, an int key by input index (a negative one raises the binding
// library's cast error). Values are Tensor objects. Entries set before a failing one stay set.
void apply_input_tensors(qx::InferRequest& request, const py::dict& inputs);
// An {index: Tensor} dict as a map in ascending index order. Keys must be non-negative C ints.
// Sets the inputs of one run, given as the package's calls take them, on the request whose
// model has the input ports `inputs`. A dict keeps its keys (as apply_input_tensors), a list or
// tuple gives one value per input by index, any other value is the only input, None sets
// nothing. Values become tensors by tensor_from_py_input, in the element type of the input their
// key names; all are converted before the first is set. Returns whether `data` was the single
// value of the only input.
//
// `copies`, when given, keeps by input index the tensors made for copied arrays, so that a later
// array of the same type and shape is copied into the same memory (no new allocation, no page
// faults) while the request still uses that tensor; tensors set by the caller are never
// written. Arrays copied into such tensors are copied on the threads of `copy_threads`, when
// given.
using InputCopies = std::vector<qx::Tensor>;
bool set_py_inputs(qx::InferRequest& request,
                   const std::vector<qx::Output<const qx::Node>>& inputs,
                   const py::handle& data,
                   bool share,
                   InputCopies* copies = nullptr,
                   const qx::ThreadArena* copy_threads = nullptr);
std::map<size_t, qx::Tensor> indexed_tensors_from_dict(const py::dict& tensors);
// {ConstOutput: numpy array} for the request's tensors of `outputs`, in that order: views of the
// tensors' memory when `share_outputs`, else copies; string results are always copies (str
// arrays when `decode_strings`, else bytes). `keys` holds the Python objects of `outputs`, made
// once by output_keys. Copies are made on the threads of `copy_threads`, when given.
py::dict results_to_py_dict(qx::InferRequest& request,
                            const std::vector<qx::Output<const qx::Node>>& outputs,
                            const py::tuple& keys,
                            bool share_outputs,
                            bool decode_strings,
                            const qx::ThreadArena* copy_threads = nullptr);
// The ConstOutput objects of `outputs`, to be kept as the keys of every result dict.
py::tuple output_keys(const std::vector<qx::Output<const qx::Node>>& outputs);
// The package's QXDict over `results`, which it takes over without a copy.
py::object results_mapping(py::dict results);
// The compiled model's OPTIMAL_NUMBER_OF_INFER_REQUESTS; "Can't load network: ..." when the
// device does not report one.
uint32_t query_optimal_request_count(const qx::CompiledModel& compiled_model);

}  // namespace Common
