"""Building single operations through NodeFactory and evaluating them on numpy arrays."""

import math

import ml_dtypes
import numpy as np

import quorvix as qx

DTYPES = {
    "f32": np.float32,
    "f64": np.float64,
    "f16": np.float16,
    "bf16": ml_dtypes.bfloat16,
    "i8": np.int8,
    "i32": np.int32,
    "i64": np.int64,
    "u8": np.uint8,
    "boolean": np.bool_,
}

REAL = ["f32", "f64", "f16", "bf16"]
INTEGER = ["i8", "i32", "i64", "u8"]

# Tolerances (rtol, atol) fit for results rounded once to the type.
TOLERANCE = {"f32": (1e-5, 1e-6), "f64": (1e-12, 1e-12), "f16": (2e-3, 1e-3), "bf16": (1.6e-2, 1e-2)}

erf = np.vectorize(math.erf, otypes=[np.float64])


def parameter(element_type, shape):
    """A Parameter of `shape` (a list of lengths, or the text form of a partial shape)."""
    shape = qx.PartialShape(shape if isinstance(shape, str) else list(shape))
    return qx.NodeFactory().create("Parameter", [], {"shape": shape, "element_type": element_type})


def create(name, inputs, attributes=None, opset="opset13"):
    return qx.NodeFactory(opset).create(name, [i.output(0) for i in inputs], attributes or {})


def to_tensor(array, element_type):
    array = np.ascontiguousarray(np.asarray(array).astype(DTYPES[element_type]))
    if element_type == "bf16":
        return qx.Tensor(array.view(np.uint16), list(array.shape), qx.Type.bf16)
    return qx.Tensor(array)


def to_numpy(tensor, element_type):
    data = np.array(tensor.data)
    return data.view(np.uint16).view(ml_dtypes.bfloat16) if element_type == "bf16" else data


def evaluate(node, arrays, element_types, output_types):
    """The node's outputs for the input arrays (converted to `element_types`), as numpy arrays."""
    inputs = [to_tensor(a, t) for a, t in zip(arrays, element_types)]
    outputs = [qx.Tensor(getattr(qx.Type, t), [0]) for t in output_types]
    assert node.evaluate(outputs, inputs)
    return [to_numpy(t, e) for t, e in zip(outputs, output_types)]


def assert_close(actual, expected, element_type):
    """`expected` computed in float64 from the same (rounded) inputs, compared in the type's precision."""
    assert actual.dtype == np.dtype(DTYPES[element_type])
    if element_type in TOLERANCE:
        rtol, atol = TOLERANCE[element_type]
        np.testing.assert_allclose(actual.astype(np.float64), np.asarray(expected, dtype=np.float64),
                                   rtol=rtol, atol=atol)
    else:
        np.testing.assert_array_equal(actual, np.asarray(expected).astype(DTYPES[element_type]))


def rounded(array, element_type):
    """The values as the element type holds them, in float64 (or the integer type)."""
    values = np.asarray(array).astype(DTYPES[element_type])
    return values.astype(np.float64) if element_type in TOLERANCE else values
