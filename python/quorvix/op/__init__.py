"""Operations built directly from Python: constants, model inputs and outputs, variables and
sub-graph operations (if_op, loop, tensor_iterator)."""

from quorvix._pyquorvix.op import (Constant, Parameter, Result, assign, if_op, loop, read_value,
                                   tensor_iterator)
from quorvix._pyquorvix.op import _GroupQueryAttentionExtension, _PagedAttentionExtension
from quorvix.op import util

__all__ = ["Constant", "Parameter", "Result", "assign", "if_op", "loop", "read_value", "tensor_iterator", "util"]
