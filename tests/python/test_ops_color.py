import cv2
import numpy as np
import pytest

import quorvix as qx

from op_runner import create, parameter, run

RNG = np.random.default_rng(17)


def bt601(y, u, v, bgr, dtype):
    """RGB (or BGR) of full-resolution Y and half-resolution U, V planes [N, h, w]."""
    up = lambda p: p.repeat(2, axis=1).repeat(2, axis=2)  # noqa: E731
    c = y.astype(np.float32) - np.float32(16)
    d = up(u).astype(np.float32) - np.float32(128)
    e = up(v).astype(np.float32) - np.float32(128)
    r = np.float32(1.164) * c + np.float32(1.596) * e
    g = np.float32(1.164) * c - np.float32(0.391) * d - np.float32(0.813) * e
    b = np.float32(1.164) * c + np.float32(2.018) * d
    out = np.clip(np.stack([b, g, r] if bgr else [r, g, b], axis=-1), 0, 255)
    return np.rint(out).astype(dtype) if dtype == np.uint8 else out.astype(dtype)


def planes(batch, height, width, dtype, low=0, high=256):
    y = RNG.integers(low, high, (batch, height, width))
    u = RNG.integers(low, high, (batch, height // 2, width // 2))
    v = RNG.integers(low, high, (batch, height // 2, width // 2))
    return y.astype(dtype), u.astype(dtype), v.astype(dtype)


def layouts(fmt, y, u, v):
    """The one-plane and the separate-plane inputs of an image (NHWC)."""
    n, h, w = y.shape
    if fmt == "NV12":
        uv = np.stack([u, v], axis=-1)
        single = np.concatenate([y.reshape(n, -1), uv.reshape(n, -1)], axis=1).reshape(n, h * 3 // 2, w, 1)
        return single, [y[..., None], uv]
    single = np.concatenate([y.reshape(n, -1), u.reshape(n, -1), v.reshape(n, -1)], axis=1)
    return single.reshape(n, h * 3 // 2, w, 1), [y[..., None], u[..., None], v[..., None]]


@pytest.mark.parametrize("fmt", ["NV12", "I420"])
@pytest.mark.parametrize("order", ["RGB", "BGR"])
@pytest.mark.parametrize("dtype", [np.uint8, np.float32, np.float16])
@pytest.mark.parametrize(("batch", "height", "width"), [(1, 2, 2), (2, 6, 10), (1, 16, 12)])
def test_matches_the_bt601_formula(fmt, order, dtype, batch, height, width):
    y, u, v = planes(batch, height, width, dtype)
    single, separate = layouts(fmt, y, u, v)
    expected = bt601(y, u, v, order == "BGR", dtype)
    tolerance = {np.uint8: 0, np.float32: 1e-4, np.float16: 0.25}[dtype]
    for inputs in ([single], separate):
        (out,) = run(f"{fmt}to{order}", inputs, opset="opset8")
        assert out.dtype == dtype and out.shape == (batch, height, width, 3)
        np.testing.assert_allclose(out.astype(np.float32), expected.astype(np.float32), rtol=0, atol=tolerance)


@pytest.mark.parametrize(("fmt", "order", "code"), [
    ("NV12", "RGB", cv2.COLOR_YUV2RGB_NV12), ("NV12", "BGR", cv2.COLOR_YUV2BGR_NV12),
    ("I420", "RGB", cv2.COLOR_YUV2RGB_I420), ("I420", "BGR", cv2.COLOR_YUV2BGR_I420),
])
def test_agrees_with_opencv(fmt, order, code):
    # OpenCV converts in fixed point (one step apart at most) and raises luma below 16 to 16
    # first: limited-range values only.
    y, u, v = planes(1, 32, 48, np.uint8, 16, 236)
    single, _ = layouts(fmt, y, u, v)
    (out,) = run(f"{fmt}to{order}", [single], opset="opset8")
    expected = cv2.cvtColor(single[0, :, :, 0], code)
    assert np.abs(out[0].astype(np.int32) - expected.astype(np.int32)).max() <= 1


@pytest.mark.parametrize(("op_type", "inputs", "expected"), [
    ("NV12toRGB", [[-1, 9, 8, 1]], "[?,6,8,3]"),
    ("NV12toBGR", [[2, -1, -1, 1], [-1, 3, 5, 2]], "[2,6,10,3]"),
    ("I420toRGB", [[1, "6..12", -1, 1]], "[1,4..8,?,3]"),
    ("I420toBGR", [[-1, -1, -1, 1], [1, 2, 3, 1], [-1, -1, -1, 1]], "[1,4,6,3]"),
])
def test_shape_inference(op_type, inputs, expected):
    node = create(op_type, [parameter(shape, "u8") for shape in inputs], opset="opset8")
    assert node.get_output_partial_shape(0) == qx.PartialShape(expected)


@pytest.mark.parametrize(("op_type", "inputs", "message"), [
    ("NV12toRGB", [([1, 8, 8, 1], qx.Type.u8)], "is not a multiple of 3"),
    ("NV12toRGB", [([1, 9, 7, 1], qx.Type.u8)], "The image height and width must be even"),
    ("NV12toRGB", [([1, 9, 8, 3], qx.Type.u8)], "must have 1 channel"),
    ("NV12toRGB", [([1, 4, 6, 1], qx.Type.u8), ([1, 2, 3, 1], qx.Type.u8)], "must have 2 channels"),
    ("I420toRGB", [([1, 4, 6, 1], qx.Type.u8), ([1, 2, 3, 1], qx.Type.u8), ([1, 2, 4, 1], qx.Type.u8)],
     "must have half the height and width"),
    ("I420toBGR", [([1, 4, 6, 1], qx.Type.u8), ([1, 2, 3, 1], qx.Type.f32), ([1, 2, 3, 1], qx.Type.u8)],
     "The planes have different element types"),
    ("I420toBGR", [([1, 6, 6, 1], qx.Type.i32)], "must be of type u8 or a real type"),
    ("I420toBGR", [([1, 4, 6, 1], qx.Type.u8), ([1, 2, 3, 1], qx.Type.u8)], "Y, U and V planes"),
])
def test_refusals(op_type, inputs, message):
    with pytest.raises(RuntimeError, match=message):
        create(op_type, [parameter(shape, etype) for shape, etype in inputs], opset="opset8")
