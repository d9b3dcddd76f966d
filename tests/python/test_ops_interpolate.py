import ml_dtypes
import numpy as np
import pytest
import torch
import torch.nn.functional as F
from PIL import Image

import quorvix as qx

import onnx_runner as ox
from op_runner import create, parameter, run

RNG = np.random.default_rng(13)

TRANSFORMS = ["half_pixel", "pytorch_half_pixel", "asymmetric", "tf_half_pixel_for_nn", "align_corners"]


def interpolate(x, target, mode, axes=None, opset="opset11", **attrs):
    """Interpolate v11 (or v4) over x; target holds sizes (integers) or scales (reals)."""
    target = np.asarray(target)
    attrs = {"mode": mode, "shape_calculation_mode": "sizes" if target.dtype.kind == "i" else "scales", **attrs}
    if opset == "opset4":
        sizes = target if target.dtype.kind == "i" else np.zeros(len(target), np.int64)
        scales = target if target.dtype.kind == "f" else np.ones(len(target), np.float32)
        inputs = [x, sizes.astype(np.int64), scales.astype(np.float32)]
    else:
        inputs = [x, target]
    if axes is not None:
        inputs.append(np.asarray(axes, np.int64))
    return run("Interpolate", inputs, attrs, opset)[0]


def onnx_resize(x, mode, sizes=None, scales=None, antialias=False, **attrs):
    """The ONNX Resize of onnxruntime: the outside reference for every mode and transform."""
    if antialias:
        attrs["antialias"] = 1
    model = ox.resize_model(x.shape, scales=scales, sizes=sizes, opset=18 if antialias else 13, mode=mode, **attrs)
    return ox.run_onnxruntime(model, [x.astype(np.float32)])[0]


# Lengths whose ratios are exact binary fractions, so both sides compute the same coordinates.
SIZES = [((1, 2, 4, 8), [6, 6]), ((2, 1, 8, 4), [6, 10]), ((1, 3, 8, 8), [3, 14]), ((1, 1, 5, 4), [10, 7])]


