"""Weights that pass through FakeQuantize or FakeConvert stored in the low-precision type they
emulate: the restored weights equal the fake-quantized ones, against numpy, torch and ml_dtypes."""

import ml_dtypes
import numpy as np
import pytest
import torch

import quorvix as qx
import runtime_models as rm
from quorvix._pyquorvix._offline_transformations import compress_quantize_weights_transformation as compress

LOW_TYPES = {qx.Type.i4, qx.Type.u4, qx.Type.i8, qx.Type.u8}


def fake_quantize(x, il, ih, ol, oh, levels):
    """FakeQuantize in numpy: the input range onto levels - 1 steps of the output range. The steps
    are counted in the arrays' own type (f16 rounds each operation, as a 16-bit model does); the
    values are then restored in f32."""
    steps = levels - 1
    lowest, highest = np.minimum(il, ih), np.maximum(il, ih)
    codes = np.round((np.clip(x, lowest, highest) - il) / (ih - il) * x.dtype.type(steps)).astype(np.float32)
    f32 = [np.asarray(v, np.float32) for v in (x, lowest, highest, ol, oh)]
    out = codes / steps * (f32[4] - f32[3]) + f32[3]
    return np.where(f32[0] <= f32[1], f32[3], np.where(f32[0] > f32[2], f32[4], out))


def const(array):
    """A Constant of the array; bf16 (which numpy conversion does not take) through a tensor."""
    array = np.asarray(array)
    if array.dtype != ml_dtypes.bfloat16:
        return rm.const(array)
    tensor = qx.Tensor(qx.Type.bf16, qx.Shape(list(array.shape)))
    tensor.data[...] = array.view(tensor.data.dtype)
    return qx.op.Constant(tensor)


def weights_model(weights, tail):
    """Identity (as a MatMul of an identity input with the weights) of weights passed through `tail`."""
    rows = weights.shape[0]
    x = rm.parameter([rows, rows], qx.Type.f32)
    restored = tail(const(weights))
    if restored.get_output_element_type(0) != qx.Type.f32:
        restored = rm.op("Convert", [restored], destination_type="f32")
    return rm.model([rm.op("MatMul", [x, restored], transpose_a=False, transpose_b=False)], [x])


def run(model, rows):
    compiled = qx.Core().compile_model(model, "CPU", {"INFERENCE_PRECISION_HINT": "f32"})
    return compiled.create_infer_request().infer({0: np.eye(rows, dtype=np.float32)})[0]


def constant_types(model):
    return {op.get_output_element_type(0) for op in model.get_ordered_ops() if op.get_type_name() == "Constant"}


def fq_tail(il, ih, ol, oh, levels):
    return lambda w: rm.op("FakeQuantize", [w, const(il), const(ih), const(ol), const(oh)],
                           levels=levels)


RNG = np.random.default_rng(7)
CHANNELS = 4


@pytest.mark.parametrize("dtype", [np.float32, np.float16, ml_dtypes.bfloat16])
@pytest.mark.parametrize("per_channel", [False, True])
@pytest.mark.parametrize("signed", [True, False])
@pytest.mark.parametrize("levels", [3, 15, 16, 17, 255, 256])
def test_fake_quantized_weights_restore_exactly(levels, signed, per_channel, dtype):
    weights = RNG.uniform(-1.5, 1.5, (CHANNELS, 6)).astype(dtype)
    shape = (CHANNELS, 1) if per_channel else ()
    il = np.full(shape, -1.0, dtype) * (np.arange(1, CHANNELS + 1).reshape(CHANNELS, 1) if per_channel else 1)
    ih = -il if signed else np.abs(il) * 2
    il = il.astype(dtype) if signed else np.zeros(shape, dtype)
    ih = ih.astype(dtype)
    ol, oh = (il.copy(), ih.copy())
    model = weights_model(weights, fq_tail(il, ih, ol, oh, levels))
    before = run(model, CHANNELS)
    compress(model)
    types = constant_types(model)
    expected_type = {(True, True): qx.Type.i4, (True, False): qx.Type.u4,
                     (False, True): qx.Type.i8, (False, False): qx.Type.u8}[(levels <= 16, signed)]
    assert expected_type in types, types
    assert not any(op.get_type_name() == "FakeQuantize" for op in model.get_ordered_ops())
    after = run(model, CHANNELS)
    float_type = np.float32 if dtype == ml_dtypes.bfloat16 else dtype  # bf16 steps are counted in f32
    reference = fake_quantize(*(np.asarray(v).astype(float_type) for v in (weights, il, ih, ol, oh)), levels)
    tolerance = {np.float32: 1e-6, np.float16: 1e-3, ml_dtypes.bfloat16: 8e-3}[dtype]
    np.testing.assert_allclose(after, reference, rtol=tolerance, atol=tolerance)
    if dtype != np.float16:  # the core's f16 FakeQuantize counts steps in f32: ties may differ by one
        np.testing.assert_allclose(after, before, rtol=tolerance, atol=tolerance)


