"""Bad inputs, by category: each is refused with an error that names the argument and the reason.
Cases that once crashed the process (a stack overflow) run in a child interpreter, so a crash
fails one case instead of the whole run."""

import io
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import quorvix as qx
import runtime_models as rm

NET_WITHOUT_LAYERS = b'<?xml version="1.0"?><net name="m" version="11"><edges/></net>'


def self_list():
    items = [1]
    items.append(items)
    return items


def self_dict():
    items = {"a": 1}
    items["self"] = items
    return items


def dict_in_own_list():
    items = {"a": []}
    items["a"].append(items)
    return items


def deep_dict(depth=100_000):
    value = {}
    for _ in range(depth):
        value = {"k": value}
    return value


def model_with(tensor_name="y", rt_value="v"):
    x = rm.parameter([2], name="x")
    y = rm.named(rm.op("Relu", [x]), tensor_name)
    model = rm.model([y], [x])
    model.set_rt_info(rt_value, "note")
    return model


def save(model, tmp_path):
    qx.save_model(model, str(tmp_path / "m.xml"))


# (category, call, error class, part of the message). `call` takes a namespace of ready objects.
CASES = [
    ("IR file", lambda s: s.core.read_model(NET_WITHOUT_LAYERS, b""), RuntimeError,
     "The model XML has no <layers> element in <net>"),
    ("IR file", lambda s: s.core.read_model(b"<net", b""), RuntimeError, "Cannot parse the model XML"),
    ("path", lambda s: s.core.read_model("model\0.xml"), ValueError, "the path holds a NUL character"),
    ("import blob", lambda s: s.core.import_model(io.BytesIO(b"\0" * 64), "CPU"), RuntimeError,
     "The data is not a compiled model exported by CompiledModel::export_model"),
    ("import blob", lambda s: s.core.import_model(io.BytesIO(s.blob[: len(s.blob) // 2]), "CPU"), RuntimeError,
     "The compiled model blob ends too early"),
    ("infer input", lambda s: s.request.infer({-1: s.x}), OverflowError,
     "the input index -1 is outside the range [0, 9223372036854775807]"),
    ("infer input", lambda s: s.request.infer({2**70: s.x}), OverflowError, "the input index 1180591620717411303424"),
    ("infer input", lambda s: s.request.set_input_tensors({-1: qx.Tensor(s.x)}), OverflowError,
     "the input index -1 is outside the range [0, 2147483647]"),
    ("property", lambda s: s.core.set_property("CPU", {"INFERENCE_NUM_THREADS": 2**70}), OverflowError,
     "is outside the range of a 64-bit signed integer (the value of the property 'INFERENCE_NUM_THREADS')"),
    ("property", lambda s: s.core.set_property("CPU", {"INFERENCE_NUM_THREADS": 2**32 + 1}), RuntimeError,
     "expected a count in the range [0, 2147483647], got 4294967297"),
    ("Python value", lambda s: qx.QXAny(2**100), OverflowError,
     "the value 1267650600228229401496703205376 is outside the range of a 64-bit signed integer"),
    ("Python value", lambda s: qx.PartialShape([2**70]), OverflowError,
     "the dimension 1180591620717411303424 is outside the range of a 64-bit signed integer"),
    ("Python value", lambda s: qx.PartialShape([(0, 2**64)]), OverflowError, "the upper bound of a dimension"),
    ("Python value", lambda s: qx.QXAny(self_list()), RuntimeError, "Cannot convert a list that contains itself"),
    ("Python value", lambda s: s.model.set_rt_info(self_list(), "k"), RuntimeError,
     "Cannot convert a list that contains itself"),
    ("Python value", lambda s: qx.QXAny(dict_in_own_list()), RuntimeError,
     "Cannot convert a dict that contains itself"),
    ("save", lambda s: save(model_with(tensor_name="y\0z"), s.tmp_path), RuntimeError,
     "Cannot save the tensor name 'y\\0z': it holds a NUL character"),
    ("save", lambda s: save(model_with(rt_value="a\0b"), s.tmp_path), RuntimeError,
     "Cannot save the runtime information value 'a\\0b'"),
]

# Inputs that overflowed the C++ stack: each runs in a child interpreter.
CHILD_CASES = {
    "self-containing dict": ("qx.QXAny(self_dict())", "Cannot convert a dict that contains itself"),
    "deep dict": ("qx.QXAny(deep_dict())", "Cannot convert a value nested deeper than 64 levels"),
    "deep dict as rt_info": ("model_with().set_rt_info(deep_dict(), 'k')", "nested deeper than 64 levels"),
    "self-containing dict as rt_info": ("model_with().set_rt_info(self_dict(), 'k')", "contains itself"),
    "self-containing device properties": (
        "qx.Core().set_property({'DEVICE_PROPERTIES': {'CPU': self_dict()}})", "contains itself"),
}


@pytest.fixture(scope="module")
def ready(tmp_path_factory):
    core = qx.Core()
    net = rm.mlp()
    compiled = core.compile_model(net.model, "CPU", {})
    return dict(core=core, model=net.model, request=compiled.create_infer_request(),
                x=np.zeros(net.input_shape, np.float32), blob=compiled.export_model().getvalue(),
                tmp_path=tmp_path_factory.mktemp("bad"))


@pytest.mark.parametrize("category, call, error, match", CASES,
                         ids=[f"{case[0]}-{i}" for i, case in enumerate(CASES)])
def test_bad_input_is_refused_with_its_reason(ready, category, call, error, match):
    from types import SimpleNamespace
    with pytest.raises(error) as caught:
        call(SimpleNamespace(**ready))
    assert match in str(caught.value)
    # Our reasons stand alone, without the binding library's cast boilerplate in front.
    assert "PYBIND11" not in str(caught.value)


def test_refused_requests_stay_usable(ready):
    net_out = ready["request"].infer({0: ready["x"]})
    assert np.asarray(net_out[0]).shape == (4, 3)


def test_saved_names_round_trip_when_clean(tmp_path):
    model = model_with(tensor_name="y z", rt_value="a b")
    save(model, tmp_path)
    read = qx.Core().read_model(str(tmp_path / "m.xml"))
    assert read.output(0).get_names() == {"y z"}
    assert read.get_rt_info("note").astype(str) == "a b"


@pytest.mark.parametrize("case", CHILD_CASES)
def test_nested_value_is_refused_without_a_crash(case):
    call, match = CHILD_CASES[case]
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import quorvix as qx
        from test_bad_inputs import self_dict, deep_dict, model_with
        try:
            {call}
        except RuntimeError as error:
            print(error)
        else:
            print("accepted")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert match in result.stdout
