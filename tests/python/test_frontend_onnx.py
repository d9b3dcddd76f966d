"""The ONNX front end: models from onnx.helper and torch.onnx.export give onnxruntime's numbers
whatever form the model arrives in; input models are edited through places; bad files give
front-end failures."""

import io
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx
from quorvix.frontend import FrontEndManager, GeneralFailure, OpConversionFailure

import onnx_runner as ox

RNG = np.random.default_rng(7)


def chain_model(opset=17):
    """x[2,4] -> MatMul(W) -> Add(b) -> Relu (named "relu") -> Softmax -> y; also "h" out of MatMul."""
    w = numpy_helper.from_array(RNG.standard_normal((4, 3)).astype(np.float32), "W")
    b = numpy_helper.from_array(RNG.standard_normal(3).astype(np.float32), "b")
    nodes = [
        helper.make_node("MatMul", ["x", "W"], ["h"], name="matmul"),
        helper.make_node("Add", ["h", "b"], ["a"], name="add"),
        helper.make_node("Relu", ["a"], ["r"], name="relu"),
        helper.make_node("Softmax", ["r"], ["y"], name="softmax", axis=-1),
    ]
    return ox.model(nodes, [ox.value("x", [2, 4])], [ox.value("y", [2, 3])], [w, b], opset, name="chain")


@pytest.fixture(scope="module")
def chain_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("chain") / "chain.onnx"
    onnx.save(chain_model(), path)
    return path


def torch_models():
    import torch

    torch.manual_seed(0)
    mlp = torch.nn.Sequential(torch.nn.Linear(16, 32), torch.nn.GELU(), torch.nn.Linear(32, 10), torch.nn.Softmax(-1))
    cnn = torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.BatchNorm2d(8), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(8, 8, 3, stride=2, groups=2), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(8, 5))
    return {"mlp": (mlp, (4, 16)), "cnn": (cnn.eval(), (2, 3, 16, 16))}


# The TorchScript exporter warns that it is the older one; the newer one (dynamo) writes opset 18+.
@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::FutureWarning", "ignore::UserWarning")
@pytest.mark.parametrize("dynamo", [False, True], ids=["torchscript", "dynamo"])
@pytest.mark.parametrize("name", ["mlp", "cnn"])
def test_torch_exports_match_onnxruntime(tmp_path, name, dynamo):
    import torch

    module, shape = torch_models()[name]
    path = tmp_path / f"{name}.onnx"
    x = RNG.standard_normal(shape).astype(np.float32)
    torch.onnx.export(module, (torch.from_numpy(x),), str(path), input_names=["x"], output_names=["y"], dynamo=dynamo)
    expected = ox.run_onnxruntime(path, {"x": x})[0]
    got = ox.run(path, {0: x})[0]
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("form", ["str", "path", "bytes", "bytes_io", "front_end_bytes_io"])
def test_every_model_form_gives_the_same_numbers(chain_file, form):
    x = RNG.standard_normal((2, 4)).astype(np.float32)
    data = chain_file.read_bytes()
    core = qx.Core()
    if form == "front_end_bytes_io":
        front_end = FrontEndManager().load_by_framework("onnx")
        model = front_end.convert(front_end.load(io.BytesIO(data)))
    else:
        source = {"str": str(chain_file), "path": chain_file, "bytes": data, "bytes_io": io.BytesIO(data)}[form]
        model = core.read_model(source)
    assert model.outputs[0].get_any_name() == "y"
    np.testing.assert_allclose(ox.run(model, {0: x})[0], ox.run_onnxruntime(chain_file, {"x": x})[0], rtol=1e-5)


def test_manager_finds_the_onnx_front_end(chain_file):
    manager = FrontEndManager()
    assert "onnx" in manager.get_available_front_ends()
    front_end = manager.load_by_model(str(chain_file))
    assert front_end.get_name() == "onnx" and repr(front_end) == "<FrontEnd 'onnx'>"
    assert front_end.supported(chain_file) and not front_end.supported(io.BytesIO(b"x"))
    assert manager.load_by_model(str(chain_file.with_suffix(".txt"))) is None


def test_stream_is_not_kept(chain_file):
    stream = io.BytesIO(chain_file.read_bytes())
    stream.seek(5)  # read from the first byte whatever the position
    front_end = FrontEndManager().load_by_framework("onnx")
    input_model = front_end.load(stream)
    stream.write(b"more")  # resizing fails while anything still views the buffer
    stream.close()
    assert front_end.convert(input_model).outputs[0].get_any_name() == "y"


