import ml_dtypes
import numpy as np
import pytest

import quorvix as qx

from op_runner import create, parameter, run

RNG = np.random.default_rng(3)


@pytest.mark.parametrize(("a_shape", "b_shape", "ta", "tb"), [
    ((3, 4), (4, 5), False, False),
    ((4, 3), (5, 4), True, True),
    ((7,), (7,), False, False),
    ((7,), (2, 7, 3), True, False),
    ((2, 1, 3, 4), (5, 4, 2), False, False),
    ((6, 2, 9), (1, 4, 2), True, True),
    ((33, 130), (130, 517), False, False),
    ((0, 3), (3, 2), False, False),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64])
def test_matches_numpy(a_shape, b_shape, ta, tb, dtype):
    a = RNG.integers(-5, 6, a_shape).astype(dtype) if np.issubdtype(dtype, np.integer) else RNG.standard_normal(a_shape).astype(dtype)
    b = RNG.integers(-5, 6, b_shape).astype(dtype) if np.issubdtype(dtype, np.integer) else RNG.standard_normal(b_shape).astype(dtype)
    (out,) = run("MatMul", [a, b], {"transpose_a": ta, "transpose_b": tb})
    op_a = np.swapaxes(a, -1, -2) if ta and a.ndim > 1 else a
    op_b = np.swapaxes(b, -1, -2) if tb and b.ndim > 1 else b
    expected = np.matmul(op_a, op_b)
    assert out.dtype == expected.dtype and out.shape == expected.shape
    tolerance = 1e-4 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(out, expected, rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize(("dtype", "tolerance"), [(np.float16, 2e-3), (ml_dtypes.bfloat16, 1e-2)])
def test_narrow_floats_compute_in_float(dtype, tolerance):
    a = RNG.standard_normal((3, 16)).astype(dtype)
    b = RNG.standard_normal((16, 4)).astype(dtype)
    (out,) = run("MatMul", [a, b])
    assert out.dtype == dtype
    # One rounding of the float product, not one per partial sum.
    expected = (a.astype(np.float32) @ b.astype(np.float32)).astype(dtype)
    np.testing.assert_allclose(out.astype(np.float32), expected.astype(np.float32), rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize(("a_shape", "b_shape", "expected"), [
    ([-1, 3], [3, 4], "[?,4]"),
    (["1..5", 2, 3], [3, 4], "[1..5,2,4]"),
    (["1..5", 2, 3], [-1, 3, 4], "[?,2,4]"),
    ([3], [-1, 3, 4], "[?,4]"),
])
def test_dynamic_shapes(a_shape, b_shape, expected):
    node = create("MatMul", [parameter(a_shape, "f32"), parameter(b_shape, "f32")])
    assert node.get_output_partial_shape(0) == qx.PartialShape(expected)


def test_refusals():
    with pytest.raises(RuntimeError, match="The inner dimensions of the matrices differ"):
        create("MatMul", [parameter([2, 3], "f32"), parameter([2, 3], "f32")])
    with pytest.raises(RuntimeError, match="Arguments do not have the same element type"):
        create("MatMul", [parameter([2, 3], "f32"), parameter([3, 2], "f16")])


@pytest.mark.parametrize(("rows", "k", "n", "transpose_b"), [
    (1, 4096, 10, False),  # a classifier's last layer: narrow panels
    (1, 33, 16, True),
    (1, 700, 9, False),
    (1, 64, 8, False),  # the BLAS's own product
    (3, 50, 10, False),
    (64, 784, 512, False),  # rows read in place, the whole of K in one range
    (13, 4097, 40, False),  # K in two ranges of the in-place rows
    (30, 9000, 33, True),  # three ranges, a part-filled last panel
    (20, 1024, 70, False),  # rows 4 KB apart: copied, in short ranges
])
@pytest.mark.parametrize("threads", [1, 2, 3, 4, 5, 8])
def test_dense_head_by_constant_weights_matches_numpy(rows, k, n, transpose_b, threads):
    factory = qx.NodeFactory("opset13")
    x = qx.op.Parameter(qx.Type.f32, qx.PartialShape([rows, k]))
    w = RNG.standard_normal((n, k) if transpose_b else (k, n)).astype(np.float32)
    bias = RNG.standard_normal(n).astype(np.float32)
    y = factory.create("MatMul", [x.output(0), qx.op.Constant(w).output(0)], {"transpose_a": False, "transpose_b": transpose_b})
    y = factory.create("Add", [y.output(0), qx.op.Constant(bias).output(0)], {})
    y = factory.create("Relu", [y.output(0)], {})
    compiled = qx.Core().compile_model(qx.Model([qx.op.Result(y.output(0))], [x], "head"), "CPU",
                                       {"INFERENCE_NUM_THREADS": threads})
    data = RNG.standard_normal((rows, k)).astype(np.float32)
    (out,) = compiled.create_infer_request().infer({0: data}).values()
    expected = np.maximum(data.astype(np.float64) @ (w.T if transpose_b else w).astype(np.float64) + bias, 0)
    np.testing.assert_allclose(out, expected, rtol=1e-4, atol=1e-4 * np.sqrt(k))
