"""The PyTorch front end's Python classes (the native module pybridge_torch) and the decoder that
describes a torch module to it."""

from quorvix.frontend.pytorch import pybridge_torch  # noqa: F401
from quorvix.frontend.pytorch.decoder import TorchModuleDecoder

__all__ = ["TorchModuleDecoder"]
