"""The PaddlePaddle front end's Python classes (the native module pybridge_paddle)."""

from quorvix.frontend.paddle import pybridge_paddle  # noqa: F401
