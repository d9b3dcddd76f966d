import gc

import numpy as np
import pytest

from quorvix import Dimension, PartialShape, Shape, Strides


@pytest.mark.parametrize(
    ("args", "entries"),
    [
        ((), []),
        (([1, 2, 3],), [1, 2, 3]),
        (((True, 2),), [1, 2]),
        ((range(2, 5),), [2, 3, 4]),
        (((n for n in [4, 5]),), [4, 5]),
        ((np.array([6, 7]),), [6, 7]),
        (([np.int64(8)],), [8]),
        ((Shape([9]),), [9]),
        (("[1,2,3]",), [1, 2, 3]),
        ((" {4, 5} ",), [4, 5]),
        ((b"[6]",), [6]),
        (("[]",), []),
    ],
)
def test_construction(args, entries):
    shape = Shape(*args)
    assert list(shape) == entries
    assert len(shape) == len(entries)


@pytest.mark.parametrize(
    ("arg", "error"),
    [
        ([-2], TypeError),
        ([1.0], TypeError),
        (3, TypeError),
        (None, TypeError),
        ("[1,?]", RuntimeError),
        ("[-1]", RuntimeError),
        ("one", RuntimeError),
    ],
)
def test_construction_refused(arg, error):
    with pytest.raises(error):
        Shape(arg)


def test_copies_are_independent():
    source = Shape([1, 2])
    duplicate = Shape(source)
    part = source[:]
    duplicate[0] = 5
    part[1] = 6
    assert list(source) == [1, 2]


@pytest.mark.parametrize(
    ("entries", "other", "equal"),
    [
        ([], [], True),
        ([], (), True),
        ([1, 2, 3], [1, 2, 3], True),
        ([1, 2, 3], (1, 2, 3), True),
        ([1, 2, 3], Shape([1, 2, 3]), True),
        ([1, 2, 3], PartialShape([1, 2, 3]), True),
        ([1, 2, 3], [1, 2], False),
        ([1, 2, 3], [1, 2, 4], False),
        ([1, 2], [True, 2], True),
        ([1, 2, 3], "123", False),
        ([1, 2], [3, "x"], False),
        ([1, 2], 12, False),
        ([1, 2], [1, -5], False),
        ([2**63, 1], (1, 1), False),
    ],
)
def test_equality(entries, other, equal):
    shape = Shape(entries)
    assert (shape == other) is equal
    assert (shape != other) is (not equal)


def test_equality_with_unconvertible_item():
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Shape([1, 2]) == [1, "x"]
    with pytest.raises(TypeError):
        hash(Shape([1]))
    assert Shape.__hash__ is None


@pytest.mark.parametrize("key", [0, 2, -1, -3])
def test_indexing(key):
    entries = [2, 3, 4]
    assert Shape(entries)[key] == entries[key]


@pytest.mark.parametrize("key", [3, -4, 2**63 - 1, -(2**63)])
def test_indexing_out_of_range(key):
    shape = Shape([2, 3, 4])
    with pytest.raises(IndexError):
        shape[key]
    if key >= 0:
        with pytest.raises(IndexError):
            shape[key] = 1
        with pytest.raises(IndexError):
            shape[key] = Dimension(1)
    assert list(shape) == [2, 3, 4]


@pytest.mark.parametrize(
    "key",
    [slice(None, None, -1), slice(1, None), slice(5, None), slice(None, None, 2), slice(-2, 0, -1),
     slice(-100, 100)],
)
def test_slices_follow_python_lists(key):
    entries = [2, 3, 4, 5]
    part = Shape(entries)[key]
    assert isinstance(part, Shape)
    assert list(part) == entries[key]


def test_slice_errors():
    with pytest.raises(ValueError):
        Shape([1])[::0]
    with pytest.raises(TypeError):
        Shape([1])[0:1] = [2]


def test_item_assignment():
    shape = Shape([2, 3, 4])
    shape[0] = 7
    shape[1] = Dimension(9)
    assert list(shape) == [7, 9, 4]
    with pytest.raises(TypeError):
        shape[-1] = 1
    with pytest.raises(TypeError):
        shape[0] = 1.0
    # A dynamic dimension has no length: the entry keeps its value.
    with pytest.raises(RuntimeError):
        shape[2] = Dimension(1, 5)
    assert list(shape) == [7, 9, 4]


def test_negative_length_is_refused():
    shape = Shape([2, 3])
    with pytest.raises(RuntimeError, match="An axis length cannot be negative: -1."):
        shape[0] = -1
    assert list(shape) == [2, 3]


def test_iterator_keeps_shape_alive():
    it = iter(Shape([1, 2]))
    gc.collect()
    assert list(it) == [1, 2]
    assert list(it) == []


def test_text_forms():
    class MyShape(Shape):
        pass

    class Broken(Shape):
        def __str__(self):
            return 5

    shape = Shape([1, 2, 3])
    assert str(shape) == shape.to_string() == "[1,2,3]"
    assert repr(shape) == "<Shape: [1,2,3]>"
    assert repr(Shape()) == "<Shape: []>"
    assert repr(MyShape([4])) == "<MyShape: [4]>"
    with pytest.raises(RuntimeError):
        repr(Broken([1]))


def test_strides():
    strides = Strides([4, 1])
    assert len(strides) == 2
    assert strides[1] == 1
    assert list(strides) == [4, 1]
    assert str(strides) == "4, 1"
    assert repr(strides) == "<Strides: (4, 1)>"
    assert repr(Strides([])) == "<Strides: ()>"
    copied = Strides(strides)
    copied[0] = 8
    assert list(strides) == [4, 1] and list(copied) == [8, 1]


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda s: Strides(), TypeError),
        (lambda s: Strides("12"), TypeError),
        (lambda s: Strides([-1]), TypeError),
        (lambda s: s[-1], TypeError),
        (lambda s: s[0:1], TypeError),
        (lambda s: s.__setitem__(0, -1), TypeError),
        (lambda s: s[2], IndexError),
        (lambda s: s.__setitem__(2, 1), IndexError),
        (lambda s: hash(s), TypeError),
        (lambda s: s == [-1, 1], RuntimeError),
    ],
)
def test_strides_refusals(call, error):
    strides = Strides([4, 1])
    with pytest.raises(error):
        call(strides)
    assert list(strides) == [4, 1]


@pytest.mark.parametrize(
    ("other", "equal"),
    [([4, 1], True), ((4, 1), True), (Strides([4, 1]), True), ([4], False), ([4, 2], False),
     ([5, "x"], False), ("41", False)],
)
def test_strides_equality(other, equal):
    strides = Strides([4, 1])
    assert (strides == other) is equal
    assert (strides != other) is (not equal)