# --- editing ------------------------------------------------------------------------------


@pytest.fixture
def loaded(chain_file):
    front_end = FrontEndManager().load_by_framework("onnx")
    return front_end, front_end.load(chain_file)


def test_places_walk_the_graph(loaded):
    _, im = loaded
    relu = im.get_place_by_operation_name("relu")
    a = im.get_place_by_tensor_name("a")
    assert relu.get_names() == ["relu"] and a.get_names() == ["a"]
    assert relu.get_source_tensor().is_equal(a) and relu.get_input_port(input_port_index=0).get_source_tensor().is_equal(a)
    assert a.get_producing_operation().get_names() == ["add"]
    assert [op.get_names() for op in a.get_consuming_operations()] == [["relu"]]
    assert a.is_equal_data(relu.get_input_port(input_port_index=0))
    assert im.get_inputs()[0].is_input() and im.get_outputs()[0].is_output() and not a.is_input()
    assert im.get_place_by_tensor_name("nothing") is None and im.get_place_by_operation_name("nothing") is None
    assert im.get_place_by_input_index(5) is None


def test_extract_subgraph_equals_onnx_utils(loaded, chain_file, tmp_path):
    front_end, im = loaded
    im.extract_subgraph([im.get_place_by_tensor_name("h")], [im.get_place_by_tensor_name("r")])
    model = front_end.convert(im)
    reference = tmp_path / "extracted.onnx"
    onnx.utils.extract_model(str(chain_file), str(reference), ["h"], ["r"])
    h = RNG.standard_normal((2, 3)).astype(np.float32)
    assert [p.get_any_name() for p in model.inputs] == ["h"]
    np.testing.assert_allclose(ox.run(model, {0: h})[0], ox.run_onnxruntime(reference, {"h": h})[0], rtol=1e-6)


def test_cut_add_output_and_override(loaded):
    front_end, im = loaded
    im.cut_and_add_new_input(im.get_place_by_tensor_name("a"), "a_in")
    im.add_output(im.get_place_by_tensor_name("r"))
    model = front_end.convert(im)
    assert [p.get_any_name() for p in model.inputs] == ["a_in"]
    assert sorted(p.get_any_name() for p in model.outputs) == ["r", "y"]
    a = np.array([[-1, 2, 3], [4, -5, 6]], np.float32)
    y, r = ox.run(model, {0: a})
    np.testing.assert_array_equal(r, np.maximum(a, 0))
    im.override_all_outputs((im.get_place_by_tensor_name("r"),))
    assert [p.get_any_name() for p in front_end.convert(im).outputs] == ["r"]


def test_shapes_types_and_names(loaded):
    front_end, im = loaded
    x = im.get_place_by_tensor_name("x")
    assert im.get_partial_shape(x) == qx.PartialShape([2, 4]) and im.get_element_type(x) == qx.Type.f32
    im.set_partial_shape(x, qx.PartialShape([-1, 4]))
    im.set_name_for_tensor(x, "input")
    im.add_name_for_tensor(im.get_place_by_tensor_name("y"), "probabilities")
    model = front_end.convert(im)
    assert model.inputs[0].get_partial_shape() == qx.PartialShape([-1, 4])
    assert model.inputs[0].get_any_name() == "input"
    assert model.outputs[0].get_names() == {"y", "probabilities"}


def test_set_tensor_value_checks_type_and_count(loaded, chain_file):
    front_end, im = loaded
    x = im.get_place_by_tensor_name("x")
    with pytest.raises(GeneralFailure, match="element type"):
        im.set_tensor_value(x, np.zeros((2, 4), np.int32))
    with pytest.raises(GeneralFailure, match="elements"):
        im.set_tensor_value(x, np.zeros((3, 4), np.float32))
    value = RNG.standard_normal((4, 2)).astype(np.float32).T  # not C-contiguous
    im.set_tensor_value(x, value)
    model = front_end.convert(im)
    assert model.inputs == []
    expected = ox.run_onnxruntime(chain_file, {"x": np.ascontiguousarray(value)})[0]
    np.testing.assert_allclose(ox.run(model, {})[0], expected, rtol=1e-5)


# --- partial conversion and failures -------------------------------------------------------


def custom_op_model():
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Frobnicate", ["r"], ["y"], name="custom", domain="com.example", alpha=0.5, axes=[1, 2],
                              mode="fast")]
    return ox.model(nodes, [ox.value("x", [2])], [ox.value("y", [2])], domains=["com.example"], name="custom")


