import gc

import pytest

import quorvix as qx

from graphs import fork, fork_graph, parameter


def test_class():
    assert qx.Input.__doc__ == "quorvix.Input wraps qx::Input<Node>"
    with pytest.raises(TypeError, match="No constructor defined"):
        qx.Input()


def test_queries():
    graph = fork_graph(shape=(4, -1))
    port = graph.fork.input(0)
    assert port.get_node() is graph.fork
    assert port.get_index() == 0
    assert port.get_element_type() == qx.Type.f32
    assert port.get_partial_shape() == qx.PartialShape([4, -1])
    with pytest.raises(RuntimeError):
        port.get_shape()
    assert port.get_source_output() == graph.param.output(0)
    assert isinstance(port.get_tensor(), qx.DescriptorTensor)
    assert repr(port) == "<Input: shape[4,?] type: f32>"
    static = fork(parameter(shape=(2,), element_type=qx.Type.i32).output(0)).input(0)
    assert static.get_shape() == qx.Shape([2])
    assert repr(static) == "<Input: shape[2] type: i32>"


def test_inputs_compare_by_identity():
    graph = fork_graph()
    first, second = graph.fork.input(0), graph.fork.input(0)
    [target] = graph.param.output(0).get_target_inputs()
    assert first != second and first != target
    assert first.get_node() is second.get_node() is target.get_node()
    assert len({first, second, target}) == 3
    first.note = "mine"
    assert first.note == "mine" and not hasattr(second, "note")


def test_rt_info():
    port = fork_graph().fork.input(0)
    port.set_rt_info("v", "k")
    port.set_rt_info({"a": 1}, "d")
    assert port.get_rt_info()["k"].get() == "v"
    assert port.rt_info["d"]["a"].get() == 1
    port.get_rt_info()["w"] = 2
    assert sorted(port.rt_info) == ["d", "k", "w"]


def test_replace_source_output():
    graph = fork_graph()
    other = parameter()
    port = graph.fork.input(0)
    port.replace_source_output(other.output(0))
    source = port.get_source_output()
    assert source.get_node() is other and source.get_index() == 0
    assert graph.param.output(0).get_target_inputs() == set()
    with pytest.raises(TypeError):
        port.replace_source_output(other)


def test_an_input_keeps_its_node_alive():
    port = fork(parameter(shape=(3,)).output(0), 3).input(0)
    gc.collect()
    node = port.get_node()
    assert node.get_type_name() == "Fork" and node.get_output_size() == 3
    assert port.get_partial_shape() == qx.PartialShape([3])
    assert port.get_source_output().get_node().get_type_name() == "Parameter"
