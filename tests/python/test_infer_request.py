import gc
import inspect
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest
import torch

import quorvix as qx
from quorvix import _pyquorvix as native

import runtime_models as rm
from call_arguments import X, assert_same_type_error, with_input

CAST_ERROR = "Unable to cast Python instance of type"


@pytest.fixture(scope="module")
def pair(core):
    net = rm.two_in_two_out()
    return net, core.compile_model(net.model, "CPU", {})


def sample(shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def evaluate(model, *arrays):
    outputs = qx.TensorVector()
    assert model.evaluate(outputs, qx.TensorVector([qx.Tensor(a) for a in arrays]))
    return [t.data.copy() for t in outputs]


# --- results against outside truth --------------------------------------------------------------

def test_mlp_equals_numpy_and_model_evaluate(compiled_mlp, mlp):
    x = sample(mlp.input_shape)
    result = compiled_mlp.create_infer_request().infer({0: x})[0]
    np.testing.assert_allclose(result, mlp.reference(x), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(result, evaluate(mlp.model, x)[0], rtol=1e-6, atol=1e-6)


def test_cnn_equals_torch_with_the_same_weights(core):
    net = rm.cnn()
    kernel, bias, dense, dense_bias = (torch.from_numpy(w) for w in net.weights)
    x = sample((2, 3, 8, 8))
    with torch.no_grad():
        features = torch.relu(torch.nn.functional.conv2d(torch.from_numpy(x), kernel, stride=2, padding=(1, 1)) + bias)
        expected = (features[:, :, :4, :4].flatten(1) @ dense + dense_bias).numpy()
    result = core.compile_model(net.model, "CPU", {})(x)["logits"]
    np.testing.assert_allclose(result, expected, rtol=1e-4, atol=1e-4)


def input_forms(request, a, b):
    """Every way of handing two inputs to a request, as (name, call) pairs."""
    ports = request.model_inputs
    return [
        ("ports", lambda: request.infer({ports[0]: qx.Tensor(a), ports[1]: qx.Tensor(b)})),
        ("names", lambda: request.infer({"a": qx.Tensor(a), "b": qx.Tensor(b)})),
        ("indices", lambda: request.infer({0: qx.Tensor(a), 1: qx.Tensor(b)})),
        ("numpy dict", lambda: request.infer({"a": a, 1: b})),
        ("numpy list", lambda: request.infer([a, b])),
        ("python lists", lambda: request.infer({0: a.tolist(), 1: b.tolist()})),
        ("shared numpy", lambda: request.infer([a, b], share_inputs=True)),
        ("set_tensor", lambda: (request.set_tensor("a", qx.Tensor(a)), request.set_tensor(ports[1], qx.Tensor(b)),
                                request.infer())[-1]),
        ("set_input_tensor", lambda: (request.set_input_tensor(0, qx.Tensor(a)),
                                      request.set_input_tensor(1, qx.Tensor(b)), request.infer({}))[-1]),
        ("set_input_tensors", lambda: (request.set_input_tensors({1: qx.Tensor(b), 0: qx.Tensor(a)}),
                                       request.infer())[-1]),
        ("set_tensors dict", lambda: (request.set_tensors({"a": qx.Tensor(a), 1: qx.Tensor(b)}), request.infer())[-1]),
    ]


def test_every_input_form_gives_the_same_results(pair):
    net, compiled = pair
    a, b = sample((2, 3), 1), sample((2, 3), 2)
    expected_sum, expected_product = net.reference(a, b)
    request = compiled.create_infer_request()
    for name, run in input_forms(request, a, b):
        results = run()
        assert isinstance(results, qx.QXDict), name
        np.testing.assert_allclose(results["sum"], expected_sum, rtol=1e-6, err_msg=name)
        np.testing.assert_allclose(results[1], expected_product, rtol=1e-6, err_msg=name)
        request.set_input_tensor(0, qx.Tensor(np.zeros((2, 3), np.float32)))  # nothing carries over by accident


def test_single_input_forms(compiled_mlp, mlp):
    x = sample(mlp.input_shape)
    request = compiled_mlp.create_infer_request()
    expected = mlp.reference(x)
    for run in (lambda: request.infer(qx.Tensor(x)), lambda: request.infer(x),
                lambda: request.infer(x.astype(np.float64)), lambda: compiled_mlp(x),
                lambda: native.InferRequest.infer(request, qx.Tensor(x), False, True)):
        np.testing.assert_allclose(list(run().values())[0], expected, rtol=1e-5, atol=1e-5)


def test_results_find_outputs_by_port_index_and_name(pair):
    net, compiled = pair
    a, b = sample((2, 3), 1), sample((2, 3), 2)
    results = compiled({"a": a, "b": b})
    ports = compiled.outputs
    assert list(results) == ports and len(results) == 2
    for key in (ports[1], 1, -1, "product", net.model.output(1)):
        assert key in results
        np.testing.assert_array_equal(results[key], results.to_tuple()[1])
    assert results.names() == ({"sum"}, {"product"})
    assert "missing" not in results and 2 not in results
    with pytest.raises(KeyError):
        results["missing"]


def test_raw_results_are_a_dict_keyed_by_const_output(pair):
    _, compiled = pair
    request = compiled.create_infer_request()
    raw = native.InferRequest.infer(request, {0: qx.Tensor(sample((2, 3))), 1: qx.Tensor(sample((2, 3)))}, False, True)
    assert type(raw) is dict
    assert [type(k) for k in raw] == [qx.ConstOutput, qx.ConstOutput]
    assert list(raw) == compiled.outputs
    assert request.results.keys() == raw.keys()
    for array, again in zip(raw.values(), request.results.values()):
        np.testing.assert_array_equal(array, again)


def test_share_outputs_gives_views_of_the_output_tensors(compiled_mlp, mlp):
    request = compiled_mlp.create_infer_request()
    x = sample(mlp.input_shape)
    shared = request.infer(x, share_outputs=True)[0]
    copied = request.infer(x)[0]
    output = request.get_output_tensor().data
    assert np.shares_memory(shared, output) and shared.flags.writeable
    assert isinstance(shared.base, qx.Tensor)
    assert not np.shares_memory(copied, output) and copied.flags.owndata
    request.infer(x + 1, share_outputs=True)
    np.testing.assert_array_equal(shared, request.get_output_tensor().data)  # the next run writes into the view
    assert not np.array_equal(copied, shared)


# --- the call's arguments -----------------------------------------------------------------------

def signature_reference(self, inputs=None, share_inputs=False, share_outputs=False, *, decode_strings=True):
    """The signature the package documents for infer, bound by Python itself: the reference for
    what a call accepts and for the errors of a call it refuses."""
    return inputs, share_inputs, share_outputs, decode_strings


signature_reference.__qualname__ = "InferRequest.infer"

# Calls that run: plain ones (the binding's own path) and ones whose flags are not bools (the
# package's Python method converts them).
ACCEPTED_CALLS = {
    "one value": ((X,), {}),
    "dict": (({0: X},), {}),
    "three positional": ((X, False, False), {}),
    "inputs by keyword": ((), {"inputs": X}),
    "keywords in any order": ((), {"decode_strings": False, "share_outputs": False, "inputs": X, "share_inputs": True}),
    "positional and keywords": ((X, True), {"decode_strings": True}),
    "ints for flags": ((X, 1, 0), {}),
    "numpy bools for flags": ((X,), {"share_inputs": np.bool_(False), "share_outputs": np.bool_(False)}),
}


@pytest.mark.parametrize(("args", "kwargs"), ACCEPTED_CALLS.values(), ids=ACCEPTED_CALLS.keys())
def test_every_accepted_call_gives_the_runs_own_results(compiled_mlp, mlp, args, kwargs):
    request = compiled_mlp.create_infer_request()
    x, later = sample(mlp.input_shape), sample(mlp.input_shape, seed=2)
    args, kwargs = with_input(args, x), with_input(kwargs, x)
    signature_reference(request, *args, **kwargs)  # Python takes the call too
    results = request.infer(*args, **kwargs)
    assert isinstance(results, qx.QXDict)
    np.testing.assert_allclose(results[0], mlp.reference(x), rtol=1e-5, atol=1e-5)
    assert results[0].flags.owndata and not np.shares_memory(results[0], request.get_output_tensor().data)
    request.infer(*with_input(args, later), **with_input(kwargs, later))
    np.testing.assert_allclose(results[0], mlp.reference(x), rtol=1e-5, atol=1e-5)  # not the next run's


REFUSED_CALLS = {
    "decode_strings positional": ((X, False, False, True), {}),
    "five positional": ((X, False, False, True, True), {}),
    "inputs twice": ((X,), {"inputs": X}),
    "share_inputs twice": ((X, False), {"share_inputs": True}),
    "unknown keyword": ((X,), {"share": True}),
    "unknown keyword with known ones": ((), {"inputs": X, "decode_strings": True, "outputs": None}),
}


@pytest.mark.parametrize(("args", "kwargs"), REFUSED_CALLS.values(), ids=REFUSED_CALLS.keys())
def test_refused_calls_raise_what_python_raises_for_the_signature(compiled_mlp, mlp, args, kwargs):
    request = compiled_mlp.create_infer_request()
    x = sample(mlp.input_shape)
    args, kwargs = with_input(args, x), with_input(kwargs, x)
    assert_same_type_error(lambda: signature_reference(request, *args, **kwargs),
                           lambda: request.infer(*args, **kwargs))
    np.testing.assert_allclose(request.infer(x)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)  # still usable


def test_flags_the_binding_cannot_convert_raise_its_error(compiled_mlp, mlp):
    request = compiled_mlp.create_infer_request()
    x = sample(mlp.input_shape)
    assert_same_type_error(lambda: native.InferRequest._infer(request, x, False, "yes", True),
                           lambda: request.infer(x, share_outputs="yes"))


def test_infer_keeps_its_signature_and_text(compiled_mlp):
    assert inspect.signature(qx.InferRequest.infer) == inspect.signature(signature_reference)
    assert qx.InferRequest.infer.__name__ == "infer"
    assert "Runs the model on `inputs`" in qx.InferRequest.infer.__doc__


def test_infer_through_a_subclass_and_super(compiled_mlp, mlp):
    class Counting(qx.InferRequest):
        calls = 0

        def infer(self, *args, **kwargs):
            Counting.calls += 1
            return super().infer(*args, **kwargs)

    request = Counting(compiled_mlp.create_infer_request())
    x = sample(mlp.input_shape)
    np.testing.assert_allclose(request.infer(x, share_outputs=False)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(qx.InferRequest.infer(request, {0: x})[0], mlp.reference(x), rtol=1e-5, atol=1e-5)
    assert Counting.calls == 1


def test_plain_calls_from_threads_give_each_threads_results(compiled_mlp, mlp):
    failures = []

    def calls(seed):
        request = compiled_mlp.create_infer_request()
        for i in range(200):
            x = sample(mlp.input_shape, seed=seed * 1000 + i)
            got = request.infer(inputs={"x": x}, share_outputs=False)[0]
            if not np.allclose(got, mlp.reference(x), rtol=1e-5, atol=1e-5):
                failures.append((seed, i))

    threads = [threading.Thread(target=calls, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures


def test_large_results_stay_each_runs_own(core):
    # Copied results of a few hundred KB stay each run's own, views of share_outputs follow the
    # runs, and a caller's output tensor still gets them.
    shape = (2, 32768)
    net = rm.two_in_two_out(shape)
    request = core.compile_model(net.model, "CPU", {}).create_infer_request()
    a, b = sample(shape, 1), sample(shape, 2)
    first, second = request.infer([a, b]), request.infer([a + 1, b])
    for results, x in ((first, a), (second, a + 1)):
        for got, expected in zip(results.to_tuple(), net.reference(x, b)):
            np.testing.assert_array_equal(got, expected)
            assert got.flags.owndata and got.flags.writeable
    assert not np.shares_memory(first[0], second[0])
    np.testing.assert_array_equal(request.get_output_tensor(0).data, second[0])
    np.testing.assert_array_equal(request.get_input_tensor(0).data, a + 1)

    shared = request.infer([a, b], share_outputs=True)[0]
    request.infer([b, b], share_outputs=True)
    np.testing.assert_array_equal(shared, b + b)
    np.testing.assert_array_equal(second[0], a + 1 + b)

    mine = qx.Tensor(np.zeros(shape, np.float32))
    request.set_output_tensor(0, mine)
    for x in (a, b):
        result = request.infer([x, b])[0]
        np.testing.assert_array_equal(mine.data, x + b)
        np.testing.assert_array_equal(result, x + b)
        assert not np.shares_memory(result, mine.data)


@pytest.mark.parametrize("shape", [(2, 8192), (2, 32768)])  # 64 KB and 256 KB results
def test_output_tensors_held_across_runs_receive_each_runs_results(core, shape):
    # Callers keep a request's output tensors across runs: a run that returns copies still writes
    # its results into them.
    net = rm.two_in_two_out(shape)
    request = core.compile_model(net.model, "CPU", {}).create_infer_request()
    a, b = sample(shape, 1), sample(shape, 2)
    request.infer([a, b])
    held = [request.get_output_tensor(i) for i in range(2)]
    for x in (a + 1, b):
        results = request.infer([x, b])
        for tensor, got, expected in zip(held, results.to_tuple(), net.reference(x, b)):
            np.testing.assert_array_equal(tensor.data, expected)
            np.testing.assert_array_equal(got, expected)


# Equal, then a little longer each run: 1.2 MB, and 130 KB (above the heap's trim threshold, which
# handed such results' pages back to the system on every run).
@pytest.mark.parametrize("sizes", [(300_000, 300_000, 301_000, 302_500, 302_500),
                                   (32_800, 32_800, 32_900, 33_200, 33_200)])
def test_large_results_own_their_data_run_after_run(core, sizes):
    """Results of 64 KB and more take memory kept from earlier results, also as they grow a little
    from run to run; each still owns its data, stays as it was while later runs write theirs, and
    numpy can free or resize it."""
    dynamic = core.compile_model(rm.dynamic_add(), "CPU")
    request = dynamic.create_infer_request()
    a = sample((max(sizes),), seed=2)

    def run(step):
        size = sizes[step]
        return request.infer({"a": a[:size], "b": np.full(size, step, np.float32)})[0]

    kept = []
    for step in range(4):
        kept.append(run(step))
        if step in (1, 2):
            del kept[0]  # its memory may serve the next result
    for step, result in zip(range(2, 4), kept):
        assert result.flags.owndata and result.flags.writeable and result.base is None
        np.testing.assert_array_equal(result, a[:sizes[step]] + step)
    assert not np.shares_memory(kept[0], kept[1])
    # Cut by numpy, then freed: the next result, a little longer, may take its memory.
    kept[1].resize((sizes[2],), refcheck=False)
    np.testing.assert_array_equal(kept[1], a[:sizes[2]] + 3)
    del kept[1]
    np.testing.assert_array_equal(run(4), a[:sizes[4]] + 4)
    kept[0].resize((10,), refcheck=False)
    np.testing.assert_array_equal(kept[0], a[:10] + 2)
    # Arrays made elsewhere take numpy's own memory again.
    assert np._core.multiarray.get_handler_name() == np._core.multiarray.get_handler_name(np.zeros(3))
    assert np._core.multiarray.get_handler_name(kept[0]) != np._core.multiarray.get_handler_name()


# --- large results given away instead of copied ---------------------------------------------------
# A result of 64 KB and more that the request alone holds becomes the returned array's own memory;
# the next run writes elsewhere while the array lives. None of it shows to the caller.

BIG = (2, 32768)  # 256 KB results


def test_results_held_at_once_keep_each_runs_values(core):
    net = rm.two_in_two_out(BIG)
    request = core.compile_model(net.model, "CPU", {}).create_infer_request()
    b = sample(BIG, 2)
    inputs = [sample(BIG, seed) for seed in range(10, 16)]  # more runs held than spare memory
    held = [request.infer([x, b]).to_tuple() for x in inputs]
    for results, x in zip(held, inputs):
        for got, expected in zip(results, net.reference(x, b)):
            np.testing.assert_array_equal(got, expected)
            assert got.flags.owndata and got.flags.writeable and got.base is None
    arrays = [array for results in held for array in results]
    assert not any(np.shares_memory(p, q) for i, p in enumerate(arrays) for q in arrays[i + 1:])


def test_results_and_output_tensors_after_runs(core):
    # A result held while the next run goes keeps its values; the output tensor shows each run's
    # results, also a tensor taken after a run and held over the next one; a caller's writes to a
    # result reach neither.
    net = rm.two_in_two_out(BIG)
    request = core.compile_model(net.model, "CPU", {}).create_infer_request()
    a, b = sample(BIG, 1), sample(BIG, 2)
    first = request.infer([a, b])[0]
    np.testing.assert_array_equal(request.get_output_tensor(0).data, a + b)
    taken_after = request.get_output_tensor(0)
    second = request.infer([b, b])[0]
    np.testing.assert_array_equal(first, a + b)
    np.testing.assert_array_equal(taken_after.data, b + b)
    np.testing.assert_array_equal(second, b + b)
    del taken_after
    third = request.infer([a, a])[0]
    second[:] = 0
    np.testing.assert_array_equal(request.get_output_tensor(0).data, a + a)
    np.testing.assert_array_equal(third, a + a)
    np.testing.assert_array_equal(first, a + b)


def test_shared_results_after_results_given_away(core):
    net = rm.two_in_two_out(BIG)
    request = core.compile_model(net.model, "CPU", {}).create_infer_request()
    a, b = sample(BIG, 1), sample(BIG, 2)
    given = request.infer([a, b])[0]
    shared = request.infer([b, b], share_outputs=True)[0]
    assert np.shares_memory(shared, request.get_output_tensor(0).data)
    assert not np.shares_memory(shared, given)
    request.infer([a, a], share_outputs=True)
    np.testing.assert_array_equal(shared, a + a)  # the next run writes into the view
    np.testing.assert_array_equal(given, a + b)


# Every way a caller reaches an output tensor after its results were given away.
OUTPUT_TENSOR_GETTERS = {
    "get_output_tensor(0)": lambda request: request.get_output_tensor(0),
    "get_tensor(name)": lambda request: request.get_tensor("sum"),
    "get_tensor(port)": lambda request: request.get_tensor(request.model_outputs[0]),
    "output_tensors": lambda request: request.output_tensors[0],
}


def given_result_and_request(core):
    net = rm.two_in_two_out(BIG)
    request = core.compile_model(net.model, "CPU", {}).create_infer_request()
    a, b = sample(BIG, 1), sample(BIG, 2)
    return request.infer([a, b])[0], request, a, b


@pytest.mark.parametrize("getter", OUTPUT_TENSOR_GETTERS.values(), ids=OUTPUT_TENSOR_GETTERS.keys())
def test_writes_into_output_tensor_miss_the_result_given(core, getter):
    given, request, a, b = given_result_and_request(core)
    data = getter(request).data
    np.testing.assert_array_equal(data, a + b)
    assert not np.shares_memory(data, given)
    data[:] = 0
    np.testing.assert_array_equal(given, a + b)


@pytest.mark.parametrize("getter", OUTPUT_TENSOR_GETTERS.values(), ids=OUTPUT_TENSOR_GETTERS.keys())
def test_array_of_output_tensor_follows_later_runs(core, getter):
    given, request, a, b = given_result_and_request(core)
    tensor = getter(request)
    data = tensor.data
    request.infer([b, b])
    np.testing.assert_array_equal(data, b + b)
    np.testing.assert_array_equal(tensor.data, b + b)
    np.testing.assert_array_equal(getter(request).data, b + b)
    np.testing.assert_array_equal(given, a + b)


def test_output_tensor_after_a_spare_of_another_shape(core):
    # The output moves onto the block of a result of another size and takes its own shape there.
    request = core.compile_model(rm.dynamic_add(), "CPU").create_infer_request()
    small, large = sample(20_000, 1), sample(30_000, 2)
    kept = request.infer({"a": small, "b": small})["sum"]
    request.infer({"a": small, "b": small})
    del kept
    given = request.infer({"a": large, "b": large})["sum"]
    tensor = request.get_output_tensor(0)
    np.testing.assert_array_equal(tensor.data, large + large)
    tensor.data[:] = 0
    np.testing.assert_array_equal(given, large + large)


def test_results_read_again_after_run(core):
    net = rm.two_in_two_out(BIG)
    request = core.compile_model(net.model, "CPU", {}).create_infer_request()
    a, b = sample(BIG, 1), sample(BIG, 2)
    given = request.infer([a, b]).to_tuple()
    again = request.results.to_tuple()
    third = request.results.to_tuple()
    for arrays in (given, again, third):
        for got, expected in zip(arrays, net.reference(a, b)):
            np.testing.assert_array_equal(got, expected)
    arrays = [array for results in (given, again, third) for array in results]
    assert not any(np.shares_memory(p, q) for i, p in enumerate(arrays) for q in arrays[i + 1:])


def test_decoding_loop_feeds_each_result_back(core):
    # Each step's result is the next step's input, read in place, and dropped a step later; every
    # third step the input grows (a new array), so shapes change between runs.
    request = core.compile_model(rm.dynamic_add(), "CPU").create_infer_request()
    cache = sample(20_000, 3)
    for step in range(8):
        a = np.concatenate([cache, np.full(3_000, step, np.float32)]) if step % 3 == 2 else cache
        before = a.copy()
        result = request.infer({"a": a, "b": np.ones(a.size, np.float32)}, share_inputs=True)["sum"]
        np.testing.assert_array_equal(result, before + 1)
        np.testing.assert_array_equal(a, before)
        cache = result


@pytest.mark.parametrize("jobs", [1, 3])
def test_async_results_given_away(core, jobs):
    net = rm.two_in_two_out(BIG)
    compiled = core.compile_model(net.model, "CPU", {})
    b = sample(BIG, 2)
    inputs = [sample(BIG, seed) for seed in range(20, 28)]
    collected = {}
    queue = qx.AsyncInferQueue(compiled, jobs)
    queue.set_callback(lambda request, index: collected.__setitem__(index, request.results))
    for index, x in enumerate(inputs):
        queue.start_async([x, b], index)
    queue.wait_all()
    request = compiled.create_infer_request()
    for index, x in enumerate(inputs):
        request.start_async([x, b])
        request.wait()
        np.testing.assert_array_equal(request.results["sum"], x + b)
    for index, x in enumerate(inputs):
        for got, expected in zip(collected[index].to_tuple(), net.reference(x, b)):
            np.testing.assert_array_equal(got, expected)


def test_share_inputs_wraps_suitable_arrays(compiled_mlp, mlp):
    request = compiled_mlp.create_infer_request()
    x = sample(mlp.input_shape)
    request.infer(x, share_inputs=True)
    assert np.shares_memory(request.get_input_tensor().data, x)
    request.infer(x, share_inputs=False)
    assert not np.shares_memory(request.get_input_tensor().data, x)
    request.infer(x.astype(np.float64), share_inputs=True)  # converted: a copy
    assert not np.shares_memory(request.get_input_tensor().data, x)


def test_copied_inputs_never_overwrite_the_callers_tensors(pair):
    """Copy mode reuses the tensor it made for an input on an earlier run, but only while the
    request still holds that tensor: tensors the caller set keep their values."""
    net, compiled = pair
    request = compiled.create_infer_request()
    a, b, c, d = (sample((2, 3), seed) for seed in range(1, 5))

    def check(results, x, y):
        np.testing.assert_allclose(results["sum"], net.reference(x, y)[0], rtol=1e-6)

    check(request.infer({0: a, 1: b}), a, b)
    check(request.infer({0: c, "b": d}), c, d)
    shared = a.copy()
    owned = qx.Tensor(a)
    request.set_input_tensor(0, qx.Tensor(shared, shared_memory=True))
    request.set_input_tensor(1, owned)
    check(request.infer([c, d]), c, d)
    np.testing.assert_array_equal(shared, a)
    np.testing.assert_array_equal(owned.data, a)
    # An input named twice: the last value wins, whether or not the first was a copy.
    check(request.infer({0: qx.Tensor(c), "a": d, 1: b}), d, b)
    check(request.infer({"a": c, 0: b, 1: b}), b, b)
    # A wrong shape is still refused, and the request still runs afterwards.
    with pytest.raises(Exception):
        request.infer({0: sample((3, 3)), 1: b})
    check(request.infer({0: a, 1: b}), a, b)


def test_copied_inputs_follow_changing_shapes(core):
    parameter = qx.op.Parameter(qx.Type.f32, qx.PartialShape([-1]))
    relu = qx.NodeFactory("opset13").create("Relu", [parameter.output(0)], {})
    compiled = core.compile_model(qx.Model([qx.op.Result(relu.output(0))], [parameter], "relu"), "CPU", {})
    request = compiled.create_infer_request()
    for size, seed in ((5, 1), (5, 2), (9, 3), (3, 4), (3, 5)):
        x = sample((size,), seed)
        np.testing.assert_array_equal(request.infer({0: x})[0], np.maximum(x, 0))


@pytest.mark.parametrize("threads", [1, 4])
def test_large_copies_on_the_runs_threads_stay_whole_and_apart(core, threads):
    """Inputs and results of a megabyte and more are copied on the threads a run may use: each
    lands whole, the caller's arrays and earlier results stay apart from the request."""
    a_in, b_in = (qx.op.Parameter(qx.Type.f32, qx.PartialShape([-1])) for _ in range(2))
    factory = qx.NodeFactory("opset13")
    total = factory.create("Add", [a_in.output(0), b_in.output(0)], {})
    relu = factory.create("Relu", [a_in.output(0)], {})
    model = qx.Model([qx.op.Result(total.output(0)), qx.op.Result(relu.output(0))], [a_in, b_in], "copies")
    request = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": threads}).create_infer_request()
    earlier = []
    for size, seed in ((300_001, 1), (300_001, 3), (70_000, 5), (300_001, 7)):
        a, b = sample((size,), seed), sample((size,), seed + 1)
        results = request.infer({0: a, 1: b})
        np.testing.assert_array_equal(results[0], a + b)
        np.testing.assert_array_equal(results[1], np.maximum(a, 0))
        a_given = a.copy()
        a += 1  # the request keeps its copy
        np.testing.assert_array_equal(request.get_input_tensor(0).data, a_given)
        earlier.append((results, a_given, b))
    for results, a, b in earlier:  # later runs left every earlier result as it was
        np.testing.assert_array_equal(results[0], a + b)


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_cache_concats_match_numpy_on_the_runs_threads(core, threads):
    """A decoding step's caches joined with their new positions, as large Concats split over the
    run's threads, for caches of odd lengths; results copied and shared alike."""
    factory = qx.NodeFactory("opset13")
    params, results = [], []
    for _ in range(2):
        past = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, 12, -1, 64]))
        new = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, 12, 1, 64]))
        joined = factory.create("Concat", [past.output(0), new.output(0)], {"axis": 2})
        params += [past, new]
        results.append(qx.op.Result(joined.output(0)))
    model = qx.Model(results, params, "caches")
    request = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": threads}).create_infer_request()
    for past_length, seed in ((256, 1), (301, 3), (1023, 5)):
        arrays = [sample((1, 12, length, 64), seed + i) for i, length in enumerate((past_length, 1) * 2)]
        for share in (False, True):
            got = request.infer(arrays, share_inputs=share, share_outputs=share)
            for layer in range(2):
                np.testing.assert_array_equal(got[layer], np.concatenate(arrays[2 * layer:2 * layer + 2], axis=2))


