"""Numbers of execution streams, with the device-chosen values AUTO and NUMA."""

from quorvix._pyquorvix import properties as _native
from quorvix.properties._reexport import reexport as _reexport

__all__ = _reexport(_native.streams, globals())
