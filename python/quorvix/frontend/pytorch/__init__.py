"""The PyTorch front end's Python classes (the native module pybridge_torch)."""

from quorvix.frontend.pytorch import pybridge_torch  # noqa: F401
