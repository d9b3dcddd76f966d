import ctypes
import inspect
import warnings

import numpy as np
import pytest

import quorvix as qx
from quorvix import utils

from graphs import fork, fork_graph, parameter


def capsule_address(capsule):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get_pointer(capsule, None)


def test_submodule():
    assert qx._pyquorvix.util.__doc__ == "quorvix.utils"
    assert utils.replace_node is qx._pyquorvix.util.replace_node


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.float32),
        np.arange(12, dtype=np.int8).reshape(3, 4)[:, 1:],  # strided
        np.zeros((2, 2)).T,
    ],
)
def test_numpy_to_c_gives_the_data_address(array):
    assert capsule_address(utils.numpy_to_c(array)) == array.ctypes.data


def test_numpy_to_c_takes_read_only_arrays_and_nothing_else():
    array = np.ones(3)
    array.flags.writeable = False
    assert capsule_address(utils.numpy_to_c(array)) == array.ctypes.data
    for other in ([1, 2], b"ab", memoryview(b"ab")):
        with pytest.raises(TypeError):
            utils.numpy_to_c(other)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "f is deprecated"),
        ({"version": "2027.0"}, "f is deprecated and will be removed in version 2027.0"),
        ({"message": "Use g."}, "f is deprecated. Use g."),
        ({"version": "1", "message": "Use g."}, "f is deprecated and will be removed in version 1. Use g."),
    ],
)
def test_deprecation_warning_text(kwargs, text):
    with pytest.warns(DeprecationWarning) as caught:
        utils.deprecation_warning("f", **kwargs)
    assert [str(w.message) for w in caught] == [text]


def test_deprecation_warning_stacklevel():
    def deprecated(stacklevel):
        utils.deprecation_warning("deprecated", stacklevel=stacklevel)

    def caller(stacklevel):
        deprecated(stacklevel)  # level 2 points here
        return inspect.currentframe().f_lineno

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = caller(2) - 1
        outer_line = inspect.currentframe().f_lineno + 1
        caller(3)
    assert [w.lineno for w in caught] == [line, outer_line]
    with pytest.raises(TypeError):
        utils.deprecation_warning("f", stacklevel=1.5)


def test_deprecation_warning_raised_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="f is deprecated"):
            utils.deprecation_warning("f")


def graph_with_two_results():
    graph = fork_graph()
    second = qx._testing.result(graph.fork.output(1))
    return graph, second


@pytest.mark.parametrize("order", [None, [1, 0]])
def test_replace_node_with_a_node(order):
    graph, second = graph_with_two_results()
    replacement = fork(graph.param.output(0))
    if order is None:
        utils.replace_node(graph.fork, replacement)
        expected = [0, 1]
    else:
        utils.replace_node(target=graph.fork, replacement=replacement, outputs_order=order)
        expected = order
    assert graph.result.input_value(0) == replacement.output(expected[0])
    assert second.input_value(0) == replacement.output(expected[1])
    assert graph.fork.output(0).get_target_inputs() == set()


@pytest.mark.parametrize("wrap", [list, tuple, lambda outputs: (o for o in outputs)])
def test_replace_node_with_outputs(wrap):
    graph, second = graph_with_two_results()
    a, b = parameter(), parameter()
    utils.replace_node(graph.fork, wrap([a.output(0), b.output(0)]))
    assert graph.result.input_value(0) == a.output(0)
    assert second.input_value(0) == b.output(0)


def test_replace_node_refusals():
    graph, _ = graph_with_two_results()
    with pytest.raises(TypeError):
        utils.replace_node(graph.fork, [graph.param])
    with pytest.raises(TypeError):
        utils.replace_node(graph.fork, graph.param, ["0"])
    with pytest.raises(RuntimeError):  # output counts differ
        utils.replace_node(graph.fork, graph.param)


def test_replace_output_update_name():
    graph = fork_graph()
    graph.fork.set_friendly_name("producer")
    replacement = fork(graph.param.output(0))
    assert utils.replace_output_update_name(graph.fork.output(0), replacement.output(0)) is True
    assert graph.result.input_value(0) == replacement.output(0)
    assert replacement.get_friendly_name() == "producer"

    # A parameter keeps its own name, so the core refuses.
    assert utils.replace_output_update_name(
        output=replacement.output(0), target_output=graph.param.output(0)
    ) is False
    assert graph.result.input_value(0) == replacement.output(0)

    # An empty handle (no node) is refused on either side, never dereferenced.
    empty = qx.Output._from_node(None)
    for output, target in [(replacement.output(0), empty), (empty, replacement.output(0))]:
        with pytest.raises(RuntimeError):
            utils.replace_output_update_name(output, target)
    assert graph.result.input_value(0) == replacement.output(0)
