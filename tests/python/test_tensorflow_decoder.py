"""_FrontEndPyGraphIterator and _FrontEndDecoderBase: a graph iterator and node decoders written in
Python, driven from C++ (quorvix._testing.drive) the way the TensorFlow front end drives them."""

import gc
import weakref

import pytest

from quorvix import QXAny, _testing
from quorvix.frontend.pytorch.pybridge_torch import _FrontEndPytorchDecoder
from quorvix.frontend.tensorflow.pybridge_tf import _FrontEndDecoderBase, _FrontEndPyGraphIterator

CAST = "Unable to cast Python instance of type "


class Node(_FrontEndDecoderBase):
    def __init__(self, name, op_type="Relu", producer=("x", 2, "out")):
        super().__init__()
        self.name, self.op_type, self.producer = name, op_type, producer

    def get_op_type(self):
        return self.op_type

    def get_op_name(self):
        return self.name

    def get_input_size(self):
        return 1

    def get_attribute(self, name):
        return QXAny(f"{self.name}.{name}")

    def get_input_node_name(self, index):
        return self.producer[0]

    def get_input_node_name_output_port_index(self, index):
        return self.producer[1]

    def get_input_node_name_output_port_name(self, index):
        return self.producer[2]


class Walk(_FrontEndPyGraphIterator):
    """A graph of the nodes named; each node's decoder is made when it is asked for."""

    def __init__(self, names):
        super().__init__()
        self.names, self.at, self.made = names, 0, []

    def size(self):
        return len(self.names)

    def reset(self):
        self.at = 0

    def next_impl(self):
        self.at += 1

    def is_end(self):
        return self.at >= len(self.names)

    def get_decoder(self):
        decoder = Node(self.names[self.at])
        self.made.append(weakref.ref(decoder))
        return decoder

    def get_body_graph_iterator(self, name):
        return Walk([name + ":body"]) if name else None

    def get_input_names(self):
        return self.names[:1]

    def get_output_names(self):
        return self.names[-1:]

    def get_input_names_map(self):
        return {"x": self.names[0]}

    def get_output_names_map(self):
        return {}


def test_the_iterator_walks_and_hands_out_living_decoders():
    walk = Walk(["a", "b"])
    steps = [("size",), ("is_end",), ("next",), ("get_decoder",), ("get_op_name",), ("get_attribute", "T"),
             ("get_input_size",)]
    assert _testing.drive(walk, steps) == [2, False, None, "<decoder>", "b", QXAny("b.T"), 1]
    steps = [("next",), ("next",), ("is_end",), ("reset",), ("is_end",), ("get_input_names",),
             ("get_output_names",), ("get_input_names_map",), ("get_output_names_map",)]
    assert _testing.drive(walk, steps) == [None, None, True, None, False, ["a"], ["b"], {"x": "a"}, {}]
    gc.collect()
    assert [ref() for ref in walk.made] == [None]


def test_body_graph_iterators_stay_alive_while_the_core_holds_them():
    steps = [("get_body_graph_iterator", "loop"), ("get_decoder",), ("get_op_name",)]
    assert _testing.drive(Walk(["a"]), steps) == ["<iterator>", "<decoder>", "loop:body"]
    assert _testing.drive(Walk(["a"]), [("get_body_graph_iterator", "")]) == [None]


def test_the_type_of_a_python_iterator_is_the_graph_iterator():
    assert _testing.drive(Walk([]), [("get_type_info",)]) == [("GraphIterator", "0", "RuntimeAttribute")]


def test_a_held_iterator_keeps_its_python_object():
    walk = Walk(["a"])
    ref = weakref.ref(walk)
    held = QXAny(walk)
    del walk
    gc.collect()
    assert ref() is not None
    del held
    gc.collect()
    assert ref() is None


def test_the_input_producer_is_asked_for_in_three_calls():
    assert _testing.drive(Node("n"), [("get_input_producer", 0)]) == [("x", 2, "out", None)]

    class NoPortName(_FrontEndDecoderBase):
        get_input_node_name = Node.get_input_node_name
        get_input_node_name_output_port_index = Node.get_input_node_name_output_port_index
        producer = ("x", 2)

    # The name and the index are written before the third call fails.
    ((name, index, port_name, error),) = _testing.drive(NoPortName(), [("get_input_producer", 0)])
    assert (name, index, port_name) == ("x", 2, "?")
    assert error == 'Tried to call pure virtual function "DecoderBase::get_input_node_name_output_port_name"'


@pytest.mark.parametrize(
    "operation, args, message",
    [
        ("next", (), '"GraphIterator::next_impl"'),
        ("is_end", (), '"GraphIterator::is_end"'),
        ("get_decoder", (), '"GraphIterator::get_decoder"'),
        ("get_output_names_map", (), '"GraphIterator::get_output_names_map"'),
    ],
)
def test_missing_iterator_methods_fail_as_pure_virtual(operation, args, message):
    class OnlyNext(_FrontEndPyGraphIterator):
        def next(self):  # not the method the iterator's next calls
            pass

    assert _testing.drive(OnlyNext(), [(f"try:{operation}", *args)]) == [
        ("error", "Tried to call pure virtual function " + message)
    ]


def test_missing_decoder_methods_fail_as_pure_virtual():
    steps = [("try:get_op_type",), ("try:get_op_name",), ("try:get_attribute", "a"), ("try:get_input_size",)]
    names = ["get_op_type", "get_op_name", "get_attribute", "get_input_size"]
    assert _testing.drive(_FrontEndDecoderBase(), steps) == [
        ("error", f'Tried to call pure virtual function "DecoderBase::{name}"') for name in names
    ]


@pytest.mark.parametrize(
    "operation, returned, expected",
    [
        ("get_decoder", None, None),
        ("get_decoder", _FrontEndPytorchDecoder(), CAST + "<class 'quorvix.frontend.pytorch"),
        ("get_body_graph_iterator", Node("n"), CAST + "<class 'test_tensorflow_decoder.Node'>"),
        ("get_input_names_map", {"x": 1}, CAST + "<class 'dict'>"),
        ("get_input_names", "ab", CAST + "<class 'str'>"),
        ("size", -1, CAST + "<class 'int'>"),
    ],
)
def test_iterator_results_of_the_wrong_type_are_refused(operation, returned, expected):
    Broken = type("Broken", (Walk,), {operation: lambda self, *args: returned})
    args = ("body",) if operation == "get_body_graph_iterator" else ()
    (result,) = _testing.drive(Broken(["a"]), [(f"try:{operation}", *args)])
    if expected is None:
        assert result is None
    else:
        assert result[0] == "error" and result[1].startswith(expected)
        assert result[1].endswith(f"to the result of GraphIterator::{operation}")
