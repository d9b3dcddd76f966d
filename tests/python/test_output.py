import copy

import pytest

import quorvix as qx
from quorvix import _testing

from graphs import as_const, fork, fork_graph, parameter, result


def fnv1a_port_hash(node_address, index):
    value = 0xCBF29CE484222325
    for byte in node_address.to_bytes(8, "little"):
        value = ((value ^ byte) * 0x100000001B3) % 2**64
    return (value + index) % 2**64


@pytest.fixture(params=["Output", "ConstOutput"])
def port_kind(request):
    return request.param


def handle(output, kind):
    return output if kind == "Output" else as_const(output)


def test_classes():
    for cls, prefix in [(qx.Output, ""), (qx.ConstOutput, "Const")]:
        assert cls.__doc__ == f"quorvix.{prefix}Output represents port/node output."
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()


def test_handles_of_one_port_are_equal_and_hash_alike(port_kind):
    node = fork_graph().fork
    first, again, other = (handle(node.output(i), port_kind) for i in (0, 0, 1))
    assert first is not again
    assert first == again and not first != again
    assert hash(first) == hash(again) != hash(other)
    assert first != other and first < other and first <= other and other > first and other >= first
    assert len({first, again, other}) == 2
    shallow = copy.copy(first)
    assert shallow is not first and shallow == first and type(shallow) is type(first)


def test_hash_is_fnv1a_of_the_node_address_plus_index(port_kind):
    node = fork_graph().fork
    address = _testing.node_address(node)
    for index in (0, 1):
        output = handle(node.output(index), port_kind)
        assert output.__hash__() == fnv1a_port_hash(address, index)
        # hash() derives its value from that int as Python does for any __hash__ returning one
        # (the int itself when it fits a signed word, else the int's hash).
        value = output.__hash__()
        assert hash(output) == (value if value < 2**63 else hash(value))


def test_comparison_with_other_classes(port_kind):
    output = handle(fork_graph().fork.output(0), port_kind)
    assert not output == 1 and output != 1
    with pytest.raises(TypeError):
        output < 1
    editable = fork_graph().fork.output(0)
    assert as_const(editable) != editable and not as_const(editable) == editable


@pytest.mark.parametrize("kind, prefix", [("Output", ""), ("ConstOutput", "Const")])
def test_deepcopy_is_refused(kind, prefix):
    output = handle(fork_graph().fork.output(0), kind)
    with pytest.raises(TypeError, match=rf"^Cannot deepcopy 'quorvix.{prefix}Output' object.$"):
        copy.deepcopy(output)
    with pytest.raises(TypeError):
        output.__deepcopy__([])


def test_queries(port_kind):
    graph = fork_graph(shape=(4, 5))
    node = graph.fork
    node.output(1).set_names({"b", "a"})
    output = handle(node.output(1), port_kind)
    assert output.get_node() is node and output.node is node
    assert type(output.get_node()) is qx.Node
    assert output.get_index() == output.index == 1
    assert output.get_names() == output.names == {"a", "b"}
    assert output.get_any_name() == output.any_name == "a"
    assert output.get_element_type() == output.element_type == qx.Type.f32
    assert output.get_shape() == output.shape == qx.Shape([4, 5])
    assert output.get_partial_shape() == output.partial_shape == qx.PartialShape([4, 5])
    assert output.get_target_inputs() == output.target_inputs == set()
    assert isinstance(output.get_tensor(), qx.DescriptorTensor)
    assert output.tensor.get_names() == {"a", "b"}
    assert repr(output) == f"<{port_kind}: names[a, b] shape[4,5] type: f32>"

    consumed = handle(node.output(0), port_kind)
    [target] = consumed.get_target_inputs()
    assert isinstance(target, qx.Input)
    assert target.get_node() is graph.result and target.get_index() == 0
    assert repr(consumed) == f"<{port_kind}: names[] shape[4,5] type: f32>"


def test_queries_of_dynamic_and_unnamed_ports_raise():
    output = fork(parameter(shape=(-1, 3)).output(0)).output(0)
    assert output.get_partial_shape() == qx.PartialShape([-1, 3])
    with pytest.raises(RuntimeError):
        output.get_shape()
    with pytest.raises(RuntimeError):
        output.get_any_name()
    assert repr(output) == "<Output: names[] shape[?,3] type: f32>"


def test_instances_take_new_attributes(port_kind):
    output = handle(fork_graph().fork.output(0), port_kind)
    output.note = "mine"
    assert output.note == "mine"


def test_element_type_view_and_copy():
    graph = fork_graph()
    port = graph.result.output(0)
    view = port.element_type
    copied = port.get_element_type()
    # The Result shows the descriptor of the value it consumes; reconnecting it and dropping the
    # old producer leaves the view on the descriptor it was taken from.
    graph.result.input(0).replace_source_output(parameter(element_type=qx.Type.i8).output(0))
    del graph.fork
    assert port.get_element_type() == qx.Type.i8
    assert view == qx.Type.f32 and copied == qx.Type.f32


def test_from_node_is_called_through_the_class():
    node = fork_graph().fork
    for cls in (qx.Output, qx.ConstOutput):
        output = cls._from_node(node)
        assert type(output) is qx.Output and output == node.output(0)
    with pytest.raises(TypeError):
        node.output(0)._from_node(node)


