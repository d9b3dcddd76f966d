import ml_dtypes
import numpy as np
import pytest
import torch
import torch.nn.functional as F

import quorvix as qx

from single_op import create, run

RNG = np.random.default_rng(9)

MAX_POOL = {3: F.max_pool1d, 4: F.max_pool2d, 5: F.max_pool3d}
AVG_POOL = {3: F.avg_pool1d, 4: F.avg_pool2d, 5: F.avg_pool3d}


def pool_attrs(kernel, strides, pads_begin, pads_end, rounding="floor", auto_pad="explicit"):
    return {"kernel": kernel, "strides": strides, "pads_begin": pads_begin, "pads_end": pads_end,
            "rounding_type": rounding, "auto_pad": auto_pad}


def torch_pad(x, pads_begin, pads_end, value):
    pads = []
    for b, e in zip(reversed(pads_begin), reversed(pads_end)):
        pads += [b, e]
    return F.pad(x, pads, value=value)


# Symmetric pads within half the kernel: torch pads itself, and its indices are comparable.
SYMMETRIC = [
    # data, kernel, strides, pads, dilations, ceil
    ((2, 3, 11), [3], [2], [1], [1], False),
    ((2, 3, 11), [3], [2], [1], [2], True),
    ((1, 2, 9, 8), [3, 2], [2, 2], [1, 1], [1, 1], True),
    ((1, 2, 9, 8), [3, 3], [1, 2], [0, 1], [2, 1], False),
    ((1, 2, 5, 6, 7), [2, 3, 2], [2, 2, 1], [1, 1, 0], [1, 1, 2], True),
]


@pytest.mark.parametrize(("data", "kernel", "strides", "pads", "dilations", "ceil"), SYMMETRIC)
@pytest.mark.parametrize("axis", [0, 2])
def test_max_pool_matches_torch(data, kernel, strides, pads, dilations, ceil, axis):
    x = RNG.standard_normal(data).astype(np.float32)
    attrs = {**pool_attrs(kernel, strides, pads, pads, "ceil" if ceil else "floor"), "dilations": dilations,
             "index_element_type": "i32", "axis": axis}
    values, indices = run("MaxPool", [x], attrs)
    expected, expected_indices = MAX_POOL[x.ndim](torch.from_numpy(x), kernel, strides, pads, dilations,
                                                  ceil_mode=ceil, return_indices=True)
    np.testing.assert_array_equal(values, expected.numpy())
    expected_indices = expected_indices.numpy()
    if axis == 0:
        # Flat indices over the whole tensor: add the offset of each (batch, channel) plane.
        plane = int(np.prod(data[2:]))
        offsets = np.arange(data[0] * data[1]).reshape(data[0], data[1], *([1] * (len(data) - 2))) * plane
        expected_indices = expected_indices + offsets
    assert indices.dtype == np.int32
    np.testing.assert_array_equal(indices, expected_indices)


@pytest.mark.parametrize(("kernel", "strides", "pads_begin", "pads_end", "auto_pad"), [
    ([3, 2], [2, 2], [2, 0], [0, 1], "explicit"),
    ([3, 3], [2, 2], [0, 0], [0, 0], "same_upper"),
    ([4, 3], [3, 2], [0, 0], [0, 0], "same_lower"),
    ([3, 3], [2, 3], [1, 1], [1, 1], "valid"),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float16, ml_dtypes.bfloat16, np.float64, np.int8, np.uint8,
                                   np.int32, np.int64])
def test_max_pool_asymmetric_and_automatic_pads(kernel, strides, pads_begin, pads_end, auto_pad, dtype):
    x = RNG.integers(-100, 100, (2, 3, 8, 9)).astype(np.float64)
    if dtype == np.uint8:
        x += 100
    x = x.astype(dtype)
    (out,) = run("MaxPool", [x], pool_attrs(kernel, strides, pads_begin, pads_end, auto_pad=auto_pad), opset="opset1")
    pads_begin, pads_end = resolved_pads(x.shape[2:], kernel, strides, pads_begin, pads_end, auto_pad)
    padded = torch_pad(torch.from_numpy(x.astype(np.float64)), pads_begin, pads_end, -np.inf)
    expected = F.max_pool2d(padded, kernel, strides).numpy()
    assert out.dtype == dtype
    np.testing.assert_array_equal(out.astype(np.float64), expected)


