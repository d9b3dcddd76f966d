"""Runtime property keys, their typed setters, enums and value classes.

Called without arguments a property function gives its key; a writable one called with a value
gives the (key, value) pair that `Core.set_property` takes.
"""

from quorvix._pyquorvix import properties as _native
from quorvix.properties._reexport import reexport as _reexport

__all__ = _reexport(_native, globals())

from quorvix.properties import (  # noqa: E402
    device,
    hint,
    log,
    streams,
    zorlan_auto,
    zorlan_cpu,
    zorlan_gpu,
    zorlan_npu,
)
