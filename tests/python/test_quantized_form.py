"""Quantized convolutions from each writer of the quantized form run as int8 steps on the CPU
device: a QDQ model written by torch's exporter and torch modules quantized in each of torch's
forms through the PyTorch front end (against torch), FakeQuantize models as offline tools write
them, with fake-quantized weights or weights compressed to integers (against the model's own f32
evaluation), and TensorFlow's fake quantization (against TensorFlow). Forms that are no exact
u8/s8 quantization stay on the f32 path."""

import numpy as np
import pytest
import torch

import torch.ao.quantization.fx._decomposed  # noqa: F401 (defines torch.ops.quantized_decomposed)

import quorvix as qx
import runtime_models as rm
from quorvix.frontend import FrontEndManager, OpConversionFailure
from quorvix.frontend.pytorch import TorchModuleDecoder
from quorvix._pyquorvix._offline_transformations import compress_quantize_weights_transformation as compress

RNG = np.random.default_rng(5)


def runtime_steps(compiled):
    return [op.get_rt_info()["layerType"].astype(str) for op in compiled.get_runtime_model().get_ordered_ops()]


def image(channels=4, size=12):
    return RNG.uniform(-1.4, 1.4, (1, channels, size, size)).astype(np.float32)


def fake_quantize(x, low, high, levels=256):
    low, high = np.float32(low), np.float32(high)
    return rm.op("FakeQuantize", [x, rm.const(low), rm.const(high), rm.const(low), rm.const(high)], levels=levels)


def weight_ranges(out, levels, symmetric):
    """Per-output-channel ranges of fake-quantized weights: [-128, 127] steps of a scale for 256
    levels (zero point 0 in s8), [-127, 127] for 255, or [-a, a] (a zero point of -0.5)."""
    step = RNG.uniform(0.002, 0.006, (out, 1, 1, 1)).astype(np.float32)
    if symmetric:
        return -127.5 * step, 127.5 * step
    return (-128 if levels == 256 else -127) * step, 127 * step


def conv(x, out, channels, levels, symmetric=False, **attrs):
    w = RNG.uniform(-0.5, 0.5, (out, channels, 3, 3)).astype(np.float32)
    low, high = weight_ranges(out, levels, symmetric)
    attrs = {"strides": [1, 1], "pads_begin": [1, 1], "pads_end": [1, 1], "dilations": [1, 1], **attrs}
    y = rm.op("Convolution", [x, fake_quantize(rm.const(w), low, high, levels)], **attrs)
    return rm.op("Add", [y, rm.const(RNG.uniform(-0.1, 0.1, (1, out, 1, 1)).astype(np.float32))])


def fake_quantized_model(weight_levels=256, symmetric=False, data_levels=256):
    """Two convolutions between fake quantizations of their data (scale 0.01, zero points 128 and
    0), the first with a Relu, the second strided."""
    x = rm.parameter([1, 4, 12, 12])
    y = rm.op("Relu", [conv(fake_quantize(x, -1.28, 1.27, data_levels), 8, 4, weight_levels, symmetric)])
    y = conv(fake_quantize(y, 0, 2.55), 8, 8, weight_levels, symmetric, strides=[2, 2])
    return rm.model([fake_quantize(y, -1.28, 1.27)], [x])


def evaluated(model, x):
    outputs = qx.TensorVector()
    assert model.evaluate(outputs, qx.TensorVector([qx.Tensor(x)]))
    return outputs[0].data


@pytest.mark.parametrize("compressed", [False, True])
@pytest.mark.parametrize("weight_levels", [256, 255])
def test_fake_quantized_model_runs_int8_steps(compressed, weight_levels):
    model = fake_quantized_model(weight_levels)
    if compressed:
        compress(model)
        assert qx.Type.i8 in {op.get_output_element_type(0) for op in model.get_ordered_ops()
                              if op.get_type_name() == "Constant"}
    compiled = qx.Core().compile_model(model, "CPU")
    steps = runtime_steps(compiled)
    # Fake-quantized weights of 255 levels are no u8 quantization; compressed, they are s8.
    if compressed or weight_levels == 256:
        assert steps.count("QuantizedConvolution") == 2 and "Convolution" not in steps, steps
    else:
        assert "QuantizedConvolution" not in steps, steps
    for _ in range(3):
        x = image()
        # The FakeQuantize rounds (x - low) / scale, the int8 steps x / scale: a tie may go the other
        # way, one step of the output's scale.
        np.testing.assert_allclose(compiled([x])[0], evaluated(model, x), rtol=0, atol=0.0101)


