import numpy as np
import pytest

from quorvix import Dimension, Symbol


@pytest.mark.parametrize(
    ("args", "text", "is_static", "min_length", "max_length"),
    [
        ((), "?", False, 0, -1),
        ((4,), "4", True, 4, 4),
        ((True,), "1", True, 1, 1),
        ((np.int64(3),), "3", True, 3, 3),
        ((-1,), "?", False, 0, -1),
        ((1, 8), "1..8", False, 1, 8),
        ((2, -1), "2..", False, 2, -1),
        (("3",), "3", True, 3, 3),
        ((b"3",), "3", True, 3, 3),
        ((bytearray(b"1..10"),), "1..10", False, 1, 10),
        (("..10",), "0..10", False, 0, 10),
        ((" ? ",), "?", False, 0, -1),
    ],
)
def test_construction(args, text, is_static, min_length, max_length):
    dim = Dimension(*args)
    assert str(dim) == dim.to_string() == text
    assert dim.is_static is is_static
    assert dim.is_dynamic is (not is_static)
    assert dim.min_length == dim.get_min_length() == min_length
    assert dim.max_length == dim.get_max_length() == max_length
    # The text form reads back as the same dimension.
    assert Dimension(text) == dim


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((3.0,), TypeError),
        ((1, 2, 3), TypeError),
        ((None,), TypeError),
        (("x",), RuntimeError),
        (("1..x",), RuntimeError),
        ((-2,), RuntimeError),
        ((5, 2), RuntimeError),
        ((2**63,), TypeError),
    ],
)
def test_construction_refused(args, error):
    with pytest.raises(error):
        Dimension(*args)


def test_dynamic_constructors_agree():
    assert Dimension.dynamic() == Dimension() == Dimension(-1)
    assert Dimension.dynamic().is_dynamic


def test_length():
    assert len(Dimension(5)) == Dimension(5).get_length() == 5
    with pytest.raises(RuntimeError, match="dynamic dimension"):
        len(Dimension(1, 5))
    with pytest.raises(RuntimeError):
        Dimension().get_length()


def test_properties_are_not_callable():
    dim = Dimension(2)
    assert isinstance(dim.is_dynamic, bool)
    with pytest.raises(TypeError):
        dim.is_dynamic()


@pytest.mark.parametrize(
    ("dim", "other", "equal"),
    [
        (Dimension(4), 4, True),
        (Dimension(4), Dimension(4), True),
        (Dimension(4), 5, False),
        (Dimension(4), 4.0, False),
        (Dimension(4), "4", False),
        (Dimension(4), None, False),
        (Dimension(1, 8), 1, False),
        (Dimension(1, 8), Dimension(1, 8), True),
        (Dimension(), -1, True),
        (Dimension(4), -5, False),
        (Dimension(), -2, False),
        (Dimension(), Dimension(0, -1), True),
    ],
)
def test_equality(dim, other, equal):
    assert (dim == other) is equal
    assert (dim != other) is (not equal)


def test_equality_ignores_symbols_and_is_unhashable():
    a, b = Dimension(3), Dimension(3)
    a.set_symbol(Symbol())
    b.set_symbol(Symbol())
    assert a == b
    assert Dimension.__hash__ is None
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        Dimension(1) < Dimension(2)


@pytest.mark.parametrize(
    ("a", "b", "compatible", "relaxes", "refines", "same_scheme"),
    [
        (Dimension(3), Dimension(3), True, True, True, True),
        (Dimension(3), Dimension(4), False, False, False, False),
        (Dimension(), Dimension(3), True, True, False, False),
        (Dimension(1, 10), Dimension(2, 4), True, True, False, True),
        (Dimension(1, 10), Dimension(5, 20), True, False, False, True),
        (Dimension(1, 3), Dimension(5), False, False, False, False),
    ],
)
def test_relations(a, b, compatible, relaxes, refines, same_scheme):
    assert a.compatible(b) is compatible
    assert a.relaxes(b) is relaxes
    assert a.refines(dim=b) is refines
    assert b.relaxes(a) is refines
    assert a.same_scheme(b) is same_scheme


def test_symbol_is_shared_not_copied():
    first, second = Dimension(2), Dimension(2)
    assert not first.has_symbol()
    assert first.get_symbol() is None

    symbol = Symbol()
    first.set_symbol(symbol)
    second.set_symbol(first.get_symbol())
    assert first.has_symbol() and second.has_symbol()
    assert second.get_symbol() == symbol
    assert hash(second.get_symbol()) == hash(symbol)
    # Another symbol is a different token.
    second.set_symbol(Symbol())
    assert second.get_symbol() != symbol


def test_repr():
    class MyDim(Dimension):
        pass

    class Shouting(Dimension):
        def __str__(self):
            return "FOUR"

    assert repr(Dimension(4)) == "<Dimension: 4>"
    assert repr(Dimension(1, 8)) == "<Dimension: 1..8>"
    assert repr(MyDim(2, -1)) == "<MyDim: 2..>"
    assert repr(Shouting(4)) == "<Shouting: FOUR>"