def test_per_tensor_and_per_channel_match_torch():
    weights = torch.randn(CHANNELS, 8, generator=torch.Generator().manual_seed(3))
    scale, zero_point = 0.02, 3
    low, high = scale * (-128 - zero_point), scale * (127 - zero_point)
    model = weights_model(weights.numpy(), fq_tail(np.float32(low), np.float32(high), np.float32(low),
                                                   np.float32(high), 256))
    compress(model)
    expected = torch.fake_quantize_per_tensor_affine(weights, scale, zero_point, -128, 127).numpy()
    np.testing.assert_allclose(run(model, CHANNELS), expected, rtol=1e-5, atol=1e-6)

    scales = torch.tensor([0.01, 0.02, 0.05, 0.1])
    zero_points = torch.zeros(CHANNELS, dtype=torch.int32)
    lows = (scales * -128).reshape(CHANNELS, 1).numpy()
    highs = (scales * 127).reshape(CHANNELS, 1).numpy()
    model = weights_model(weights.numpy(), fq_tail(lows, highs, lows, highs, 256))
    compress(model)
    expected = torch.fake_quantize_per_channel_affine(weights, scales, zero_points, 0, -128, 127).numpy()
    np.testing.assert_allclose(run(model, CHANNELS), expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("case", ["levels 2", "levels 257", "NaN bound", "infinite bound", "zero-width output",
                                  "bound of another type", "bound not a constant"])
def test_declined_matches_leave_the_graph_untouched(case):
    weights = RNG.uniform(-1, 1, (CHANNELS, 3)).astype(np.float32)
    lo, hi = np.float32(-1), np.float32(1)
    bounds = [lo, hi, lo, hi]
    levels = 256
    if case == "levels 2":
        levels = 2
    elif case == "levels 257":
        levels = 257
    elif case == "NaN bound":
        bounds[0] = np.float32(np.nan)
    elif case == "infinite bound":
        bounds[3] = np.float32(np.inf)
    elif case == "zero-width output":
        bounds[3] = lo
    elif case == "bound of another type":
        bounds[2] = np.float16(-1)

    def tail(w):
        nodes = [rm.const(b) for b in bounds]
        if case == "bound of another type":
            nodes[2] = rm.op("Convert", [nodes[2]], destination_type="f32")
        if case == "bound not a constant":
            nodes[1] = rm.op("Abs", [nodes[1]])
        return rm.op("FakeQuantize", [w] + nodes, levels=levels)

    model = weights_model(weights, tail)
    ops_before = [op.get_type_name() for op in model.get_ordered_ops()]
    compress(model)
    assert [op.get_type_name() for op in model.get_ordered_ops()] == ops_before


def test_decompression_chain_stores_the_chain_type():
    """FakeQuantize -> Convert(u8) -> Convert(f32) -> Subtract -> Multiply, as quantization tools write it."""
    # Codes of 10 and above, so that every code minus the zero point stays a u8 and it folds in.
    weights = RNG.uniform(0.1, 2.55, (CHANNELS, 5)).astype(np.float32)
    lo, hi = np.float32(0), np.float32(2.55)

    def tail(w):
        fq = rm.op("FakeQuantize", [w, rm.const(lo), rm.const(hi), rm.const(np.float32(0)),
                                    rm.const(np.float32(255))], levels=256)
        codes = rm.op("Convert", [fq], destination_type="u8")
        back = rm.op("Convert", [codes], destination_type="f32")
        shifted = rm.op("Subtract", [back, rm.const(np.float32(10))])
        return rm.op("Multiply", [shifted, rm.const(np.float32(0.01))])

    model = weights_model(weights, tail)
    before = run(model, CHANNELS)
    compress(model)
    names = [op.get_type_name() for op in model.get_ordered_ops()]
    assert "FakeQuantize" not in names and "Subtract" not in names  # the zero point was folded in
    np.testing.assert_allclose(run(model, CHANNELS), before, rtol=1e-6, atol=1e-6)


def evaluate(model, rows):
    outputs = qx.TensorVector()
    assert model.evaluate(outputs, qx.TensorVector([qx.Tensor(np.eye(rows, dtype=np.float32))]))
    return outputs[0].data.copy()


@pytest.mark.parametrize("levels", [256, 257, 1000, 65536, 2**32 + 1])
@pytest.mark.parametrize("codes, low, high", [("u8", 0, 255), ("i8", -128, 127)])
@pytest.mark.parametrize("zero_point", [10, None])
def test_decompression_chain_keeps_the_codes_its_convert_gives(levels, codes, low, high, zero_point):
    """With levels other than the codes' count the FakeQuantize gives values between codes (8.564 for
    257 levels); the chain's own Convert truncates them, and the stored codes must be the same."""
    weights = np.random.default_rng(11).uniform(-1.5, 1.5, (CHANNELS, 8)).astype(np.float32)

    def tail(w):
        fq = rm.op("FakeQuantize", [w, rm.const(np.float32(-1)), rm.const(np.float32(1)),
                                    rm.const(np.float32(low)), rm.const(np.float32(high))], levels=levels)
        restored = rm.op("Convert", [rm.op("Convert", [fq], destination_type=codes)], destination_type="f32")
        if zero_point is not None:
            restored = rm.op("Subtract", [restored, rm.const(np.float32(zero_point))])
        return rm.op("Multiply", [restored, rm.const(np.float32(0.01))])

    model = weights_model(weights, tail)
    before = run(model, CHANNELS), evaluate(model, CHANNELS)
    compress(model)
    assert "FakeQuantize" not in [op.get_type_name() for op in model.get_ordered_ops()]
    np.testing.assert_array_equal(run(model, CHANNELS), before[0])
    np.testing.assert_array_equal(evaluate(model, CHANNELS), before[1])


@pytest.mark.parametrize("destination, numpy_type", [("f8e4m3", ml_dtypes.float8_e4m3fn),
                                                      ("f8e5m2", ml_dtypes.float8_e5m2)])
@pytest.mark.parametrize("with_shift", [False, True])
def test_fake_convert_weights_equal_ml_dtypes(destination, numpy_type, with_shift):
    weights = RNG.uniform(-3, 3, (CHANNELS, 6)).astype(np.float32)
    weights[0, 0] = 1e6  # saturates to the largest finite value, as FakeConvert does
    scale = np.array([[4.0], [0.5], [2.0], [1.0]], np.float32)
    shift = np.array([[0.5], [-1.0], [0.0], [0.25]], np.float32)

    def tail(w):
        inputs = [w, rm.const(scale)] + ([rm.const(shift)] if with_shift else [])
        return rm.op("FakeConvert", inputs, destination_type=destination)

    model = weights_model(weights, tail)
    before = run(model, CHANNELS)
    compress(model)
    assert not any(op.get_type_name() == "FakeConvert" for op in model.get_ordered_ops())
    scaled = weights * scale - (shift if with_shift else 0)
    limit = float(ml_dtypes.finfo(numpy_type).max)
    stored = np.clip(scaled, -limit, limit).astype(numpy_type).astype(np.float32)
    expected = (stored + (shift if with_shift else 0)) / scale
    after = run(model, CHANNELS)
    np.testing.assert_allclose(after, expected, rtol=1e-6)
    np.testing.assert_allclose(after, before, rtol=1e-6)


@pytest.mark.parametrize("levels, factor", [(256, 4), (16, 8)])
def test_saved_model_shrinks(tmp_path, levels, factor):
    weights = RNG.uniform(-1, 1, (256, 256)).astype(np.float32)
    lo, hi = np.float32(-1), np.float32(1)
    model = weights_model(weights, fq_tail(lo, hi, lo, hi, levels))
    qx.save_model(model, str(tmp_path / "before.xml"), compress_to_fp16=False)
    compress(model)
    qx.save_model(model, str(tmp_path / "after.xml"), compress_to_fp16=False)
    before = (tmp_path / "before.bin").stat().st_size
    after = (tmp_path / "after.bin").stat().st_size
    assert after <= before / factor * 1.05


def test_not_a_model_is_refused():
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        compress(object())


def test_fake_quantized_cnn_and_mlp_compute_the_same():
    """Per-channel convolution weights (stored as f16 behind a Convert, as compressed files hold them)
    and an MLP of two fake-quantized layers: the same outputs before and after."""
    x = rm.parameter([2, 3, 9, 9])
    kernel = RNG.normal(0, 0.5, (8, 3, 3, 3)).astype(np.float16)
    bound = np.abs(kernel.astype(np.float32)).reshape(8, -1).max(axis=1).reshape(8, 1, 1, 1)
    weights = rm.op("Convert", [rm.const(kernel)], destination_type="f32")
    fq = fq_tail(-bound, bound, -bound, bound, 255)(weights)
    conv = rm.op("Convolution", [x, fq], strides=[1, 1], pads_begin=[1, 1], pads_end=[1, 1], dilations=[1, 1],
                 auto_pad="explicit")
    flat = rm.op("Reshape", [rm.op("Relu", [conv]), rm.const(np.array([2, -1], np.int64))], special_zero=False)
    hidden = flat
    for width in (16, 5):
        w = RNG.normal(0, 0.1, (width, hidden.get_output_partial_shape(0)[1].get_length())).astype(np.float32)
        lo, hi = np.float32(w.min()), np.float32(w.max())
        hidden = rm.op("MatMul", [hidden, fq_tail(lo, hi, lo, hi, 16)(rm.const(w))], transpose_a=False,
                       transpose_b=True)
    model = rm.model([hidden], [x])
    data = RNG.normal(size=(2, 3, 9, 9)).astype(np.float32)
    infer = lambda: qx.Core().compile_model(model, "CPU", {"INFERENCE_PRECISION_HINT": "f32"}) \
        .create_infer_request().infer({0: data})[0].copy()
    before = infer()
    compress(model)
    assert {qx.Type.i8, qx.Type.i4} <= constant_types(model)
    assert not any(op.get_type_name() == "FakeQuantize" for op in model.get_ordered_ops())
    np.testing.assert_allclose(infer(), before, rtol=1e-5, atol=1e-5)
