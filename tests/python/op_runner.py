"""One operation over Parameters, evaluated on numpy arrays: the dtype table, the Parameter maker
and the bf16 conversion (bf16 arrays are ml_dtypes') that every operation test shares.

    node = create("Add", [parameter([2, 3], "f32"), parameter([3], "f32")])
    [y] = evaluate(node, [a, b])
    [y] = run("Add", [a, b])   # the same, with Parameters made from the arrays

Element types are given as names ("f32"), as Type objects or as numpy dtypes.
"""

import ml_dtypes
import numpy as np

import quorvix as qx
from quorvix import _testing

DTYPES = {
    "f32": np.float32,
    "f16": np.float16,
    "bf16": ml_dtypes.bfloat16,
    "f64": np.float64,
    "i8": np.int8,
    "i16": np.int16,
    "i32": np.int32,
    "i64": np.int64,
    "u8": np.uint8,
    "u16": np.uint16,
    "u32": np.uint32,
    "u64": np.uint64,
    "boolean": np.bool_,
}
REAL = ["f32", "f16", "bf16", "f64"]
INTEGER = ["i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"]

# Tolerances (rtol, atol) fit for results rounded once to the type.
TOLERANCE = {"f32": (1e-5, 1e-6), "f64": (1e-12, 1e-12), "f16": (2e-3, 1e-3), "bf16": (1.6e-2, 1e-2)}


def element_type(value):
    """The Type of a name ("f32"), a Type, or a numpy dtype."""
    if isinstance(value, qx.Type):
        return value
    if isinstance(value, str):
        return getattr(qx.Type, value)
    if np.dtype(value) == ml_dtypes.bfloat16:
        return qx.Type.bf16
    return qx.Type(np.dtype(value))


def parameter(shape, etype):
    """A Parameter of `shape`: lengths, the text form of a partial shape, or a PartialShape."""
    if not isinstance(shape, qx.PartialShape):
        shape = qx.PartialShape(shape if isinstance(shape, str) else list(shape))
    return _testing.parameter(element_type(etype), shape)


def create(op_name, inputs, attributes=None, opset="opset13"):
    """The operation over `inputs`: nodes (their first output), outputs, or numpy arrays, each of
    which stands for a Parameter of its shape and element type."""
    def output(x):
        if isinstance(x, qx.Output):
            return x
        if isinstance(x, (np.ndarray, np.generic)):
            x = parameter(np.shape(x), x.dtype)
        return x.output(0)
    return qx.NodeFactory(opset).create(op_name, [output(x) for x in inputs], attributes or {})


def to_tensor(array, etype=None):
    """A tensor holding `array`, its values first cast to `etype` when given."""
    array = np.array(array, dtype=DTYPES[etype] if isinstance(etype, str) else etype, order="C")
    if array.dtype != ml_dtypes.bfloat16:
        return qx.Tensor(array)
    # bf16 tensors show their bits as 16-bit integers.
    tensor = qx.Tensor(qx.Type.bf16, qx.Shape(list(array.shape)))
    tensor.data.view(np.uint16)[...] = array.view(np.uint16)
    return tensor


def to_array(tensor):
    """A copy of the tensor's values (bf16 as ml_dtypes.bfloat16)."""
    data = tensor.data
    if tensor.element_type == qx.Type.bf16:
        data = data.view(np.uint16).view(ml_dtypes.bfloat16)
    return data.copy()


def evaluate(node, arrays, element_types=None):
    """Every output of the node evaluated on `arrays` (cast to `element_types` when given)."""
    element_types = element_types or [None] * len(arrays)
    inputs = [to_tensor(a, t) for a, t in zip(arrays, element_types)]
    outputs = [qx.Tensor(node.get_output_element_type(i), qx.Shape([0])) for i in range(node.get_output_size())]
    assert node.evaluate(outputs, inputs)
    return [to_array(o) for o in outputs]


def run(op_name, arrays, attributes=None, opset="opset13"):
    """Every output of the operation over Parameters like `arrays`, evaluated on them."""
    arrays = [np.asarray(a) for a in arrays]
    return evaluate(create(op_name, arrays, attributes, opset), arrays)


def run1(op_name, arrays, attributes=None, opset="opset13"):
    return run(op_name, arrays, attributes, opset)[0]


def rounded(array, etype):
    """The values as the element type holds them, in float64 (or the integer type)."""
    values = np.asarray(array).astype(DTYPES[etype])
    return values.astype(np.float64) if etype in TOLERANCE else values


def assert_close(actual, expected, etype):
    """`expected` computed in float64 from the same (rounded) inputs, compared in the type's precision."""
    assert actual.dtype == np.dtype(DTYPES[etype])
    if etype in TOLERANCE:
        rtol, atol = TOLERANCE[etype]
        np.testing.assert_allclose(actual.astype(np.float64), np.asarray(expected, dtype=np.float64),
                                   rtol=rtol, atol=atol)
    else:
        np.testing.assert_array_equal(actual, np.asarray(expected).astype(DTYPES[etype]))
