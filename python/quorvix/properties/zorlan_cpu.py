"""Properties of the CPU device."""

from quorvix._pyquorvix import properties as _native
from quorvix.properties._reexport import reexport as _reexport

__all__ = _reexport(_native.zorlan_cpu, globals())
