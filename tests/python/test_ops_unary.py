import math

import numpy as np
import pytest

import quorvix as qx

from op_runner import DTYPES, INTEGER, REAL, assert_close, create, evaluate, parameter, rounded

erf = np.vectorize(math.erf, otypes=[np.float64])


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def softplus(x):
    return np.logaddexp(0, x)


GELU_K = np.sqrt(2 / np.pi)

# name, attributes, numpy reference over float64, input domain (None: any real)
REAL_CASES = [
    ("Abs", {}, np.abs, None),
    ("Negative", {}, np.negative, None),
    ("Relu", {}, lambda x: np.maximum(x, 0), None),
    ("Sigmoid", {}, sigmoid, None),
    ("Tanh", {}, np.tanh, None),
    ("Exp", {}, np.exp, None),
    ("Log", {}, np.log, "positive"),
    ("Sqrt", {}, np.sqrt, "positive"),
    ("Floor", {}, np.floor, None),
    ("Ceiling", {}, np.ceil, None),
    ("Erf", {}, erf, None),
    ("Sin", {}, np.sin, None),
    ("Cos", {}, np.cos, None),
    ("Elu", {"alpha": 0.7}, lambda x: np.where(x > 0, x, 0.7 * np.expm1(x)), None),
    ("Gelu", {"approximation_mode": "erf"}, lambda x: 0.5 * x * (1 + erf(x / np.sqrt(2))), None),
    ("Gelu", {"approximation_mode": "tanh"},
     lambda x: 0.5 * x * (1 + np.tanh(GELU_K * (x + 0.044715 * x**3))), None),
    ("HSwish", {}, lambda x: x * np.clip(x + 3, 0, 6) / 6, None),
    ("SoftPlus", {}, softplus, None),
    ("Mish", {}, lambda x: x * np.tanh(softplus(x)), None),
    ("Clamp", {"min": -1.25, "max": 0.5}, lambda x: np.clip(x, -1.25, 0.5), None),
    ("Swish", {}, lambda x: x * sigmoid(x), None),
]


@pytest.mark.parametrize("element_type", REAL)
@pytest.mark.parametrize(("name", "attributes", "reference", "domain"), REAL_CASES,
                         ids=[f"{c[0]}-{'-'.join(map(str, c[1].values()))}" for c in REAL_CASES])
def test_real_functions_match_numpy(name, attributes, reference, domain, element_type):
    rng = np.random.default_rng(7)
    x = rng.uniform(-4, 4, size=(2, 3, 5))
    x.flat[:3] = [0.0, -0.5, 2.5]  # halves, where floor and ceiling are exact
    if domain == "positive":
        x = np.abs(x) + 0.01
    node = create(name, [parameter(x.shape, element_type)], attributes)
    assert node.get_output_element_type(0) == getattr(qx.Type, element_type)
    assert node.get_output_partial_shape(0) == qx.PartialShape(list(x.shape))
    [y] = evaluate(node, [x], [element_type])
    assert_close(y, reference(rounded(x, element_type)), element_type)


INTEGER_CASES = [
    ("Abs", {}, np.abs),
    ("Negative", {}, np.negative),
    ("Relu", {}, lambda x: np.maximum(x, 0)),
    ("Floor", {}, lambda x: x),
    ("Ceiling", {}, lambda x: x),
    # Integer bounds are ceil(min) and floor(max).
    ("Clamp", {"min": -3.5, "max": 20.9}, lambda x: np.clip(x.astype(object), -3, 20).astype(x.dtype)),
]


@pytest.mark.parametrize("element_type", INTEGER)
@pytest.mark.parametrize(("name", "attributes", "reference"), INTEGER_CASES, ids=[c[0] for c in INTEGER_CASES])
def test_integer_functions_match_numpy(name, attributes, reference, element_type):
    info = np.iinfo(DTYPES[element_type])
    values = [info.min, info.min + 1, -7, -1, 0, 1, 9, 30, info.max]
    x = np.array([min(max(v, info.min), info.max) for v in values], dtype=info.dtype)
    node = create(name, [parameter(x.shape, element_type)], attributes)
    [y] = evaluate(node, [x], [element_type])
    np.testing.assert_array_equal(y, reference(x))  # wrap-around as numpy has it