def resolved_pads(lengths, kernel, strides, pads_begin, pads_end, auto_pad):
    if auto_pad == "valid":
        return [0] * len(kernel), [0] * len(kernel)
    if auto_pad == "explicit":
        return pads_begin, pads_end
    begin, end = [], []
    for n, k, s in zip(lengths, kernel, strides):
        total = max(0, (-(-n // s) - 1) * s + k - n)
        small, large = total // 2, total - total // 2
        begin.append(small if auto_pad == "same_upper" else large)
        end.append(large if auto_pad == "same_upper" else small)
    return begin, end


@pytest.mark.parametrize(("data", "kernel", "strides", "pads", "ceil"), [
    ((2, 3, 11), [3], [2], [1], False),
    ((2, 3, 12), [4], [3], [2], True),
    ((1, 2, 9, 8), [3, 2], [2, 2], [1, 1], True),
    ((1, 2, 7, 7), [3, 3], [2, 2], [1, 1], True),
    ((1, 2, 5, 6, 7), [2, 3, 3], [2, 2, 2], [1, 1, 1], True),
])
@pytest.mark.parametrize("exclude_pad", [False, True])
def test_avg_pool_matches_torch(data, kernel, strides, pads, ceil, exclude_pad):
    x = RNG.standard_normal(data).astype(np.float32)
    attrs = {**pool_attrs(kernel, strides, pads, pads, "ceil" if ceil else "floor"), "exclude-pad": exclude_pad}
    (out,) = run("AvgPool", [x], attrs)
    expected = AVG_POOL[x.ndim](torch.from_numpy(x), kernel, strides, pads, ceil_mode=ceil,
                                count_include_pad=not exclude_pad).numpy()
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("exclude_pad", [False, True])
@pytest.mark.parametrize(("pads_begin", "pads_end", "auto_pad"), [
    ([2, 0], [0, 1], "explicit"),
    ([0, 0], [0, 0], "same_upper"),
    ([0, 0], [0, 0], "same_lower"),
])
@pytest.mark.parametrize(("dtype", "tolerance"), [(np.float32, 1e-6), (np.float64, 1e-12), (np.float16, 2e-3),
                                                  (ml_dtypes.bfloat16, 1e-2)])
def test_avg_pool_asymmetric_and_automatic_pads(exclude_pad, pads_begin, pads_end, auto_pad, dtype, tolerance):
    x = RNG.standard_normal((1, 2, 8, 9)).astype(dtype)
    kernel, strides = [3, 3], [2, 2]
    attrs = {**pool_attrs(kernel, strides, pads_begin, pads_end, auto_pad=auto_pad), "exclude-pad": exclude_pad}
    (out,) = run("AvgPool", [x], attrs)
    pads_begin, pads_end = resolved_pads(x.shape[2:], kernel, strides, pads_begin, pads_end, auto_pad)
    xt = torch.from_numpy(x.astype(np.float64))
    sums = F.avg_pool2d(torch_pad(xt, pads_begin, pads_end, 0), kernel, strides) * 9
    counts = F.avg_pool2d(torch_pad(torch.ones_like(xt), pads_begin, pads_end, 0), kernel, strides) * 9
    expected = (sums / (counts if exclude_pad else 9)).numpy()
    assert out.dtype == dtype
    np.testing.assert_allclose(out.astype(np.float64), expected, rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize(("op_type", "data", "attrs", "expected"), [
    ("MaxPool", [-1, 3, "10..20", -1], pool_attrs([3, 3], [2, 2], [0, 0], [0, 0]), "[?,3,4..9,?]"),
    ("MaxPool", [1, 3, 9, 10], pool_attrs([2, 2], [2, 2], [0, 0], [0, 0], "ceil"), "[1,3,5,5]"),
    ("AvgPool", [1, 3, 9, 10], {**pool_attrs([3, 3], [2, 3], [0, 0], [0, 0], auto_pad="same_lower"),
                                "exclude-pad": True}, "[1,3,5,4]"),
])
def test_shape_inference(op_type, data, attrs, expected):
    node, _ = create(op_type, [(data, qx.Type.f32)], attrs)
    assert node.get_output_partial_shape(0) == qx.PartialShape(expected)


def test_refusals():
    with pytest.raises(RuntimeError, match="must have rank 4"):
        create("MaxPool", [([1, 3, 9], qx.Type.f32)], pool_attrs([2, 2], [1, 1], [0, 0], [0, 0]))
    with pytest.raises(RuntimeError, match="The index element type must be i32 or i64"):
        create("MaxPool", [([1, 3, 9], qx.Type.f32)], {**pool_attrs([2], [1], [0], [0]), "index_element_type": "f32"})
    with pytest.raises(RuntimeError, match="not a member of enum"):
        create("AvgPool", [([1, 3, 9], qx.Type.f32)], pool_attrs([2], [1], [0], [0], rounding="round"))
