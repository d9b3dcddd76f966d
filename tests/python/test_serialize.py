import pathlib
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import quorvix as qx
from quorvix import _testing

from graphs import parameter, result

VERSION_ERROR = (
    r"Invoked with wrong version argument: '{}'! The supported versions are: "
    r"'UNSPECIFIED'\(default\), 'IR_V10', 'IR_V11'\."
)


def weights_model(weights):
    """x (dynamic batch) and a constant of `weights`, each to a result."""
    x = parameter((-1, 3))
    x.friendly_name = "x"
    const = _testing.constant(qx.Tensor(weights))
    const.friendly_name = "w"
    return qx.Model([result(x.output(0)), result(const.output(0))], [x], "weights")


def layers(xml_path):
    root = ET.parse(xml_path).getroot()
    return root, {layer.get("name"): layer for layer in root.iter("layer")}


@pytest.mark.parametrize("path_type", [str, pathlib.Path, lambda p: str(p).encode()])
def test_serialize_writes_parsable_xml_and_weights(tmp_path, path_type):
    w = np.arange(6, dtype=np.float32).reshape(2, 3) / 7
    serialize_path = tmp_path / "model.xml"
    qx.serialize(weights_model(w), path_type(serialize_path))

    root, by_name = layers(serialize_path)
    assert root.tag == "net" and root.get("version") == "11" and root.get("name") == "weights"
    assert by_name["x"].get("type") == "Parameter"
    assert by_name["x"].find("data").get("shape") == "?,3"
    data = by_name["w"].find("data")
    assert (data.get("element_type"), data.get("shape")) == ("f32", "2,3")
    blob = (tmp_path / "model.bin").read_bytes()
    offset, size = int(data.get("offset")), int(data.get("size"))
    assert blob[offset : offset + size] == w.tobytes()  # written as it is


def test_serialize_version_and_weights_path(tmp_path):
    model = weights_model(np.ones(2, np.float32))
    qx.serialize(model, tmp_path / "a.xml", tmp_path / "weights.bin", "IR_V10")
    root, by_name = layers(tmp_path / "a.xml")
    assert root.get("version") == "10"
    assert by_name["x"].find("data").get("shape") == "-1,3"
    assert (tmp_path / "weights.bin").exists() and not (tmp_path / "a.bin").exists()


@pytest.mark.parametrize("version", ["ir_v11", "", "IR_V12"])
def test_serialize_refuses_other_versions_before_looking_at_paths(version):
    model = weights_model(np.ones(2, np.float32))
    with pytest.raises(RuntimeError, match=VERSION_ERROR.format(version)):
        qx.serialize(model, 1, 2, version)


def test_serialize_argument_errors():
    model = weights_model(np.ones(2, np.float32))
    # The weights path is converted before the graph path.
    with pytest.raises(RuntimeError, match="Path: '2' does not exist"):
        qx.serialize(model, 1, 2)
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        qx.serialize(object(), "m.xml")


@pytest.mark.parametrize(
    "weights",
    [
        np.array([0.1, -2.5, 1e-3, 3.14159, 65504.0, 6e-8], np.float32),
        np.random.default_rng(0).standard_normal((4, 5)).astype(np.float32),
    ],
)
def test_save_model_compresses_weights_to_f16(tmp_path, weights):
    model = weights_model(weights)
    qx.save_model(model, tmp_path / "half.xml")
    qx.save_model(model, tmp_path / "full.xml", compress_to_fp16=False)

    _, by_name = layers(tmp_path / "half.xml")
    assert by_name["w"].get("type") == "Convert"
    assert by_name["w"].find("data").get("destination_type") == "f32"
    half = by_name["w_compressed"].find("data")
    assert half.get("element_type") == "f16"
    offset, size = int(half.get("offset")), int(half.get("size"))
    stored = (tmp_path / "half.bin").read_bytes()[offset : offset + size]
    np.testing.assert_array_equal(np.frombuffer(stored, np.float16), weights.astype(np.float16).ravel())

    _, by_name = layers(tmp_path / "full.xml")
    assert by_name["w"].get("type") == "Constant"
    assert (tmp_path / "full.bin").read_bytes() == weights.tobytes()
    # The model itself keeps its f32 weights.
    assert [op.get_type_name() for op in model.get_ordered_ops()].count("Convert") == 0


def test_save_model_clamps_weights_beyond_the_f16_range(tmp_path):
    weights = np.array([1e5, -7e4, np.inf, 1.0], np.float32)
    qx.save_model(weights_model(weights), tmp_path / "m.xml")
    stored = np.frombuffer((tmp_path / "m.bin").read_bytes(), np.float16)
    np.testing.assert_array_equal(stored, np.array([65504, -65504, np.inf, 1.0], np.float16))
