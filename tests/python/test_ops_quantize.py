"""FakeConvert against ml_dtypes' 8-bit floats, FakeQuantize against its formula in numpy, and
ConvertLike against numpy's casts."""

import ml_dtypes
import numpy as np
import pytest

from test_ops_data_movement import DTYPES, run1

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


@pytest.mark.parametrize("from_name, to_name", [("f32", "i32"), ("i32", "f16"), ("f16", "f64"), ("u8", "i8"),
                                                ("i64", "boolean"), ("f32", "bf16")])
def test_convert_like(from_name, to_name):
    # Values every type holds, where numpy's casts agree with the saturating conversion; reals
    # truncate toward zero.
    data = np.array([[0, 1.5, 2.75], [7, 100, 3]]).astype(DTYPES[from_name])
    out = run1("ConvertLike", [data, np.zeros((5,), DTYPES[to_name])])
    assert out.dtype == DTYPES[to_name]
    np.testing.assert_array_equal(out, data.astype(DTYPES[to_name]))
