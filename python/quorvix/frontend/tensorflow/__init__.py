"""The TensorFlow front end's Python classes (the native module pybridge_tf) and the graph
iterator that describes a TensorFlow function or Keras model to it. TensorFlow itself is imported
only when FunctionGraphIterator is first asked for."""

from quorvix.frontend.tensorflow import pybridge_tf  # noqa: F401

__all__ = ["FunctionGraphIterator"]


def __getattr__(name):
    if name == "FunctionGraphIterator":
        from quorvix.frontend.tensorflow.graph_iterator import FunctionGraphIterator
        return FunctionGraphIterator
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
