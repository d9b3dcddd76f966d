"""Normalization, Lp pooling, ArgMax/ArgMin and Pad through the ONNX front end, beyond the onnx node
cases: sizes that take the parallel row kernel, dynamic dimensions, ties, wrap pads longer than the
data, and bad attributes. onnxruntime and numpy are the references."""

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx
from quorvix.frontend import OpConversionFailure

import onnx_runner as ox

RNG = np.random.default_rng(11)


def node_model(op, inputs, attrs=None, initializers=(), outputs=1, opset=18, out_type=TensorProto.FLOAT):
    """One `op` node named "node" over inputs (name, shape with str dims dynamic, dtype); out_type is
    one element type for every output or a list of them."""
    types = out_type if isinstance(out_type, list) else [out_type] * outputs
    return ox.node_model(op, [ox.value(name, shape, dtype) for name, shape, dtype in inputs],
                         [ox.value(f"y{i}", None, t) for i, t in enumerate(types)], initializers, opset,
                         **(attrs or {}))


def weights(name, shape):
    return numpy_helper.from_array(RNG.standard_normal(shape).astype(np.float32), name)


F = TensorProto.FLOAT
# op, input shape (as declared, str = dynamic), shape fed, attributes, initializers, outputs, opset
CASES = {
    "layer_norm_wide_rows": ("LayerNormalization", [2, "s", 1024], (2, 33, 1024), {},
                             [weights("scale", [1024]), weights("bias", [1024])], 3, 17),
    "layer_norm_two_axes": ("LayerNormalization", ["b", 7, 96], (3, 7, 96), {"axis": 1},
                            [weights("scale", [7, 96])], 1, 17),
    "instance_norm": ("InstanceNormalization", ["n", 8, "h", "w"], (2, 8, 40, 24), {"epsilon": 1e-3},
                      [weights("scale", [8]), weights("bias", [8])], 1, 17),
    "instance_norm_unknown_channels": ("InstanceNormalization", ["n", "c", 6, 5], (2, 3, 6, 5), {},
                                       [weights("scale", [3]), weights("bias", [3])], 1, 17),
    "group_norm_per_channel": ("GroupNormalization", ["n", 32, 12, 12], (2, 32, 12, 12), {"num_groups": 8},
                               [weights("scale", [32]), weights("bias", [32])], 1, 21),
    "group_norm_per_group": ("GroupNormalization", ["n", 12, 5, 5], (3, 12, 5, 5), {"num_groups": 4},
                             [weights("scale", [4]), weights("bias", [4])], 1, 18),
    "mvn_leading_axes": ("MeanVarianceNormalization", ["n", 6, 9, 9], (2, 6, 9, 9), {"axes": [0, 1]}, [], 1, 13),
    "lrn": ("LRN", ["n", 10, 7, "w"], (2, 10, 7, 3), {"size": 5, "alpha": 0.02, "beta": 0.6, "bias": 2.0},
                         [], 1, 13),
    "lp_pool_p3": ("LpPool", ["n", 3, "h", 11], (2, 3, 10, 11), {"kernel_shape": [3, 2], "p": 3, "strides": [2, 1],
                                                                  "pads": [1, 0, 1, 1]}, [], 1, 18),
    "lp_pool_ceil": ("LpPool", ["n", 2, 9, 10], (2, 2, 9, 10), {"kernel_shape": [3, 2], "strides": [2, 3],
                                                                "pads": [1, 0, 0, 0], "ceil_mode": 1}, [], 1, 18),
    "global_lp_pool_p1": ("GlobalLpPool", ["n", 4, 6, 5], (2, 4, 6, 5), {"p": 1}, [], 1, 2),
    "global_lp_pool_p2": ("GlobalLpPool", ["n", 4, 6], (2, 4, 6), {}, [], 1, 2),
    "conv_transpose_groups": ("ConvTranspose", ["n", 6, 5, 5], (2, 6, 5, 5),
                              {"group": 3, "strides": [2, 2], "pads": [1, 0, 0, 1], "output_padding": [1, 1]},
                              [weights("w", [6, 2, 3, 3]), weights("b", [6])], 1, 17),
}


@pytest.mark.parametrize("case", CASES)
def test_matches_onnxruntime(case):
    op, shape, fed, attrs, inits, outputs, opset = CASES[case]
    model = node_model(op, [("x", shape, F)], attrs, inits, outputs, opset)
    # A common offset tests that the variance does not cancel away.
    x = (RNG.standard_normal(fed) * 2 + 30).astype(np.float32)
    got = ox.check_against_onnxruntime(model, [x], rtol=1e-4, atol=1e-4)
    assert len(got) == outputs


