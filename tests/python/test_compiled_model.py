import gc
import io
import os

import numpy as np
import pytest

import quorvix as qx
from quorvix import _pyquorvix as native

import runtime_models as rm

CAST_ERROR = "Unable to cast Python instance of type"


@pytest.fixture(scope="module")
def pair(core):
    return core.compile_model(rm.two_in_two_out().model, "CPU", {})


def sample(shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def test_class_doc_and_repr(core, pair):
    assert native.CompiledModel.__doc__ == (
        "quorvix.CompiledModel represents Model that is compiled for a specific device by applying multiple "
        "optimization transformations, then mapping to compute kernels.")
    inputs, outputs = pair.inputs, pair.outputs
    assert repr(pair) == (f"<CompiledModel:\ninputs[\n{inputs[0]!r},\n{inputs[1]!r}\n]\noutputs[\n{outputs[0]!r},\n"
                          f"{outputs[1]!r}\n]>")
    x = rm.parameter([2], name="x")
    single = core.compile_model(rm.model([rm.op("Relu", [x]), rm.op("Negative", [x])], [x]), "CPU", {})
    lines = repr(single).split("\n")
    assert lines[:4] == ["<CompiledModel:", "inputs[", repr(single.input()), "]"]
    assert lines[4:] == ["outputs[", repr(single.output(0)) + ",", repr(single.output(1)), "]>"]
    for text in ("Exports the compiled model to bytes/output stream.", "GIL is released while running this function."):
        assert text in native.CompiledModel.export_model.__doc__
    assert "Gets all inputs of a compiled model." in native.CompiledModel.inputs.__doc__


def test_ports(pair):
    inputs, outputs = pair.inputs, pair.outputs
    assert [type(p) for p in inputs + outputs] == [qx.ConstOutput] * 4
    assert [p.get_names() for p in inputs] == [{"a"}, {"b"}]
    assert pair.input(1) == inputs[1] == pair.input("b") and pair.input(0) is not inputs[0]
    assert pair.output(1) == outputs[1] == pair.output("product")
    for call in (pair.input, pair.output, lambda: pair.input(2), lambda: pair.output("nope")):
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(TypeError):
        pair.input(-1)


def test_ports_keep_the_compiled_model_alive(core):
    compiled = native.CompiledModel(core.compile_model(rm.two_in_two_out().model, "CPU", {}))
    ports = compiled.inputs
    del compiled
    gc.collect()
    assert ports[1].get_names() == {"b"} and ports[0].get_partial_shape() == qx.PartialShape([2, 3])


def test_copies_share_the_compiled_model(pair):
    copy = native.CompiledModel(pair)
    assert copy.inputs == pair.inputs
    second = native.CompiledModel(copy)
    del copy
    gc.collect()
    results = second.create_infer_request().infer({0: qx.Tensor(sample((2, 3))), 1: qx.Tensor(sample((2, 3)))},
                                                   False, True)
    assert len(results) == 2


def test_properties_and_runtime_model(pair):
    supported = pair.get_property("SUPPORTED_PROPERTIES")
    assert "OPTIMAL_NUMBER_OF_INFER_REQUESTS" in supported
    assert pair.get_property("OPTIMAL_NUMBER_OF_INFER_REQUESTS") >= 1
    for bad in ({"PERF_COUNT": True}, ("PERF_COUNT", True), ["PERF_COUNT", True]):
        with pytest.raises(RuntimeError, match="PERF_COUNT"):
            pair.set_property(bad)  # each form reaches the compiled model, which refuses the change
    with pytest.raises(TypeError):
        pair.set_property(("PERF_COUNT", True, 1))
    with pytest.raises(RuntimeError):
        pair.get_property("NO_SUCH_PROPERTY")
    runtime = pair.get_runtime_model()
    assert isinstance(runtime, qx.Model)
    assert isinstance(native.CompiledModel.get_runtime_model(pair), native.Model)
    assert len(runtime.inputs) == 2
    pair.release_memory()


def test_call_runs_one_kept_request(pair):
    a, b = sample((2, 3), 1), sample((2, 3), 2)
    first = pair([a, b], share_outputs=True)
    second = pair({"a": b, "b": a}, share_outputs=True)
    assert np.shares_memory(first[0], second[0])  # the same request's output tensor
    np.testing.assert_allclose(second["product"], a * b)
    fresh = pair.infer_new_request([a, b])
    assert not np.shares_memory(fresh[0], first[0])


# --- export -------------------------------------------------------------------------------------

def test_export_and_import_give_the_same_outputs(core):
    net = rm.mlp()
    compiled = core.compile_model(net.model, "CPU", {})
    x = sample(net.input_shape)
    stream = compiled.export_model()
    assert isinstance(stream, io.BytesIO) and stream.tell() == 0
    # The doc string of the form without a stream names what it returns.
    assert ":rtype: io.BytesIO" in native.CompiledModel.export_model.__doc__
    blob = stream.getvalue()
    prefixed = io.BytesIO(b"0123456789")
    prefixed.seek(0, io.SEEK_END)
    assert compiled.export_model(prefixed) is None
    assert prefixed.tell() == 0 and prefixed.getvalue() == b"0123456789" + blob
    imported = core.import_model(stream, "CPU", {})
    np.testing.assert_array_equal(imported(x)[0], compiled(x)[0])
    np.testing.assert_allclose(imported(x)["y"], net.reference(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("target", [b"bytes", "text", bytearray(b"")])
def test_export_refuses_other_targets(pair, target):
    with pytest.raises(TypeError) as error:
        pair.export_model(target)
    assert str(error.value) == ("CompiledModel.export_model(model_stream) incompatible function argument: "
                                f"`model_stream` must be an io.BytesIO object but {target!r}` provided")


class FailingStream(io.BytesIO):
    def __init__(self, writes_before_failure, result=None):
        super().__init__()
        self.left = writes_before_failure
        self.result = result

    def write(self, data):
        if self.left == 0:
            if self.result is not None:
                return self.result
            raise ValueError("disk full")
        self.left -= 1
        return super().write(data)


@pytest.mark.parametrize(("writes", "error", "message"), [
    (0, ValueError, "disk full"),
    (2, ValueError, "disk full"),
])
def test_failing_write_reaches_the_caller(pair, writes, error, message):
    with pytest.raises(error, match=message):
        pair.export_model(FailingStream(writes))


@pytest.mark.parametrize(("result", "error", "message"), [("x", RuntimeError, CAST_ERROR), (0, RuntimeError, None)])
def test_bad_write_results_are_errors(pair, result, error, message):
    with pytest.raises(error, match=message):
        pair.export_model(FailingStream(1, result))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * __import__("os").sysconf("SC_PAGE_SIZE")


def wide_model(rows):
    """x [1, 1024] broadcast to [rows, 1024], two element-wise steps, summed back to [1024]: the
    intermediates are rows x 4 KiB each, the input and output 4 KiB."""
    x = rm.parameter((1, 1024))
    wide = qx.NodeFactory("opset3").create(
        "Broadcast", [x.output(0), rm.const(np.array([rows, 1024], np.int64)).output(0)], {"mode": "numpy"})
    relu = rm.op("Relu", [wide])
    shifted = rm.op("Add", [relu, wide])
    total = rm.op("ReduceSum", [shifted, rm.const(np.array([0], np.int64))], keep_dims=False)
    return rm.model([total], [x])


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer keeps freed memory in quarantine, so resident memory cannot drop",
)
def test_release_memory_frees_the_intermediates_of_idle_requests():
    rows = 16384  # 64 MiB per intermediate
    compiled = qx.Core().compile_model(wide_model(rows), "CPU", {"NUM_STREAMS": 1})
    request = compiled.create_infer_request()
    x = np.linspace(-1, 1, 1024, dtype=np.float32).reshape(1, 1024)
    expected = rows * (np.maximum(x, 0) + x)[0]
    np.testing.assert_allclose(request.infer({0: x})[0], expected, rtol=1e-4)
    held = resident_bytes()
    compiled.release_memory()
    assert held - resident_bytes() >= 48 << 20
    # The next run makes its buffers again and computes the same.
    np.testing.assert_allclose(request.infer({0: x})[0], expected, rtol=1e-4)
    assert resident_bytes() - held > -(8 << 20)
