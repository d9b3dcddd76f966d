"""Operation base classes, variables and sub-graph descriptions."""

from quorvix._pyquorvix.op.util import *  # noqa: F401,F403
from quorvix._pyquorvix.op.util import __dict__ as _names

__all__ = [name for name in _names if not name.startswith("_")]