@pytest.mark.parametrize(
    "use",
    [
        repr,
        lambda port: port.get_names(),
        lambda port: port.get_partial_shape(),
        lambda port: port.get_tensor(),
        lambda port: port.get_target_inputs(),
        lambda port: len(port.rt_info),
        lambda port: port.set_rt_info(1, "k"),
        lambda port: port.replace(fork_graph().fork.output(0)),
        lambda port: qx._pyquorvix.layout_helpers.get_layout(port),
    ],
)
def test_an_empty_handle_refuses_every_use_of_its_port(use):
    empty = qx.Output._from_node(None)  # no node: an empty handle
    assert empty.get_node() is None and empty.get_index() == 0 and empty == qx.Output._from_node(None)
    with pytest.raises(RuntimeError, match="empty"):
        use(empty)


def test_editing_members_exist_only_on_output():
    const = as_const(fork_graph().fork.output(0))
    for name in ("set_rt_info", "set_names", "add_names", "remove_target_input", "replace"):
        assert hasattr(qx.Output, name)
        with pytest.raises(AttributeError):
            getattr(const, name)


def test_names():
    output = fork_graph().fork.output(0)
    output.set_names({"x"})
    output.add_names({"y"})
    assert output.get_names() == {"x", "y"}
    assert output.get_tensor().get_names() == {"x", "y"}
    with pytest.raises(TypeError):
        output.set_names("x")


def test_rt_info():
    output = fork_graph().fork.output(0)
    output.set_rt_info(1, "k")
    output.set_rt_info("v", "k")
    assert output.get_rt_info()["k"].get() == "v"
    assert isinstance(output.rt_info, qx.RTMap) and len(output.rt_info) == 1


def test_replace_moves_every_consumer():
    graph = fork_graph()
    other = parameter()
    graph.fork.output(0).replace(other.output(0))
    assert graph.result.input(0).get_source_output() == other.output(0)
    assert graph.fork.output(0).get_target_inputs() == set()
    assert len(other.output(0).get_target_inputs()) == 1


def test_remove_target_input_leaves_the_input_connected():
    graph = fork_graph()
    source = graph.fork.output(0)
    source.remove_target_input(graph.result.input(0))
    assert source.get_target_inputs() == set()
    assert graph.result.input(0).get_source_output() == source


def test_an_output_keeps_its_node_alive():
    output = fork_graph().fork.output(1)
    assert output.get_node().get_type_name() == "Fork"
    assert result(output).input(0).get_source_output() == output


F32, SHAPE, PARTIAL = qx.Type.f32, qx.Shape([2, 3]), qx.PartialShape([2, 3])


# (view taken first, getter documented as a copy, the value both hold at first)
@pytest.mark.parametrize(("view", "getter", "value"), [
    (lambda g: g.port.element_type, lambda g: g.port.get_element_type(), F32),
    (lambda g: g.port.element_type, lambda g: g.input.get_element_type(), F32),
    (lambda g: g.port.element_type, lambda g: g.fork.get_output_element_type(0), F32),
    (lambda g: g.port.element_type, lambda g: g.result.get_input_element_type(0), F32),
    (lambda g: g.port.element_type, lambda g: g.tensor.get_element_type(), F32),
    (lambda g: g.tensor.shape, lambda g: g.port.get_shape(), SHAPE),
    (lambda g: g.tensor.shape, lambda g: g.input.get_shape(), SHAPE),
    (lambda g: g.tensor.shape, lambda g: g.fork.get_output_shape(0), SHAPE),
    (lambda g: g.tensor.shape, lambda g: g.result.get_input_shape(0), SHAPE),
    (lambda g: g.tensor.shape, lambda g: g.tensor.get_shape(), SHAPE),
    (lambda g: g.tensor.partial_shape, lambda g: g.port.get_partial_shape(), PARTIAL),
    (lambda g: g.tensor.partial_shape, lambda g: g.input.get_partial_shape(), PARTIAL),
    (lambda g: g.tensor.partial_shape, lambda g: g.fork.get_output_partial_shape(0), PARTIAL),
    (lambda g: g.tensor.partial_shape, lambda g: g.result.get_input_partial_shape(0), PARTIAL),
    (lambda g: g.tensor.partial_shape, lambda g: g.tensor.get_partial_shape(), PARTIAL),
    (lambda g: g.port.element_type, lambda g: g.model.get_output_element_type(0), F32),
    (lambda g: g.tensor.shape, lambda g: g.model.get_output_shape(0), SHAPE),
    (lambda g: g.tensor.partial_shape, lambda g: g.model.get_output_partial_shape(0), PARTIAL),
])
def test_copy_getters_stay_independent_of_a_live_view(view, getter, value):
    graph = fork_graph()
    graph.port = graph.fork.output(0)
    graph.input = graph.result.input(0)
    graph.tensor = graph.port.get_tensor()
    graph.model = qx.Model([graph.result], [graph.param], "m")
    seen = view(graph)
    copied = getter(graph)
    assert copied is not seen and copied == value
    graph.fork.set_output_type(0, qx.Type.i8, qx.PartialShape([5]))
    assert seen != value and copied == value