def test_queued_copies_keep_every_runs_inputs(pair):
    net, compiled = pair
    queue = qx.AsyncInferQueue(compiled, 2)
    results = {}
    queue.set_callback(lambda request, i: results.__setitem__(i, request.get_output_tensor(0).data.copy()))
    inputs = [(sample((2, 3), 2 * i), sample((2, 3), 2 * i + 1)) for i in range(16)]
    for i, (x, y) in enumerate(inputs):
        queue.start_async({0: x, 1: y}, userdata=i)
    queue.wait_all()
    for i, (x, y) in enumerate(inputs):
        np.testing.assert_allclose(results[i], net.reference(x, y)[0], rtol=1e-6)


@pytest.mark.parametrize(("decode", "expected"), [(True, np.array(["ab", "c\u00e9"])),
                                                  (False, np.array([b"ab", "c\u00e9".encode()]))])
def test_string_results_are_always_copies(core, decode, expected):
    request = core.compile_model(rm.strings_identity(), "CPU", {}).create_infer_request()
    with pytest.warns(RuntimeWarning, match="Result of a string type will be copied to QXDict!"):
        result = request.infer({0: np.array(["ab", "c\u00e9"])}, share_outputs=True, decode_strings=decode)[0]
    np.testing.assert_array_equal(result, expected)
    assert result.dtype.kind == expected.dtype.kind
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        request.infer(share_outputs=False)
    np.testing.assert_array_equal(request.results[0], np.array(["ab", "c\u00e9"]))