@pytest.mark.parametrize("element_type", REAL)
def test_swish_beta_and_hard_sigmoid_scalars(element_type):
    x = np.linspace(-5, 5, 11)
    data = parameter(x.shape, element_type)
    beta = parameter([], element_type)
    [y] = evaluate(create("Swish", [data, beta]), [x, np.array(1.5)], [element_type] * 2)
    xr = rounded(x, element_type)
    assert_close(y, xr * sigmoid(1.5 * xr), element_type)

    alpha, shift = parameter([1], element_type), parameter([], element_type)
    [y] = evaluate(create("HardSigmoid", [data, alpha, shift]), [x, np.array([0.25]), np.array(0.5)],
                   [element_type] * 3)
    assert_close(y, np.clip(0.25 * xr + 0.5, 0, 1), element_type)


@pytest.mark.parametrize(("data_shape", "slope_shape", "numpy_slope_shape"), [
    ((2, 3, 4, 5), (3,), (1, 3, 1, 1)),  # one slope per channel
    ((2, 3, 4, 5), (3, 1, 1), (3, 1, 1)),
    ((2, 3, 4, 5), (5,), (5,)),
    ((2, 3, 4, 5), (1,), (1,)),
    ((4, 5), (4, 5), (4, 5)),
    ((7,), (7,), (7,)),
])
@pytest.mark.parametrize("element_type", ["f32", "f16", "i32"])
def test_prelu_slope_broadcast(data_shape, slope_shape, numpy_slope_shape, element_type):
    rng = np.random.default_rng(3)
    x = rng.integers(-9, 10, size=data_shape)
    slope = rng.integers(1, 4, size=slope_shape)
    node = create("PRelu", [parameter(data_shape, element_type), parameter(slope_shape, element_type)])
    assert node.get_output_partial_shape(0) == qx.PartialShape(list(data_shape))
    [y] = evaluate(node, [x, slope], [element_type] * 2)
    assert_close(y, np.where(x < 0, x * slope.reshape(numpy_slope_shape), x), element_type)


def test_gelu_versions_by_opset():
    x = parameter([3], "f32")
    assert create("Gelu", [x], opset="opset2").get_type_info().version_id == "opset2"
    assert create("Gelu", [x], opset="opset7").get_type_info().version_id == "opset7"
    with pytest.raises(RuntimeError, match="is not a member of enum"):
        create("Gelu", [x], {"approximation_mode": "exact"})


@pytest.mark.parametrize(("name", "inputs", "attributes", "message"), [
    ("Clamp", [("f32", [2])], {"min": 1.0, "max": 0.0}, "Attribute 'min' must be less or equal than 'max'"),
    ("Relu", [("boolean", [2])], {}, "Arguments cannot have boolean or string element type"),
    ("Swish", [("f32", [2]), ("f32", [2])], {}, "beta must be a scalar"),
    ("PRelu", [("f32", [2, 3, 4]), ("f32", [5])], {}, "is not broadcastable to data shape"),
    ("HardSigmoid", [("f32", [2]), ("f16", []), ("f32", [])], {}, "The element type of alpha (f16)"),
])
def test_invalid_operations_are_refused(name, inputs, attributes, message):
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        create(name, [parameter(s, t) for t, s in inputs], attributes)


def test_dynamic_shapes_pass_through():
    node = create("Mish", [parameter("[?,2..5,3]", "f16")])
    assert node.get_output_partial_shape(0) == qx.PartialShape("[?,2..5,3]")
    assert node.get_output_element_type(0) == qx.Type.f16