def test_fake_quantized_model_saved_with_f16_weights_keeps_int8_steps(tmp_path):
    # Saving compresses f32 weights to f16 by default; the FakeQuantize ranges are the quantization's
    # grid, not weights, and stay f32, so the levels stay whole.
    model = fake_quantized_model()
    compress(model)
    qx.save_model(model, tmp_path / "model.xml")
    saved = qx.Core().read_model(tmp_path / "model.xml")
    ranges = {op.input_value(i).get_element_type() for op in saved.get_ordered_ops()
              if op.get_type_name() == "FakeQuantize" for i in range(1, 5)}
    assert ranges == {qx.Type.f32}
    steps = runtime_steps(qx.Core().compile_model(saved, "CPU"))
    assert steps.count("QuantizedConvolution") == 2 and "Convolution" not in steps, steps


@pytest.mark.parametrize("case", ["weights zero point -0.5", "data of 255 levels"])
def test_inexact_forms_stay_on_the_f32_path(case):
    # 256 levels over [-a, a] compress to s8 with a zero point of -0.5: no whole s8 filters.
    model = fake_quantized_model(symmetric=True) if case.startswith("weights") else fake_quantized_model(data_levels=255)
    compress(model)
    compiled = qx.Core().compile_model(model, "CPU")
    # The second convolution's data is of 256 levels.
    assert runtime_steps(compiled).count("QuantizedConvolution") == (1 if case.startswith("data") else 0)
    x = image()
    np.testing.assert_allclose(compiled([x])[0], evaluated(model, x), rtol=0, atol=0.0101)


class FakeQuantizedConvs(torch.nn.Module):
    """Two convolutions, the second grouped and strided, their data, weights (per output channel)
    and results fake-quantized as quantization-aware training leaves them."""

    def __init__(self):
        super().__init__()
        self.first = torch.nn.Conv2d(4, 16, 3, padding=1)
        self.second = torch.nn.Conv2d(16, 16, 3, stride=2, padding=1, groups=2)
        for conv in (self.first, self.second):
            conv.register_buffer("scale", conv.weight.detach().abs().amax(dim=(1, 2, 3)) / 127)

    @staticmethod
    def weights(conv):
        zero = torch.zeros(conv.out_channels, dtype=torch.int32)
        return torch.fake_quantize_per_channel_affine(conv.weight, conv.scale, zero, 0, -128, 127)

    def forward(self, x):
        x = torch.fake_quantize_per_tensor_affine(x, 0.011, 128, 0, 255)
        x = torch.relu(torch.nn.functional.conv2d(x, self.weights(self.first), self.first.bias, padding=1))
        x = torch.fake_quantize_per_tensor_affine(x, 0.02, 0, 0, 255)
        x = torch.nn.functional.conv2d(x, self.weights(self.second), self.second.bias, stride=2, padding=1, groups=2)
        return torch.fake_quantize_per_tensor_affine(x, 0.03, 128, 0, 255)


@pytest.mark.filterwarnings("ignore")
def test_qdq_model_exported_by_torch_runs_int8_steps(tmp_path):
    torch.manual_seed(0)
    module, path = FakeQuantizedConvs().eval(), tmp_path / "fake_quantized.onnx"
    with torch.no_grad():
        torch.onnx.export(module, (torch.zeros(1, 4, 12, 12),), str(path), input_names=["x"], output_names=["y"],
                          opset_version=13, dynamo=False)
    compiled = qx.Core().compile_model(str(path), "CPU")
    steps = runtime_steps(compiled)
    assert steps.count("QuantizedConvolution") == 2 and "Convolution" not in steps, steps
    for _ in range(3):
        x = image()
        # Against torch's own module: onnxruntime's fused QDQ convolutions differ from it by a few
        # steps of the output's scale, its file run unoptimized does not.
        with torch.no_grad():
            expected = module(torch.from_numpy(x)).numpy()
        np.testing.assert_allclose(compiled([x])[0], expected, rtol=0, atol=0.0301)


def assert_within_a_level(got, expected, scale):
    """Equal but where a value on the edge between two levels of `scale` took the other (a sum
    rounded differently): a few, one level off. A wrong zero point or scale moves many."""
    np.testing.assert_allclose(got, expected, rtol=0, atol=1.01 * scale)
    assert np.mean(np.abs(got - expected) > scale / 2) < 0.01


DECOMPOSED = torch.ops.quantized_decomposed


def dtype_of(low):
    return torch.int8 if low < 0 else torch.uint8


def fake_per_tensor(x, scale, zero, low, high):
    return torch.fake_quantize_per_tensor_affine(x, scale, zero, low, high)


def fake_per_channel(w, scale, zero, low, high):
    return torch.fake_quantize_per_channel_affine(w, scale, zero.int(), 0, low, high)


def decomposed_per_tensor(x, scale, zero, low, high):
    q = DECOMPOSED.quantize_per_tensor(x, scale, zero, low, high, dtype_of(low))
    return DECOMPOSED.dequantize_per_tensor(q, scale, zero, low, high, dtype_of(low))