# --- inputs: keys, values and their errors ------------------------------------------------------

def test_input_dict_keys_and_their_errors(pair):
    _, compiled = pair
    request = native.InferRequest(compiled.create_infer_request())
    a = qx.Tensor(sample((2, 3)))
    request.set_tensors({True: a})  # True is the index 1
    assert np.shares_memory(request.get_tensor("b").data, a.data)
    cases = [
        ({1.5: a}, TypeError, "Incompatible key type for tensor named: 1.5"),
        ({-1: a}, OverflowError, r"^the input index -1 is outside the range \[0, 9223372036854775807\]$"),
        ({0: a.data}, TypeError, "Unable to cast <class 'numpy.ndarray'> object to qx::Tensor"),
        ({7: a}, RuntimeError, None),
        ({"nope": a}, RuntimeError, None),
    ]
    for inputs, error, message in cases:
        with pytest.raises(error, match=message):
            request.infer(inputs, False, True)


def test_indexed_dicts(pair):
    _, compiled = pair
    request = compiled.create_infer_request()
    a, b = qx.Tensor(sample((2, 3), 1)), qx.Tensor(sample((2, 3), 2))
    request.set_input_tensors({1: b, 0: a})
    assert request.get_input_tensor(0).data[0, 0] == a.data[0, 0]
    outputs = {1: qx.Tensor(qx.Type.f32, qx.Shape([2, 3])), 0: qx.Tensor(qx.Type.f32, qx.Shape([2, 3]))}
    request.set_output_tensors(outputs)
    request.infer()
    np.testing.assert_allclose(outputs[1].data, a.data * b.data)
    cases = [
        ({-1: a}, OverflowError, "the input index -1 is outside"),  # refused, never wrapped around
        ({2 ** 31: a}, OverflowError, r"the input index 2147483648 is outside the range \[0, 2147483647\]"),  # C ints
        ({2 ** 40: a}, OverflowError, "the input index 1099511627776 is outside"),
        ({"a": a}, TypeError, "incompatible function arguments!"),
        ({0: a.data}, RuntimeError, "Unable to cast tensor 0!"),
        ({5: a}, RuntimeError, None),
    ]
    for tensors, error, message in cases:
        with pytest.raises(error, match=message):
            request.set_input_tensors(tensors)