# Max pooling of f32 planes beside onnxruntime, on one thread and on rows cut over several: windows
# of 2x2 to 5x5 at strides 1 to 3, symmetric, asymmetric and no padding, ceil_mode, widths that
# leave partial vectors and windows crossing either edge.
MAX_POOLS = [
    # (channels, height, width), kernel, strides, pads, ceil_mode
    ((64, 112, 112), [3, 3], [2, 2], [1, 1, 1, 1], 0),
    ((5, 37, 71), [3, 3], [2, 2], [1, 1, 1, 1], 1),
    ((3, 30, 53), [2, 2], [2, 2], [1, 0, 0, 1], 1),
    ((4, 23, 61), [5, 5], [2, 2], [2, 1, 1, 2], 0),
    ((6, 19, 44), [3, 3], [1, 1], [1, 1, 1, 1], 0),
    ((2, 17, 50), [5, 3], [3, 2], [0, 1, 2, 0], 1),
    ((3, 21, 40), [3, 3], [3, 3], [1, 1, 1, 1], 0),
    ((7, 9, 12), [2, 2], [1, 1], [0, 0, 0, 0], 0),
]


@pytest.mark.parametrize("threads", [1, 2, 3, 5])
@pytest.mark.parametrize(("shape", "kernel", "strides", "pads", "ceil"), MAX_POOLS)
def test_max_pool_matches_onnxruntime_on_any_threads(threads, shape, kernel, strides, pads, ceil):
    attrs = {"kernel_shape": kernel, "strides": strides, "pads": pads, "ceil_mode": ceil}
    model = node_model("MaxPool", [("x", [1, *shape], F)], attrs, opset=13)
    x = RNG.standard_normal((1, *shape)).astype(np.float32)
    x[..., ::7, ::3] = -np.inf  # neutral inside a window; a whole window of them stays -inf
    compiled = qx.Core().compile_model(ox.read_model(model), "CPU", {"INFERENCE_NUM_THREADS": threads})
    expected = ox.run_onnxruntime(model, [x])[0]
    np.testing.assert_array_equal(compiled.create_infer_request().infer({0: x})[0], expected)


# Layer normalization of a product's result in the vector kernel's widths: rows of 768 values, and
# rows of 500 whose scale of 100 values repeats along them (axis 1 of [rows, 5, 100]: each repeat
# ends inside a vector), on one thread and on rows cut over several.
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("inner, axis", [((768,), -1), ((5, 100), 1)])
def test_layer_norm_after_a_product_on_any_threads(threads, inner, axis):
    rows, k, n = 160, 64, int(np.prod(inner))
    nodes = [helper.make_node("MatMul", ["x", "w"], ["t"]),
             helper.make_node("Reshape", ["t", "shape"], ["u"]),
             helper.make_node("LayerNormalization", ["u", "scale", "bias"], ["y"], axis=axis)]
    inits = [weights("w", [k, n]), numpy_helper.from_array(np.array((rows, *inner), np.int64), "shape"),
             weights("scale", [inner[-1]]), weights("bias", [inner[-1]])]
    model = ox.model(nodes, [ox.value("x", [rows, k])], [ox.value("y", [rows, *inner])], inits)
    x = (RNG.standard_normal((rows, k)) + 3).astype(np.float32)
    compiled = qx.Core().compile_model(ox.read_model(model), "CPU", {"INFERENCE_NUM_THREADS": threads})
    ox.assert_close(ox.infer(compiled, [x]), ox.run_onnxruntime(model, [x]), rtol=1e-4, atol=1e-4)


def test_layer_norm_is_accurate_with_a_large_offset():
    """Long rows far from zero: at least as close to the float64 result as onnxruntime."""
    model = node_model("LayerNormalization", [("x", [4, 4096], F)], {},
                       [numpy_helper.from_array(np.ones(4096, np.float32), "scale")], opset=17)
    x = (RNG.standard_normal((4, 4096)) * 0.01 + 1000).astype(np.float32)
    x64 = x.astype(np.float64)
    truth = (x64 - x64.mean(-1, keepdims=True)) / np.sqrt(x64.var(-1, keepdims=True) + 1e-5)
    ours = np.abs(ox.run(model, [x])[0] - truth).max()
    theirs = np.abs(ox.run_onnxruntime(model, [x])[0] - truth).max()
    assert ours <= max(theirs, 1e-3)


