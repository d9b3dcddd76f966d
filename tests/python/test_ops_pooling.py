import ml_dtypes
import numpy as np
import pytest
import torch
import torch.nn.functional as F

import quorvix as qx

from op_runner import create, parameter, run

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
    node = create(op_type, [parameter(data, "f32")], attrs)
    assert node.get_output_partial_shape(0) == qx.PartialShape(expected)


def test_refusals():
    with pytest.raises(RuntimeError, match="must have rank 4"):
        create("MaxPool", [parameter([1, 3, 9], "f32")], pool_attrs([2, 2], [1, 1], [0, 0], [0, 0]))
    with pytest.raises(RuntimeError, match="The index element type must be i32 or i64"):
        create("MaxPool", [parameter([1, 3, 9], "f32")], {**pool_attrs([2], [1], [0], [0]), "index_element_type": "f32"})
    with pytest.raises(RuntimeError, match="not a member of enum"):
        create("AvgPool", [parameter([1, 3, 9], "f32")], pool_attrs([2], [1], [0], [0], rounding="round"))


# --- region pooling ----------------------------------------------------------------------------

ROIS = np.array([[0, 1, 2, 6, 5], [1, 0, 0, 9, 7], [1, 3, 3, 3, 4], [0, 2.4, 1.6, 7.5, 6.4]], np.float32)


@pytest.mark.parametrize("output_size", [[2, 2], [3, 4], [5, 3]])
@pytest.mark.parametrize("scale", [1.0, 0.5])
def test_roi_pooling_max_matches_adaptive_pooling(output_size, scale):
    # Each region splits into bins as adaptive max pooling splits the region's crop.
    x = RNG.standard_normal((2, 3, 10, 12)).astype(np.float32)
    rois = ROIS.copy()
    rois[:, 1:] /= scale
    (out,) = run("ROIPooling", [x, rois], {"output_size": output_size, "spatial_scale": scale, "method": "max"})
    assert out.shape == (len(rois), 3, *output_size)
    for r, roi in enumerate(rois):
        x1, y1, x2, y2 = (int(np.floor(v * scale + 0.5)) for v in roi[1:])
        crop = torch.from_numpy(x[int(roi[0]), :, y1:y2 + 1, x1:x2 + 1])
        expected = F.adaptive_max_pool2d(crop, output_size).numpy()
        np.testing.assert_array_equal(out[r], expected)


def test_roi_pooling_bilinear_matches_grid_sampling():
    # Regions in coordinates normalised to the map, sampled on a grid from corner to corner.
    x = RNG.standard_normal((2, 3, 7, 9)).astype(np.float32)
    rois = np.array([[0, 0.1, 0.2, 0.9, 0.7], [1, 0.0, 0.0, 1.0, 1.0], [1, 0.3, 0.5, 0.3, 0.9]], np.float32)
    (out,) = run("ROIPooling", [x, rois], {"output_size": [4, 5], "spatial_scale": 1.0, "method": "bilinear"})
    for r, (n, x1, y1, x2, y2) in enumerate(rois):
        gx = np.linspace(x1, x2, 5) * 2 - 1
        gy = np.linspace(y1, y2, 4) * 2 - 1
        grid = torch.from_numpy(np.stack(np.meshgrid(gx, gy), axis=-1)[None].astype(np.float32))
        expected = F.grid_sample(torch.from_numpy(x[int(n)][None]), grid, align_corners=True)[0].numpy()
        np.testing.assert_allclose(out[r], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("group", [1, 2, 3])
def test_psroi_pooling_average_matches_adaptive_pooling(group):
    output_dim = 2
    x = RNG.standard_normal((2, output_dim * group * group, 10, 12)).astype(np.float32)
    rois = np.array([[0, 1, 2, 6, 5], [1, 0, 0, 9, 8], [1, 3, 3, 5, 4]], np.float32)
    attrs = {"output_dim": output_dim, "group_size": group, "spatial_scale": 1.0, "mode": "average"}
    (out,) = run("PSROIPooling", [x, rois], attrs)
    for r, (n, x1, y1, x2, y2) in enumerate(rois.astype(int)):
        pooled = F.adaptive_avg_pool2d(torch.from_numpy(x[n, :, y1:y2 + 1, x1:x2 + 1]), group).numpy()
        # Output channel c at bin (i, j) reads input channel (c * group + i) * group + j.
        pooled = pooled.reshape(output_dim, group, group, group, group)
        expected = np.einsum("cijij->cij", pooled)
        np.testing.assert_allclose(out[r], expected, rtol=1e-5, atol=1e-6)


def test_psroi_pooling_bilinear_matches_grid_sampling():
    output_dim, group, bins_x, bins_y, scale = 2, 3, 2, 3, 0.5
    x = RNG.standard_normal((1, output_dim * bins_x * bins_y, 8, 9)).astype(np.float32)
    rois = np.array([[0, 2, 3, 14, 12], [0, -4, 1, 6, 20]], np.float32)
    attrs = {"output_dim": output_dim, "group_size": group, "spatial_scale": scale, "spatial_bins_x": bins_x,
             "spatial_bins_y": bins_y, "mode": "bilinear"}
    (out,) = run("PSROIPooling", [x, rois], attrs)
    for r, (n, x1, y1, x2, y2) in enumerate(rois):
        box_w, box_h = (x2 - x1) * scale / bins_x, (y2 - y1) * scale / bins_y
        expected = np.zeros((output_dim, group, group))
        for by in range(bins_y):
            for bx in range(bins_x):
                # group x group points spanning the sub-box, clamped to the map.
                px = np.clip(x1 * scale + bx * box_w + np.linspace(0, box_w, group), 0, 8)
                py = np.clip(y1 * scale + by * box_h + np.linspace(0, box_h, group), 0, 7)
                grid = np.stack(np.meshgrid(px / 8 * 2 - 1, py / 7 * 2 - 1), axis=-1)[None].astype(np.float32)
                channels = [(c * bins_y + by) * bins_x + bx for c in range(output_dim)]
                sampled = F.grid_sample(torch.from_numpy(x[int(n), channels][None]), torch.from_numpy(grid),
                                        align_corners=True)[0].numpy()
                expected += sampled / (bins_x * bins_y)
        np.testing.assert_allclose(out[r], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(("op_type", "attrs", "message"), [
    ("ROIPooling", {"output_size": [2, 2], "spatial_scale": 1.0, "method": "avg"}, "must be \"max\" or \"bilinear\""),
    ("ROIPooling", {"output_size": [2], "spatial_scale": 1.0}, "two positive lengths"),
    ("PSROIPooling", {"output_dim": 2, "group_size": 2, "spatial_scale": 1.0, "mode": "average"},
     "The feature maps have 6 channels; 8 expected"),
])
def test_region_pooling_refusals(op_type, attrs, message):
    with pytest.raises(RuntimeError, match=message):
        create(op_type, [parameter([1, 6, 8, 8], "f32"), parameter([3, 5], "f32")], attrs)
    node = create("ROIPooling", [parameter([1, 6, -1, -1], "f32"), parameter([-1, 5], "f32")],
                     {"output_size": [3, 2], "spatial_scale": 0.25})
    assert node.get_output_partial_shape(0) == qx.PartialShape("[?,6,3,2]")
