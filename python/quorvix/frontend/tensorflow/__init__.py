"""The TensorFlow front end's Python classes (the native module pybridge_tf)."""

from quorvix.frontend.tensorflow import pybridge_tf  # noqa: F401