@pytest.mark.parametrize("op", ["ArgMax", "ArgMin"])
@pytest.mark.parametrize("axis,keepdims", [(0, 1), (2, 0), (-2, 1)])
def test_select_last_index_picks_the_last_tie(op, axis, keepdims):
    x = RNG.integers(0, 3, (4, 5, 6)).astype(np.float32)  # many ties
    model = node_model(op, [("x", ["a", 5, "c"], F)], {"axis": axis, "keepdims": keepdims, "select_last_index": 1},
                       opset=13, out_type=TensorProto.INT64)
    pick = np.argmax if op == "ArgMax" else np.argmin
    expected = x.shape[axis] - 1 - pick(np.flip(x, axis), axis=axis)
    if keepdims:
        expected = np.expand_dims(expected, axis)
    np.testing.assert_array_equal(ox.run(model, [x])[0], expected)


@pytest.mark.parametrize("pads", [[0, 7, 1, 12], [3, 0, 0, 0], [0, 0, 0, 0]])
def test_wrap_pad_repeats_past_the_data_length(pads):
    x = RNG.standard_normal((3, 4)).astype(np.float32)
    model = node_model("Pad", [("x", [3, "w"], F), ("pads", [4], TensorProto.INT64)], {"mode": "wrap"})
    got = ox.run(model, [x, np.array(pads, np.int64)])[0]
    np.testing.assert_array_equal(got, np.pad(x, [(pads[0], pads[2]), (pads[1], pads[3])], mode="wrap"))


@pytest.mark.parametrize("mode", ["constant", "edge", "reflect"])
@pytest.mark.parametrize("axes,pads", [([1, -1], [2, 0, 1, 3]), ([-4], [1, 1]), ([3, 0], [0, 1, 2, 0])])
def test_pads_for_run_time_axes(mode, axes, pads):
    x = RNG.standard_normal((2, 3, 4, 5)).astype(np.float32)
    model = node_model("Pad", [("x", [2, 3, 4, 5], F), ("pads", [len(pads)], TensorProto.INT64),
                               ("value", [], F), ("axes", [len(axes)], TensorProto.INT64)], {"mode": mode})
    width = [(0, 0)] * 4
    for i, axis in enumerate(axes):
        width[axis] = (pads[i], pads[i + len(axes)])
    got = ox.run(model, [x, np.array(pads, np.int64), np.float32(0.5), np.array(axes, np.int64)])[0]
    expected = np.pad(x, width, mode=mode, **({"constant_values": 0.5} if mode == "constant" else {}))
    np.testing.assert_array_equal(got, expected)


BAD = {
    "groups do not divide the channels": ("GroupNormalization", {"num_groups": 4},
                                          [weights("s", [4]), weights("b", [4])], "do not split into 4 groups"),
    "p of 3": ("LpNormalization", {"p": 3}, [], "p must be 1 or 2"),
    "axis past the rank": ("LayerNormalization", {"axis": 4}, [weights("s", [6])], "axis 4 is out of range"),
    "LRN size 0": ("LRN", {"size": 0}, [], "size must be positive"),
    "unknown pad mode": ("Pad", {"mode": "mirror", "pads": [0, 0, 0, 0, 0, 0, 0, 0]}, [], "pad mode 'mirror'"),
    "LpPool ceil mode, unknown length": ("LpPool", {"kernel_shape": [2, 2], "ceil_mode": 1}, [], "ceil_mode needs static"),
}


@pytest.mark.parametrize("case", BAD)
def test_bad_attributes_name_the_node(case):
    op, attrs, inits, message = BAD[case]
    model = node_model(op, [("x", [1, 6, 4, "w"], F)], attrs, inits, opset=2 if op == "Pad" else 18)
    with pytest.raises(OpConversionFailure, match=f"Node 'node' \\({op}\\).*{message}"):
        ox.read_model(model)


# The TorchScript exporter warns that it is the older one, and its tracer that instance norm's
# input check reads a tensor as a bool; the newer one (dynamo) writes opset 18+.
@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::FutureWarning", "ignore::UserWarning",
                            "ignore:Converting a tensor to a Python boolean")
