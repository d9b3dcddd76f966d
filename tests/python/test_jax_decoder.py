"""_FrontEndJaxDecoder: JAX decoders written in Python, driven slot by slot from C++
(quorvix._testing.drive) the way the JAX front end drives them."""

import gc
import weakref

import pytest

import quorvix._pyquorvix as core
from quorvix import PartialShape, QXAny, Type, _testing
from quorvix.frontend import FrontEndManager, GeneralFailure
from quorvix.frontend.jax.pybridge_jax import _FrontEndJaxDecoder
from quorvix.frontend.pytorch.pybridge_torch import _FrontEndPytorchDecoder


def output_of(value):
    return core.op.Constant(Type.f32, core.Shape([]), [value]).output(0)


# operation, arguments, what the Python method returns, what the front end gets (None: the same).
SLOTS = [
    ("get_op_type", (), "tanh", None),
    ("inputs", (), [0, 1], None),
    ("get_input_signature_name", (1,), "b", None),
    ("get_input_shape", (0,), PartialShape([4]), None),
    ("get_input_type", (0,), QXAny(Type.f16), Type.f16),
    ("get_named_param", ("axis",), 3, None),
    ("get_param_names", (), ("axis", "keepdims"), ["axis", "keepdims"]),
    ("get_output_name", (0,), "out", None),
    ("get_output_shape", (0,), PartialShape([]), None),
    ("get_output_type", (0,), QXAny(Type.i32), Type.i32),
    ("num_inputs", (), 2, None),
    ("num_outputs", (), 1, None),
    ("outputs", (), [7], None),
    ("output", (0,), 7, None),
]


def test_every_slot_forwards_its_arguments_and_converts_its_result():
    calls = []

    def method(name, result):
        def answer(self, *args):
            calls.append((name, args))
            return result

        return answer

    Full = type("Full", (_FrontEndJaxDecoder,), {name: method(name, ret) for name, _, ret, _ in SLOTS})
    got = _testing.drive(Full(), [(name, *args) for name, args, _, _ in SLOTS])
    assert calls == [(name, args) for name, args, _, _ in SLOTS]
    for (name, _, returned, expected), result in zip(SLOTS, got):
        result = result.value if isinstance(result, QXAny) else result
        assert result == (returned if expected is None else expected), name


def test_constants_cross_as_outputs():
    class Constants(_FrontEndJaxDecoder):
        def as_constant(self):
            return [output_of(1.0)]

        def get_named_param_as_constant(self, name):
            return [output_of(float(len(name)))]

    first, second = _testing.drive(Constants(), [("as_constant",), ("get_named_param_as_constant", "abc")])
    assert [list(o.get_node().get_vector()) for o in first + second] == [[1.0], [3.0]]


def test_missing_methods_fail_as_pure_virtual():
    results = _testing.drive(_FrontEndJaxDecoder(), [(f"try:{name}", *args) for name, args, _, _ in SLOTS])
    assert results == [("error", f'Tried to call pure virtual function "JaxDecoder::{name}"') for name, *_ in SLOTS]


def test_param_names_must_be_texts():
    class Names(_FrontEndJaxDecoder):
        def get_param_names(self):
            return ["axis", 1]

    ((kind, message),) = _testing.drive(Names(), [("try:get_param_names",)])
    assert kind == "error"
    assert message == "Unable to cast Python instance of type <class 'list'> to the result of JaxDecoder::get_param_names"


def test_visitor_takes_jax_decoders_during_the_call_only():
    child = _FrontEndJaxDecoder()
    kept = []

    class Graph(_FrontEndJaxDecoder):
        def visit_subgraph(self, visitor):
            kept.append(visitor)
            with pytest.raises(TypeError):
                visitor(_FrontEndPytorchDecoder())
            visitor(child)

    assert _testing.drive(Graph(), [("visit_subgraph",)]) == [[child]]
    with pytest.raises(GeneralFailure):
        kept[0](child)


def test_the_jax_front_end_loads_jax_decoders_only():
    front_end = FrontEndManager().load_by_framework("jax")
    decoder = _FrontEndJaxDecoder()
    ref = weakref.ref(decoder)
    assert front_end.supported(decoder) and not front_end.supported(_FrontEndPytorchDecoder())
    model = front_end.load(decoder)
    del decoder
    gc.collect()
    assert ref() is not None
    # A decoder without methods fails on the first slot the conversion calls.
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "JaxDecoder::'):
        front_end.convert(model)
    with pytest.raises(GeneralFailure, match="reads a model only through a decoder of its own framework"):
        front_end.load(_FrontEndPytorchDecoder())
    del model
    gc.collect()
    assert ref() is None