def decomposed_tensor_overload(x, scale, zero, low, high):
    scale, zero = torch.tensor(scale), torch.tensor(zero)
    q = DECOMPOSED.quantize_per_tensor.tensor(x, scale, zero, low, high, dtype_of(low))
    return DECOMPOSED.dequantize_per_tensor.tensor(q, scale, zero, low, high, dtype_of(low))


def decomposed_per_channel(w, scale, zero, low, high):
    q = DECOMPOSED.quantize_per_channel(w, scale, zero, 0, low, high, torch.int8)
    return DECOMPOSED.dequantize_per_channel(q, scale, zero, 0, low, high, torch.int8)


class QuantizedLayer(torch.nn.Module):
    """A convolution or linear layer with a Relu, its data (u8, zero point 128), weights (s8,
    levels [weight_low, 127], one scale or one per output channel) and result (u8) quantized by
    `data` and `weights` (torch's forms above)."""

    def __init__(self, layer, data, weights, per_channel, weight_low=-128):
        super().__init__()
        self.layer, self.data, self.weights, self.weight_low = layer, data, weights, weight_low
        scale = layer.weight.detach().abs().flatten(1).amax(1) / 127
        if per_channel:
            self.register_buffer("scale", scale)
            self.register_buffer("zero", torch.zeros(len(scale), dtype=torch.int64))
        else:
            self.scale, self.zero = float(scale.max()), 0

    def forward(self, x):
        x = self.data(x, 0.011, 128, 0, 255)
        w = self.weights(self.layer.weight, self.scale, self.zero, self.weight_low, 127)
        if isinstance(self.layer, torch.nn.Conv2d):
            y = torch.nn.functional.conv2d(x, w, self.layer.bias, padding=1)
        else:
            y = torch.nn.functional.linear(x, w, self.layer.bias)
        return self.data(torch.relu(y), 0.02, 0, 0, 255)


class LambdaModule(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x):
        return self.fn(x)


TORCH_FORMS = {
    "fake per tensor": (fake_per_tensor, fake_per_tensor, False),
    "fake per channel": (fake_per_tensor, fake_per_channel, True),
    "decomposed per tensor": (decomposed_per_tensor, decomposed_per_tensor, False),
    "decomposed per channel": (decomposed_tensor_overload, decomposed_per_channel, True),
}
TORCH_LAYERS = {"conv": (lambda: torch.nn.Conv2d(4, 8, 3), (1, 4, 10, 10)),
                "linear": (lambda: torch.nn.Linear(24, 16), (3, 24))}


def torch_converted(module, shape):
    fe = FrontEndManager().load_by_framework("pytorch")
    example = torch.zeros(shape)
    return fe.convert(fe.load(TorchModuleDecoder(module, example_input=example, input_shapes=[list(shape)])))


@pytest.mark.parametrize("weight_low", [-128, -127])
@pytest.mark.parametrize("layer", TORCH_LAYERS)
@pytest.mark.parametrize("form", TORCH_FORMS)
def test_torch_quantized_forms_run_int8_steps_and_equal_torch(form, layer, weight_low):
    torch.manual_seed(0)
    data, weights, per_channel = TORCH_FORMS[form]
    make_layer, shape = TORCH_LAYERS[layer]
    module = QuantizedLayer(make_layer(), data, weights, per_channel, weight_low).eval()
    compiled = qx.Core().compile_model(torch_converted(module, shape), "CPU")
    steps = runtime_steps(compiled)
    assert steps.count("QuantizedConvolution") == 1 and not {"Convolution", "MatMul"} & set(steps), steps
    x = RNG.uniform(-1.5, 1.5, shape).astype(np.float32)
    with torch.no_grad():
        expected = module(torch.from_numpy(x)).numpy()
    # The int8 step rounds its exact integer sums once, torch its f32 sums.
    assert_within_a_level(compiled([x])[0], expected, 0.02)


@pytest.mark.parametrize("case, message", [
    (lambda x: torch.fake_quantize_per_tensor_affine(x, 0.1, 0, 0, 1023),
     r"aten::fake_quantize_per_tensor_affine .*the range \[0, 1023\] is not one of 8-bit levels"),
    (lambda x: DECOMPOSED.quantize_per_tensor(x, 0.1, 0, -32768, 32767, torch.int16),
     r"quantized_decomposed::quantize_per_tensor .*only to 8-bit integers"),
    (lambda x: torch.fake_quantize_per_channel_affine(x, torch.ones(3), torch.zeros(3), 1, 0, 255),
     r"aten::fake_quantize_per_channel_affine .*a zero point of f32"),
])
def test_torch_quantized_forms_without_8_bit_levels_name_the_node(case, message):
    with pytest.raises(OpConversionFailure, match=message):
        torch_converted(LambdaModule(case), (2, 3))


