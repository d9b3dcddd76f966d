"""BitCast and Det through the ONNX front end, beyond the onnx package's node cases: numpy's views
and determinants as the truth, batches, singular matrices and widths that differ."""

import numpy as np
import pytest
from onnx import TensorProto

import onnx_runner as ox

RNG = np.random.default_rng(3)


def one_node(op_type, x, opset, dynamic=False, **attrs):
    return ox.node_model(op_type, [ox.value_of("x", x, dynamic)], 1, opset=opset, name="the_node", **attrs)


@pytest.mark.parametrize("x, to, dtype", [
    (RNG.standard_normal((3, 5)).astype(np.float16), TensorProto.INT16, np.int16),
    (np.array([-1, 0, 2 ** 31 - 1], np.int32), TensorProto.UINT32, np.uint32),
    (np.array([[np.nan, -np.inf], [1e300, -0.0]]), TensorProto.UINT64, np.uint64),
    (np.array([0x7F, 0x80, 0xFF], np.uint8), TensorProto.INT8, np.int8),
])
@pytest.mark.parametrize("dynamic", [False, True])
def test_bit_cast_matches_numpy_views(x, to, dtype, dynamic):
    (y,) = ox.run(one_node("BitCast", x, 26, dynamic, to=to), [x])
    np.testing.assert_array_equal(y, x.view(dtype))


def test_bit_cast_refuses_another_width():
    with pytest.raises(Exception, match="the_node") as error:
        ox.read_model(one_node("BitCast", np.zeros(3, np.float32), 26, to=TensorProto.INT64))
    assert "keeps the width" in str(error.value)


@pytest.mark.parametrize("x", [
    RNG.standard_normal((4, 3, 6, 6)).astype(np.float32),
    RNG.standard_normal((2, 9, 9)),
    np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [0.0, 1.0, 5.0]], np.float32),  # singular
    np.array([[0.0, 1.0], [1.0, 0.0]], np.float32),  # needs a row exchange
    RNG.standard_normal((5, 3, 3)).astype(np.float16),
])
def test_det_matches_numpy(x):
    (y,) = ox.run(one_node("Det", x, 22, dynamic=True), [x])
    want = np.linalg.det(x.astype(np.float64))
    assert y.dtype == x.dtype and y.shape == want.shape
    np.testing.assert_allclose(y, want, rtol=2e-3 if x.dtype == np.float16 else 1e-5, atol=1e-5)


def test_det_refuses_matrices_that_are_not_square():
    x = np.zeros((2, 3, 4), np.float32)
    with pytest.raises(Exception, match="square"):
        ox.read_model(one_node("Det", x, 22))
    with pytest.raises(RuntimeError, match="square"):
        ox.run(one_node("Det", x, 22, dynamic=True), [x])