def test_unsupported_operators_are_named_or_kept():
    front_end = FrontEndManager().load_by_framework("onnx")
    im = front_end.load(io.BytesIO(custom_op_model().SerializeToString()))
    with pytest.raises(OpConversionFailure, match="com.example.Frobnicate"):
        front_end.convert(im)
    partial = front_end.convert_partially(im)
    assert [op.get_type_name() for op in partial.get_ordered_ops()] == ["Parameter", "Relu", "ONNXFrameworkNode", "Result"]
    kept = partial.get_ordered_ops()[2].get_attributes()
    assert {name: kept[name] for name in ("op_type", "domain", "alpha", "axes", "mode")} == {
        "op_type": "Frobnicate", "domain": "com.example", "alpha": "0.5", "axes": "1 2", "mode": "fast"}
    decoded = front_end.decode(im)
    assert "Relu" not in [op.get_type_name() for op in decoded.get_ordered_ops()]
    with pytest.raises(OpConversionFailure, match="Frobnicate"):
        front_end.convert(partial)


def test_decoded_model_converts_in_place(chain_file):
    front_end = FrontEndManager().load_by_framework("onnx")
    decoded = front_end.decode(front_end.load(chain_file))
    assert front_end.convert(decoded) is None
    assert "ONNXFrameworkNode" not in [op.get_type_name() for op in decoded.get_ordered_ops()]
    x = RNG.standard_normal((2, 4)).astype(np.float32)
    np.testing.assert_allclose(ox.run(decoded, {0: x})[0], ox.run_onnxruntime(chain_file, {"x": x})[0], rtol=1e-5)


# --- bad input -------------------------------------------------------------------------------


def with_initializer(tensor):
    return ox.model([helper.make_node("Add", ["x", tensor.name], ["y"])], [ox.value("x")], [ox.value("y")], [tensor])


def external(location):
    tensor = numpy_helper.from_array(np.ones(4, np.float32), "w")
    tensor.ClearField("raw_data")
    tensor.data_location = TensorProto.EXTERNAL
    tensor.external_data.add(key="location", value=location)
    return with_initializer(tensor)


def short_raw():
    tensor = numpy_helper.from_array(np.ones(4, np.float32), "w")
    tensor.raw_data = tensor.raw_data[:10]
    return with_initializer(tensor)


def huge_shape():
    tensor = TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[1 << 40, 1 << 30], raw_data=bytes(16))
    return with_initializer(tensor)


def missing_input():
    model = chain_model()
    model.graph.node[2].input[0] = "ghost"
    return model


