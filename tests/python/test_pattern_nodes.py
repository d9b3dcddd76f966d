"""Pattern nodes, predicates and symbol values, matched over small graphs."""

import numpy as np
import pytest

import quorvix as qx
from quorvix.op import Constant
from quorvix.passes import (
    AnyInput,
    Matcher,
    Optional,
    Or,
    PatternSymbolValue,
    Predicate,
    WrapType,
    attrs_match,
    consumers_count,
    has_static_dim,
    has_static_dims,
    has_static_rank,
    has_static_shape,
    rank_equals,
    rank_more_than,
    shape_matches,
    type_matches,
    type_matches_any,
)

from passes_graphs import op, parameter


def matches(pattern, node):
    return Matcher(pattern, "test").match(node)


def relu_of(shape=(2, 3), element_type="f32"):
    return op("Relu", [parameter(shape, element_type)])


DYNAMIC = (-1, 3)

CASES = {
    "WrapType": (lambda: WrapType("opset1.Relu"), lambda: relu_of(), True),
    "WrapType other type": (lambda: WrapType("opset1.Abs"), lambda: relu_of(), False),
    "WrapType list": (lambda: WrapType(["opset1.Abs", "opset1.Relu"]), lambda: relu_of(), True),
    "WrapType input": (
        lambda: WrapType("opset1.Relu", WrapType("opset1.Abs")),
        lambda: op("Relu", [op("Abs", [parameter()])]),
        True,
    ),
    "WrapType wrong input": (
        lambda: WrapType("opset1.Relu", WrapType("opset1.Abs")),
        lambda: op("Relu", [op("Sigmoid", [parameter()])]),
        False,
    ),
    "WrapType input list": (
        lambda: WrapType("opset1.Add", [AnyInput(), WrapType("opset1.Relu")]),
        lambda: op("Add", [parameter(), relu_of()]),
        True,
    ),
    "WrapType predicate": (lambda: WrapType("opset1.Relu", pred=lambda out: False), lambda: relu_of(), False),
    "Or": (lambda: Or([WrapType("opset1.Abs"), WrapType("opset1.Relu")]), lambda: relu_of(), True),
    "Or neither": (lambda: Or([WrapType("opset1.Abs"), WrapType("opset1.Exp")]), lambda: relu_of(), False),
    "AnyInput": (lambda: AnyInput(), lambda: parameter(), True),
    "AnyInput predicate": (lambda: AnyInput(lambda out: out.get_element_type() == qx.Type.i32), relu_of, False),
    "Optional present": (
        lambda: WrapType("opset1.Relu", Optional(["opset1.Convert"], AnyInput())),
        lambda: op("Relu", [op("Convert", [parameter()], {"destination_type": "f32"})]),
        True,
    ),
    "Optional absent": (
        lambda: WrapType("opset1.Relu", Optional(["opset1.Convert"], AnyInput())),
        relu_of,
        True,
    ),
    "Optional absent, input refuses": (
        lambda: WrapType("opset1.Relu", Optional(["opset1.Convert"], WrapType("opset1.Abs"))),
        relu_of,
        False,
    ),
    "consumers_count 1": (lambda: WrapType("opset1.Relu", AnyInput(consumers_count(1))), relu_of, True),
    "consumers_count 2": (lambda: WrapType("opset1.Relu", AnyInput(consumers_count(2))), relu_of, False),
    "consumers_count 0": (lambda: AnyInput(consumers_count(0)), relu_of, True),
    "has_static_shape": (lambda: AnyInput(has_static_shape()), relu_of, True),
    "has_static_shape dynamic": (lambda: AnyInput(has_static_shape()), lambda: relu_of(DYNAMIC), False),
    "has_static_rank dynamic dims": (lambda: AnyInput(has_static_rank()), lambda: relu_of(DYNAMIC), True),
    "has_static_dim": (lambda: AnyInput(has_static_dim(1)), lambda: relu_of(DYNAMIC), True),
    "has_static_dim dynamic": (lambda: AnyInput(has_static_dim(0)), lambda: relu_of(DYNAMIC), False),
    "has_static_dim out of range": (lambda: AnyInput(has_static_dim(5)), relu_of, False),
    "has_static_dims": (lambda: AnyInput(has_static_dims([0, 1])), lambda: relu_of(DYNAMIC), False),
    "has_static_dims static": (lambda: AnyInput(has_static_dims([1])), lambda: relu_of(DYNAMIC), True),
    "rank_equals": (lambda: AnyInput(rank_equals(qx.Dimension(2))), relu_of, True),
    "rank_equals other": (lambda: AnyInput(rank_equals(qx.Dimension(3))), relu_of, False),
    "rank_more_than": (lambda: AnyInput(rank_more_than(qx.Dimension(1))), relu_of, True),
    "rank_more_than equal": (lambda: AnyInput(rank_more_than(qx.Dimension(2))), relu_of, False),
    "type_matches": (lambda: AnyInput(type_matches(qx.Type.f32)), relu_of, True),
    "type_matches other": (lambda: AnyInput(type_matches(qx.Type.f16)), relu_of, False),
    "type_matches_any": (lambda: AnyInput(type_matches_any([qx.Type.i8, qx.Type.f32])), relu_of, True),
    "type_matches_any none": (lambda: AnyInput(type_matches_any([qx.Type.i8])), relu_of, False),
    "shape_matches": (lambda: AnyInput(shape_matches("[2, ?]")), relu_of, True),
    "shape_matches ellipsis": (lambda: AnyInput(shape_matches("[..., 3]")), relu_of, True),
    "shape_matches length": (lambda: AnyInput(shape_matches("[3, ?]")), relu_of, False),
    "attrs_match": (
        lambda: WrapType(["opset1.Concat"], predicate=attrs_match({"axis": 1})),
        lambda: op("Concat", [parameter(), parameter()], {"axis": 1}),
        True,
    ),
    "attrs_match other value": (
        lambda: WrapType(["opset1.Concat"], predicate=attrs_match({"axis": 0})),
        lambda: op("Concat", [parameter(), parameter()], {"axis": 1}),
        False,
    ),
    "predicate object": (lambda: WrapType(["opset1.Relu"], predicate=Predicate(lambda out: True)), relu_of, True),
}