def test_batched_tensors(core):
    x = rm.parameter([2, 3], name="x")
    compiled = core.compile_model(rm.model([rm.op("Relu", [x])], [x]), "CPU", {})
    request = compiled.create_infer_request()
    rows = [sample((1, 3), i) for i in range(2)]
    expected = np.maximum(np.concatenate(rows), 0)
    port = compiled.input()
    for setter in (lambda t: request.set_tensors("x", t), lambda t: request.set_tensors(port, t),
                   request.set_input_tensors, lambda t: request.set_input_tensors(0, t)):
        for tensors in ([qx.Tensor(r) for r in rows], qx.TensorVector([qx.Tensor(r) for r in rows])):
            request.set_input_tensor(qx.Tensor(np.zeros((2, 3), np.float32)))
            setter(tensors)
            np.testing.assert_allclose(request.infer()[0], expected)
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        request.set_tensors("x", [rows[0]])  # numpy arrays are no tensors here


def test_tensor_getters(pair):
    net, compiled = pair
    request = compiled.create_infer_request()
    a, b = sample((2, 3), 1), sample((2, 3), 2)
    request.infer([a, b])
    np.testing.assert_array_equal(request.get_tensor("a").data, a)
    np.testing.assert_array_equal(request.get_tensor(compiled.input(1)).data, b)
    np.testing.assert_array_equal(request.get_input_tensor(1).data, b)
    np.testing.assert_allclose(request.get_output_tensor(1).data, a * b)
    np.testing.assert_allclose(request.get_tensor(compiled.output(0)).data, a + b)
    for tensors in (request.input_tensors, request.output_tensors):
        assert type(tensors) is list and all(type(t) is qx.Tensor for t in tensors)
    assert [t.data[0, 0] for t in request.input_tensors] == [a[0, 0], b[0, 0]]
    np.testing.assert_allclose(request.output_tensors[0].data, a + b)
    assert request.model_inputs == compiled.inputs and request.model_outputs == compiled.outputs
    for call in (request.get_input_tensor, request.get_output_tensor, lambda: request.get_tensor("nope"),
                 lambda: request.get_output_tensor(2)):
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(TypeError):
        request.get_input_tensor(-1)


