"""Operations built directly from Python: constants, model inputs and model outputs."""

from quorvix._pyquorvix.op import Constant, Parameter, Result
from quorvix._pyquorvix.op import _GroupQueryAttentionExtension, _PagedAttentionExtension

__all__ = ["Constant", "Parameter", "Result"]
