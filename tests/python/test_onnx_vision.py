"""DeformConv through the ONNX front end, beyond the onnx package's node cases: torchvision's
deformable convolution as the truth over groups, offset groups, strides, padding, dilation and
masks, and offsets that do not fit the output."""

import numpy as np
import pytest
import torch
import torchvision
from onnx import helper

import onnx_runner as ox

RNG = np.random.default_rng(19)


def randn(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def deform_model(arrays, **attrs):
    names = ["x", "w", "offset", "b", "mask"]
    node_inputs = [name if name in arrays else "" for name in names]
    while not node_inputs[-1]:
        node_inputs.pop()
    inputs = [ox.value_of(name, arrays[name], dynamic=True) for name in node_inputs if name]
    node = helper.make_node("DeformConv", node_inputs, ["y"], name="the_node", **attrs)
    return ox.model([node], inputs, [ox.value("y")], opset=22)


@pytest.mark.parametrize("group, offset_group, stride, pad, dilation, with_mask, with_bias", [
    (1, 1, 1, 0, 1, False, False),
    (2, 2, 2, 1, 1, True, True),
    (1, 4, 1, 2, 2, True, False),
])
def test_deform_conv_matches_torchvision(group, offset_group, stride, pad, dilation, with_mask, with_bias):
    x, w = randn(2, 4, 9, 11), randn(6, 4 // group, 3, 3)
    out_h = (9 + 2 * pad - (2 * dilation + 1)) // stride + 1
    out_w = (11 + 2 * pad - (2 * dilation + 1)) // stride + 1
    arrays = {"x": x, "w": w, "offset": randn(2, offset_group * 9 * 2, out_h, out_w) * 2}
    if with_bias:
        arrays["b"] = randn(6)
    if with_mask:
        arrays["mask"] = RNG.random((2, offset_group * 9, out_h, out_w)).astype(np.float32)
    model = deform_model(arrays, group=group, offset_group=offset_group, strides=[stride] * 2, pads=[pad] * 4,
                         dilations=[dilation] * 2)
    (y,) = ox.run(model, arrays)
    torch_arrays = {name: torch.from_numpy(a) for name, a in arrays.items()}
    want = torchvision.ops.deform_conv2d(torch_arrays["x"], torch_arrays["offset"], torch_arrays["w"],
                                         torch_arrays.get("b"), stride=stride, padding=pad, dilation=dilation,
                                         mask=torch_arrays.get("mask"))
    np.testing.assert_allclose(y, want.numpy(), rtol=1e-4, atol=1e-4)


def test_deform_conv_refuses_offsets_that_do_not_fit():
    arrays = {"x": randn(1, 2, 5, 5), "w": randn(2, 2, 3, 3), "offset": randn(1, 18, 4, 3)}
    with pytest.raises(RuntimeError, match="the_node") as error:
        ox.run(deform_model(arrays), arrays)
    assert "The offsets [1,18,4,3] must be [1,18,3,3]" in str(error.value)
