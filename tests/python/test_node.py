import numpy as np
import pytest

import quorvix as qx

from graphs import fork, fork_graph, parameter, result


def test_class():
    assert qx.Node.__doc__ == "quorvix.Node wraps qx::Node"
    with pytest.raises(TypeError, match=r"Node: No constructor defined!"):
        qx.Node()


def test_repr_names_the_operation_and_every_output_shape():
    graph = fork_graph(shape=(2, -1), count=3)
    graph.fork.set_friendly_name("split")
    assert repr(graph.fork) == "<Fork: 'split' ([2,?], [2,?], [2,?])>"
    lonely = parameter()
    name = lonely.get_name()
    lonely.set_output_size(0)
    assert repr(lonely) == f"<Parameter: '{name}' ()>"


def test_names_and_identity():
    first, second = parameter(), parameter()
    assert first.get_type_name() == "Parameter"
    assert first.get_name() == first.name == f"Parameter_{first.get_instance_id()}"
    assert second.get_instance_id() > first.get_instance_id()
    assert first.get_friendly_name() == first.friendly_name == first.name
    first.friendly_name = "input"
    assert first.get_friendly_name() == "input" and first.name != "input"
    info = first.get_type_info()
    assert (info.name, info.version_id) == ("Parameter", "opset1")
    assert first.type_info == info
    assert isinstance(first, qx.Node)


def test_nodes_come_back_as_the_same_python_object():
    graph = fork_graph()
    assert graph.result.input(0).get_source_output().get_node() is graph.fork
    assert graph.fork.input_value(0).node is graph.param


def test_inputs():
    graph = fork_graph(shape=(4, 5))
    node = graph.fork
    assert node.get_input_size() == 1
    assert node.input_values() == [graph.param.output(0)]
    assert node.input_value(0) == graph.param.output(0)
    assert node.get_input_element_type(0) == qx.Type.f32
    assert node.get_input_partial_shape(0) == qx.PartialShape([4, 5])
    assert node.get_input_shape(0) == qx.Shape([4, 5])
    assert isinstance(node.get_input_tensor(0), qx.DescriptorTensor)
    [port] = node.inputs()
    assert isinstance(port, qx.Input) and port.get_index() == 0
    assert node.input(input_index=0).get_node() is node


def test_outputs():
    node = fork_graph(shape=(4, 5), count=2).fork
    assert node.get_output_size() == 2
    assert node.outputs() == [node.output(0), node.output(output_index=1)]
    assert node.get_output_element_type(1) == qx.Type.f32
    assert node.get_output_partial_shape(1) == qx.PartialShape([4, 5])
    assert node.get_output_shape(1) == qx.Shape([4, 5])
    assert node.get_output_tensor(1).get_partial_shape() == qx.PartialShape([4, 5])


@pytest.mark.parametrize(
    "call",
    [
        lambda n: n.input(1),
        lambda n: n.output(5),
        lambda n: n.get_input_element_type(3),
        lambda n: n.get_output_tensor(2),
        lambda n: n.get_element_type(),  # two outputs
        lambda n: n.shape,  # two outputs
    ],
)
def test_core_errors_raise_runtime_error(call):
    with pytest.raises(RuntimeError):
        call(fork_graph(count=2).fork)


@pytest.mark.parametrize("index", [-1, 0.0, "0"])
def test_indices_are_unsigned_integers(index):
    with pytest.raises(TypeError):
        fork_graph().fork.output(index)


def test_single_output_queries_and_shape_view():
    node = parameter(shape=(2, 3))
    assert node.get_element_type() == qx.Type.f32
    view = node.shape
    assert view == qx.Shape([2, 3])
    node.set_output_type(0, qx.Type.i8, qx.PartialShape([7]))
    assert view == qx.Shape([7])
    assert node.get_element_type() == qx.Type.i8


def test_set_output_type_and_size():
    node = fork_graph(count=1).fork
    node.set_output_size(3)
    node.set_output_type(2, element_type=qx.Type.i64, shape=qx.PartialShape([-1]))
    assert node.get_output_size() == 3
    assert node.get_output_element_type(2) == qx.Type.i64
    assert node.get_output_partial_shape(2) == qx.PartialShape([-1])
    node.validate_and_infer_types()  # Fork puts its one output back
    assert node.get_output_size() == 1
    node.constructor_validate_and_infer_types()


def test_set_arguments():
    graph = fork_graph()
    a, b = parameter(shape=(5,)), parameter(shape=(5,))
    node = graph.fork
    node.set_argument(0, a.output(0))
    assert node.input_value(0) == a.output(0)
    node.set_arguments([b])
    assert node.input_value(0) == b.output(0)
    node.set_arguments([a.output(0)])
    assert node.input_value(0) == a.output(0)
    node.validate_and_infer_types()
    assert node.get_output_partial_shape(0) == qx.PartialShape([5])
    with pytest.raises(TypeError):
        node.set_arguments([1])


def test_rt_info():
    node = fork_graph().fork
    node.get_rt_info()["a"] = 1
    assert node.rt_info["a"].get() == 1
    node.set_rt_info("x", "a")
    node.set_rt_info(value=[1, 2], key="b")
    assert node.rt_info["a"].get() == "x"
    assert node.get_rt_info()["b"].get() == [1, 2]


def test_python_attributes_live_on_the_object():
    node = fork_graph().fork
    node.tag = "mine"
    assert node.tag == "mine" and node.__dict__ == {"tag": "mine"}


def tensors(*arrays):
    return [qx.Tensor(array) for array in arrays]


def test_evaluate_writes_into_listed_tensors():
    node = fork_graph(shape=(2, 3), count=2).fork
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    outputs = tensors(np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32))
    assert node.evaluate(outputs, tensors(data)) is True
    for output in outputs:
        np.testing.assert_array_equal(output.data, data)


def test_evaluate_updates_a_tensor_vector():
    node = fork_graph(shape=(3,), count=2).fork
    data = np.array([1, 2, 3], np.float32)
    outputs = qx.TensorVector()
    assert node.evaluate(output_values=outputs, input_values=qx.TensorVector(tensors(data)),
                         evaluationContext=qx.RTMap())
    assert len(outputs) == 2
    np.testing.assert_array_equal(outputs[1].data, data)


def test_evaluate_reports_what_the_node_reports():
    assert parameter().evaluate([], []) is False
    node = fork_graph().fork
    assert node.evaluate([], []) is False  # Fork refuses a call without its input
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        node.evaluate([1], [])


def test_array_ufunc_protocol():
    node = fork_graph().fork
    assert node.__array_ufunc__(np.add, "reduce", np.ones(2)) is None
    with pytest.raises(TypeError, match="^Unsupported __array_ufunc__ operation between quorvix.Node and np.array.$"):
        node.__array_ufunc__(np.maximum, "__call__", np.ones(2), node)
    with pytest.raises(TypeError):
        np.maximum(np.ones(2), node)


def test_a_node_outlives_its_python_object_in_the_graph():
    graph = fork_graph()
    source = graph.result.input(0).get_source_output()
    del graph.fork
    assert source.get_node().get_type_name() == "Fork"
    assert result(source).get_output_partial_shape(0) == qx.PartialShape([2, 3])