BAD_MODELS = {
    "truncated": (lambda data: data[: len(data) // 2], GeneralFailure, "cannot be parsed"),
    "random bytes": (lambda data: bytes(RNG.integers(0, 256, 256, dtype=np.uint8)), GeneralFailure, "cannot be parsed"),
    "missing input": (lambda data: missing_input().SerializeToString(), GeneralFailure, "ghost"),
    "short raw data": (lambda data: short_raw().SerializeToString(), GeneralFailure, "bytes of data"),
    "parent directory": (lambda data: external("../secret.bin").SerializeToString(), GeneralFailure, "must be relative"),
    "absolute path": (lambda data: external("/etc/passwd").SerializeToString(), GeneralFailure, "must be relative"),
    "missing file": (lambda data: external("nowhere.bin").SerializeToString(), GeneralFailure, "does not exist"),
    "huge shape": (lambda data: huge_shape().SerializeToString(), GeneralFailure, "too many elements|bytes of data"),
    "unknown domain": (lambda data: custom_op_model().SerializeToString(), OpConversionFailure, "Frobnicate"),
    "newer opset": (lambda data: chain_model(opset=99).SerializeToString(), GeneralFailure, "operator set 99"),
}


@pytest.mark.parametrize("case", BAD_MODELS)
def test_bad_models_give_front_end_failures(tmp_path, chain_file, case):
    make, error, message = BAD_MODELS[case]
    (tmp_path / "models").mkdir()
    path = tmp_path / "models" / "bad.onnx"
    path.write_bytes(make(chain_file.read_bytes()))
    (tmp_path / "secret.bin").write_bytes(np.ones(4, np.float32).tobytes())
    with pytest.raises(error, match=message):
        qx.Core().read_model(path)


def test_external_data_is_read_and_mapped(tmp_path):
    weights = RNG.standard_normal(1000).astype(np.float32)
    model = with_initializer(numpy_helper.from_array(weights, "w"))
    onnx.save(model, tmp_path / "ext.onnx", save_as_external_data=True, location="ext.bin", size_threshold=0)
    x = RNG.standard_normal(1000).astype(np.float32)
    for mmap in (True, False):
        model = qx.Core().read_model(tmp_path / "ext.onnx", config={"ENABLE_MMAP": mmap})
        np.testing.assert_allclose(ox.run(model, {0: x})[0], x + weights, rtol=1e-6)


# Resident growth of reading a model (argv[1]), in a fresh process after a small one (argv[3]) has
# loaded the reader: in this process, pages that earlier tests freed may still be resident and take
# the copied weights without growth.
RESIDENT_GROWTH = """
import sys, quorvix as qx
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096
config = {"ENABLE_MMAP": sys.argv[2] == "1"}
qx.Core().read_model(sys.argv[3], config=config)
before = resident()
model = qx.Core().read_model(sys.argv[1], config=config)
print(resident() - before)
"""


def test_mapped_weights_stay_out_of_resident_memory(tmp_path):
    weights = np.ones(16 << 20, np.float32)  # 64 MiB
    onnx.save(with_initializer(numpy_helper.from_array(weights, "w")), tmp_path / "big.onnx",
              save_as_external_data=True, location="big.bin", size_threshold=0)
    onnx.save(with_initializer(numpy_helper.from_array(weights[:4], "w")), tmp_path / "small.onnx")
    del weights
    growth = {mmap: int(subprocess.run([sys.executable, "-c", RESIDENT_GROWTH, tmp_path / "big.onnx", str(int(mmap)),
                                        tmp_path / "small.onnx"], check=True, capture_output=True, text=True).stdout)
              for mmap in (True, False)}
    assert growth[True] < (8 << 20) < (64 << 20) <= growth[False] + (8 << 20)


def test_mutated_files_fail_cleanly():
    """Bytes of valid models changed at random: each read ends converted or with a front-end
    failure, never a crash or another error."""
    from quorvix import frontend

    failures = (frontend.GeneralFailure, frontend.OpConversionFailure, frontend.OpValidationFailure)
    front_end = FrontEndManager().load_by_framework("onnx")
    seeds = [chain_model().SerializeToString(), custom_op_model().SerializeToString(),
             short_raw().SerializeToString()]
    rng = np.random.default_rng(11)
    for i in range(600):
        data = bytearray(seeds[i % len(seeds)])
        for _ in range(rng.integers(1, 5)):
            data[rng.integers(0, len(data))] = rng.integers(0, 256)
        try:
            front_end.convert(front_end.load(io.BytesIO(bytes(data))))
        except failures:
            pass


def test_run_time_shape_beyond_memory_raises_memory_error():
    """A shape computed at run time that asks for more memory than the system has left fails the
    request with MemoryError (with overcommitted memory it would be handed out and the process
    killed when written)."""
    ones = helper.make_tensor("v", TensorProto.FLOAT, [1], [1.0])
    fill = helper.make_node("ConstantOfShape", ["shape"], ["y"], value=ones)
    compiled = ox.compile_model(ox.model([fill], [ox.value("shape", [2], TensorProto.INT64)], [ox.value("y")]))
    request = compiled.create_infer_request()
    with pytest.raises(MemoryError, match="Cannot allocate 4398046511104 bytes"):
        request.infer({0: np.array([1 << 20, 1 << 20], np.int64)})
    assert request.infer({0: np.array([2, 3], np.int64)})[0].shape == (2, 3)


@pytest.mark.parametrize("mmap", [True, False])
def test_external_data_beyond_4_gib_offsets(tmp_path, mmap):
    """Models over 2 GB keep their weights in external files: offsets past 2**32 are read right (a
    sparse file, so nothing that large is written)."""
    weights = np.arange(4, dtype=np.float32) + 1
    offset = (1 << 32) + 4096
    with open(tmp_path / "big.bin", "wb") as data:
        data.truncate(offset)
        data.seek(offset)
        data.write(weights.tobytes())
    tensor = TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[4], data_location=TensorProto.EXTERNAL)
    for key, value in (("location", "big.bin"), ("offset", str(offset)), ("length", "16")):
        tensor.external_data.add(key=key, value=value)
    onnx.save(with_initializer(tensor), tmp_path / "big.onnx")
    model = qx.Core().read_model(tmp_path / "big.onnx", config={"ENABLE_MMAP": mmap})
    x = np.ones(4, np.float32)
    np.testing.assert_array_equal(ox.run(model, {0: x})[0], x + weights)