@pytest.mark.parametrize("dynamo", [False, True], ids=["torchscript", "dynamo"])
def test_torch_normalization_layers_match_onnxruntime(dynamo):
    import io

    import torch

    class Norms(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.group = torch.nn.GroupNorm(4, 8)
            self.instance = torch.nn.InstanceNorm2d(8, affine=True)
            self.layer = torch.nn.LayerNorm(10)

        def forward(self, x):
            y = self.instance(self.group(x))
            return self.layer(y), torch.argmax(y, 1)

    torch.manual_seed(0)
    module = Norms().eval()
    for p in module.parameters():
        torch.nn.init.normal_(p)
    x = RNG.standard_normal((2, 8, 6, 10)).astype(np.float32)
    buffer = io.BytesIO()
    torch.onnx.export(module, (torch.from_numpy(x),), buffer, input_names=["x"], dynamo=dynamo)
    ox.check_against_onnxruntime(buffer.getvalue(), [x], rtol=1e-4, atol=1e-4)


def test_pads_for_an_axis_past_the_rank_are_refused_at_run_time():
    model = node_model("Pad", [("x", [2, 3], F), ("pads", [2], TensorProto.INT64), ("value", [], F),
                               ("axes", [1], TensorProto.INT64)])
    x = np.zeros((2, 3), np.float32)
    with pytest.raises(RuntimeError, match="out of range"):
        ox.run(model, [x, np.array([1, 1], np.int64), np.float32(0), np.array([2], np.int64)])


def test_max_unpool_puts_values_back_where_max_pool_took_them():
    """MaxPool's values and indices unpooled: each maximum back in place, zeros elsewhere; an
    index outside the output fails the run."""
    x = RNG.standard_normal((2, 3, 8, 6)).astype(np.float32)
    pool = node_model("MaxPool", [("x", ["n", 3, 8, 6], F)], {"kernel_shape": [2, 2], "strides": [2, 2]}, outputs=2,
                      out_type=[F, TensorProto.INT64])
    values, indices = ox.run_onnxruntime(pool, [x])
    unpool = node_model("MaxUnpool", [("v", ["n", 3, 4, 3], F), ("i", ["n", 3, 4, 3], TensorProto.INT64)],
                        {"kernel_shape": [2, 2], "strides": [2, 2]}, opset=11)
    got = ox.run(unpool, [values, indices])[0]
    expected = np.zeros(x.size, np.float32)
    expected[indices.ravel()] = values.ravel()
    np.testing.assert_array_equal(got, expected.reshape(x.shape))
    indices.flat[5] = x.size
    with pytest.raises(RuntimeError, match="out of range"):
        ox.run(unpool, [values, indices])


@pytest.mark.parametrize("shape, dtype", [((4, 3, 5, 6), np.float32), ((8, 5), np.float32), ((2, 3, 7), np.float16)])
def test_batch_normalization_in_training_mode_matches_torch(shape, dtype):
    import torch

    x = RNG.standard_normal(shape).astype(dtype) * 3 + 1
    channels = shape[1]
    scale, bias, mean, var = (RNG.standard_normal(channels).astype(dtype) for _ in range(4))
    var = np.abs(var)
    names = ["x", "scale", "bias", "mean", "var"]
    arrays = [x, scale, bias, mean, var]
    inputs = [(name, ["n"] + list(a.shape[1:]), ox.elem_type(dtype)) for name, a in zip(names, arrays)]
    model = node_model("BatchNormalization", inputs, {"training_mode": 1, "momentum": 0.7, "epsilon": 1e-3}, outputs=3,
                       opset=15, out_type=ox.elem_type(dtype))
    y, running_mean, running_var = ox.run(model, arrays)
    as_torch = [torch.from_numpy(a.astype(np.float32)) for a in (x, mean, var, scale, bias)]
    want = torch.nn.functional.batch_norm(as_torch[0], as_torch[1].clone(), as_torch[2].clone(), as_torch[3],
                                          as_torch[4], training=True, eps=1e-3)
    tolerance = {"rtol": 1e-2, "atol": 1e-2} if dtype == np.float16 else {"rtol": 1e-5, "atol": 1e-5}
    np.testing.assert_allclose(y.astype(np.float32), want.numpy(), **tolerance)
    # The running statistics take the population variance (torch's own take the sample variance).
    axes = (0,) + tuple(range(2, x.ndim))
    wide = x.astype(np.float64)
    np.testing.assert_allclose(running_mean, mean * 0.7 + wide.mean(axes) * 0.3, **tolerance)
    np.testing.assert_allclose(running_var, var * 0.7 + wide.var(axes) * 0.3, **tolerance)
