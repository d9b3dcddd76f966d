"""Quantized ONNX operators beyond the onnx package's node cases: per-channel and grouped
convolutions, batched and per-row integer products, blocked and per-axis quantization, larger
shapes and whole quantized models against onnxruntime; casts to the narrow types against the onnx
reference; degenerate and bad input."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from onnx.reference import ReferenceEvaluator

import quorvix as qx
from quorvix.frontend import OpConversionFailure

import onnx_runner as ox
from onnx_runner import node_cases as harness

RNG = np.random.default_rng(11)


def node_model(op, feeds, constants=(), out=(np.uint8,), opset=21, **attrs):
    """A model of one node with outputs of the dtypes `out` over `feeds` as graph inputs, then
    `constants` as initializers."""
    inputs = [ox.value_of(n, a) for n, a in feeds]
    inits = [numpy_helper.from_array(a, n) for n, a in constants]
    outs = [ox.value(f"y{i}", None, ox.elem_type(t)) for i, t in enumerate(out)]
    return ox.node_model(op, inputs, outs, inits, opset, name=None, **attrs)


def both(model, feeds, oracle="onnxruntime"):
    """Our outputs and the oracle's on `feeds`, pairs of input name and array."""
    if oracle == "onnxruntime":
        expected = ox.run_onnxruntime(model, dict(feeds))
    else:
        expected = ReferenceEvaluator(model).run(None, dict(feeds))
    return ox.run(model, [a for _, a in feeds]), expected


def assert_same(model, feeds, oracle="onnxruntime"):
    ox.assert_close(*both(model, feeds, oracle), rtol=0, atol=0)


def ints(dtype, shape):
    info = np.iinfo(dtype)
    return RNG.integers(info.min, info.max, size=shape, endpoint=True).astype(dtype)


def weights(shape):
    """s8 weights over the whole range where onnxruntime's products are exact, else over seven bits."""
    if ox.ONNXRUNTIME_PRODUCTS_EXACT:
        return ints(np.int8, shape)
    return RNG.integers(-64, 63, size=shape, endpoint=True).astype(np.int8)


# u8 data by s8 weights is the CPU device's int8 step; the other pairs keep exact integer sums.
@pytest.mark.parametrize("dtype,w_dtype", [(np.uint8, np.uint8), (np.int8, np.int8), (np.uint8, np.int8)])
@pytest.mark.parametrize("group,per_channel,bias",
                         [(1, False, False), (1, True, True), (2, True, False), (4, False, True), (32, True, True)])
def test_qlinear_conv_matches_onnxruntime(dtype, w_dtype, group, per_channel, bias):
    # 288 products per output with one group, more than f32 sums exactly.
    x = ints(dtype, (2, 32, 13, 11))
    w = weights((32, 32 // group, 3, 3)) if w_dtype == np.int8 else ints(w_dtype, (32, 32 // group, 3, 3))
    channels = 32 if per_channel else 1
    w_scale = RNG.uniform(0.001, 0.01, channels).astype(np.float32)
    w_zp = np.zeros(channels, w_dtype) if w_dtype == np.int8 else ints(w_dtype, channels)
    constants = [("x_scale", np.array(0.05, np.float32)), ("x_zp", ints(dtype, ())), ("w", w),
                 ("w_scale", w_scale), ("w_zp", w_zp), ("y_scale", np.array(0.2, np.float32)),
                 ("y_zp", ints(dtype, ()))]
    if bias:
        constants.append(("B", RNG.integers(-5000, 5000, 32).astype(np.int32)))
    model = node_model("QLinearConv", [("x", x)], constants, out=(dtype,), opset=10, group=group, pads=[1, 0, 1, 2],
                       strides=[2, 1])
    assert_same(model, [("x", x)])
    if w_dtype != dtype:
        assert "QuantizedConvolution" in runtime_steps(ox.compile_model(model))


@pytest.mark.parametrize("a_shape,b_shape,a_zp_shape", [((3, 5, 64), (64, 7), ()), ((4, 300), (2, 300, 9), (4,))])
def test_matmul_integer_batches_and_row_zero_points(a_shape, b_shape, a_zp_shape):
    a, b = ints(np.uint8, a_shape), ints(np.int8, b_shape)
    a_zp, b_zp = ints(np.uint8, a_zp_shape), ints(np.int8, (b_shape[-1],))
    model = node_model("MatMulInteger", [("a", a), ("b", b)], [("a_zp", a_zp), ("b_zp", b_zp)], out=(np.int32,),
                       opset=10)
    # A zero point per row of a and per column of b, which onnxruntime does not take.
    rows = a_zp.reshape(-1, 1) if a_zp.ndim else a_zp
    expected = np.matmul(a.astype(np.int64) - rows, b.astype(np.int64) - b_zp)
    (got,) = ox.run(model, [a, b])
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, expected)


def test_conv_integer_per_channel_weight_zero_points():
    x, w = ints(np.uint8, (1, 3, 9, 9)), ints(np.uint8, (4, 3, 2, 2))
    model = node_model("ConvInteger", [("x", x)], [("w", w), ("x_zp", np.array(128, np.uint8)),
                                                   ("w_zp", ints(np.uint8, (4,)))], out=(np.int32,), opset=10,
                       dilations=[2, 1])
    assert_same(model, [("x", x)], "reference")


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.uint16, np.int16])
@pytest.mark.parametrize("layout", ["tensor", "axis", "blocked"])
def test_quantize_dequantize_round_trip_matches_onnxruntime(dtype, layout):
    x = (RNG.standard_normal((2, 6, 5)) * 40).astype(np.float32)
    # Halves, to see ties go to even.
    x[0, 0, :] = [0.5, 1.5, 2.5, -0.5, -2.5]
    shape, attrs = {"tensor": ((), {}), "axis": ((6,), {"axis": 1}),
                    "blocked": ((2, 2, 5), {"axis": 1, "block_size": 4})}[layout]
    scale = RNG.uniform(0.05, 0.5, shape).astype(np.float32)
    scale.reshape(-1)[0] = 1.0
    zero_point = ints(dtype, shape) // 4
    q = node_model("QuantizeLinear", [("x", x)], [("s", scale), ("z", zero_point)], out=(dtype,), **attrs)
    assert_same(q, [("x", x)])
    quantized = ints(dtype, x.shape)
    d = node_model("DequantizeLinear", [("q", quantized)], [("s", scale), ("z", zero_point)], out=(np.float32,),
                   **attrs)
    ox.assert_close(*both(d, [("q", quantized)]), rtol=1e-6)


