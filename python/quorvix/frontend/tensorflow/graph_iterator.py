"""FunctionGraphIterator: a TensorFlow function, Keras model or tf.Module described to the
TensorFlow front end ("tf").

The object is traced into a concrete function for `input_signature`, and its captured variables
are frozen into constants (TensorFlow's own conversion, which keeps While and If as operations
with body functions). The iterator walks the operations of the function's graph in TensorFlow's
creation order, where every producer comes before its readers; each operation has a decoder
that reports its type, name, data inputs ("producer:port") and attributes. Body functions of
calls and control flow are walked by iterators of their own (`get_body_graph_iterator`).

Attributes as decoders report them: dtypes as element types, shapes as partial shapes (unknown
sizes dynamic), tensors (the value of a Const) as quorvix Tensors, strings as str, functions by
name, numbers and lists of numbers as they are; an empty list, or an attribute the operation
does not have, as None.
"""

import numpy as np
import tensorflow as tf
from tensorflow.core.framework import attr_value_pb2
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
from tensorflow.python.framework.function_def_to_graph import function_def_to_graph

from quorvix import _pyquorvix
from quorvix.frontend.tensorflow.pybridge_tf import _FrontEndDecoderBase, _FrontEndPyGraphIterator

_Type = _pyquorvix.Type
_QXAny = _pyquorvix.QXAny

_ELEMENT_TYPES = {
    tf.float32: _Type.f32, tf.float64: _Type.f64, tf.float16: _Type.f16, tf.bfloat16: _Type.bf16,
    tf.int8: _Type.i8, tf.int16: _Type.i16, tf.int32: _Type.i32, tf.int64: _Type.i64,
    tf.uint8: _Type.u8, tf.uint16: _Type.u16, tf.uint32: _Type.u32, tf.uint64: _Type.u64,
    tf.bool: _Type.boolean,
}


def _element_type(dtype):
    """The element type of a dtype; dynamic for those without one (resources, variants, strings)."""
    return _ELEMENT_TYPES.get(tf.as_dtype(dtype), _Type.dynamic)


def _partial_shape(shape):
    shape = tf.TensorShape(shape)
    if shape.rank is None:
        return _pyquorvix.PartialShape.dynamic()
    return _pyquorvix.PartialShape([-1 if d is None else d for d in shape.as_list()])


def _tensor(proto):
    array = tf.make_ndarray(proto)
    if array.dtype == object:
        raise TypeError("string constants do not convert")
    return _pyquorvix.Tensor(np.require(array, requirements="C"))


def _attribute_value(value):
    if isinstance(value, tf.DType):
        return _element_type(value)
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, attr_value_pb2.NameAttrList):
        return value.name
    if isinstance(value, tf.TensorShape):
        return _partial_shape(value)
    if type(value).__name__ == "TensorShapeProto":
        return _partial_shape(value)
    if type(value).__name__ == "TensorProto":
        return _tensor(value)
    if isinstance(value, list):
        if not value:
            return None
        return [_attribute_value(v) for v in value]
    return value


class _OperationDecoder(_FrontEndDecoderBase):
    """One operation of a graph."""

    def __init__(self, operation):
        super().__init__()
        self._operation = operation

    def get_op_type(self):
        return self._operation.type

    def get_op_name(self):
        return self._operation.name

    def get_input_size(self):
        return len(self._operation.inputs)

    def get_input_node_name(self, index):
        return self._operation.inputs[index].op.name

    def get_input_node_name_output_port_index(self, index):
        return self._operation.inputs[index].value_index

    def get_input_node_name_output_port_name(self, index):
        return ""

    def get_attribute(self, name):
        if name not in self._operation.node_def.attr:
            return _QXAny(None)
        return _QXAny(_attribute_value(self._operation.get_attr(name)))


class _GraphIterator(_FrontEndPyGraphIterator):
    """The operations of one graph; `library` maps function names to their definitions."""

    def __init__(self, graph, library):
        super().__init__()
        self._graph = graph
        self._library = library
        self._operations = graph.get_operations()
        self._position = 0

    def size(self):
        return len(self._operations)

    def reset(self):
        self._position = 0

    def next_impl(self):
        self._position += 1

    def is_end(self):
        return self._position >= len(self._operations)

    def get_decoder(self):
        return _OperationDecoder(self._operations[self._position])

    def get_body_graph_iterator(self, func_name):
        definition = self._library.get(func_name)
        if definition is None:
            return None
        return _GraphIterator(function_def_to_graph(definition), self._library)

    def get_input_names(self):
        return [t.op.name for t in self._graph.inputs]

    def get_output_names(self):
        return [t.name for t in self._graph.outputs]

    def get_input_names_map(self):
        return {name: name for name in self.get_input_names()}

    def get_output_names_map(self):
        return {name: name for name in self.get_output_names()}


def _concrete_function(obj, input_signature):
    if input_signature is None:
        signature = getattr(obj, "input_signature", None)
        if signature is None:
            raise TypeError("FunctionGraphIterator needs an input_signature for this object")
        input_signature = signature
    if isinstance(obj, tf.types.experimental.PolymorphicFunction):
        return obj.get_concrete_function(*input_signature)
    if not callable(obj):
        raise TypeError(f"FunctionGraphIterator converts a tf.function, a Keras model or a tf.Module with "
                        f"__call__, not {type(obj).__name__}")
    if _is_keras_model(obj):
        # A Keras model of several inputs takes them as one list.
        function = tf.function(lambda *args: obj(list(args) if len(args) > 1 else args[0], training=False))
    else:
        function = tf.function(obj)
    return function.get_concrete_function(*input_signature)


def _is_keras_model(obj):
    try:
        import keras
    except ImportError:
        return False
    return isinstance(obj, keras.Model)


class FunctionGraphIterator(_GraphIterator):
    """The graph of `obj` traced for `input_signature` (a list of tf.TensorSpec), variables frozen.

    `obj` is a tf.function, a Keras model (called with training=False) or a tf.Module (or any
    callable) with __call__. A None size in a TensorSpec stays dynamic in the converted model.
    """

    def __init__(self, obj, input_signature=None):
        concrete = _concrete_function(obj, input_signature)
        frozen = convert_variables_to_constants_v2(concrete, lower_control_flow=False)
        library = {f.signature.name: f for f in frozen.graph.as_graph_def().library.function}
        super().__init__(frozen.graph, library)
