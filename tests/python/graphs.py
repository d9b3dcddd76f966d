"""Small graphs for the tests of nodes and ports, built by the test-only module from core
operations: Parameter, Result and Fork (a test operation whose `count` outputs copy its input)."""

from types import SimpleNamespace

import quorvix as qx
from quorvix import _testing


def parameter(shape=(2, 3), element_type=qx.Type.f32):
    return _testing.parameter(element_type, qx.PartialShape(list(shape)))


def result(output):
    return _testing.result(output)


def fork(output, count=2):
    return _testing.fork(output, count)


def as_const(output):
    return _testing.as_const(output)


def fork_graph(shape=(2, 3), count=2):
    """parameter -> fork (`count` outputs) -> one result on output 0."""
    param = parameter(shape)
    node = fork(param.output(0), count)
    return SimpleNamespace(param=param, fork=node, result=result(node.output(0)))