@pytest.mark.parametrize("x,scale", [
    ((RNG.standard_normal((4, 8)) * 100).astype(np.float16), np.array(0.7, np.float16)),
    # Just past halfway: in f32 these integers would round onto the tie and then to even.
    (np.array([-100, -2, 0, 2, 4, 100], np.int64).astype(np.int32) * 2**24 + 2**23 + 1, np.array(2.0**24, np.float32)),
], ids=["float16", "int32"])
def test_quantize_other_input_types_with_output_dtype(x, scale):
    model = node_model("QuantizeLinear", [("x", x)], [("s", scale)], out=(np.int8,), output_dtype=TensorProto.INT8)
    assert_same(model, [("x", x)], "reference")


@pytest.mark.parametrize("x", [RNG.standard_normal((3, 40)).astype(np.float32) * 5,
                               np.abs(RNG.standard_normal(50)).astype(np.float32),
                               np.zeros((2, 3), np.float32)], ids=["mixed", "positive", "zeros"])
def test_dynamic_quantize_linear(x):
    model = node_model("DynamicQuantizeLinear", [("x", x)], out=(np.uint8, np.float32, np.uint8), opset=11)
    got, expected = both(model, [("x", x)])
    if not x.any():
        # Not a scale of 0 that later divisions would meet.
        assert got[1] == 1 and got[2] == 0 and not got[0].any()
    ox.assert_close(got, expected, rtol=0, atol=0)


X6 = np.zeros((2, 6, 5), np.float32)


@pytest.mark.parametrize("op,constants,attrs,text", [
    ("QuantizeLinear", [("s", np.ones(6, np.float32))], {"axis": 3}, "axis 3 is out of range"),
    ("QuantizeLinear", [("s", np.ones(3, np.float32))], {"axis": 1, "block_size": 2},
     "blocked scale needs a static shape of the input's rank"),
    ("QuantizeLinear", [("s", np.ones((2, 2, 5), np.float32))], {"axis": 1, "block_size": 2},
     "2 blocks of 2 do not cover 6 elements"),
    ("QuantizeLinear", [("s", np.ones((2, 3), np.float32))], {"axis": 1}, "must be 1-D unless block_size is given"),
    ("QuantizeLinear", [("s", np.ones(6, np.float32)), ("z", np.zeros(6, np.uint8))],
     {"output_dtype": TensorProto.INT8}, "output_dtype differs from the zero point's type"),
    ("DequantizeLinear", [("s", np.ones(6, np.float32))], {"axis": -4}, "axis -4 is out of range"),
    ("Cast", [], {"to": TensorProto.FLOAT8E8M0, "round_mode": "even"}, "round_mode 'even' is not one of"),
])
def test_bad_attributes_name_the_node(op, constants, attrs, text):
    model = node_model(op, [("x", X6)], constants, opset=25, **attrs)
    model.graph.node[0].name = "quant"
    with pytest.raises(OpConversionFailure, match=f"quant.*{text}"):
        ox.read_model(model)


def test_blocked_scale_too_short_raises_at_run_time():
    x = np.ones((1, 9), np.float32)
    model = node_model("QuantizeLinear", [("x", x)], [("s", np.ones((1, 2), np.float32))], axis=1, block_size=4)
    model.graph.input[0].type.tensor_type.shape.dim[1].dim_param = "n"
    request = ox.compile_model(model).create_infer_request()
    np.testing.assert_array_equal(request.infer([x[:, :8]])[0], np.ones((1, 8), np.uint8))
    with pytest.raises(RuntimeError):
        request.infer([x])


# Zero, halves and powers of two, the 8-bit floats' largest values and what lies past them.
CAST_VALUES = np.array([0, -0.0, 2.0**-126, 0.124, 0.75, 1.5, -3, 3.1, 448, 464, 500, 57344, 61440, 70000,
                        1.4 * 2.0**127, 1.6 * 2.0**127, 3e38, np.inf, -np.inf, np.nan], np.float32)


NARROW_CASTS = [
    (TensorProto.FLOAT8E4M3FN, {}), (TensorProto.FLOAT8E4M3FN, {"saturate": 0}),
    (TensorProto.FLOAT8E5M2, {}), (TensorProto.FLOAT8E5M2, {"saturate": 0}),
    (TensorProto.FLOAT8E8M0, {}), (TensorProto.FLOAT8E8M0, {"saturate": 0}),
    (TensorProto.FLOAT8E8M0, {"round_mode": "down"}), (TensorProto.FLOAT8E8M0, {"round_mode": "nearest"}),
    (TensorProto.FLOAT8E8M0, {"round_mode": "nearest", "saturate": 0}),
    (TensorProto.INT4, {}), (TensorProto.UINT4, {}), (TensorProto.FLOAT4E2M1, {}),
]


# Integers out of a 4-bit range saturate here (docs/element-types.md) where numpy wraps them.
@pytest.mark.parametrize("source,to,attrs", [
    (source, to, attrs) for source in (np.float32, np.float16, np.int32) for to, attrs in NARROW_CASTS
    if not (source == np.int32 and to in (TensorProto.INT4, TensorProto.UINT4))
])
def test_cast_to_narrow_types_matches_the_onnx_reference(source, to, attrs):
    with np.errstate(invalid="ignore", over="ignore"):
        x = CAST_VALUES.astype(source) if source != np.int32 else np.nan_to_num(CAST_VALUES[:12]).astype(np.int32)
    node = helper.make_node("Cast", ["x"], ["y"], to=to, **attrs)
    model = ox.model([node], [ox.value_of("x", x)], [ox.value("y", x.shape, to)], opset=25)
    with np.errstate(invalid="ignore", over="ignore"):
        (expected,) = ReferenceEvaluator(model).run(None, {"x": x})
    request = ox.compile_model(model).create_infer_request()
    request.infer([x])
    got = harness.as_values(request.get_output_tensor(0), expected)
    np.testing.assert_array_equal(got.astype(np.float64), expected.astype(np.float64))


