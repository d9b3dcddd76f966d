"""Element-wise ONNX operators beyond what the onnx package's node cases show: tensors large
enough for the vectorised and parallel paths, narrow floats, values outside a function's domain,
ties of Hardmax, and attributes refused at conversion."""

import numpy as np
import pytest
import torch
from onnx import TensorProto

from quorvix.frontend import OpConversionFailure

import onnx_runner as ox

RNG = np.random.default_rng(11)


def one_node_model(op, dtype, opset, rank=2, **attributes):
    return ox.node_model(op, [ox.value("x", [None] * rank, ox.elem_type(dtype))],
                         [ox.value("y", None, TensorProto.UNDEFINED)], opset=opset, **attributes)


ACTIVATIONS = [
    ("Gelu", 20, {}, lambda t: torch.nn.functional.gelu(t)),
    ("Gelu", 20, {"approximate": "tanh"}, lambda t: torch.nn.functional.gelu(t, approximate="tanh")),
    ("Erf", 13, {}, torch.erf),
    # The operation's beta has the data's element type.
    ("Swish", 24, {"alpha": 1.702}, lambda t, dtype: t * torch.sigmoid(float(dtype(1.702)) * t)),
    ("Sigmoid", 13, {}, torch.sigmoid),
    ("Tanh", 13, {}, torch.tanh),
    ("Exp", 13, {}, torch.exp),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("op, opset, attributes, reference", ACTIVATIONS,
                         ids=["gelu", "gelu_tanh", "erf", "swish", "sigmoid", "tanh", "exp"])
def test_activations_over_large_tensors_match_torch(op, opset, attributes, reference, dtype):
    # Several parallel chunks and a tail shorter than a vector; values from both tails.
    x = (RNG.standard_normal((3, 50021)) * 4).astype(dtype)
    x[0, :6] = [0.0, -0.0, 30.0, -30.0, np.inf, np.nan]
    (got,) = ox.run(one_node_model(op, dtype, opset, **attributes), [x])
    assert got.dtype == dtype
    t = torch.from_numpy(x.astype(np.float64))
    want = (reference(t, dtype) if op == "Swish" else reference(t)).numpy()
    if dtype == np.float32:
        # The units in the last place are the kernel tests' concern; far tails only to 1e-8.
        np.testing.assert_allclose(got, want, rtol=2e-6, atol=1e-8)
    else:
        # One rounding to float16 of a result computed in float.
        with np.errstate(over="ignore"):
            np.testing.assert_allclose(got.astype(np.float64), want.astype(np.float16), rtol=1e-3, atol=1e-7)


TRIGONOMETRIC = {
    "Sin": np.sin, "Cos": np.cos, "Tan": np.tan, "Asin": np.arcsin, "Acos": np.arccos, "Atan": np.arctan,
    "Sinh": np.sinh, "Cosh": np.cosh, "Asinh": np.arcsinh, "Acosh": np.arccosh, "Atanh": np.arctanh, "Sign": np.sign,
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", sorted(TRIGONOMETRIC))
def test_trigonometric_functions_match_numpy_outside_their_domain_too(op, dtype):
    # asin(2), acosh(0.5), atanh(1) and friends: NaN or infinity as numpy gives them.
    x = np.concatenate([RNG.uniform(-3, 3, 20000), [-1.0, 1.0, 0.0, -0.0, 100.0, np.inf, -np.inf, np.nan]]).astype(dtype)
    with np.errstate(all="ignore"):
        want = TRIGONOMETRIC[op](x)
    (got,) = ox.run(one_node_model(op, dtype, 13 if op != "Sign" else 9, rank=1), [x])
    np.testing.assert_allclose(got, want, rtol=1e-6 if dtype == np.float32 else 1e-13, atol=0)


@pytest.mark.parametrize("opset, axis, flat", [(13, 1, False), (13, -3, False), (11, 1, True), (11, 2, True)])
def test_hardmax_marks_the_first_of_equal_largest_values(opset, axis, flat):
    x = RNG.integers(0, 3, (4, 5, 6)).astype(np.float32)  # many ties
    (got,) = ox.run(one_node_model("Hardmax", np.float32, opset, rank=3, axis=axis), [x])
    # Before operator set 13 the input is a matrix whose rows start at the axis.
    rows = x.reshape(int(np.prod(x.shape[:axis])), -1) if flat else np.moveaxis(x, axis, -1)
    first = np.argmax(rows, axis=-1)
    want = (np.arange(rows.shape[-1]) == first[..., None]).astype(np.float32)
    want = want.reshape(x.shape) if flat else np.moveaxis(want, -1, axis)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("op, rank, attributes, message", [
    ("BitShift", 1, {"direction": "UP"}, "direction must be LEFT or RIGHT"),
    ("Hardmax", 2, {"axis": 2}, "axis 2 is out of range for rank 2"),
    ("EyeLike", 3, {}, "the input must have rank 2"),
    ("Celu", 1, {"alpha": 0.0}, "alpha must not be 0"),
    ("Trilu", 1, {}, "the input must have a rank of at least 2"),
])
def test_bad_attributes_are_refused_at_conversion_naming_the_node(op, rank, attributes, message):
    model = one_node_model(op, np.float32, 13, rank=rank, **attributes)
    if op == "BitShift":
        model.graph.input[0].type.tensor_type.elem_type = TensorProto.UINT8
    with pytest.raises(OpConversionFailure, match=f"node.*{message}"):
        ox.read_model(model)
