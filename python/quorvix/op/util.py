"""Operation base classes, variables and sub-graph descriptions."""

from quorvix._pyquorvix.op import util as _util

globals().update({name: value for name, value in vars(_util).items() if not name.startswith("_")})
__all__ = [name for name in vars(_util) if not name.startswith("_")]
