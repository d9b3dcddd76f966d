"""Hints a device follows when it compiles and runs a model: precision, performance mode,
scheduling and the like."""

from quorvix._pyquorvix import properties as _native
from quorvix.properties._reexport import reexport as _reexport

__all__ = _reexport(_native.hint, globals())
