"""Properties of the GPU device, with memory types and capabilities."""

from quorvix._pyquorvix import properties as _native
from quorvix.properties._reexport import reexport as _reexport

__all__ = _reexport(_native.zorlan_gpu, globals())

from quorvix.properties.zorlan_gpu import hint  # noqa: E402