def test_infer_errors_keep_the_request_usable(pair):
    _, compiled = pair
    request = compiled.create_infer_request()
    with pytest.raises(RuntimeError):
        request.infer(qx.Tensor(sample((2, 3))))  # one Tensor for two inputs
    assert request.latency == 0.0
    with pytest.raises(RuntimeError):
        request.infer({0: qx.Tensor(sample((3, 2)))})
    request.infer({})  # the tensors already set
    assert request.latency > 0.0


# --- the request object -------------------------------------------------------------------------

def test_class_docs_and_repr(compiled_mlp):
    request = compiled_mlp.create_infer_request()
    assert native.InferRequest.__doc__ == (
        "quorvix.InferRequest represents infer request which can be run in asynchronous or synchronous manners.")
    for text in ("Infers specified input(s) in synchronous mode.", "GIL is released while running the inference.",
                 "Dictionary of results from output tensors with ports as keys.", "dict[quorvix.ConstOutput, numpy.array]"):
        assert text in native.InferRequest.infer.__doc__
    lines = repr(request).split("\n")
    assert lines == ["<InferRequest:", "inputs[", repr(compiled_mlp.input()), "]", "outputs[",
                     repr(compiled_mlp.output()), "]>"]


def test_copies_share_the_request(compiled_mlp, mlp):
    request = compiled_mlp.create_infer_request()
    copy = native.InferRequest(request)
    assert type(request) is qx.InferRequest and type(copy) is native.InferRequest
    assert copy.latency == 0.0
    copy.infer({0: qx.Tensor(sample(mlp.input_shape))}, False, True)
    assert request.latency == copy.latency > 0.0
    np.testing.assert_array_equal(request.get_output_tensor().data, copy.get_output_tensor().data)
    assert request.get_compiled_model().inputs == compiled_mlp.inputs
    assert isinstance(request.get_compiled_model(), qx.CompiledModel)