def tf_fake_quant_cases():
    tf = pytest.importorskip("tensorflow")
    raw = tf.quantization
    # Ranges whose 0 falls between levels are nudged; narrow ranges and 4 bits leave levels short
    # of the type's range.
    return [
        (lambda x: raw.fake_quant_with_min_max_args(x, min=-1.3, max=2.1), 3.4 / 255),
        (lambda x: raw.fake_quant_with_min_max_args(x, min=0.2, max=1.5, num_bits=4, narrow_range=True), 1.3 / 14),
        (lambda x: raw.fake_quant_with_min_max_vars(x, tf.constant(-0.7), tf.constant(1.9), narrow_range=True),
         2.6 / 254),
        (lambda x: raw.fake_quant_with_min_max_vars_per_channel(x, tf.constant([-1.0, -0.2, 0.3]),
                                                               tf.constant([1.0, 2.0, 0.9])),
         np.array([2.0, 2.2, 0.6]) / 255),
    ]


@pytest.mark.parametrize("case", range(4))
def test_tensorflow_fake_quantization_equals_tf(case):
    tf = pytest.importorskip("tensorflow")
    from quorvix.frontend import FrontEndManager
    from quorvix.frontend.tensorflow import FunctionGraphIterator

    fn, step = tf_fake_quant_cases()[case]
    fn = tf.function(fn)
    fe = FrontEndManager().load_by_framework("tf")
    model = fe.convert(fe.load(FunctionGraphIterator(fn, input_signature=[tf.TensorSpec([4, 50, 3], tf.float32)])))
    compiled = qx.Core().compile_model(model, "CPU")
    # Past both ends of the range, and exactly on levels (where halves between them fall too).
    x = np.concatenate([RNG.uniform(-2.5, 2.5, (4, 40, 3)), np.round(RNG.uniform(-20, 20, (4, 10, 3))) * step],
                       axis=1).astype(np.float32)
    got, expected = compiled([x])[0], fn(x).numpy()
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-5)


def tf_fake_quantized_weights(tf, w, form):
    """Filters [3, 3, in, out] fake-quantized as quantization-aware training leaves them, over
    ranges that put no filter on a tie between levels (TensorFlow rounds it up, the form to even)."""
    m = np.abs(w).max(axis=(0, 1, 2))
    if form == "per channel, narrow":
        return tf.quantization.fake_quant_with_min_max_vars_per_channel(w, -m, m, narrow_range=True)
    if form == "per tensor":
        return tf.quantization.fake_quant_with_min_max_vars(w, tf.constant(-1.1 * m.max()), tf.constant(1.1 * m.max()))
    return tf.quantization.fake_quant_with_min_max_vars_per_channel(w, -0.3 * m, 1.1 * m)


@pytest.mark.parametrize("form", ["per channel, narrow", "per tensor", "asymmetric"])
def test_tensorflow_fake_quantized_convolutions_run_int8_steps(form):
    tf = pytest.importorskip("tensorflow")
    from quorvix.frontend.tensorflow import FunctionGraphIterator

    filters = [tf.constant(RNG.uniform(-0.5, 0.5, (3, 3, c, 8)).astype(np.float32)) for c in (4, 8)]
    biases = [tf.constant(RNG.uniform(-0.1, 0.1, 8).astype(np.float32)) for _ in filters]

    @tf.function
    def fn(x):
        # Data [-1.28, 1.27] (zero point 128); between the convolutions [0, 2.55].
        x = tf.quantization.fake_quant_with_min_max_vars(x, tf.constant(-1.28), tf.constant(1.27))
        for w, b, stride in zip(filters, biases, (1, 2)):
            y = tf.nn.conv2d(x, tf_fake_quantized_weights(tf, w, form), stride, "SAME")
            x = tf.quantization.fake_quant_with_min_max_vars(tf.nn.relu(tf.nn.bias_add(y, b)), tf.constant(0.0),
                                                             tf.constant(2.55))
        return x

    fe = FrontEndManager().load_by_framework("tf")
    model = fe.convert(fe.load(FunctionGraphIterator(fn, input_signature=[tf.TensorSpec([1, 12, 12, 4], tf.float32)])))
    compiled = qx.Core().compile_model(model, "CPU")
    steps = runtime_steps(compiled)
    # Filters of an asymmetric range have a zero point whose levels less it leave s8.
    if form == "asymmetric":
        assert "QuantizedConvolution" not in steps, steps
    else:
        assert steps.count("QuantizedConvolution") == 2 and "Convolution" not in steps, steps
    x = RNG.uniform(-1.4, 1.4, (1, 12, 12, 4)).astype(np.float32)
    assert_within_a_level(compiled([x])[0], fn(x).numpy(), 0.01)
