import pytest

from quorvix import Dimension, Symbol


def test_fresh_symbols():
    a, b = Symbol(), Symbol()
    assert bool(a)
    assert a == a
    assert a != b
    assert hash(a) == hash(a)
    with pytest.raises(TypeError):
        Symbol(1)


@pytest.mark.parametrize("other", [1, "a", None, Dimension(1)])
def test_comparison_with_foreign_objects(other):
    symbol = Symbol()
    assert (symbol == other) is False
    assert (symbol != other) is True


def test_symbols_as_keys():
    a, b = Symbol(), Symbol()
    table = {a: "a", b: "b"}
    assert table[a] == "a" and table[b] == "b"
    assert {a, b, a} == {a, b}


def test_symbol_taken_from_a_dimension_is_the_same_token():
    source = Dimension(3)
    source.set_symbol(Symbol())
    taken = source.get_symbol()
    target = Dimension(3)
    target.set_symbol(taken)
    assert target.get_symbol() == source.get_symbol()
    assert hash(target.get_symbol()) == hash(source.get_symbol())
    assert {source.get_symbol(): 1}[target.get_symbol()] == 1