# --- asynchronous runs ---------------------------------------------------------------------------

def test_start_async_with_callback_and_userdata(compiled_mlp, mlp):
    request = compiled_mlp.create_infer_request()
    x = sample(mlp.input_shape)
    called = []
    done = threading.Event()

    def callback(userdata):
        called.append((userdata, request.get_output_tensor().data.copy()))
        done.set()

    request.set_callback(callback, "a")
    assert request.userdata == "a"
    request.start_async(x)  # userdata None keeps "a"
    request.wait()
    assert done.wait(30)
    assert called[0][0] == "a" and request.latency > 0.0
    np.testing.assert_allclose(called[0][1], mlp.reference(x), rtol=1e-5, atol=1e-5)
    done.clear()
    request.start_async({0: x + 1}, userdata=5)
    assert request.wait_for(30000) is True
    assert done.wait(30)
    assert called[1][0] == 5 and request.userdata == 5


@pytest.mark.parametrize(("inputs", "warning"), [
    ("tensor", "There is no callback function to pass `userdata` into!"),
    ("dict", "There is no callback function!"),
])
def test_userdata_without_callback_warns(compiled_mlp, mlp, inputs, warning):
    request = compiled_mlp.create_infer_request()
    tensor = qx.Tensor(sample(mlp.input_shape))
    with pytest.warns(RuntimeWarning, match=warning):
        native.InferRequest.start_async(request, tensor if inputs == "tensor" else {0: tensor}, 5)
    request.wait()
    assert request.userdata is None and request.latency > 0.0


