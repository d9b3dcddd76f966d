"""_FrontEndPytorchDecoder and the _Type tags: decoders written in Python, driven slot by slot from
C++ (quorvix._testing.drive) the way the PyTorch front end drives them."""

import gc
import threading
import weakref

import pytest

import quorvix._pyquorvix as core
from quorvix import QXAny, PartialShape, Type, _testing
from quorvix.frontend import FrontEndManager, GeneralFailure
from quorvix.frontend.jax.pybridge_jax import _FrontEndJaxDecoder
from quorvix.frontend.pytorch.pybridge_torch import _FrontEndPytorchDecoder, _Type

PURE = "Tried to call pure virtual function "
CAST = "Unable to cast Python instance of type "


class Named(_FrontEndPytorchDecoder):
    def __init__(self, op_type="aten::relu"):
        super().__init__()
        self.op_type = op_type

    def get_op_type(self):
        return self.op_type


def output_of(value):
    return core.op.Constant(Type.f32, core.Shape([]), [value]).output(0)


# operation, its arguments, what the Python method returns, what the front end gets (None: the
# same value). Every slot but visit_subgraph, mark_node, convert and the decoder results.
SLOTS = [
    ("const_input", (3,), QXAny(30), 30),
    ("inputs", (), [0, 2], None),
    ("get_input_debug_name", (1,), "x.1", None),
    ("get_input_signature_name", (1,), "x", None),
    ("get_input_shape", (0,), PartialShape([2, -1]), PartialShape([2, -1])),
    ("get_input_strides", (0,), (4, 1), [4, 1]),
    ("get_input_type", (0,), QXAny(Type.f32), Type.f32),
    ("get_output_debug_name", (0,), "y", None),
    ("get_output_shape", (0,), PartialShape([3]), PartialShape([3])),
    ("get_output_type", (0,), QXAny("str"), "str"),
    ("input_is_none", (2,), True, None),
    ("try_decode_get_attr", (), [], None),
    ("as_string", (), "text", None),
    ("get_op_type", (), "aten::add", None),
    ("get_schema", (), "aten::add(Tensor self) -> Tensor", None),
    ("num_of_outputs", (), 2, None),
    ("output_list_size", (), 0, None),
    ("outputs", (), [5], None),
    ("output", (1,), 6, None),
    ("get_subgraph_size", (), 1, None),
    ("may_produce_alias", (0, 1), False, None),
    ("is_input_inlined", (0,), 1, True),
    ("get_attribute", ("alpha",), QXAny(1.5), 1.5),
    ("get_named_input", ("self",), 0, None),
    ("decoder_type_name", (), "ts", None),
    ("get_rt_info", (), {"a": QXAny(1)}, {"a": 1}),
    ("has_converter", (), None, False),
    ("get_input_sequences", (), {0: [1, 2]}, None),
]


def plain(value):
    """What a value the driver hands back reads as."""
    if isinstance(value, QXAny):
        return value.value
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def test_every_slot_forwards_its_arguments_and_converts_its_result():
    calls = []

    def method(name, result):
        def answer(self, *args):
            calls.append((name, args))
            return result

        return answer

    Full = type("Full", (_FrontEndPytorchDecoder,), {name: method(name, ret) for name, _, ret, _ in SLOTS})
    got = _testing.drive(Full(), [(name, *args) for name, args, _, _ in SLOTS])
    assert calls == [(name, args) for name, args, _, _ in SLOTS]
    for (name, _, returned, expected), result in zip(SLOTS, got):
        assert plain(result) == (returned if expected is None else expected), name


def test_outputs_and_nodes_cross_as_bound_objects():
    seen = []

    class Graph(Named):
        def as_constant(self):
            return [output_of(2.0)]

        def mark_node(self, node):
            seen.append(node)
            return node

    constant, marked = _testing.drive(Graph(), [("as_constant",), ("mark_node",)])
    assert [list(o.get_node().get_vector()) for o in constant] == [[2.0]]
    assert type(seen[0]) is core.op.Parameter and marked is seen[0]


def test_missing_methods_fail_as_pure_virtual_except_input_sequences():
    steps = [(f"try:{name}", *args) for name, args, _, _ in SLOTS if name != "get_op_type"]
    results = _testing.drive(Named(), steps + [("get_op_type",)])
    assert results[-1] == "aten::relu"
    for (name, _, _, _), result in zip([s for s in SLOTS if s[0] != "get_op_type"], results):
        if name == "get_input_sequences":
            assert result == {}
        else:
            assert result == ("error", PURE + f'"TorchDecoder::{name}"')


@pytest.mark.parametrize(
    "operation, returned, expected",
    [
        ("get_input_type", 5, CAST + "<class 'int'>"),  # held values must be QXAny
        ("get_input_shape", None, CAST + "<class 'NoneType'>"),
        ("get_input_shape", [1, 2], CAST + "<class 'list'>"),
        ("input_is_none", "yes", CAST + "<class 'str'>"),
        ("input_is_none", None, False),
        ("input_is_none", 1, True),
        ("output", -1, CAST + "<class 'int'>"),
        ("output", 1.0, CAST + "<class 'float'>"),
        ("inputs", [1, "a"], CAST + "<class 'list'>"),
        ("get_rt_info", {"a": 1}, CAST + "<class 'dict'>"),
        ("get_subgraph_decoder", None, None),
        ("get_subgraph_decoder", "decoder", CAST + "<class 'str'>"),
        ("get_inlined_input_decoder", _FrontEndJaxDecoder(), CAST + "<class 'quorvix.frontend.jax.pybridge_jax"),
    ],
)
def test_results_of_the_wrong_type_are_refused(operation, returned, expected):
    Decoder = type("Decoder", (Named,), {operation: lambda self, *args: returned})
    args = (0,) if operation in ("get_input_type", "get_input_shape", "input_is_none", "output",
                                 "get_subgraph_decoder", "get_inlined_input_decoder") else ()
    (result,) = _testing.drive(Decoder(), [(f"try:{operation}", *args)])
    if isinstance(expected, str):
        assert result[0] == "error" and result[1].startswith(expected)
        assert result[1].endswith(f"to the result of TorchDecoder::{operation}")
    else:
        assert result == expected


