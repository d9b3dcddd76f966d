"""Detection and sampling operators of the ONNX front end against onnxruntime on shapes larger
than the node cases (the parallel paths), and their failures on bad input."""

import numpy as np
import pytest
from onnx import TensorProto, helper

from quorvix.frontend import OpConversionFailure

import onnx_runner as ox

RNG = np.random.default_rng(11)


def model_of(op, inputs, opset, n_outputs=1, **attrs):
    """One node over graph inputs `inputs` (name -> array); constants are given as arrays too."""
    graph_inputs = [ox.value_of(name, a) for name, a in inputs.items()]
    return ox.node_model(op, graph_inputs, n_outputs, opset=opset, name="the_node", **attrs)


@pytest.mark.parametrize("mode", ["linear", "nearest", "cubic"])
@pytest.mark.parametrize("padding", ["zeros", "border", "reflection"])
@pytest.mark.parametrize("align", [0, 1])
def test_grid_sample_2d(mode, padding, align):
    x = RNG.standard_normal((2, 3, 17, 13)).astype(np.float32)
    grid = RNG.uniform(-1.4, 1.4, (2, 40, 30, 2)).astype(np.float32)
    ox.check_against_onnxruntime(model_of("GridSample", {"x": x, "grid": grid}, 20, mode=mode, padding_mode=padding,
                                          align_corners=align), {"x": x, "grid": grid}, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("mode", ["linear", "nearest"])
@pytest.mark.parametrize("padding", ["zeros", "border", "reflection"])
def test_grid_sample_3d(mode, padding):
    x = RNG.standard_normal((1, 2, 6, 7, 5)).astype(np.float32)
    grid = RNG.uniform(-1.2, 1.2, (1, 9, 8, 10, 3)).astype(np.float32)
    ox.check_against_onnxruntime(model_of("GridSample", {"x": x, "grid": grid}, 20, mode=mode, padding_mode=padding),
                                 {"x": x, "grid": grid}, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("center", [0, 1])
@pytest.mark.parametrize(("max_boxes", "iou", "score"), [(10, 0.5, 0.3), (500, 0.2, 0.0), (3, 0.9, 0.8)])
def test_non_max_suppression(center, max_boxes, iou, score):
    corners = RNG.uniform(0, 50, (2, 300, 2, 2)).astype(np.float32)
    sizes = RNG.uniform(1, 15, (2, 300, 2)).astype(np.float32)
    if center:
        boxes = np.concatenate([corners[:, :, 0], sizes], axis=-1)
    else:
        boxes = np.concatenate([corners[:, :, 0], corners[:, :, 0] + sizes], axis=-1)
        boxes[:, ::2] = boxes[:, ::2][..., [2, 3, 0, 1]]  # flipped corners count the same
    inputs = {
        "boxes": boxes,
        "scores": RNG.random((2, 4, 300)).astype(np.float32),
        "max": np.array([max_boxes], np.int64),
        "iou": np.array([iou], np.float32),
        "score": np.array([score], np.float32),
    }
    got = ox.check_against_onnxruntime(model_of("NonMaxSuppression", inputs, 11, center_point_box=center), inputs)
    assert got[0].dtype == np.int64


@pytest.mark.parametrize("mode", ["avg", "max"])
@pytest.mark.parametrize("transform", ["half_pixel", "output_half_pixel"])
@pytest.mark.parametrize("ratio", [0, 2])
def test_roi_align(mode, transform, ratio):
    x = RNG.standard_normal((2, 4, 20, 24)).astype(np.float32)
    corners = RNG.uniform(-2, 26, (40, 2, 2)).astype(np.float32)
    rois = np.concatenate([corners.min(axis=1), corners.max(axis=1)], axis=1) * 2
    inputs = {"x": x, "rois": rois, "batch": RNG.integers(0, 2, 40).astype(np.int64)}
    ox.check_against_onnxruntime(model_of("RoiAlign", inputs, 16, mode=mode, coordinate_transformation_mode=transform,
                                          output_height=3, output_width=5, sampling_ratio=ratio, spatial_scale=0.5),
                                 inputs, rtol=1e-4, atol=1e-4)


def test_upsample_attribute_scales():
    x = RNG.standard_normal((1, 2, 3, 4)).astype(np.float32)
    model = model_of("Upsample", {"x": x}, 7, mode="linear", scales=[1.0, 1.0, 2.0, 1.5])
    ox.check_against_onnxruntime(model, {"x": x}, rtol=1e-5, atol=1e-5)


def test_region_of_a_missing_batch_fails_at_inference():
    inputs = {"x": np.ones((1, 1, 4, 4), np.float32), "rois": np.array([[0, 0, 2, 2]], np.float32),
              "batch": np.array([3], np.int64)}
    compiled = ox.compile_model(model_of("RoiAlign", inputs, 16))
    with pytest.raises(Exception, match="batch 3 of a batch of 1"):
        ox.infer(compiled, list(inputs.values()))


@pytest.mark.parametrize(("op", "attrs", "message"), [
    ("GridSample", {"mode": "area"}, "mode 'area' is not supported"),
    ("GridSample", {"padding_mode": "wrap"}, "padding_mode 'wrap' is not supported"),
    ("RoiAlign", {"mode": "sum"}, "mode 'sum' is not supported"),
    ("RoiAlign", {"output_height": 0}, "must be positive"),
    ("NonMaxSuppression", {"center_point_box": 2}, "center_point_box must be 0 or 1"),
])
def test_bad_attributes_name_the_node(op, attrs, message):
    inputs = {
        "GridSample": {"x": np.ones((1, 1, 4, 4), np.float32), "grid": np.zeros((1, 2, 2, 2), np.float32)},
        "RoiAlign": {"x": np.ones((1, 1, 4, 4), np.float32), "rois": np.zeros((1, 4), np.float32),
                     "batch": np.zeros(1, np.int64)},
        "NonMaxSuppression": {"boxes": np.zeros((1, 2, 4), np.float32), "scores": np.zeros((1, 1, 2), np.float32)},
    }[op]
    with pytest.raises(OpConversionFailure, match=f"the_node.*{message}"):
        ox.read_model(model_of(op, inputs, 20 if op == "GridSample" else 16, **attrs))


def test_selections_feed_later_nodes_as_the_box_count_changes():
    """NonMaxSuppression -> Gather of the selected boxes, boxes of any count: the bound of the
    selection (classes x max boxes) reaches the model's output shape."""
    nodes = [helper.make_node("NonMaxSuppression", ["boxes", "scores", "max", "iou", "thr"], ["selected"]),
             helper.make_node("Gather", ["selected", "two"], ["index"], axis=1),
             helper.make_node("Squeeze", ["boxes", "zero"], ["flat"]),
             helper.make_node("Gather", ["flat", "index"], ["picked"], axis=0)]
    constants = [helper.make_tensor("max", TensorProto.INT64, [1], [5]),
                 helper.make_tensor("iou", TensorProto.FLOAT, [1], [0.3]),
                 helper.make_tensor("thr", TensorProto.FLOAT, [1], [0.2]),
                 helper.make_tensor("two", TensorProto.INT64, [], [2]),
                 helper.make_tensor("zero", TensorProto.INT64, [1], [0])]
    model = ox.model(nodes, [ox.value("boxes", [1, None, 4]), ox.value("scores", [1, 3, None])], [ox.value("picked")],
                     constants, opset=13, name="pick")
    converted = ox.read_model(model)
    assert str(converted.outputs[0].get_partial_shape()) == "[0..15,4]"
    compiled = ox.compile_model(converted)
    request = compiled.create_infer_request()
    for count in (40, 6, 0):
        boxes = RNG.uniform(0, 10, (1, count, 4)).astype(np.float32)
        scores = RNG.random((1, 3, count)).astype(np.float32)
        got = request.infer([boxes, scores])[compiled.outputs[0]]
        np.testing.assert_array_equal(got, ox.run_onnxruntime(model, {"boxes": boxes, "scores": scores})[0])


def compile_node(op, inputs, opset, **attrs):
    compiled = ox.compile_model(model_of(op, inputs, opset, **attrs))
    return lambda: ox.infer(compiled, list(inputs.values()))[0]


@pytest.mark.parametrize("mode", ["linear", "nearest", "cubic"])
@pytest.mark.parametrize("padding", ["zeros", "border", "reflection"])
def test_grid_positions_far_off_or_not_numbers_read_inside(mode, padding):
    odd = np.array([np.nan, np.inf, -np.inf, 1e30, -1e30, 3e9, -0.5], np.float32)
    grid = np.stack(np.meshgrid(odd, odd), -1)[None].astype(np.float32)
    x = np.arange(1.0, 21.0, dtype=np.float32).reshape(1, 1, 5, 4)
    out = compile_node("GridSample", {"x": x, "grid": grid}, 20, mode=mode, padding_mode=padding)()
    assert out.shape == (1, 1, 7, 7) and np.isfinite(out).all()
    assert not out[0, 0, :3].any() and not out[0, 0, :, :3].any()  # positions that are no numbers read 0
    if padding != "zeros":  # the others read the data, and nothing past it
        finite = out[0, 0, 3:, 3:]
        assert finite.min() >= (1.0 if mode != "cubic" else -5.0) and finite.max() <= (20.0 if mode != "cubic" else 26.0)


def test_regions_of_odd_corners():
    x = np.ones((1, 2, 6, 6), np.float32)
    batch = np.zeros(2, np.int64)
    nan_rois = np.array([[np.nan, 0, 2, 2], [0, 0, np.nan, np.nan]], np.float32)
    out = compile_node("RoiAlign", {"x": x, "rois": nan_rois, "batch": batch}, 16)()
    assert out.shape == (2, 2, 1, 1) and np.isfinite(out).all()
    huge = np.array([[-1e30, -1e30, 1e30, 1e30], [0, 0, 2, 2]], np.float32)
    with pytest.raises(Exception, match="samples per bin"):
        compile_node("RoiAlign", {"x": x, "rois": huge, "batch": batch}, 16)()
