"""One operation in a model of its own, evaluated on numpy arrays (bf16 through ml_dtypes)."""

import ml_dtypes
import numpy as np

import quorvix as qx
from quorvix import _testing


def parameter(shape, element_type):
    return _testing.parameter(element_type, shape if isinstance(shape, qx.PartialShape) else qx.PartialShape(shape))


def element_type(array):
    return qx.Type.bf16 if array.dtype == ml_dtypes.bfloat16 else qx.Type(array.dtype)


def to_tensor(array):
    array = np.ascontiguousarray(array)
    if array.dtype != ml_dtypes.bfloat16:
        return qx.Tensor(array)
    tensor = qx.Tensor(qx.Type.bf16, qx.Shape(list(array.shape)))
    tensor.data.view(np.uint16)[...] = array.view(np.uint16)
    return tensor


def to_array(tensor):
    data = tensor.data
    if tensor.get_element_type() == qx.Type.bf16:
        return data.view(np.uint16).view(ml_dtypes.bfloat16).copy()
    return data.copy()


def create(op_type, inputs, attrs=None, opset="opset13"):
    """The operation over Parameters; `inputs` are (shape, element type) pairs."""
    params = [parameter(shape, etype) for shape, etype in inputs]
    node = qx.NodeFactory(opset).create(op_type, [p.output(0) for p in params], attrs or {})
    return node, params


def run(op_type, arrays, attrs=None, opset="opset13"):
    """The outputs of the operation evaluated on `arrays`, as numpy arrays."""
    node, params = create(op_type, [(list(a.shape), element_type(a)) for a in arrays], attrs, opset)
    model = qx.Model([node.output(i) for i in range(node.get_output_size())], params)
    outputs = qx.TensorVector()
    model.evaluate(outputs, qx.TensorVector([to_tensor(a) for a in arrays]))
    return [to_array(t) for t in outputs]