def test_python_errors_reach_the_caller_as_they_were():
    class Failing(Named):
        def get_schema(self):
            raise KeyError("no schema")

    with pytest.raises(KeyError, match="no schema"):
        _testing.drive(Failing(), [("get_schema",)])


def test_an_attribute_that_is_not_callable_is_refused():
    class Odd(Named):
        inputs = 5

    with pytest.raises(TypeError, match="is not an instance of 'function'"):
        _testing.drive(Odd(), [("inputs",)])


def test_held_results_belong_to_each_decoder_and_thread():
    assert _testing.held_op_types([Named("a"), Named("b"), Named("c")]) == ["a", "b", "c"]

    class PerThread(_FrontEndPytorchDecoder):
        def get_op_type(self):
            return f"thread {threading.get_ident()}"

    assert _testing.overwritten_across_threads(PerThread(), 4) == 0


def test_decoders_returned_fresh_stay_alive_while_the_core_holds_them():
    made = []

    class Parent(Named):
        def child(self, name):
            decoder = Named(name)
            made.append(weakref.ref(decoder))
            return decoder

        def get_subgraph_decoder(self, index):
            return self.child(f"sub{index}")

        def get_inlined_input_decoder(self, index):
            return self.child(f"inlined{index}")

    steps = [("get_subgraph_decoder", 1), ("get_op_type",)]
    assert _testing.drive(Parent(), steps) == ["<decoder>", "sub1"]
    steps = [("get_inlined_input_decoder", 0), ("get_op_type",)]
    assert _testing.drive(Parent(), steps) == ["<decoder>", "inlined0"]
    gc.collect()
    assert [ref() for ref in made] == [None, None]  # and released once the core lets go


def test_a_loaded_decoder_lives_as_long_as_its_input_model():
    front_end = FrontEndManager().load_by_framework("pytorch")
    assert front_end.get_name() == "pytorch"
    decoder = Named()
    ref = weakref.ref(decoder)
    assert front_end.supported(decoder)
    assert not front_end.supported(_FrontEndJaxDecoder())
    model = front_end.load(decoder)
    del decoder
    gc.collect()
    assert ref() is not None
    # Converting reads the graph through the decoder, which here describes none.
    with pytest.raises(RuntimeError, match='pure virtual function "TorchDecoder::inputs"'):
        front_end.convert(model)
    del model
    gc.collect()
    assert ref() is None


def test_the_visitor_is_valid_only_during_visit_subgraph():
    children = [Named("a"), Named("b")]
    kept = []

    class Graph(Named):
        def visit_subgraph(self, visitor):
            kept.append(visitor)
            for child in children:
                assert visitor(child) is None
            with pytest.raises(TypeError):
                visitor(_FrontEndJaxDecoder())

    (visited,) = _testing.drive(Graph(), [("visit_subgraph",)])
    assert visited == children and all(a is b for a, b in zip(visited, children))
    with pytest.raises(GeneralFailure, match="valid only during the call"):
        kept[0](children[0])


def test_the_node_context_is_valid_only_during_convert():
    kept = []

    class Converting(Named):
        def convert(self, context):
            kept.append(context)
            return [output_of(float(len(context.get_op_type(""))))]

    (outputs,) = _testing.drive(Converting(), [("convert", "aten::relu")])
    assert list(outputs[0].get_node().get_vector()) == [10.0]
    with pytest.raises(GeneralFailure, match="valid only during the call"):
        kept[0].get_op_type("")


def test_an_init_that_skips_the_base_is_refused():
    class Forgetful(_FrontEndPytorchDecoder):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        Forgetful()


@pytest.mark.parametrize("tag", ["Tensor", "Complex", "List", "PyScalar"])
def test_tags_with_an_element_type(tag):
    cls = getattr(_Type, tag)
    assert cls.__doc__ is None
    for bad in [(), (Type.f32,), (5,), (QXAny(1), QXAny(2))]:
        with pytest.raises(TypeError):
            cls(*bad)
    held = QXAny(cls(QXAny(Type.i64)))
    assert type(held.value) is cls


@pytest.mark.parametrize("tag", ["Str", "PyNone"])
def test_tags_without_content(tag):
    cls = getattr(_Type, tag)
    with pytest.raises(TypeError):
        cls(QXAny(1))
    assert type(QXAny(cls()).value) is cls


def test_tags_reach_the_front_end_through_held_values():
    tags = [_Type.List(QXAny(Type.f32)), _Type.Str(), _Type.PyNone(), _Type.Tensor(QXAny(Type.i8))]

    class Typed(Named):
        def get_input_type(self, index):
            return QXAny(tags[index])

    results = _testing.drive(Typed(), [("get_input_type", i) for i in range(len(tags))])
    assert [type(r.value) for r in results] == [type(t) for t in tags]


def test_a_method_may_call_back_into_the_front_end():
    front_end = FrontEndManager().load_by_framework("pytorch")

    class Reentrant(Named):
        def get_schema(self):
            return type(front_end.load(Named())).__name__

    assert _testing.drive(Reentrant(), [("get_schema",)]) == ["InputModel"]