def small_float_model(path):
    """Conv, grouped strided Conv, pooling and a classifier: the layers quantizers rewrite."""
    rng = np.random.default_rng(3)
    weights = {n: (rng.standard_normal(s) * 0.2).astype(np.float32) for n, s in
               [("w1", (16, 3, 3, 3)), ("b1", (16,)), ("w2", (32, 8, 3, 3)), ("b2", (32,)), ("w3", (32, 10)),
                ("b3", (10,))]}
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"]),
             helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], strides=[2, 2], pads=[1, 1, 1, 1], group=2),
             helper.make_node("Relu", ["c2"], ["r2"]),
             helper.make_node("GlobalAveragePool", ["r2"], ["p"]),
             helper.make_node("Flatten", ["p"], ["f"]),
             helper.make_node("MatMul", ["f", "w3"], ["m"]),
             helper.make_node("Add", ["m", "b3"], ["y"])]
    onnx.save(ox.model(nodes, [ox.value("x", [1, 3, 32, 32])], [ox.value("y", [1, 10])],
                       [numpy_helper.from_array(a, n) for n, a in weights.items()], opset=13, name="small"), path)


class Layers:
    """A float model written layer by layer, with random weights."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.weights = [], {}

    def weight(self, name, shape, scale=0.3):
        self.weights[name] = (self.rng.standard_normal(shape) * scale).astype(np.float32)
        return name

    def add(self, op, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def conv(self, x, name, out, inputs, kernel=3, stride=1, group=1, act="Relu"):
        fan_in = inputs // group * kernel**2
        w = self.weight(name + "w", (out, inputs // group, kernel, kernel), 1.5 / np.sqrt(fan_in))
        y = self.add("Conv", [x, w, self.weight(name + "b", (out,), 0.1)], name, pads=[kernel // 2] * 4,
                     strides=[stride] * 2, group=group)
        if act == "Relu":
            return self.add("Relu", [y], name + "r")
        if act == "Clip":
            return self.add("Clip", [y, "zero", "six"], name + "r")
        return y

    def head(self, x, channels):
        x = self.add("Flatten", [self.add("GlobalAveragePool", [x], "pool")], "flat")
        return self.add("Gemm", [x, self.weight("fcw", (10, channels), 0.2), self.weight("fcb", (10,), 0.1)], "y",
                        transB=1)

    def save(self, path, name):
        onnx.save(ox.model(self.nodes, [ox.value("x", [1, 3, 32, 32])], [ox.value("y", [1, 10])],
                           [numpy_helper.from_array(a, n) for n, a in self.weights.items()], opset=13, name=name),
                  path)


def resnet_float_model(path):
    """ResNet's layers: a strided stem, max pooling, a residual block and a strided one with its 1x1
    projection, global pooling and a Gemm head."""
    m = Layers(5)
    x = m.add("MaxPool", [m.conv("x", "stem", 16, 3, stride=2)], "stem_pool", kernel_shape=[3, 3], strides=[2, 2],
              pads=[1, 1, 1, 1])
    x = m.add("Relu", [m.add("Add", [m.conv(m.conv(x, "a1", 16, 16), "a2", 16, 16, act=None), x], "a")], "ar")
    shortcut = m.conv(x, "down", 32, 16, kernel=1, stride=2, act=None)
    x = m.add("Relu", [m.add("Add", [m.conv(m.conv(x, "b1", 32, 16, stride=2), "b2", 32, 32, act=None), shortcut],
                             "b")], "br")
    m.head(x, 32)
    m.save(path, "resnet")


def mobilenet_float_model(path):
    """MobileNetV2's layers: ReLU6 (Clip), inverted residual blocks of 1x1 expansion, depthwise 3x3
    (strided in the second) and 1x1 projection, the first with its residual sum; global pooling and
    a Gemm head."""
    m = Layers(7)
    m.weights.update({"zero": np.array(0, np.float32), "six": np.array(6, np.float32)})
    x = m.conv("x", "stem", 16, 3, stride=2, act="Clip")
    expanded = m.conv(m.conv(x, "e1", 48, 16, kernel=1, act="Clip"), "d1", 48, 48, group=48, act="Clip")
    x = m.add("Add", [m.conv(expanded, "p1", 16, 48, kernel=1, act=None), x], "r1")
    expanded = m.conv(m.conv(x, "e2", 48, 16, kernel=1, act="Clip"), "d2", 48, 48, stride=2, group=48, act="Clip")
    x = m.conv(m.conv(expanded, "p2", 24, 48, kernel=1, act=None), "last", 64, 24, kernel=1, act="Clip")
    m.head(x, 64)
    m.save(path, "mobilenet")


FLOAT_MODELS = {"small": small_float_model, "resnet": resnet_float_model, "mobilenet": mobilenet_float_model}


@pytest.fixture(scope="module")
def float_models(tmp_path_factory):
    directory = tmp_path_factory.mktemp("quantized")
    for name, write in FLOAT_MODELS.items():
        write(directory / f"{name}.onnx")
    return {name: directory / f"{name}.onnx" for name in FLOAT_MODELS}


@pytest.fixture(scope="module")
def float_model(float_models):
    return float_models["small"]


def images(count):
    return [(RNG.standard_normal((1, 3, 32, 32)) * 2).astype(np.float32) for _ in range(count)]


def quantize_static(source, path, fmt, per_channel=True, activations="QUInt8", **options):
    """The float model at source quantized by onnxruntime's static quantizer into path, calibrated on
    four images."""
    from onnxruntime import quantization as q

    class Reader(q.CalibrationDataReader):
        def __init__(self):
            self.batches = iter({"x": x} for x in images(4))

        def get_next(self):
            return next(self.batches, None)

    q.quantize_static(str(source), str(path), Reader(), quant_format=getattr(q.QuantFormat, fmt),
                      per_channel=per_channel, activation_type=getattr(q.QuantType, activations),
                      weight_type=q.QuantType.QInt8, reduce_range=not ox.ONNXRUNTIME_PRODUCTS_EXACT, **options)


def runtime_steps(compiled):
    return [op.get_rt_info()["layerType"].astype(str) for op in compiled.get_runtime_model().get_ordered_ops()]


# The float steps the int8 path replaces in these models (and the pooling of bytes).
FLOAT_STEPS = {"Convolution", "GroupConvolution", "MatMul", "ReduceMean", "MaxPool"}


@pytest.mark.parametrize("model", ["small", "resnet", "mobilenet"])
@pytest.mark.parametrize("fmt", ["QDQ", "QOperator"])
@pytest.mark.parametrize("per_channel", [False, True])
@pytest.mark.parametrize("activations", ["QUInt8", "QInt8"])
def test_quantized_models_match_onnxruntime(float_models, model, fmt, per_channel, activations):
    path = float_models[model].with_name(f"{model}-{fmt}-{per_channel}-{activations}.onnx")
    # The small model keeps its float pooling and Add; the others are quantized throughout.
    options = {"op_types_to_quantize": ["Conv", "MatMul"]} if model == "small" else {}
    quantize_static(float_models[model], path, fmt, per_channel, activations, **options)
    compiled = qx.Core().compile_model(str(path), "CPU")
    steps = runtime_steps(compiled)
    if activations == "QUInt8":
        # The image is quantized channels last in one step, the products run on the int8 path.
        assert {"QuantizeChannelsLast", "QuantizedConvolution"} <= set(steps) and "MatMul" not in steps
    if activations == "QUInt8" and model != "small":
        assert "QuantizedAdd" in steps and not FLOAT_STEPS & set(steps), steps
    # s8 activations run unfused: the f32 operations between dequantizing and quantizing may round
    # a tie the other way, one step of the output's scale at most.
    step = 0 if activations == "QUInt8" or model == "small" else output_step(path)
    for x in images(2):
        np.testing.assert_allclose(compiled([x])[0], ox.run_onnxruntime(path, {"x": x})[0], rtol=0, atol=step)
    if fmt == "QOperator" and model != "small":
        # So does the interpreter, which runs the model as read.
        model, x = qx.Core().read_model(str(path)), images(1)[0]
        outputs = qx.TensorVector()
        assert model.evaluate(outputs, qx.TensorVector([qx.Tensor(x)]))
        np.testing.assert_allclose(outputs[0].data, ox.run_onnxruntime(path, {"x": x})[0], rtol=0,
                                   atol=output_step(path))


def output_step(path):
    """A little over the scale of the DequantizeLinear that ends the quantized model at path."""
    graph = onnx.load(path).graph
    assert graph.node[-1].op_type == "DequantizeLinear"
    return 1.001 * next(numpy_helper.to_array(t) for t in graph.initializer if t.name == graph.node[-1].input[1])


def test_dynamically_quantized_model_matches_onnxruntime(float_model):
    from onnxruntime import quantization as q

    path = float_model.with_name("dynamic.onnx")
    q.quantize_dynamic(str(float_model), str(path), op_types_to_quantize=["MatMul"])
    assert "DynamicQuantizeLinear" in {n.op_type for n in onnx.load(path).graph.node}
    compiled = qx.Core().compile_model(str(path), "CPU")
    x = images(1)[0]
    np.testing.assert_allclose(compiled([x])[0], ox.run_onnxruntime(path, {"x": x})[0], rtol=1e-5, atol=1e-6)


def contrib_model(op, inputs, feeds, out_type, **attrs):
    """One com.microsoft `op` node named q of `inputs` (name, array) in order: those named in `feeds`
    graph inputs, the others initializers."""
    node = helper.make_node(op, [n for n, _ in inputs], ["y"], domain="com.microsoft", name="q", **attrs)
    return ox.model([node], [ox.value_of(n, a) for n, a in inputs if n in feeds],
                    [ox.value("y", None, ox.elem_type(out_type))],
                    [numpy_helper.from_array(np.asarray(a), n) for n, a in inputs if n not in feeds], opset=13,
                    domains=["com.microsoft"])


def scale_zero(name, scale, zero, dtype):
    return [(name + "_scale", np.array(scale, np.float32)), (name + "_zero", np.array(zero, dtype))]


def operand(name, dtype, shape, scale, zero):
    return [(name, ints(dtype, shape))] + scale_zero(name, scale, zero, dtype)


QGEMM_B = [("B", weights((20, 6))), ("B_scale", RNG.uniform(0.002, 0.01, 6).astype(np.float32)),
           ("B_zero", np.zeros(6, np.int8)), ("C", RNG.integers(-3000, 3000, 6).astype(np.int32))]


@pytest.mark.parametrize("op,inputs,out_type,attrs", [
    ("QLinearAdd", operand("A", np.int8, (2, 3, 4), 0.031, -5) + operand("B", np.int8, (4,), 0.047, 7)
     + scale_zero("C", 0.061, 2, np.int8), np.int8, {}),
    ("QLinearMul", operand("A", np.uint8, (2, 3, 5), 0.03, 120) + operand("B", np.uint8, (2, 3, 5), 0.02, 100)
     + scale_zero("C", 0.08, 130, np.uint8), np.uint8, {}),
    ("QLinearSigmoid", operand("X", np.int8, (3, 40), 0.05, 3) + scale_zero("Y", 1 / 256, -128, np.int8), np.int8,
     {}),
    ("QLinearLeakyRelu", operand("X", np.uint8, (3, 40), 0.05, 128) + scale_zero("Y", 0.04, 100, np.uint8), np.uint8,
     {"alpha": 0.2}),
    ("QLinearConcat", scale_zero("Y", 0.05, 110, np.uint8) + operand("X0", np.uint8, (1, 2, 3, 3), 0.03, 120)
     + operand("X1", np.uint8, (1, 4, 3, 3), 0.07, 90), np.uint8, {"axis": 1}),
    ("QLinearAveragePool", operand("X", np.uint8, (1, 4, 7, 7), 0.03, 120) + scale_zero("Y", 0.02, 110, np.uint8),
     np.uint8, {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1], "count_include_pad": 1}),
    ("QLinearGlobalAveragePool", operand("X", np.uint8, (1, 5, 6, 7), 0.03, 120)
     + scale_zero("Y", 0.01, 125, np.uint8), np.uint8, {"channels_last": 1}),
    # Without y_scale the result is f32; C is in units of alpha x a_scale x b_scale.
    ("QGemm", operand("A", np.uint8, (20, 3), 0.04, 130) + QGEMM_B, np.float32, {"transA": 1, "alpha": 0.5}),
    ("QGemm", operand("A", np.int8, (4, 20), 0.04, -3) + QGEMM_B + scale_zero("Y", 0.3, 5, np.int8), np.int8, {}),
], ids=lambda v: v if isinstance(v, str) else None)
def test_onnxruntime_domain_quantized_operators_match_onnxruntime(op, inputs, out_type, attrs):
    feeds = [inputs[0]] if op != "QLinearConcat" else [inputs[2], inputs[5]]
    model = contrib_model(op, inputs, [n for n, _ in feeds], out_type, **attrs)
    ours, expected = ox.run(model, [a for _, a in feeds])[0], ox.run_onnxruntime(model, dict(feeds))[0]
    assert ours.dtype == expected.dtype and ours.shape == expected.shape
    if out_type == np.float32:
        np.testing.assert_allclose(ours, expected, rtol=1e-5, atol=1e-5)
        return
    if op == "QLinearMul":  # the int8 step computes onnxruntime's own fused form
        np.testing.assert_array_equal(ours, expected)
        return
    # The f32 operation between dequantizing and quantizing rounds a tie its own way now and then.
    assert np.abs(ours.astype(np.int32) - expected.astype(np.int32)).max() <= 1
    assert np.mean(ours == expected) > 0.95


CONV_X = [("x", np.zeros((1, 8, 5, 5), np.uint8))]
CONV_W = [("w", np.zeros((8, 8, 3, 3), np.int8))]


@pytest.mark.parametrize("op,inputs,text", [
    ("QLinearConv", CONV_X + scale_zero("x", 0.1, 0, np.uint8) + CONV_W
     + [("w_scale", np.ones(5, np.float32)), ("w_zero", np.zeros(5, np.int8))] + scale_zero("y", 0.1, 0, np.uint8),
     "5 scales or zero points for 8 indices of axis 0"),
    ("QLinearConv", CONV_X + [("x_scale", np.array(0.1, np.float32)), ("x_zero", np.zeros(2, np.uint8))] + CONV_W
     + scale_zero("w", 0.1, 0, np.int8) + scale_zero("y", 0.1, 0, np.uint8),
     r"zero point of shape \[2\] for a scale of shape \[\]"),
    ("QLinearAdd", [("A", np.zeros((2, 3), np.uint8)), ("A_scale", np.ones(3, np.float32)),
                    ("A_zero", np.zeros(3, np.uint8))] + operand("B", np.uint8, (2, 3), 0.1, 0)
     + scale_zero("C", 0.1, 0, np.uint8), r"input 1 must be one value, not of shape \[3\]"),
    ("QGemm", operand("A", np.uint8, (2, 20), 0.1, 0) + QGEMM_B[:1]
     + [("B_scale", np.ones(6, np.float32)), ("B_zero", np.zeros(4, np.int8))],
     r"zero point of shape \[4\] for a scale of shape \[6\]"),
])
def test_mismatched_quantization_parameters_name_the_node(op, inputs, text):
    model = contrib_model(op, inputs, [inputs[0][0]], np.uint8)
    if op == "QLinearConv":
        model.graph.node[0].domain = ""
    with pytest.raises(OpConversionFailure, match=f"Node 'q' \\({op}\\).*{text}"):
        ox.read_model(model)


def qdq_conv_model(x_shape, out_channels, kernel, group, relu, bias, y_type, **attrs):
    """DequantizeLinear of u8 data and of s8 filters per channel, Conv (+ bias) (+ Relu), then
    QuantizeLinear to y_type: the chain the CPU device runs as one int8 step."""
    channels = x_shape[1]
    w = ints(np.int8, (out_channels, channels // group, kernel, kernel))
    w_scale = RNG.uniform(0.002, 0.01, out_channels).astype(np.float32)
    x_scale = np.float32(0.03)
    constants = {"xs": np.array(x_scale), "xz": np.array(117, np.uint8), "w": w, "ws": w_scale,
                 "wz": np.zeros(out_channels, np.int8), "ys": np.array(0.05, np.float32),
                 "yz": np.array(3 if y_type == np.int8 else 120, y_type)}
    nodes = [helper.make_node("DequantizeLinear", ["x", "xs", "xz"], ["xf"]),
             helper.make_node("DequantizeLinear", ["w", "ws", "wz"], ["wf"], axis=0)]
    conv_inputs = ["xf", "wf"]
    if bias:
        constants["b"] = RNG.integers(-3000, 3000, out_channels).astype(np.int32)
        constants["bs"] = (x_scale * w_scale).astype(np.float32)
        nodes.append(helper.make_node("DequantizeLinear", ["b", "bs"], ["bf"], axis=0))
        conv_inputs.append("bf")
    nodes.append(helper.make_node("Conv", conv_inputs, ["c"], group=group, **attrs))
    if relu:
        nodes.append(helper.make_node("Relu", ["c"], ["r"]))
    nodes.append(helper.make_node("QuantizeLinear", ["r" if relu else "c", "ys", "yz"], ["y"]))
    return ox.model(nodes, [ox.value("x", list(x_shape), TensorProto.UINT8)],
                    [ox.value("y", None, ox.elem_type(y_type))],
                    [numpy_helper.from_array(a, n) for n, a in constants.items()], opset=13)


@pytest.mark.parametrize("x_shape,out_channels,kernel,group,relu,bias,y_type,attrs", [
    ((1, 16, 15, 13), 24, 3, 1, True, True, np.uint8, {"pads": [1, 1, 1, 1]}),
    ((2, 8, 12, 12), 17, 3, 1, False, True, np.int8, {"strides": [2, 2], "pads": [1, 0, 1, 0]}),
    ((1, 32, 9, 9), 40, 1, 1, True, False, np.uint8, {}),
    ((1, 3, 30, 30), 16, 7, 1, True, True, np.uint8, {"strides": [2, 2], "pads": [3, 3, 3, 3]}),
    ((1, 12, 11, 11), 12, 3, 12, True, True, np.uint8, {"pads": [1, 1, 1, 1]}),
    ((1, 12, 11, 11), 12, 3, 12, False, False, np.int8, {"strides": [2, 2], "pads": [1, 1, 1, 1]}),
    ((1, 8, 10, 10), 12, 3, 2, True, True, np.uint8, {"dilations": [2, 2], "pads": [2, 2, 2, 2]}),
])
def test_qdq_convolution_runs_as_one_int8_step(x_shape, out_channels, kernel, group, relu, bias, y_type, attrs):
    model = qdq_conv_model(x_shape, out_channels, kernel, group, relu, bias, y_type, **attrs)
    compiled = ox.compile_model(model)
    steps = [op.get_rt_info()["layerType"].astype(str) for op in compiled.get_runtime_model().get_ordered_ops()]
    assert "QuantizedConvolution" in steps
    x = ints(np.uint8, x_shape)
    ours, expected = compiled([x])[0], ox.run_onnxruntime(model, {"x": x})[0]
    assert ours.dtype == expected.dtype
    # onnxruntime rounds in its own order: a result on a rounding tie may land one step away.
    assert np.abs(ours.astype(np.int32) - expected.astype(np.int32)).max() <= 1
    assert np.mean(ours == expected) > 0.99


def qdq_add_model(a_shape, b_shape, scales, relu, y_type, op="Add", x_type=np.uint8):
    """DequantizeLinear of A and B (x_type), their Add or Mul (and a Relu), quantized to y_type: scales
    holds the scale and zero point of A, of B and of the result."""
    sa, za, sb, zb, sy, zy = scales
    constants = scale_zero("A", sa, za, x_type) + scale_zero("B", sb, zb, x_type) + scale_zero("C", sy, zy, y_type)
    nodes = [helper.make_node("DequantizeLinear", ["A", "A_scale", "A_zero"], ["af"]),
             helper.make_node("DequantizeLinear", ["B", "B_scale", "B_zero"], ["bf"]),
             helper.make_node(op, ["af", "bf"], ["s"])]
    if relu:
        nodes.append(helper.make_node("Relu", ["s"], ["r"]))
    nodes.append(helper.make_node("QuantizeLinear", ["r" if relu else "s", "C_scale", "C_zero"], ["y"]))
    inputs = [ox.value("A", list(a_shape), ox.elem_type(x_type)), ox.value("B", list(b_shape), ox.elem_type(x_type))]
    return ox.model(nodes, inputs, [ox.value("y", None, ox.elem_type(y_type))],
                    [numpy_helper.from_array(v, n) for n, v in constants], opset=13)


@pytest.mark.parametrize("a_shape,b_shape,relu,y_type,fused", [
    ((1, 16, 9, 7), (1, 16, 9, 7), False, np.uint8, True),
    ((2, 5, 4, 3), (2, 5, 4, 3), True, np.int8, True),
    ((1, 16, 9, 7), (1, 16, 1, 1), True, np.uint8, False),  # broadcasting stays in f32
])
def test_qdq_residual_add_runs_as_one_int8_step(a_shape, b_shape, relu, y_type, fused):
    scales = (0.031, 131, 0.017, 90, 0.045, 7 if y_type == np.int8 else 128)
    model = qdq_add_model(a_shape, b_shape, scales, relu, y_type)
    compiled = ox.compile_model(model)
    assert ("QuantizedAdd" in runtime_steps(compiled)) == fused
    a, b = ints(np.uint8, a_shape), ints(np.uint8, b_shape)
    ours, expected = compiled([a, b])[0], ox.run_onnxruntime(model, {"A": a, "B": b})[0]
    assert ours.dtype == expected.dtype
    np.testing.assert_array_equal(ours, expected)


# Scales and zero points of A, B and the result (the first three rows full of exact ties between
# two steps), a relu, the result type; the inputs are u8.
ADD_CASES = [
    ((0.05, 0, 0.05, 0, 0.1, 0), False, np.uint8),
    ((0.1, 3, 0.1, 5, 0.2, 7), False, np.uint8),
    ((0.05, 10, 0.05, 20, 0.1, 0), True, np.uint8),
    ((0.02, 128, 0.03, 120, 0.04, 125), False, np.uint8),
    ((0.0076181, 221, 0.0561236, 192, 0.072649, 115), False, np.uint8),
    ((0.031, 131, 0.017, 90, 0.045, 128), True, np.uint8),  # a relu above the zero point
    ((0.05, 0, 0.05, 0, 0.1, -3), False, np.int8),
    ((0.031, 131, 0.017, 90, 0.045, 7), True, np.int8),
]


# The same for products, with the input type: the first three rows full of exact ties, the next two
# with pairs a fused multiply-add would round apart.
MUL_CASES = [
    ((0.5, 2, 0.25, 1, 0.25, 1), False, np.uint8, np.uint8),
    ((0.5, 0, 0.5, 0, 0.5, 127), False, np.uint8, np.uint8),
    ((0.25, -3, 1.0, 2, 0.5, -1), False, np.int8, np.int8),
    ((0.01343, 138, 0.00539, 158, 0.00447, 193), False, np.uint8, np.uint8),
    ((0.01864, -5, 0.01023, -46, 0.07037, -48), False, np.int8, np.int8),
    ((0.031, 131, 0.017, 90, 0.9, 128), True, np.uint8, np.uint8),  # a relu: the f32 chain
    ((0.031, 131, 0.017, 90, 0.9, 7), False, np.uint8, np.int8),  # two types: the f32 chain
]


# QLinearAdd and QLinearMul have no relu and one type for all three.
@pytest.mark.parametrize("op,scales,relu,x_type,y_type,form", [
    ("Add", s, r, np.uint8, y, "QDQ") for s, r, y in ADD_CASES] + [
    ("Add", s, r, np.uint8, y, "QLinearAdd") for s, r, y in ADD_CASES if not r and y == np.uint8] + [
    ("Mul", *c, "QDQ") for c in MUL_CASES] + [
    ("Mul", *c, "QLinearMul") for c in MUL_CASES if not c[1] and c[2] == c[3]])
def test_quantized_sum_and_product_equal_onnxruntime_on_every_pair(op, scales, relu, x_type, y_type, form):
    # The int8 step rounds each near-tie as onnxruntime does: its fused form where it fuses the
    # chain (sums to u8, a relu only at the zero point 0; products of one type, no relu), the f32
    # chain elsewhere.
    low = np.iinfo(x_type).min
    pairs = np.meshgrid(np.arange(256) + low, np.arange(256) + low)
    a, b = (v.astype(x_type).reshape(1, 256, 16, 16) for v in pairs)
    if form != "QDQ":
        sa, za, sb, zb, sy, zy = scales
        inputs = ([("A", a)] + scale_zero("A", sa, za, x_type) + [("B", b)] + scale_zero("B", sb, zb, x_type)
                  + scale_zero("C", sy, zy, y_type))
        model = contrib_model(form, inputs, ["A", "B"], y_type)
    else:
        model = qdq_add_model(a.shape, b.shape, scales, relu, y_type, op, x_type)
    compiled = ox.compile_model(model)
    fused = op == "Add" or (not relu and x_type == y_type)
    assert ("Quantized" + op in runtime_steps(compiled)) == fused
    np.testing.assert_array_equal(compiled([a, b])[0], ox.run_onnxruntime(model, {"A": a, "B": b})[0])


def test_exported_int8_steps_import_and_run_alike():
    # The int8 steps are the CPU device's own: the export writes the model they came from, which
    # the import compiles into them again.
    model = qdq_conv_model((1, 8, 10, 10), 16, 3, 1, True, True, np.uint8, pads=[1, 1, 1, 1])
    core = qx.Core()
    compiled = core.compile_model(core.read_model(model.SerializeToString()), "CPU")
    imported = core.import_model(compiled.export_model(), "CPU")
    steps = [op.get_rt_info()["layerType"].astype(str) for op in imported.get_runtime_model().get_ordered_ops()]
    assert "QuantizedConvolution" in steps
    x = ints(np.uint8, (1, 8, 10, 10))
    np.testing.assert_array_equal(imported([x])[0], compiled([x])[0])


def dequantized_f32(x, scale, zero):
    return (x.astype(np.float32) - np.float32(zero)) * np.float32(scale)


def quantized_f32(v, scale, zero, dtype):
    info = np.iinfo(dtype)
    return np.clip(np.round(v / np.float32(scale)) + np.float32(zero), info.min, info.max).astype(dtype)


@pytest.mark.parametrize("shape,attrs,y_scale,y_type", [
    ((1, 64, 20, 18), {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}, 0.031, np.uint8),
    ((2, 5, 9, 9), {"kernel_shape": [2, 2], "strides": [2, 2], "ceil_mode": 1}, 0.07, np.uint8),
    ((1, 19, 7, 11), {"kernel_shape": [3, 2], "pads": [2, 1, 0, 1]}, 0.02, np.int8),
])
def test_qdq_max_pool_runs_as_one_int8_step(shape, attrs, y_scale, y_type):
    # The bytes' maximum requantized equals the f32 reading exactly (numpy's f32 arithmetic,
    # torch's pooling), extreme bytes included.
    torch = pytest.importorskip("torch")
    x_scale, x_zero, y_zero = np.float32(0.031), np.uint8(119), y_type(9)
    nodes = [helper.make_node("DequantizeLinear", ["x", "xs", "xz"], ["xf"]),
             helper.make_node("MaxPool", ["xf"], ["p"], **attrs),
             helper.make_node("QuantizeLinear", ["p", "ys", "yz"], ["y"])]
    constants = {"xs": np.array(x_scale), "xz": np.array(x_zero), "ys": np.array(y_scale, np.float32),
                 "yz": np.array(y_zero)}
    model = ox.model(nodes, [ox.value("x", list(shape), TensorProto.UINT8)], [ox.value("y", None, ox.elem_type(y_type))],
                     [numpy_helper.from_array(a, n) for n, a in constants.items()], opset=13)
    compiled = ox.compile_model(model)
    steps = [op.get_rt_info()["layerType"].astype(str) for op in compiled.get_runtime_model().get_ordered_ops()]
    assert "QuantizedMaxPool" in steps
    x = ints(np.uint8, shape)
    x.flat[:7] = [0, 255, 255, 0, 1, 254, 128]
    pads = attrs.get("pads", [0, 0, 0, 0])
    padded = torch.nn.functional.pad(torch.from_numpy(dequantized_f32(x, x_scale, x_zero)),
                                     (pads[1], pads[3], pads[0], pads[2]), value=-np.inf)
    pooled = torch.nn.functional.max_pool2d(padded, attrs["kernel_shape"], attrs.get("strides", 1),
                                            ceil_mode=bool(attrs.get("ceil_mode", 0))).numpy()
    np.testing.assert_array_equal(compiled([x])[0], quantized_f32(pooled, y_scale, y_zero, y_type))


@pytest.mark.parametrize("attrs", [
    {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]},
    {"kernel_shape": [2, 3], "strides": [2, 1], "pads": [0, 1, 1, 0], "ceil_mode": 1},
])
def test_max_pool_of_bytes_runs_as_one_int8_step(attrs):
    # A quantized model in onnxruntime's operator format pools the convolution's bytes themselves.
    w_scale = RNG.uniform(0.002, 0.01, 8).astype(np.float32)
    inputs = (operand("x", np.uint8, (1, 4, 11, 9), 0.03, 120)
              + [("w", weights((8, 4, 3, 3))), ("w_scale", w_scale), ("w_zero", np.zeros(8, np.int8))]
              + scale_zero("y", 0.05, 100, np.uint8))
    nodes = [helper.make_node("QLinearConv", [n for n, _ in inputs], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("MaxPool", ["c"], ["y"], **attrs)]
    model = ox.model(nodes, [ox.value_of("x", inputs[0][1])], [ox.value("y", None, TensorProto.UINT8)],
                     [numpy_helper.from_array(a, n) for n, a in inputs[1:]], opset=13)
    compiled = ox.compile_model(model)
    steps = runtime_steps(compiled)
    assert "QuantizedMaxPool" in steps and "MaxPool" not in steps
    x = inputs[0][1]
    np.testing.assert_array_equal(compiled([x])[0], ox.run_onnxruntime(model, {"x": x})[0])


def test_chained_int8_steps_change_layout_once_at_entry_and_exit():
    # conv -> max pool -> conv, with a residual sum of the last two: the int8 steps pass their
    # bytes channels last, one Transpose in and one out.
    def q(name, scale, zero):
        return [numpy_helper.from_array(np.array(scale, np.float32), f"{name}s"),
                numpy_helper.from_array(np.array(zero, np.uint8), f"{name}z")]

    inits = q("x", 0.03, 117) + q("a", 0.05, 100) + q("p", 0.05, 100) + q("b", 0.04, 128) + q("y", 0.06, 90)
    nodes = [helper.make_node("DequantizeLinear", ["x", "xs", "xz"], ["xf"])]
    for i, (src, dst, channels) in enumerate([("x", "a", 16), ("p", "b", 16)]):
        w = ints(np.int8, (16, channels, 3, 3))
        inits += [numpy_helper.from_array(w, f"w{i}"),
                  numpy_helper.from_array(RNG.uniform(0.002, 0.01, 16).astype(np.float32), f"w{i}s"),
                  numpy_helper.from_array(np.zeros(16, np.int8), f"w{i}z")]
        nodes += [helper.make_node("DequantizeLinear", [f"w{i}", f"w{i}s", f"w{i}z"], [f"w{i}f"], axis=0),
                  helper.make_node("Conv", [f"{src}f", f"w{i}f"], [f"c{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"]),
                  helper.make_node("QuantizeLinear", [f"r{i}", f"{dst}s", f"{dst}z"], [dst]),
                  helper.make_node("DequantizeLinear", [dst, f"{dst}s", f"{dst}z"], [f"{dst}f"])]
        if i == 0:
            nodes += [helper.make_node("MaxPool", ["af"], ["m"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
                      helper.make_node("QuantizeLinear", ["m", "ps", "pz"], ["p"]),
                      helper.make_node("DequantizeLinear", ["p", "ps", "pz"], ["pf"])]
    nodes += [helper.make_node("Add", ["pf", "bf"], ["s"]), helper.make_node("QuantizeLinear", ["s", "ys", "yz"], ["y"])]
    model = ox.model(nodes, [ox.value("x", [1, 16, 13, 11], TensorProto.UINT8)],
                     [ox.value("y", None, TensorProto.UINT8)], inits, opset=13)
    compiled = ox.compile_model(model)
    steps = [op.get_rt_info()["layerType"].astype(str) for op in compiled.get_runtime_model().get_ordered_ops()]
    assert steps.count("QuantizedConvolution") == 2 and "QuantizedMaxPool" in steps and "QuantizedAdd" in steps
    assert steps.count("Transpose") == 2
    x = ints(np.uint8, (1, 16, 13, 11))
    ours, expected = compiled([x])[0], ox.run_onnxruntime(model, {"x": x})[0]
    # A step rounded the other way early moves a few results after it by one step too.
    assert np.abs(ours.astype(np.int32) - expected.astype(np.int32)).max() <= 1
    assert np.mean(ours == expected) > 0.97


def qdq_head_model(x_shape, pool, n, transposed, per_channel, bias, y_type):
    """A classifier head as quantizers write it: DequantizeLinear of u8 data, (GlobalAveragePool
    and Flatten, each quantized again), then a product by s8 weights (Gemm with transB, or MatMul
    by K x N) with an optional bias, quantized to y_type."""
    k = x_shape[1] if pool else x_shape[-1]
    w = weights((n, k) if transposed else (k, n))
    w_scale = RNG.uniform(0.002, 0.01, n if per_channel else ()).astype(np.float32)
    constants = {"xs": np.array(0.03, np.float32), "xz": np.array(117, np.uint8), "ps": np.array(0.02, np.float32),
                 "pz": np.array(125, np.uint8), "w": w, "ws": w_scale, "wz": np.zeros(w_scale.shape, np.int8),
                 "ys": np.array(0.9, np.float32), "yz": np.array(3 if y_type == np.int8 else 120, y_type)}
    nodes = [helper.make_node("DequantizeLinear", ["x", "xs", "xz"], ["a"]),
             helper.make_node("DequantizeLinear", ["w", "ws", "wz"], ["wf"], axis=0 if transposed else 1)]
    if pool:
        for op, src, dst in [("GlobalAveragePool", "a", "g"), ("Flatten", "gf", "f")]:
            nodes += [helper.make_node(op, [src], [dst]),
                      helper.make_node("QuantizeLinear", [dst, "ps", "pz"], [dst + "q"]),
                      helper.make_node("DequantizeLinear", [dst + "q", "ps", "pz"], [dst + "f"])]
    rows = "ff" if pool else "a"
    if transposed:
        nodes.append(helper.make_node("Gemm", [rows, "wf"] + (["b"] if bias else []), ["m"], transB=1))
    else:
        nodes.append(helper.make_node("MatMul", [rows, "wf"], ["m" if not bias else "p"]))
        if bias:
            nodes.append(helper.make_node("Add", ["p", "b"], ["m"]))
    if bias:
        constants["b"] = RNG.uniform(-2, 2, n).astype(np.float32)
    nodes.append(helper.make_node("QuantizeLinear", ["m", "ys", "yz"], ["y"]))
    return ox.model(nodes, [ox.value("x", list(x_shape), TensorProto.UINT8)],
                    [ox.value("y", None, ox.elem_type(y_type))],
                    [numpy_helper.from_array(a, n) for n, a in constants.items()], opset=13)


@pytest.mark.parametrize("x_shape,pool,n,transposed,per_channel,bias,y_type", [
    ((1, 96, 7, 7), True, 50, True, True, True, np.uint8),     # pooling, Flatten, Gemm: MobileNet's head
    ((2, 40, 5, 3), True, 17, True, False, False, np.int8),
    ((3, 4, 130), False, 33, False, True, True, np.uint8),      # rows of a batch, weights K x N
    ((5, 64), False, 16, False, False, True, np.int8),
])
def test_qdq_classifier_head_runs_as_int8_steps(x_shape, pool, n, transposed, per_channel, bias, y_type):
    model = qdq_head_model(x_shape, pool, n, transposed, per_channel, bias, y_type)
    compiled = ox.compile_model(model)
    steps = [op.get_rt_info()["layerType"].astype(str) for op in compiled.get_runtime_model().get_ordered_ops()]
    assert steps.count("QuantizedConvolution") == (2 if pool else 1)
    assert not {"MatMul", "ReduceMean", "Round"} & set(steps)
    # The bytes turn channels last on entry; the pooled plane of one position needs no turning back.
    assert steps.count("Transpose") == (1 if pool else 0)
    x = ints(np.uint8, x_shape)
    x.flat[:4] = [0, 255, 255, 0]
    ours, expected = compiled([x])[0], ox.run_onnxruntime(model, {"x": x})[0]
    assert ours.dtype == expected.dtype and ours.shape == expected.shape
    # onnxruntime rounds its pooling and requantization in its own order: a tie may land one step away.
    assert np.abs(ours.astype(np.int32) - expected.astype(np.int32)).max() <= 1
    assert np.mean(ours == expected) > 0.95
