import numpy as np
import pytest

import quorvix as qx

from op_runner import REAL, assert_close, create, evaluate, parameter, rounded


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def log_softmax(x, axis):
    shifted = x - x.max(axis=axis, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=axis, keepdims=True))


@pytest.mark.parametrize("element_type", REAL)
@pytest.mark.parametrize(("name", "opset", "axis", "reference"), [
    ("Softmax", "opset1", 1, softmax),
    ("Softmax", "opset8", 0, softmax),
    ("Softmax", "opset8", -1, softmax),
    ("LogSoftmax", "opset5", 2, log_softmax),
    ("LogSoftmax", "opset13", -2, log_softmax),
])
def test_softmax_matches_numpy(name, opset, axis, reference, element_type):
    rng = np.random.default_rng(2)
    x = rng.uniform(-6, 6, size=(3, 4, 5))
    x[0, 0, 0] = 80.0  # large values must not overflow
    node = create(name, [parameter(x.shape, element_type)], {"axis": axis}, opset=opset)
    [y] = evaluate(node, [x], [element_type])
    assert_close(y, reference(rounded(x, element_type), axis), element_type)


def test_softmax_axis_validation():
    with pytest.raises(RuntimeError, match=r"Reduction axis \(3\) is out of bounds"):
        create("Softmax", [parameter([2, 3, 4], "f32")], {"axis": 3}, opset="opset1")
    with pytest.raises(RuntimeError, match=r"Axis -4 out of the tensor rank range \[-3, 2\]."):
        create("Softmax", [parameter([2, 3, 4], "f32")], {"axis": -4})


@pytest.mark.parametrize("element_type", REAL)
@pytest.mark.parametrize("axes", [[1], [2, 3], [-1, 1, 2], [0, 1, 2, 3]], ids=str)
@pytest.mark.parametrize(("normalize_variance", "eps_mode"), [
    (True, "inside_sqrt"), (True, "outside_sqrt"), (False, "inside_sqrt")])
def test_mvn_matches_numpy(element_type, axes, normalize_variance, eps_mode):
    rng = np.random.default_rng(4)
    x = rng.normal(1.0, 3.0, size=(2, 3, 4, 5))
    eps = float(np.float32(1e-3))  # the attribute is a float
    node = create("MVN", [parameter(x.shape, element_type), parameter([len(axes)], "i64")],
                  {"normalize_variance": normalize_variance, "eps": eps, "eps_mode": eps_mode})
    [y] = evaluate(node, [x, np.array(axes)], [element_type, "i64"])
    xr = rounded(x, element_type)
    axis = tuple(axes)
    centred = xr - xr.mean(axis=axis, keepdims=True)
    expected = centred
    if normalize_variance:
        variance = xr.var(axis=axis, keepdims=True)
        expected = centred / (np.sqrt(variance + eps) if eps_mode == "inside_sqrt" else np.sqrt(variance) + eps)
    assert_close(y, expected, element_type)


@pytest.mark.parametrize("element_type", REAL)
@pytest.mark.parametrize("axes", [[1], [-1], [0, 2], []], ids=str)
@pytest.mark.parametrize(("eps", "eps_mode"), [(1e-6, "add"), (0.5, "max"), (1e-6, "max")])
def test_normalize_l2_matches_numpy(element_type, axes, eps, eps_mode):
    rng = np.random.default_rng(8)
    x = rng.uniform(-1, 1, size=(2, 3, 4))
    eps = float(np.float32(eps))  # the attribute is a float
    node = create("NormalizeL2", [parameter(x.shape, element_type), parameter([len(axes)], "i64")],
                  {"eps": eps, "eps_mode": eps_mode})
    [y] = evaluate(node, [x, np.array(axes)], [element_type, "i64"])
    xr = rounded(x, element_type)
    squares = (xr * xr).sum(axis=tuple(axes), keepdims=True) if axes else xr * xr
    norm = np.sqrt(squares + eps if eps_mode == "add" else np.maximum(squares, eps))
    assert_close(y, xr / norm, element_type)


@pytest.mark.parametrize("element_type", REAL)
@pytest.mark.parametrize("shape", [(2, 3), (2, 3, 5), (1, 4, 3, 2)], ids=str)
def test_batch_norm_inference_matches_numpy(element_type, shape):
    rng = np.random.default_rng(6)
    x = rng.normal(size=shape)
    channels = shape[1]
    gamma, beta, mean = (rng.normal(size=channels) for _ in range(3))
    variance = rng.uniform(0.5, 2, size=channels)
    eps = 1e-3
    inputs = [parameter(shape, element_type)] + [parameter([channels], element_type) for _ in range(4)]
    node = create("BatchNormInference", inputs, {"epsilon": eps})
    [y] = evaluate(node, [x, gamma, beta, mean, variance], [element_type] * 5)
    g, b, m, v = (rounded(a, element_type).reshape((1, channels) + (1,) * (len(shape) - 2))
                  for a in (gamma, beta, mean, variance))
    assert_close(y, g * (rounded(x, element_type) - m) / np.sqrt(v + eps) + b, element_type)


def test_normalization_validation():
    with pytest.raises(RuntimeError, match="Element type of data input must be floating-point. Got: i32."):
        create("MVN", [parameter([2, 3], "i32"), parameter([1], "i64")],
               {"normalize_variance": True, "eps": 1e-5, "eps_mode": "inside_sqrt"})
    channels = [parameter([3], "f32") for _ in range(3)]
    with pytest.raises(RuntimeError, match="does not match the channel count 3"):
        create("BatchNormInference", [parameter([2, 3, 4], "f32")] + channels + [parameter([4], "f32")],
               {"epsilon": 1e-5})
    node = create("BatchNormInference", [parameter([2, -1, 4], "f32")] + channels + [parameter([3], "f32")],
                  {"epsilon": 1e-5})
    assert node.get_output_partial_shape(0) == qx.PartialShape([2, 3, 4])