@pytest.mark.parametrize("name", CASES)
def test_pattern_matches_or_refuses(name):
    pattern, graph, expected = CASES[name]
    assert matches(pattern(), graph()) is expected


def test_optional_is_in_the_map_only_when_present():
    optional = Optional(["opset1.Convert"], AnyInput())
    pattern = WrapType("opset1.Relu", optional)
    matcher = Matcher(pattern, "optional")
    assert matcher.match(op("Relu", [op("Convert", [parameter()], {"destination_type": "f32"})]))
    assert optional in matcher.get_pattern_value_map()
    assert matcher.match(relu_of())
    assert optional not in matcher.get_pattern_value_map()


@pytest.mark.parametrize(
    "right_shape, expected", [((2, 3), True), ((1, 3), False)], ids=["consistent", "inconsistent"]
)
def test_symbols_bind_across_a_pattern(right_shape, expected):
    left = AnyInput(shape_matches("[N, 3]"))
    right = AnyInput(shape_matches("[N, 3]"))
    pattern = WrapType("opset1.Add", [left, right])
    matcher = Matcher(pattern, "symbols")
    assert matcher.match(op("Add", [parameter((2, 3)), parameter(right_shape)])) is expected
    if expected:
        assert matcher.get_symbols() == {"N": 2}


def test_two_argument_predicate_sees_a_copy_of_the_symbols():
    seen = []

    def predicate(symbols, output):
        seen.append(dict(symbols))
        symbols["added"] = PatternSymbolValue(1)
        return True

    first = AnyInput(shape_matches("[N, ?]"))
    pattern = WrapType("opset1.Add", [first, AnyInput(Predicate(predicate))])
    matcher = Matcher(pattern, "two")
    assert matcher.match(op("Add", [parameter(), parameter()]))
    assert list(seen[0]) == ["N"] and seen[0]["N"] == PatternSymbolValue(2)
    assert "added" not in matcher.get_symbols()


