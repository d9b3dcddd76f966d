import numpy as np
import pytest

import quorvix as qx
from quorvix import _pyquorvix as core
from quorvix import _testing

from graphs import parameter, result

CAST_ERROR = r"Unable to cast Python instance of type"


def visit(attributes, replacements=None):
    """Presents `attributes` to a recording visitor; returns what it recorded, (name, accessor
    kind) per attribute, in visiting order."""
    return _testing.visit_with_recorder(lambda visitor: visitor.on_attributes(attributes), replacements or {})


def small_model():
    x = parameter()
    return core.Model([result(x.output(0))], [x])


def test_no_constructor():
    with pytest.raises(TypeError, match="AttributeVisitor: No constructor defined!"):
        qx.AttributeVisitor()


def test_values_reach_the_accessor_of_their_kind():
    model = small_model()
    attributes = {
        "count": 3,
        "mode": "linear",
        "scale": 0.5,
        "enabled": True,
        "half": np.float32(1.5),
        "wide": np.float64(2.5),
        "weights": np.array([1.0, 2.0], dtype=np.float32),
        "names": ["a", "b"],
        "axes": [0, -1],
        "ratios": [0.5, 2.0],
        "body": model,
        "wrapped": qx.Model(model),
        "dim": qx.Dimension(1, 4),
        "shape": qx.PartialShape([2, -1]),
        b"raw": 1,
    }
    recorded = visit(attributes)
    assert recorded == [
        ("count", "int64"),
        ("mode", "string"),
        ("scale", "double"),
        ("enabled", "bool"),
        ("half", "double"),
        ("wide", "double"),
        ("weights", "vector<float>"),
        ("names", "vector<string>"),
        ("axes", "vector<int64>"),
        ("ratios", "vector<double>"),
        ("body", "model"),
        ("wrapped", "model"),
        ("dim", "void:AttributeAdapter<Dimension>"),
        ("shape", "void:AttributeAdapter<PartialShape>"),
        ("raw", "int64"),
    ]
    # A reading visit leaves the contents; values come back in the types of the table.
    assert attributes["count"] == 3 and attributes["enabled"] is True
    assert type(attributes["half"]) is float and attributes["half"] == 1.5
    assert attributes["weights"] == [1.0, 2.0]
    assert attributes["axes"] == [0, -1]
    assert attributes["body"] is model
    assert type(attributes["wrapped"]) is core.Model
    assert attributes["wrapped"]._get_raw_address() == model._get_raw_address()
    assert attributes["dim"] == qx.Dimension(1, 4)
    assert attributes["shape"] == qx.PartialShape([2, -1])
    assert list(attributes) == [key for key, _ in recorded[:-1]] + [b"raw"]


def test_a_writing_visitor_replaces_the_values():
    other = small_model()
    attributes = {
        "count": 1,
        "mode": "a",
        "scale": np.float32(0.25),
        "enabled": False,
        "axes": [1],
        "body": small_model(),
        "shape": qx.PartialShape([1]),
        "kept": 7,
    }
    visit(attributes, {
        "count": 9,
        "mode": "b",
        "scale": 4.0,
        "enabled": True,
        "axes": [3, 4],
        "body": other,
        "shape": qx.PartialShape([5, 6]),
    })
    assert attributes == {
        "count": 9,
        "mode": "b",
        "scale": 4.0,
        "enabled": True,
        "axes": [3, 4],
        "body": other,
        "shape": qx.PartialShape([5, 6]),
        "kept": 7,
    }


@pytest.mark.parametrize(
    "value, error, message",
    [
        (set(), TypeError, r"^Unsupported attribute type: <class 'set'>$"),
        (None, TypeError, r"^Unsupported attribute type: <class 'NoneType'>$"),
        (np.int64(3), TypeError, r"^Unsupported attribute type: <class 'numpy.int64'>$"),
        (np.array([1, 2], dtype=np.int32), TypeError, r"^Unsupported NumPy array dtype: int32$"),
        ([], RuntimeError, r"(?s)Check '!_list\.empty\(\)' failed at .*attribute_visitor.*Attributes list is empty\."),
        ([1, "a"], RuntimeError, "Incorrect attribute. Mixed types in the container are not allowed."),
        ([None], TypeError, r"^Unsupported attribute type in provided list: <class 'NoneType'>$"),
        ([True, False], TypeError, r"^Unsupported attribute type in provided list: <class 'bool'>$"),
        ([1, None], RuntimeError, CAST_ERROR),
        (2**64, RuntimeError, CAST_ERROR),
    ],
)
def test_refused_values(value, error, message):
    attributes = {"before": np.float32(1.0), "bad": value, "after": np.float32(2.0)}
    with pytest.raises(error, match=message):
        visit(attributes)
    # Entries before the failure are written back; the failing entry and later ones are not.
    assert type(attributes["before"]) is float
    assert attributes["bad"] is value
    assert type(attributes["after"]) is np.float32


def test_arguments_of_on_attributes():
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        visit({1: 2})
    with pytest.raises(TypeError):
        _testing.visit_with_recorder(lambda visitor: visitor.on_attributes([("a", 1)]), {})
    wrapper = qx.Model(small_model())
    wrapper._Model__model = object()
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        visit({"body": wrapper})
