import ml_dtypes
import numpy as np
import pytest
import torch
import torch.nn.functional as F
from onnx import helper, numpy_helper

import quorvix as qx
from quorvix import _testing

import onnx_runner as ox
from op_runner import create, parameter, run

RNG = np.random.default_rng(5)


def torch_pad(x, pads_begin, pads_end):
    """Pads (negative: crops) the spatial axes of x as the operations do."""
    for axis, (b, e) in enumerate(zip(pads_begin, pads_end)):
        axis += 2
        x = F.pad(x, [0, 0] * (x.dim() - axis - 1) + [max(b, 0), max(e, 0)])
        length = x.shape[axis]
        x = x.narrow(axis, max(-b, 0), length - max(-b, 0) - max(-e, 0))
    return x


def same_pads(lengths, kernel, strides, dilations, upper):
    """The pads of same_upper / same_lower: outputs of ceil(length / stride)."""
    begin, end = [], []
    for n, k, s, d in zip(lengths, kernel, strides, dilations):
        total = max(0, (-(-n // s) - 1) * s + (k - 1) * d + 1 - n)
        small, large = total // 2, total - total // 2
        begin.append(small if upper else large)
        end.append(large if upper else small)
    return begin, end


def torch_conv(x, w, strides, pads_begin, pads_end, dilations, groups=1):
    conv = {3: F.conv1d, 4: F.conv2d, 5: F.conv3d}[x.ndim]
    x = torch_pad(torch.from_numpy(x).double(), pads_begin, pads_end)
    return conv(x, torch.from_numpy(w).double(), stride=strides, dilation=dilations, groups=groups).numpy()


CONV_CASES = [
    # data, filters (torch layout [C_OUT, C_IN / groups, ...]), strides, pads_begin, pads_end, dilations, auto_pad, groups
    ((2, 3, 11), (4, 3, 3), [2], [1], [2], [1], "explicit", 1),
    ((1, 4, 9, 10), (6, 4, 3, 2), [1, 2], [0, 1], [2, 0], [2, 1], "explicit", 1),
    ((1, 2, 6, 5, 7), (3, 2, 2, 3, 2), [2, 1, 2], [1, 0, 1], [0, 1, 1], [1, 2, 1], "explicit", 1),
    ((1, 3, 8, 7), (5, 3, 3, 3), [2, 2], [0, 0], [0, 0], [1, 1], "same_upper", 1),
    ((1, 3, 8, 7), (5, 3, 4, 2), [3, 2], [0, 0], [0, 0], [1, 2], "same_lower", 1),
    ((2, 3, 8, 7), (5, 3, 3, 3), [2, 1], [4, 4], [4, 4], [1, 1], "valid", 1),
    ((1, 2, 9), (2, 2, 3), [1], [-1], [-2], [1], "explicit", 1),
    ((2, 6, 7, 8), (9, 2, 3, 3), [1, 2], [1, 1], [1, 0], [1, 1], "explicit", 3),
    ((1, 8, 10, 10), (8, 1, 3, 3), [1, 1], [1, 1], [1, 1], [1, 1], "explicit", 8),
    # Depthwise rows of one vector (14 wide), and a 5x5 window at stride 2 read from the planes.
    ((1, 20, 14, 14), (20, 1, 3, 3), [1, 1], [1, 1], [1, 1], [1, 1], "explicit", 20),
    ((1, 18, 11, 60), (18, 1, 5, 5), [2, 2], [2, 2], [2, 1], [1, 1], "explicit", 18),
    ((1, 16, 12, 12), (32, 16, 1, 1), [1, 1], [0, 0], [0, 0], [1, 1], "explicit", 1),
    # 1x1 layers of 24 to 63 output channels on the pointwise kernel: positions past the last
    # vector (14x14), output channels in a partial block.
    ((1, 72, 14, 14), (24, 72, 1, 1), [1, 1], [0, 0], [0, 0], [1, 1], "explicit", 1),
    ((2, 40, 9, 9), (40, 40, 1, 1), [1, 1], [0, 0], [0, 0], [1, 1], "explicit", 1),
]


@pytest.mark.parametrize(("data", "filters", "strides", "pads_begin", "pads_end", "dilations", "auto_pad", "groups"),
                         CONV_CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_convolution_matches_torch(data, filters, strides, pads_begin, pads_end, dilations, auto_pad, groups, dtype):
    x = RNG.standard_normal(data).astype(dtype)
    w = RNG.standard_normal(filters).astype(dtype)
    attrs = {"strides": strides, "pads_begin": pads_begin, "pads_end": pads_end, "dilations": dilations,
             "auto_pad": auto_pad}
    if groups == 1:
        (out,) = run("Convolution", [x, w], attrs)
    else:
        grouped = w.reshape(groups, filters[0] // groups, *filters[1:])
        (out,) = run("GroupConvolution", [x, grouped], attrs)
    if auto_pad.startswith("same"):
        pads_begin, pads_end = same_pads(data[2:], filters[2:], strides, dilations, auto_pad == "same_upper")
    elif auto_pad == "valid":
        pads_begin = pads_end = [0] * len(strides)
    expected = torch_conv(x, w, strides, pads_begin, pads_end, dilations, groups)
    assert out.dtype == dtype and out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize(("dtype", "tolerance"), [(np.float16, 1e-2), (ml_dtypes.bfloat16, 6e-2)])
@pytest.mark.parametrize(("op_type", "filters", "groups"), [
    ("Convolution", (4, 4, 3, 3), 1),
    ("GroupConvolution", (2, 2, 2, 3, 3), 2),
])
def test_narrow_floats(dtype, tolerance, op_type, filters, groups):
    x = RNG.standard_normal((1, 4, 6, 6)).astype(dtype)
    w = RNG.standard_normal(filters).astype(dtype)
    attrs = {"strides": [1, 1], "pads_begin": [1, 1], "pads_end": [1, 1], "dilations": [1, 1]}
    (out,) = run(op_type, [x, w], attrs)
    expected = torch_conv(x.astype(np.float64), w.astype(np.float64).reshape(4, -1, 3, 3), [1, 1], [1, 1], [1, 1],
                          [1, 1], groups)
    assert out.dtype == dtype
    np.testing.assert_allclose(out.astype(np.float64), expected, rtol=tolerance, atol=tolerance * 4)


def torch_transposed(x, w, strides, pads_begin, output_length, dilations):
    """The full transposed convolution, padded with zeros at the end and cut to output_length
    from pads_begin on."""
    conv = {3: F.conv_transpose1d, 4: F.conv_transpose2d, 5: F.conv_transpose3d}[x.ndim]
    full = conv(torch.from_numpy(x).double(), torch.from_numpy(w).double(), stride=strides, dilation=dilations)
    full = full.numpy()
    for axis, (begin, length) in enumerate(zip(pads_begin, output_length)):
        axis += 2
        extra = max(0, begin + length - full.shape[axis])
        full = np.pad(full, [(0, extra if a == axis else 0) for a in range(full.ndim)])
        full = np.take(full, range(begin, begin + length), axis=axis)
    return full


BACKPROP_CASES = [
    # data, filters [C_IN, C_OUT, ...], strides, pads_begin, pads_end, dilations, auto_pad, output_padding
    ((2, 3, 5), (3, 4, 3), [2], [1], [1], [1], "explicit", [1]),
    ((1, 4, 4, 5), (4, 2, 3, 2), [2, 3], [0, 1], [1, 0], [1, 2], "explicit", [0, 0]),
    ((1, 2, 3, 4, 3), (2, 3, 2, 2, 3), [2, 1, 2], [1, 0, 0], [0, 0, 1], [1, 1, 2], "explicit", [1, 0, 1]),
    ((1, 3, 4, 4), (3, 2, 3, 3), [2, 2], [0, 0], [0, 0], [1, 1], "same_upper", [0, 0]),
    ((1, 3, 4, 4), (3, 2, 3, 3), [2, 2], [0, 0], [0, 0], [1, 1], "same_lower", [0, 0]),
    ((1, 3, 4), (3, 2, 3), [2], [3], [3], [1], "valid", [0]),
]


def backprop_geometry(data, filters, strides, pads_begin, pads_end, dilations, auto_pad, output_padding):
    """pads_begin and output lengths by the definition of the transposed convolution."""
    begins, lengths = [], []
    for i, (x, k, s, d) in enumerate(zip(data[2:], filters[2:], strides, dilations)):
        full = s * (x - 1) + (k - 1) * d + 1 + output_padding[i]
        if auto_pad.startswith("same"):
            total = max(0, full - x * s)
            begins.append(total // 2 if auto_pad == "same_upper" else total - total // 2)
            lengths.append(full - total)
        else:
            begin, end = (0, 0) if auto_pad == "valid" else (pads_begin[i], pads_end[i])
            begins.append(begin)
            lengths.append(full - begin - end)
    return begins, lengths


@pytest.mark.parametrize(("data", "filters", "strides", "pads_begin", "pads_end", "dilations", "auto_pad",
                          "output_padding"), BACKPROP_CASES)
def test_backprop_data_matches_torch(data, filters, strides, pads_begin, pads_end, dilations, auto_pad, output_padding):
    x = RNG.standard_normal(data).astype(np.float32)
    w = RNG.standard_normal(filters).astype(np.float32)
    attrs = {"strides": strides, "pads_begin": pads_begin, "pads_end": pads_end, "dilations": dilations,
             "auto_pad": auto_pad, "output_padding": output_padding}
    (out,) = run("ConvolutionBackpropData", [x, w], attrs)
    begins, lengths = backprop_geometry(data, filters, strides, pads_begin, pads_end, dilations, auto_pad,
                                        output_padding)
    expected = torch_transposed(x, w, strides, begins, lengths, dilations)
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize(("auto_pad", "output_shape", "begins"), [
    ("explicit", [8, 6], [1, 1]),   # full lengths 9 and 7: one to take each, at the beginning
    ("same_upper", [8, 6], [0, 0]),
    ("same_lower", [6, 7], [2, 0]),
    ("explicit", [10, 7], [-1, 0]),  # longer than the full result: zeros at both ends
])
def test_backprop_data_with_output_shape(auto_pad, output_shape, begins):
    x = RNG.standard_normal((1, 2, 4, 3)).astype(np.float32)
    w = RNG.standard_normal((2, 3, 3, 3)).astype(np.float32)
    attrs = {"strides": [2, 2], "pads_begin": [5, 5], "pads_end": [5, 5], "dilations": [1, 1], "auto_pad": auto_pad}
    (out,) = run("ConvolutionBackpropData", [x, w, np.array(output_shape, dtype=np.int64)], attrs)
    full = torch_transposed(x, w, [2, 2], [0, 0], [9, 7], [1, 1])
    expected = np.zeros((1, 3, *output_shape), np.float64)
    for i in range(output_shape[0]):
        for j in range(output_shape[1]):
            si, sj = i + begins[0], j + begins[1]
            if 0 <= si < 9 and 0 <= sj < 7:
                expected[0, :, i, j] = full[0, :, si, sj]
    np.testing.assert_allclose(out, expected, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize(("op_type", "data", "filters", "attrs", "expected"), [
    ("Convolution", [-1, 3, "10..20", -1], [8, 3, 3, 3], {"strides": [2, 1]}, "[?,8,4..9,?]"),
    ("Convolution", [1, 3, 9, 9], [8, 3, 3, 3], {"strides": [2, 2], "auto_pad": "same_upper"}, "[1,8,5,5]"),
    ("GroupConvolution", [1, -1, 9, 9], [2, 4, 3, 3, 3], {}, "[1,8,7,7]"),
    ("ConvolutionBackpropData", [1, 3, "2..4", 5], [3, 2, 3, 3], {"strides": [2, 2]}, "[1,2,5..9,11]"),
])
def test_shape_inference(op_type, data, filters, attrs, expected):
    attrs = {"strides": [1, 1], "pads_begin": [0, 0], "pads_end": [0, 0], "dilations": [1, 1], **attrs}
    node = create(op_type, [parameter(data, "f32"), parameter(filters, "f32")], attrs)
    assert node.get_output_partial_shape(0) == qx.PartialShape(expected)


def test_attributes_and_refusals():
    attrs = {"strides": [2, 2], "pads_begin": [0, 0], "pads_end": [0, 0], "dilations": [1, 1],
             "auto_pad": "same_lower"}
    node = create("Convolution", [parameter([1, 3, 6, 5], "f32"), parameter([4, 3, 3, 2], "f32")], attrs)
    values = _testing.serialize(node)
    assert values["auto_pad"] == "same_lower"
    assert list(values["pads_begin"]) == [1, 1] and list(values["pads_end"]) == [0, 0]
    with pytest.raises(RuntimeError, match=r"The data channels \(3\) differ from the input channels"):
        create("Convolution", [parameter([1, 3, 6, 5], "f32"), parameter([4, 2, 3, 2], "f32")], attrs)
    with pytest.raises(RuntimeError, match="is longer than the padded data"):
        create("Convolution", [parameter([1, 3, 2, 5], "f32"), parameter([4, 3, 3, 2], "f32")], {**attrs, "auto_pad": "valid"})
    with pytest.raises(RuntimeError, match="not a member of enum"):
        create("Convolution", [parameter([1, 3, 6, 5], "f32"), parameter([4, 3, 3, 2], "f32")], {**attrs, "auto_pad": "full"})


@pytest.mark.parametrize("shape, channels, activation", [
    ((2, 3, 9, 11), 5, "Relu"),     # odd sizes: the last row and column are dropped
    ((1, 16, 32, 33), 32, "Relu"),  # rows of two vectors, a partial one at the end
    ((3, 4, 14, 14), 12, None),     # no activation; channels not a multiple of 8
])
def test_convolution_add_relu_max_pool_compiled_matches_torch(shape, channels, activation):
    # The CPU device runs the chain as one step that pools inside the convolution.
    rng = np.random.default_rng(3)
    x = rng.standard_normal(shape).astype(np.float32)
    w = rng.standard_normal((channels, shape[1], 3, 3)).astype(np.float32)
    b = rng.standard_normal(channels).astype(np.float32)
    x[0, 0, 4, 5] = np.nan
    factory = qx.NodeFactory("opset13")
    data = qx.op.Parameter(qx.Type.f32, qx.PartialShape(list(shape)))
    y = factory.create("Convolution", [data.output(0), qx.op.Constant(w).output(0)],
                       {"strides": [1, 1], "pads_begin": [1, 1], "pads_end": [1, 1], "dilations": [1, 1],
                        "auto_pad": "explicit"}).output(0)
    y = factory.create("Add", [y, qx.op.Constant(b.reshape(1, -1, 1, 1)).output(0)], {}).output(0)
    if activation:
        y = factory.create(activation, [y], {}).output(0)
    y = factory.create("MaxPool", [y], {"strides": [2, 2], "pads_begin": [0, 0], "pads_end": [0, 0],
                                        "kernel": [2, 2], "rounding_type": "floor", "auto_pad": "explicit"}).output(0)
    model = qx.Model([qx.op.Result(y)], [data], "conv_pool")
    actual = qx.Core().compile_model(model, "CPU").create_infer_request().infer([x])[0]
    expected = F.conv2d(torch.from_numpy(x).double(), torch.from_numpy(w).double(), torch.from_numpy(b).double(),
                        padding=1)
    if activation:
        expected = F.relu(expected)
    expected = F.max_pool2d(expected, 2).numpy()
    np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)


# Layers of the convolution paths that cut their work over threads, read from ONNX beside
# onnxruntime at one to five and eight threads: a stem's 7x7 stride 2 and a 3x3 stride 2 on the
# direct kernel (few steps, cut into ranges of steps and blocks of channels, each range in two
# slices that threads done early take over: at two and three threads, and at eight for 16x56),
# 3x3 layers onto 7x7 on the product's rows (one image's rows, cut along the input channels into
# slices that span two of the product's ranges of K at two threads), and Winograd layers (at 56x56
# a block of tiles per thread from two threads on, in slices of a panel that threads done early
# take over); each with its bias and Relu, some with a residual Add.
CONV_LAYERS = [
    # (channels, size), out channels, kernel, stride, residual
    ((3, 45), 24, 7, 2, False),
    ((24, 28), 40, 3, 2, True),
    ((16, 56), 64, 3, 2, True),
    ((70, 7), 32, 3, 1, False),
    ((64, 14), 64, 3, 2, True),
    ((64, 12), 64, 3, 1, False),
    ((64, 56), 64, 3, 1, True),
]


@pytest.mark.parametrize("threads", [1, 2, 3, 4, 5, 8])
@pytest.mark.parametrize(("shape", "out_channels", "kernel", "stride", "residual"), CONV_LAYERS)
def test_conv_layers_match_onnxruntime_on_any_threads(threads, shape, out_channels, kernel, stride, residual):
    channels, size = shape
    out = (size + 2 * (kernel // 2) - kernel) // stride + 1
    w = (RNG.standard_normal((out_channels, channels, kernel, kernel)) / np.sqrt(channels * kernel * kernel))
    initializers = [numpy_helper.from_array(w.astype(np.float32), "w"),
                    numpy_helper.from_array(RNG.standard_normal(out_channels).astype(np.float32), "b")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[kernel, kernel], strides=[stride, stride],
                              pads=[kernel // 2] * 4)]
    inputs = [ox.value("x", [1, channels, size, size])]
    if residual:
        nodes.append(helper.make_node("Add", ["c", "r"], ["s"]))
        inputs.append(ox.value("r", [1, out_channels, out, out]))
    nodes.append(helper.make_node("Relu", [nodes[-1].output[0]], ["y"]))
    model = ox.model(nodes, inputs, [ox.value("y")], initializers)
    feeds = [RNG.standard_normal((1, channels, size, size)).astype(np.float32)]
    if residual:
        feeds.append(RNG.standard_normal((1, out_channels, out, out)).astype(np.float32))
    compiled = qx.Core().compile_model(ox.read_model(model), "CPU", {"INFERENCE_NUM_THREADS": threads})
    got = compiled.create_infer_request().infer(feeds)[0]
    np.testing.assert_allclose(got, ox.run_onnxruntime(model, feeds)[0], rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize("shape, channels, stride", [
    ((9, 600, 7, 7), 96, 1),     # deep 7x7 images, several to a tile, pieces of channels on more threads
    ((16, 64, 7, 7), 200, 1),    # 16 images together, a partial block of channels
    ((5, 40, 14, 14), 24, 2),    # a strided 1x1 gathered onto 7x7, then run as above
    ((6, 32, 5, 5), 40, 1),      # 25 positions: images together but not in whole vectors
    ((1, 130, 13, 15), 522, 1),  # one image of one tile: on two threads pieces of channels over all 195 positions
    ((1, 97, 13, 15), 43, 1),    # narrow tiles: on two threads an odd 43 channels in pieces over all positions
])
def test_1x1_over_small_images_with_residual_compiled_matches_torch(threads, shape, channels, stride):
    # The CPU device joins the bias, the residual Add and Relu to the convolution.
    rng = np.random.default_rng(8)
    x = rng.standard_normal(shape).astype(np.float32)
    w = (rng.standard_normal((channels, shape[1], 1, 1)) / np.sqrt(shape[1])).astype(np.float32)
    b = rng.standard_normal(channels).astype(np.float32)
    out_hw = [-(-n // stride) for n in shape[2:]]
    r = rng.standard_normal((shape[0], channels, *out_hw)).astype(np.float32)
    factory = qx.NodeFactory("opset13")
    data = qx.op.Parameter(qx.Type.f32, qx.PartialShape(list(shape)))
    residual = qx.op.Parameter(qx.Type.f32, qx.PartialShape(list(r.shape)))
    y = factory.create("Convolution", [data.output(0), qx.op.Constant(w).output(0)],
                       {"strides": [stride, stride], "pads_begin": [0, 0], "pads_end": [0, 0], "dilations": [1, 1],
                        "auto_pad": "explicit"}).output(0)
    y = factory.create("Add", [y, qx.op.Constant(b.reshape(1, -1, 1, 1)).output(0)], {}).output(0)
    y = factory.create("Add", [y, residual.output(0)], {}).output(0)
    y = factory.create("Relu", [y], {}).output(0)
    model = qx.Model([qx.op.Result(y)], [data, residual], "pointwise_residual")
    compiled = qx.Core().compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": threads})
    actual = compiled.create_infer_request().infer([x, r])[0]
    expected = F.conv2d(torch.from_numpy(x).double(), torch.from_numpy(w).double(), torch.from_numpy(b).double(),
                        stride=stride) + torch.from_numpy(r).double()
    np.testing.assert_allclose(actual, F.relu(expected).numpy(), rtol=1e-4, atol=1e-4)
