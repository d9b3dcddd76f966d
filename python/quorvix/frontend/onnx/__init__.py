"""The ONNX front end's Python classes (the native module pybridge_onnx)."""

from quorvix.frontend.onnx import pybridge_onnx  # noqa: F401