@pytest.mark.parametrize(("shape", "sizes"), SIZES)
@pytest.mark.parametrize("transform", TRANSFORMS)
@pytest.mark.parametrize("nearest_mode", ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"])
def test_nearest_matches_onnx(shape, sizes, transform, nearest_mode):
    x = RNG.standard_normal(shape).astype(np.float32)
    out = interpolate(x, np.array(sizes, np.int64), "nearest", axes=[2, 3], coordinate_transformation_mode=transform,
                      nearest_mode=nearest_mode)
    expected = onnx_resize(x, "nearest", sizes=list(shape[:2]) + sizes, coordinate_transformation_mode=transform,
                           nearest_mode=nearest_mode)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(("shape", "sizes"), SIZES)
@pytest.mark.parametrize("transform", TRANSFORMS)
@pytest.mark.parametrize(("mode", "onnx_mode", "coeff"), [
    ("linear", "linear", -0.75), ("linear_onnx", "linear", -0.75), ("cubic", "cubic", -0.75), ("cubic", "cubic", -0.5),
])
def test_linear_and_cubic_match_onnx(shape, sizes, transform, mode, onnx_mode, coeff):
    x = RNG.standard_normal(shape).astype(np.float32)
    out = interpolate(x, np.array(sizes, np.int64), mode, axes=[2, 3], coordinate_transformation_mode=transform,
                      cube_coeff=coeff)
    expected = onnx_resize(x, onnx_mode, sizes=list(shape[:2]) + sizes, coordinate_transformation_mode=transform,
                           cubic_coeff_a=coeff)
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(("scales", "mode"), [([1.5, 0.75], "nearest"), ([2.5, 1.25], "linear"), ([0.5, 1.75], "cubic")])
@pytest.mark.parametrize("opset", ["opset4", "opset11"])
def test_scales_mode(scales, mode, opset):
    # The given scales place the samples even when the lengths round down (8 * 1.25 = 10, 5 * 2.5 = 12.5).
    x = RNG.standard_normal((1, 2, 5, 8)).astype(np.float32)
    out = interpolate(x, np.array(scales, np.float32), mode, axes=[2, 3], opset=opset,
                      coordinate_transformation_mode="asymmetric")
    expected = onnx_resize(x, mode, scales=[1, 1] + scales, coordinate_transformation_mode="asymmetric",
                           nearest_mode="round_prefer_floor")
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


def test_default_axes_and_pads():
    # No axes: every axis is listed; pads add zeros before resizing.
    x = RNG.standard_normal((2, 3, 4)).astype(np.float32)
    pads_begin, pads_end = [0, 1, 0], [0, 1, 2]
    out = interpolate(x, np.array([2, 10, 9], np.int64), "linear", pads_begin=pads_begin, pads_end=pads_end)
    padded = np.pad(x, list(zip(pads_begin, pads_end)))
    expected = onnx_resize(padded, "linear", sizes=[2, 10, 9])
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(("size", "mode", "align_corners"), [
    ((7, 13), "bilinear", False), ((7, 13), "bilinear", True), ((3, 5), "bilinear", False),
    ((7, 13), "bicubic", False), ((7, 13), "bicubic", True), ((4, 3), "bicubic", False),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_matches_torch(size, mode, align_corners, dtype):
    x = RNG.standard_normal((2, 3, 6, 9)).astype(dtype)
    ours = {"bilinear": "linear", "bicubic": "cubic"}[mode]
    transform = "align_corners" if align_corners else "half_pixel"
    out = interpolate(x, np.array(size, np.int64), ours, axes=[2, 3], coordinate_transformation_mode=transform)
    expected = F.interpolate(torch.from_numpy(x), size=size, mode=mode, align_corners=align_corners).numpy()
    assert out.dtype == dtype
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("size", [(3, 4), (2, 7), (10, 5)])
@pytest.mark.parametrize(("mode", "ours", "coeff"), [("bilinear", "linear", -0.75), ("bicubic", "cubic", -0.5)])
def test_antialias_matches_torch(size, mode, ours, coeff):
    x = RNG.standard_normal((1, 2, 8, 11)).astype(np.float32)
    out = interpolate(x, np.array(size, np.int64), ours, axes=[2, 3], antialias=True, cube_coeff=coeff)
    expected = F.interpolate(torch.from_numpy(x), size=size, mode=mode, align_corners=False, antialias=True).numpy()
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(("mode", "coeff"), [("linear", -0.75), ("cubic", -0.75), ("cubic", -0.5)])
def test_antialias_matches_onnx(mode, coeff):
    # Antialiasing drops the taps outside the data, as ONNX's exclude_outside does.
    x = RNG.standard_normal((1, 2, 9, 12)).astype(np.float32)
    out = interpolate(x, np.array([4, 5], np.int64), mode, axes=[2, 3], antialias=True, cube_coeff=coeff)
    expected = onnx_resize(x, mode, sizes=[1, 2, 4, 5], antialias=True, exclude_outside=1, cubic_coeff_a=coeff)
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("size", [(5, 7), (13, 17), (16, 4)])
@pytest.mark.parametrize(("mode", "resample"), [("bilinear_pillow", Image.BILINEAR), ("bicubic_pillow", Image.BICUBIC)])
def test_pillow_modes_match_pillow(size, mode, resample):
    x = (RNG.random((11, 9)) * 255).astype(np.float32)
    out = interpolate(x, np.array(size, np.int64), mode)
    expected = np.asarray(Image.fromarray(x, mode="F").resize((size[1], size[0]), resample))
    np.testing.assert_allclose(out, expected, rtol=1e-4, atol=1e-3)


def compiled_interpolate(x, sizes, axes, mode, **attrs):
    """Interpolate v11 with constant sizes and axes, compiled for the CPU device and run on x."""
    data = qx.op.Parameter(qx.Type(x.dtype), qx.PartialShape(list(x.shape)))
    node = qx.NodeFactory("opset11").create(
        "Interpolate", [data.output(0), qx.op.Constant(np.array(sizes, np.int64)).output(0),
                        qx.op.Constant(np.array(axes, np.int64)).output(0)],
        {"mode": mode, "shape_calculation_mode": "sizes", **attrs})
    model = qx.Model([qx.op.Result(node.output(0))], [data], "resize")
    return qx.Core().compile_model(model, "CPU")([x])[0]


# (data shape, resized axes, sizes): channel-last and channel-first images, one axis, 1-pixel
# sides, upscaling and odd sizes.
COMPILED_CASES = [((1, 31, 45, 3), [1, 2], [11, 14]), ((2, 7, 9, 3), [1, 2], [13, 17]),
                  ((1, 1, 1, 3), [1, 2], [3, 5]), ((1, 5, 1, 4), [1, 2], [2, 4]), ((1, 1, 7, 3), [1, 2], [1, 3]),
                  ((1, 3, 29, 33), [2, 3], [16, 47]), ((1, 12, 10, 3), [1], [5]), ((2, 3, 6, 11), [3], [4])]


@pytest.mark.parametrize(("shape", "axes", "sizes"), COMPILED_CASES)
@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
@pytest.mark.parametrize(("mode", "onnx_mode"), [("linear_onnx", "linear"), ("cubic", "cubic"), ("linear", None),
                                                 ("bilinear_pillow", None), ("bicubic_pillow", None)])
def test_compiled_resize_matches_evaluation_and_onnx(shape, axes, sizes, dtype, mode, onnx_mode):
    # The CPU device resamples these in a kernel of its own; the operation's evaluation and
    # onnxruntime (in float, rounded for u8) are the references.
    x = (RNG.random(shape) * 255).astype(dtype)
    out = compiled_interpolate(x, sizes, axes, mode)
    np.testing.assert_array_equal(out, interpolate(x, np.array(sizes, np.int64), mode, axes=axes))
    if onnx_mode:
        # onnxruntime's cubic wants the resized axes last: move them there and back.
        kept = [a for a in range(x.ndim) if a not in axes]
        moved = np.transpose(x, kept + axes)
        full = [x.shape[a] for a in kept] + sizes
        expected = np.transpose(onnx_resize(moved, onnx_mode, sizes=full, cubic_coeff_a=-0.75),
                                np.argsort(kept + axes))
        if dtype == np.uint8:
            expected = np.clip(np.rint(expected), 0, 255)
        np.testing.assert_allclose(out.astype(np.float32), expected, rtol=1e-5, atol=1 if dtype == np.uint8 else 1e-3)


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.int32, np.int64, np.float16, ml_dtypes.bfloat16])
def test_nearest_copies_elements_of_any_type(dtype):
    x = RNG.integers(-100, 100, (1, 2, 4, 6)).astype(np.float64)
    if dtype == np.uint8:
        x += 100
    x = x.astype(dtype)
    out = interpolate(x, np.array([6, 3], np.int64), "nearest", axes=[2, 3], nearest_mode="floor",
                      coordinate_transformation_mode="asymmetric")
    expected = onnx_resize(x.astype(np.float32), "nearest", sizes=[1, 2, 6, 3], nearest_mode="floor",
                           coordinate_transformation_mode="asymmetric")
    assert out.dtype == dtype
    np.testing.assert_array_equal(out.astype(np.float32), expected)


@pytest.mark.parametrize(("dtype", "tolerance"), [(np.uint8, 1), (np.int32, 1), (np.float16, 1e-2),
                                                  (ml_dtypes.bfloat16, 5e-2)])
def test_linear_rounds_for_integers(dtype, tolerance):
    x = (RNG.random((1, 1, 5, 6)) * 250).astype(dtype)
    out = interpolate(x, np.array([7, 9], np.int64), "linear", axes=[2, 3])
    expected = onnx_resize(x.astype(np.float32), "linear", sizes=[1, 1, 7, 9])
    if np.issubdtype(dtype, np.integer):
        expected = np.rint(expected)
    assert out.dtype == dtype
    np.testing.assert_allclose(out.astype(np.float64), expected, rtol=tolerance if tolerance < 1 else 0,
                               atol=tolerance)


@pytest.mark.parametrize(("data", "target_type", "axes", "attrs", "expected"), [
    # Axes unknown until evaluation: any length may change.
    ([1, 3, "4..8", -1], qx.Type.i64, [2], {}, "[?,?,?,?]"),
    ([1, 3, 4, 5], qx.Type.f32, None, {"pads_begin": [0, 0, 1, 1], "pads_end": [0, 0, 1, 1]}, "[?,?,?,?]"),
    (qx.PartialShape.dynamic(), qx.Type.i32, None, {}, "..."),
])
def test_shape_inference_without_constant_targets(data, target_type, axes, attrs, expected):
    # Shapes from constant targets: tests/core/test_op_interpolate.cpp (no Python constants yet).
    mode = "sizes" if target_type != qx.Type.f32 else "scales"
    inputs = [parameter(data, "f32"), parameter([-1], target_type)]
    if axes is not None:
        inputs.append(parameter([1], "i64"))
    node = create("Interpolate", inputs, {"mode": "nearest", "shape_calculation_mode": mode, **attrs})
    assert node.get_output_partial_shape(0) == qx.PartialShape(expected)


def test_refusals():
    with pytest.raises(RuntimeError, match="The sizes input must be of an integer element type"):
        create("Interpolate", [parameter([1, 3, 4], "f32"), parameter([3], "f32")], {"shape_calculation_mode": "sizes"})
    with pytest.raises(RuntimeError, match="The pads need one value per axis"):
        create("Interpolate", [parameter([1, 3, 4], "f32"), parameter([3], "f32")],
               {"shape_calculation_mode": "scales", "pads_begin": [1, 1]})
    with pytest.raises(RuntimeError, match="need Interpolate of version 11"):
        create("Interpolate", [parameter([1, 3, 4], "f32"), parameter([3], "i64"), parameter([3], "f32")],
               {"mode": "bilinear_pillow"}, opset="opset4")
    with pytest.raises(RuntimeError, match="The sizes input holds 2 values for 3 axes"):
        interpolate(np.zeros((1, 2, 3), np.float32), np.array([2, 2], np.int64), "nearest")