@pytest.mark.parametrize("text", ["opset8.Abs", "opset8::Abs", "opset8:Abs", "opset8.:.:Abs"])
def test_type_strings_resolve_alike(text):
    assert matches(WrapType(text), op("Abs", [parameter()]))


@pytest.mark.parametrize(
    "text, message",
    [
        ("opset8", "Unrecognized operation type: $"),
        ("Abs", "Unsupported opset type: Abs"),
        ("", "Unsupported opset type: $"),
        (".Abs", "Unsupported opset type: $"),
        ("OPSET8.Abs", "Unsupported opset type: OPSET8"),
        ("opset8.Abs.X", "Unrecognized operation type: Abs.X"),
        ("opset8.NoSuchOperation", "Unrecognized operation type: NoSuchOperation"),
    ],
)
def test_bad_type_strings(text, message):
    with pytest.raises(RuntimeError, match=message):
        WrapType(text)
    with pytest.raises(RuntimeError, match=message):
        Optional(["opset8.Relu", text])


def test_keywords_reprs_and_refused_arguments():
    WrapType("opset1.Relu", pred=lambda out: True)
    with pytest.raises(TypeError):
        WrapType("opset1.Relu", predicate=lambda out: True)
    WrapType(["opset1.Relu"], predicate=lambda out: True)

    class Sub(WrapType):
        pass

    assert repr(WrapType("opset1.Relu")) == "<WrapType>"
    assert repr(Sub("opset1.Relu")) == "<Sub>"
    assert repr(AnyInput()) == "<AnyInput>" and repr(Or([AnyInput()])) == "<Or>"
    for make in [
        lambda: AnyInput(None),
        lambda: WrapType("opset1.Relu", pred=None),
        lambda: WrapType("opset1.Relu", AnyInput(), predicate=None),
        lambda: Predicate(None),
        lambda: consumers_count(-1),
        lambda: has_static_dim(1.0),
        lambda: has_static_shape(1),
    ]:
        with pytest.raises(TypeError):
            make()
    assert isinstance(attrs_match({}), Predicate)
    for bad in [[("axis", 1)], {1: 2}]:
        with pytest.raises(RuntimeError, match="Unsupported attribute type."):
            attrs_match(bad)


def test_failing_predicates_reach_the_caller():
    def raising(output):
        raise KeyError("predicate")

    with pytest.raises(KeyError, match="predicate"):
        matches(AnyInput(raising), relu_of())
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type "):
        matches(AnyInput(lambda out: "yes"), relu_of())


def test_cyclic_pattern_raises():
    optional = Optional(["opset1.Relu"], AnyInput())
    optional.set_argument(0, optional.output(0))
    with pytest.raises(RuntimeError, match="the pattern has a cycle"):
        matches(optional, op("Abs", [parameter()]))
    optional.set_argument(0, AnyInput().output(0))


@pytest.mark.parametrize(
    "value, kind, read",
    [
        (5, "is_integer", "i"),
        (5.0, "is_double", "d"),
        (True, "is_integer", "i"),
        (2**70, "is_double", "d"),
    ],
)
def test_symbol_values(value, kind, read):
    symbol_value = PatternSymbolValue(value)
    assert getattr(symbol_value, kind)() and symbol_value.is_static()
    assert getattr(symbol_value, read)() == value


def test_symbol_value_groups_and_equality():
    group = PatternSymbolValue([PatternSymbolValue(1), PatternSymbolValue(2.5)])
    assert group.is_group() and group.g() == [PatternSymbolValue(1), PatternSymbolValue(2.5)]
    symbol = qx.Symbol()
    assert PatternSymbolValue(symbol).is_dynamic() and PatternSymbolValue(symbol).s() is symbol
    assert (PatternSymbolValue(5) == 5) is False
    with pytest.raises(TypeError):
        {PatternSymbolValue(5)}
    for refused in ("text", None):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            PatternSymbolValue(refused)
