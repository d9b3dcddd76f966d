import numpy as np
import pytest

import quorvix as qx

from graphs import fork_graph, parameter


def descriptor(shape=(2, 3)):
    node = parameter(shape=shape)
    return node, node.output(0).get_tensor()


def test_class():
    assert qx.DescriptorTensor.__doc__ == "quorvix.descriptor.Tensor wraps qx::descriptor::Tensor"
    with pytest.raises(TypeError, match="No constructor defined"):
        qx.DescriptorTensor()
    _, tensor = descriptor()
    assert tensor == tensor and hash(tensor) == hash(tensor)


def test_ports_of_one_value_share_one_descriptor():
    graph = fork_graph()
    produced = graph.fork.output(0).get_tensor()
    produced.set_names({"value"})
    assert graph.result.input(0).get_tensor().get_names() == {"value"}
    assert graph.result.output(0).get_tensor().get_names() == {"value"}
    assert graph.fork.get_output_tensor(0).get_names() == {"value"}
    assert graph.result.get_input_tensor(0).get_names() == {"value"}


def test_shapes_types_and_size():
    node, tensor = descriptor(shape=(2, 3))
    assert tensor.get_shape() == tensor.shape == qx.Shape([2, 3])
    assert tensor.get_partial_shape() == tensor.partial_shape == qx.PartialShape([2, 3])
    assert tensor.get_element_type() == tensor.element_type == qx.Type.f32
    assert tensor.size == 24 and isinstance(tensor.size, int)
    with pytest.raises(TypeError):
        tensor.size()

    copies = tensor.get_shape(), tensor.get_partial_shape(), tensor.get_element_type()
    views = tensor.shape, tensor.partial_shape, tensor.element_type
    node.set_output_type(0, qx.Type.i8, qx.PartialShape([5]))
    assert copies == (qx.Shape([2, 3]), qx.PartialShape([2, 3]), qx.Type.f32)
    assert views == (qx.Shape([5]), qx.PartialShape([5]), qx.Type.i8)

    node.set_output_type(0, qx.Type.i8, qx.PartialShape([-1]))
    for call in (tensor.get_shape, lambda: tensor.size):
        with pytest.raises(RuntimeError):
            call()


def test_names():
    _, tensor = descriptor()
    assert tensor.get_names() == tensor.names == set()
    assert repr(tensor) == "<DescriptorTensor: names[] shape[2,3] type: f32>"
    with pytest.raises(RuntimeError):
        tensor.get_any_name()
    tensor.set_names({"b"})
    tensor.add_names({"a"})
    assert tensor.get_names() == {"a", "b"}
    assert tensor.get_any_name() == tensor.any_name == "a"
    assert repr(tensor) == "<DescriptorTensor: names[a, b] shape[2,3] type: f32>"
    tensor.names = {"c"}
    assert tensor.names == {"c"}
    for bad in ("c", [1]):
        with pytest.raises(TypeError):
            tensor.set_names(bad)


def test_rt_info_is_the_descriptors_own():
    _, tensor = descriptor()
    tensor.rt_info["a"] = 1
    tensor.get_rt_info()["b"] = "x"
    assert sorted(tensor.get_rt_info()) == sorted(tensor.rt_info) == ["a", "b"]


def test_value_bounds():
    _, tensor = descriptor(shape=(2,))
    lower = qx.Tensor(np.array([1, 2], np.int64))
    upper = qx.Tensor(np.array([3, 4], np.int64))
    tensor.set_lower_value(lower)
    tensor.set_upper_value(upper_bound=upper)
    np.testing.assert_array_equal(tensor.get_lower_value().data, [1, 2])
    np.testing.assert_array_equal(tensor.get_upper_value().data, [3, 4])
    with pytest.raises(TypeError):
        tensor.set_lower_value(np.array([1, 2]))


def test_value_symbols():
    _, tensor = descriptor(shape=(3,))
    assert tensor.get_value_symbol() == []
    a, b = qx.Symbol(), qx.Symbol()
    tensor.set_value_symbol([a, None, b])
    got = tensor.get_value_symbol()
    assert got[0] is a and got[1] is None and got[2] is b
    tensor.set_value_symbol(value_symbol=[None, None])
    assert tensor.get_value_symbol() == []
    with pytest.raises(TypeError):
        tensor.set_value_symbol([1])


def test_views_keep_the_descriptor_alive():
    view = parameter(shape=(4,)).output(0).get_tensor().partial_shape
    assert view == qx.PartialShape([4])