@pytest.mark.parametrize("with_callback", [False, True])
def test_failed_run_is_reported_and_skips_the_callback(core, with_callback):
    request = core.compile_model(rm.dynamic_add(), "CPU", {}).create_infer_request()
    called = []
    if with_callback:
        request.set_callback(called.append, "data")
    request.start_async({0: np.ones(2, np.float32), 1: np.ones(3, np.float32)})
    with pytest.raises(RuntimeError, match="Caught exception: "):
        request.wait()
    assert called == []
    request.start_async({0: np.ones(3, np.float32), 1: np.ones(3, np.float32)})
    request.wait()
    np.testing.assert_array_equal(request.get_output_tensor().data, [2, 2, 2])
    assert called == (["data"] if with_callback else [])


def test_deleting_a_running_request_does_not_deadlock(tmp_path):
    # In a child process, so that a deadlock fails the test instead of hanging the run. The
    # callback needs the GIL after `del` has started waiting for the run to finish.
    script = textwrap.dedent("""
        import sys, threading, time
        import numpy as np
        sys.path.insert(0, %r)
        import quorvix as qx, runtime_models as rm
        sys.setswitchinterval(1000)
        request = qx.Core().compile_model(rm.mlp().model, "CPU", {}).create_infer_request()
        entered = threading.Event()
        def callback(_):
            entered.set()
            time.sleep(0.2)
        request.set_callback(callback, None)
        request.start_async(np.zeros((4, 8), np.float32))
        assert entered.wait(30)
        del request
        print("done")
    """) % str(__import__("pathlib").Path(__file__).parent)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


def test_callback_objects_are_released(compiled_mlp, mlp):
    request = compiled_mlp.create_infer_request()

    class Data:
        pass

    data = Data()
    ref = __import__("weakref").ref(data)
    request.set_callback(lambda _: None, data)
    request.start_async(sample(mlp.input_shape))
    request.wait()
    del data, request
    gc.collect()
    assert ref() is None
