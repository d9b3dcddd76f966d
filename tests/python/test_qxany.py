import pytest

import quorvix as qx
from quorvix import _testing as t


class Derived(qx.QXAny):
    pass


def test_class_and_repr():
    assert qx.QXAny.__doc__.startswith("quorvix.QXAny provides object wrapper for Quorvixqx::Any class.")
    assert repr(qx.QXAny(1)) == "<QXAny class>"
    assert repr(Derived(1)) == "<QXAny class>"


def test_integer_list():
    value = qx.QXAny([1, 2])
    assert value.aslist() == [1, 2]
    assert value.aslist(int) == [1, 2]
    assert value.aslist(str) == [1, 2]
    got = value.get()
    got.append(3)
    assert value.get() == [1, 2]
    assert len(value) == 2 and value[1] == 2


def test_item_assignment_changes_the_held_value():
    value = qx.QXAny([1, 2])
    value[0] = 5
    assert value.value == [5, 2]
    mapping = qx.QXAny({"a": 1})
    mapping["b"] = "x"
    assert mapping.get() == {"a": 1, "b": "x"}
    with pytest.raises(RuntimeError, match="Mixed types"):
        value[0] = "text"


def test_descriptor_set_replaces_the_value():
    value = qx.QXAny(1)
    value.__set__(qx.QXAny("two"))
    assert value.get() == "two"


def test_text():
    value = qx.QXAny("12")
    assert value.astype(str) == "12"
    assert value.astype(int) == 12
    assert value.astype(float) == 12.0
    assert qx.QXAny("1 2").aslist(int) == [1, 2]
    assert qx.QXAny("a\0b").astype(str) == "a\0b"


@pytest.mark.parametrize(
    ("value", "dtype", "expected"),
    [(True, bool, True), (5, str, "5"), (5, float, 5.0), (2.9, int, 2), ("NO", bool, False)],
)
def test_astype(value, dtype, expected):
    result = qx.QXAny(value).astype(dtype)
    assert result == expected and type(result) is dtype


def test_astype_dict():
    result = qx.QXAny({"a": 1, "b": {"c": "d"}}).astype(dict)
    assert result["a"].value == 1 and result["b"]["c"].value == "d"
    with pytest.raises(RuntimeError, match="Only qx::AnyMap or qx::Meta are expected here."):
        qx.QXAny(1).astype(dict)


@pytest.mark.parametrize("dtype", [bytes, list, "int", None])
def test_unsupported_types(dtype):
    text = f"Unsupported data type : '{dtype}' is passed as an argument."
    with pytest.raises(RuntimeError, match=text.replace("(", r"\(").replace(")", r"\)")):
        qx.QXAny(True).astype(dtype)
    with pytest.raises(RuntimeError, match=text.replace("(", r"\(").replace(")", r"\)")):
        qx.QXAny(True).aslist(dtype)


def test_astype_takes_no_keyword():
    with pytest.raises(TypeError):
        qx.QXAny(1).astype(dtype=int)


def test_unreadable_value():
    with pytest.raises(RuntimeError, match='Could not convert to .* from string "x"'):
        qx.QXAny("x").astype(int)
    # Booleans are parsed from text, never converted from numbers.
    with pytest.raises(RuntimeError, match="Bad as from"):
        qx.QXAny(0).astype(bool)


def test_empty_list():
    assert t.sample("empty_list").aslist() == []
    assert t.sample("empty_list").aslist(int) == []
    with pytest.raises(TypeError, match="Failed to convert parameter to Python representation!"):
        t.sample("empty_list").get()


def test_equality_and_hash():
    assert qx.QXAny(5) == qx.QXAny(5)
    assert qx.QXAny(5) == 5
    assert qx.QXAny(5) != qx.QXAny(6)
    assert hash(qx.QXAny("a")) == hash("a")
    with pytest.raises(TypeError):
        hash(qx.QXAny([1]))
    with pytest.raises(AttributeError):
        len(qx.QXAny(1))


def test_set_and_copy():
    value = qx.QXAny(1)
    value.set({"k": [1.5]})
    assert value.value == {"k": [1.5]}
    copy = qx.QXAny(value)
    assert copy.get() == {"k": [1.5]}
