import numpy as np
import pytest

import quorvix as qx
from quorvix import _testing

from graphs import parameter, result

CAST_ERROR = r"Unable to cast Python instance of type"
UNSUPPORTED = "No AttributeVisitor support for accessing attribute named: "

PROBE_DEFAULTS = {
    "i8": -5,
    "i16": -300,
    "i32": -70000,
    "i64": -(2**63),
    "u8": 200,
    "u16": 60000,
    "u32": 4000000000,
    "u64": 2**64 - 1,
    "f32": float(np.float32(0.1)),
    "f64": 2.25,
    "flag": True,
    "text": "probe",
    "element_type": "i32",
    "i8s": [-1, 2],
    "u64s": [2**64 - 1],
    "f32s": [0.5, -1.5],
    "f64s": [0.25],
    "texts": ["a", "b"],
    "axes": [0, 2],
    "shape": [1, -1, -1, 4],
}


def probe(**kwargs):
    return _testing.attr_probe(**kwargs)


def variable(variable_id):
    record = qx.op.util.VariableInfo()
    record.variable_id, record.data_shape, record.data_type = variable_id, qx.PartialShape([2]), qx.Type.f32
    return qx.op.util.Variable(record)


# --- serializer -----------------------------------------------------------------------------


def test_serializer_reads_every_attribute_kind():
    attributes = _testing.serialize(probe())
    assert attributes == PROBE_DEFAULTS
    assert list(attributes) == list(PROBE_DEFAULTS)
    assert all(type(value) is type(PROBE_DEFAULTS[key]) for key, value in attributes.items())


def test_serializer_variables_and_nodes_without_attributes():
    assert _testing.serialize(probe(variable=variable("state")))["variable"] == "state"
    x = parameter((2, -1), qx.Type.f16)
    assert _testing.serialize(x) == {"shape": [2, -1], "element_type": "f16"}
    assert _testing.serialize(result(x.output(0))) == {}


def test_serializer_refuses_an_untyped_attribute_read_twice():
    with pytest.raises(RuntimeError, match=UNSUPPORTED + "shape"):
        _testing.serialize(probe(repeat_untyped=True))


# --- deserializer ---------------------------------------------------------------------------


def test_deserializer_sets_named_attributes_only():
    node = probe()
    _testing.deserialize([node], {})
    _testing.deserialize([node], {"no_such_attribute": object()})
    assert _testing.serialize(node) == PROBE_DEFAULTS

    _testing.deserialize([node], {
        "i8": -128,
        "u64": np.uint64(7),
        "u8": 255,
        "f32": 3,
        "f64": np.float32(0.5),
        "flag": None,
        "text": b"raw",
        "element_type": qx.Type.f16,
        "i8s": (3, -4),
        "u64s": (i for i in [1, 2]),
        "f32s": np.array([1.5], dtype=np.float64),
        "texts": ("x",),
        "axes": {1},
        "shape": qx.PartialShape("[2,1..3]"),
    })
    assert _testing.serialize(node) == PROBE_DEFAULTS | {
        "i8": -128,
        "u64": 7,
        "u8": 255,
        "f32": 3.0,
        "f64": 0.5,
        "flag": False,
        "text": "raw",
        "element_type": "f16",
        "i8s": [3, -4],
        "u64s": [1, 2],
        "f32s": [1.5],
        "texts": ["x"],
        "axes": [1],
        "shape": [2, -1],
    }


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("i8", 300, CAST_ERROR),
        ("u8", -1, CAST_ERROR),
        ("i64", 1.5, CAST_ERROR),
        ("i64", "1", CAST_ERROR),
        ("texts", "ab", CAST_ERROR),
        ("i8s", [1, 1000], CAST_ERROR),
        ("shape", [1, 2], UNSUPPORTED + "shape"),
        ("dim", qx.Dimension(2), UNSUPPORTED + "dim"),
        ("graph", {"results": [], "parameters": []}, UNSUPPORTED + "graph"),
    ],
)
def test_deserializer_refusals_leave_the_attribute(name, value, message):
    node = probe()
    # Attributes visited before the failing one keep their new values.
    with pytest.raises(RuntimeError, match=message):
        _testing.deserialize([node], {"i8": 1, name: value} if name != "i8" else {name: value})
    expected = dict(PROBE_DEFAULTS)
    if name != "i8":
        expected["i8"] = 1
    assert _testing.serialize(node) == expected


def test_deserializer_builds_a_body():
    node = probe()
    x = parameter()
    _testing.deserialize([node], {"body": {"results": [result(x.output(0))], "parameters": [x]}})
    assert _testing.probe_body(node) == (1, 1)
    _testing.deserialize([node], {"body": [("results", [x]), ("parameters", [x])]})
    assert _testing.probe_body(node) == (1, 1)
    with pytest.raises(KeyError):
        _testing.deserialize([node], {"body": {"results": [x]}})


def test_deserializer_variables_by_id():
    x = parameter()
    first, second = _testing.store(x.output(0), None), _testing.store(x.output(0), None)
    _testing.deserialize([first, second], {"variable_id": "v"})
    shared = _testing.variable_of(first)
    assert _testing.variable_of(second) is shared
    info = shared.get_info()
    assert info.variable_id == "v"
    assert info.data_shape == qx.PartialShape.dynamic()
    assert info.data_type == qx.Type.dynamic

    _testing.deserialize([second], {"variable_id": "v"})
    assert _testing.variable_of(second) is not shared
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        _testing.deserialize([second], {"variable_id": 1})
