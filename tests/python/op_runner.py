"""Operations created by name through NodeFactory over one Parameter per input array, and
evaluated on the arrays with Node.evaluate; numpy arrays in, numpy arrays out (bf16 through
ml_dtypes)."""

import ml_dtypes
import numpy as np

from quorvix import NodeFactory, PartialShape, Shape, Tensor, Type

FACTORY = NodeFactory("opset16")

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


def type_of(array):
    if array.dtype == ml_dtypes.bfloat16:
        return Type.bf16
    return Tensor(np.zeros((), dtype=array.dtype)).element_type


def to_tensor(array):
    array = np.array(array, order="C")
    if array.dtype == ml_dtypes.bfloat16:
        # bf16 tensors show their bits as float16.
        tensor = Tensor(Type.bf16, Shape(list(array.shape)))
        tensor.data.view(np.uint16)[...] = array.view(np.uint16)
        return tensor
    return Tensor(array)


def from_tensor(tensor):
    data = tensor.data
    if tensor.element_type == Type.bf16:
        data = data.view(np.uint16).view(ml_dtypes.bfloat16)
    return data.copy()


def node_of(op_name, arrays, attributes=None, factory=FACTORY):
    """The operation over one Parameter per array."""
    params = [
        factory.create("Parameter", [], {"shape": PartialShape(list(a.shape)), "element_type": type_of(a)})
        for a in arrays
    ]
    return factory.create(op_name, [p.output(0) for p in params], attributes or {})


def run(op_name, arrays, attributes=None, factory=FACTORY):
    """Every output of the operation evaluated on the arrays."""
    arrays = [np.asarray(a) for a in arrays]
    node = node_of(op_name, arrays, attributes, factory)
    outputs = [Tensor(node.get_output_element_type(i), Shape([0])) for i in range(node.get_output_size())]
    assert node.evaluate(outputs, [to_tensor(a) for a in arrays])
    return [from_tensor(o) for o in outputs]


def run1(op_name, arrays, attributes=None, factory=FACTORY):
    return run(op_name, arrays, attributes, factory)[0]
