"""FakeConvert against ml_dtypes' 8-bit floats, FakeQuantize against its formula in numpy, and
ConvertLike against numpy's casts."""

from functools import partial

import ml_dtypes
import numpy as np
import pytest

import op_runner
from op_runner import DTYPES

run1 = partial(op_runner.run1, opset="opset16")

F8 = {"f8e4m3": (ml_dtypes.float8_e4m3fn, 448.0), "f8e5m2": (ml_dtypes.float8_e5m2, 57344.0)}


def fake_convert_reference(data, scale, shift, destination):
    """Each step rounded to the data's type, the 8-bit rounding done by ml_dtypes after
    saturating to the largest finite value."""
    dtype = data.dtype
    f8, largest = F8[destination]

    def step(values):
        # A product beyond the type's range becomes inf there, as it does in the kernel.
        with np.errstate(over="ignore"):
            return values.astype(np.float32).astype(dtype).astype(np.float32)

    x = data.astype(np.float32)
    s = scale.astype(np.float32)
    h = shift.astype(np.float32) if shift is not None else None
    v = step(x * s)
    if h is not None:
        v = step(v - h)
    v = np.clip(v, -largest, largest).astype(f8).astype(np.float32)
    if h is not None:
        v = step(v + h)
    return (v / s).astype(dtype)


def values_for(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    values = rng.normal(0, 30, size=shape).astype(np.float32)
    flat = values.reshape(-1)
    flat[:4] = [6e4, -6e4, np.nan, 0.3]  # saturation both ways, NaN, a value between codes
    return values.astype(dtype)


@pytest.mark.parametrize("type_name", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("destination", ["f8e4m3", "f8e5m2"])
@pytest.mark.parametrize("scale_shape, with_shift", [((), False), ((3, 1), True), ((4,), True), ((2, 3, 4), False)])
def test_fake_convert(type_name, destination, scale_shape, with_shift):
    dtype = DTYPES[type_name]
    data = values_for(dtype, (2, 3, 4), seed=len(scale_shape))
    rng = np.random.default_rng(7)
    scale = rng.uniform(0.5, 8, size=scale_shape).astype(dtype)
    shift = rng.uniform(-2, 2, size=scale_shape).astype(dtype) if with_shift else None
    arrays = [data, scale] + ([shift] if with_shift else [])
    out = run1("FakeConvert", arrays, {"destination_type": destination})
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, fake_convert_reference(data, scale, shift, destination))


def test_fake_convert_refuses_other_destinations():
    with pytest.raises(RuntimeError, match="Bad format for f8 conversion type: f8e8m0"):
        run1("FakeConvert", [np.ones(2, np.float32), np.ones((), np.float32)], {"destination_type": "f8e8m0"})


def fake_quantize_reference(x, il, ih, ol, oh, levels):
    """The formula in float32 (float64 for f64 data), rounded to the data's type once."""
    compute = np.float64 if x.dtype == np.float64 else np.float32
    x, il, ih, ol, oh = (np.asarray(a).astype(compute) for a in (x, il, ih, ol, oh))
    steps = compute(levels - 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        inside = np.round((x - il) / (ih - il) * steps) / steps * (oh - ol) + ol
    y = np.where(x <= np.minimum(il, ih), ol, np.where(x > np.maximum(il, ih), oh, inside))
    return y


@pytest.mark.parametrize("type_name", ["f32", "f16", "bf16", "f64"])
@pytest.mark.parametrize("levels", [2, 16, 255, 256])
@pytest.mark.parametrize("range_shape", [(), (1, 3, 1), (2, 3, 4)])
def test_fake_quantize(type_name, levels, range_shape):
    dtype = DTYPES[type_name]
    rng = np.random.default_rng(levels)
    x = rng.uniform(-6, 6, size=(2, 3, 4)).astype(dtype)
    il = rng.uniform(-4, -1, size=range_shape).astype(dtype)
    ih = rng.uniform(1, 4, size=range_shape).astype(dtype)
    ol = rng.uniform(-2, 0, size=range_shape).astype(dtype)
    oh = rng.uniform(0, 2, size=range_shape).astype(dtype)
    out = run1("FakeQuantize", [x, il, ih, ol, oh], {"levels": levels, "auto_broadcast": "numpy"})
    assert out.dtype == dtype
    expected = fake_quantize_reference(x, il, ih, ol, oh, levels).astype(dtype)
    np.testing.assert_array_equal(out, expected)


def test_fake_quantize_with_inverted_input_range_and_pdpd_ranges():
    x = np.linspace(-3, 3, 24, dtype=np.float32).reshape(2, 3, 4)
    # Ranges of shape [3] placed at axis 1.
    il, ih = np.array([1, -1, 0], np.float32), np.array([-1, 1, 2], np.float32)
    ol, oh = np.zeros(3, np.float32), np.array([4, 4, 8], np.float32)
    out = run1("FakeQuantize", [x, il, ih, ol, oh],
               {"levels": 5, "auto_broadcast": "pdpd", "auto_broadcast_axis": 1})
    at_axis_1 = [a.reshape(1, 3, 1) for a in (il, ih, ol, oh)]
    np.testing.assert_array_equal(out, fake_quantize_reference(x, *at_axis_1, 5).astype(np.float32))


@pytest.mark.parametrize("from_name, to_name", [("f32", "i32"), ("i32", "f16"), ("f16", "f64"), ("u8", "i8"),
                                                ("i64", "boolean"), ("f32", "bf16")])
def test_convert_like(from_name, to_name):
    # Values every type holds, where numpy's casts agree with the saturating conversion; reals
    # truncate toward zero.
    data = np.array([[0, 1.5, 2.75], [7, 100, 3]]).astype(DTYPES[from_name])
    out = run1("ConvertLike", [data, np.zeros((5,), DTYPES[to_name])])
    assert out.dtype == DTYPES[to_name]
    np.testing.assert_array_equal(out, data.astype(DTYPES[to_name]))
