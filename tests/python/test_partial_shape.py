import copy

import numpy as np
import pytest

from quorvix import Dimension, PartialShape, Shape, Symbol


def dims(shape):
    return [str(d) for d in shape]


@pytest.mark.parametrize(
    "source",
    [
        [1, "?", (2, 8)],
        (1, "?", [2, 8]),
        [1, Dimension(), Dimension(2, 8)],
        "[1,?,2..8]",
        " 1, ?, 2..8 ",
        PartialShape([1, -1, (2, 8)]),
    ],
)
def test_construction(source):
    shape = PartialShape(source)
    assert str(shape) == shape.to_string() == "[1,?,2..8]"
    assert PartialShape(str(shape)) == shape


def test_construction_from_shape_and_subclasses():
    class MyList(list):
        pass

    class MyTuple(tuple):
        pass

    assert PartialShape(Shape([2, 3])) == PartialShape(MyList([2, 3])) == PartialShape(MyTuple((2, 3)))
    assert PartialShape(Shape([2, 3])).is_static


@pytest.mark.parametrize("args", [(), (range(3),), (3,), (np.array([1, 2]),), ((d for d in [1, 2]),)])
def test_construction_refused(args):
    with pytest.raises(TypeError):
        PartialShape(*args)


@pytest.mark.parametrize(
    ("items", "text"),
    [
        ([], "[]"),
        ([1, 3, 224], "[1,3,224]"),
        ([1, "?", (1, 10)], "[1,?,1..10]"),
        ([True, 2], "[1,2]"),
        ([(1, -1), [-1, 5], -1], "[1..,0..5,?]"),
        (["4", "1..", "..3"], "[4,1..,0..3]"),
    ],
)
def test_items_of_a_list(items, text):
    shape = PartialShape(items)
    assert str(shape) == text
    assert len(shape) == len(items)


@pytest.mark.parametrize(
    ("item", "error", "message"),
    [
        (
            2.0,
            TypeError,
            "Incorrect type <class 'float'> for dimension. Expected types are: int, str, "
            "quorvix.Dimension, list/tuple with lower and upper values for dynamic dimension.",
        ),
        (np.int64(2), TypeError, "Incorrect type <class 'numpy.int64'> for dimension."),
        (None, TypeError, "Incorrect type <class 'NoneType'> for dimension."),
        (
            (1, 2, 3),
            TypeError,
            "Two elements are expected in tuple(lower, upper) for dynamic dimension, but 3 elements were given.",
        ),
        ([1], TypeError, "but 1 elements were given."),
        (
            (1, "2"),
            TypeError,
            "Incorrect pair of types (<class 'int'>, <class 'str'>) for dynamic dimension, ints are expected.",
        ),
        ((1.0, 2), TypeError, "Incorrect pair of types (<class 'float'>, <class 'int'>)"),
        (2**63, OverflowError, "the dimension 9223372036854775808 is outside the range of a 64-bit signed integer"),
        ((0, 2**64), OverflowError, "the upper bound of a dimension 18446744073709551616 is outside"),
        ("x", RuntimeError, "Cannot read 'x' as a dimension"),
        ((5, 2), RuntimeError, "exceeds its upper bound"),
        (-3, RuntimeError, "cannot be negative"),
    ],
)
def test_items_refused(item, error, message):
    with pytest.raises(error) as info:
        PartialShape([1, item])
    assert message in str(info.value)


def test_list_changed_while_read():
    # Reading the pair runs its __iter__, which empties the list: the rest is not read.
    items = []

    class EmptyingPair(tuple):
        def __iter__(self):
            items.clear()
            return super().__iter__()

    items.extend([EmptyingPair((1, 2)), 10**20, 4])
    assert str(PartialShape(items)) == "[1..2]"


def test_dimension_items_are_copied():
    dim = Dimension(2)
    shape = PartialShape([dim])
    dim.set_symbol(Symbol())
    assert not shape[0].has_symbol()


def test_dynamic():
    assert not PartialShape.dynamic().rank.is_static
    assert str(PartialShape.dynamic()) == "[...]"
    assert str(PartialShape.dynamic(3)) == "[?,?,?]"
    assert PartialShape.dynamic(rank=Dimension(2)) == PartialShape.dynamic(2)
    with pytest.raises(TypeError):
        PartialShape.dynamic(2.0)


@pytest.mark.parametrize(
    ("shape", "is_static", "rank"),
    [
        (PartialShape([1, 2]), True, Dimension(2)),
        (PartialShape([]), True, Dimension(0)),
        (PartialShape([1, "?"]), False, Dimension(2)),
        (PartialShape.dynamic(), False, Dimension()),
    ],
)
def test_properties(shape, is_static, rank):
    assert shape.is_static is is_static
    assert shape.is_dynamic is (not is_static)
    assert shape.rank == rank
    assert shape.all_non_negative is True


@pytest.mark.parametrize(
    ("a", "b", "compatible", "relaxes", "refines", "same_scheme"),
    [
        ([1, 2], [1, 2], True, True, True, True),
        ([1, 2], [1, 3], False, False, False, False),
        ([1, -1], [1, 5], True, True, False, False),
        ([1, (2, 8)], [1, (4, 10)], True, False, False, True),
        ([1, 2], [1, 2, 3], False, False, False, False),
        ("?", [1, 2], True, True, False, False),
    ],
)
def test_relations(a, b, compatible, relaxes, refines, same_scheme):
    a, b = PartialShape(a), PartialShape(b)
    assert a.compatible(b) is compatible
    assert a.relaxes(b) is relaxes
    assert a.refines(shape=b) is refines
    assert a.same_scheme(b) is same_scheme


def test_bounding_shapes():
    shape = PartialShape([2, (1, 8), (3, -1)])
    assert shape.get_min_shape() == Shape([2, 1, 3])
    assert shape.get_max_shape() == Shape([2, 8, 2**63 - 1])
    with pytest.raises(RuntimeError, match="dynamic shape"):
        shape.to_shape()
    with pytest.raises(RuntimeError):
        shape.get_shape()
    static = PartialShape([2, 3])
    assert static.get_shape() == static.to_shape() == Shape([2, 3])
    assert isinstance(static.to_shape(), Shape)
    with pytest.raises(RuntimeError):
        PartialShape.dynamic().get_max_shape()


def test_indexing():
    shape = PartialShape([1, 2, 3, (4, 6)])
    assert shape[-1] == Dimension(4, 6)
    assert shape[-4] == shape[0] == shape.get_dimension(0) == Dimension(1)
    # Reads are copies.
    shape[1].set_symbol(Symbol())
    shape.get_dimension(1).set_symbol(Symbol())
    assert not shape[1].has_symbol()


@pytest.mark.parametrize("index", [4, 100, -5, 2**63 - 1, -(2**63)])
def test_indexing_out_of_range(index):
    shape = PartialShape([1, 2, 3, 4])
    with pytest.raises(IndexError):
        shape[index]
    if index >= 0:
        with pytest.raises(IndexError):
            shape[index] = 5
        with pytest.raises(IndexError):
            shape.get_dimension(index)
    assert shape == [1, 2, 3, 4]
    with pytest.raises(IndexError):
        PartialShape.dynamic()[0]


def test_item_assignment():
    shape = PartialShape([1, 2, 3])
    shape[0] = 5
    symbol_dim = Dimension(2, 9)
    symbol_dim.set_symbol(Symbol())
    shape[2] = symbol_dim
    assert str(shape) == "[5,2,2..9]"
    assert shape[2].get_symbol() == symbol_dim.get_symbol()
    with pytest.raises(TypeError):
        shape[-1] = 5
    with pytest.raises(TypeError):
        shape.get_dimension(-1)
    with pytest.raises(TypeError):
        shape[0] = 2.0
    with pytest.raises(TypeError):
        shape[0:1] = 3


@pytest.mark.parametrize(
    "key",
    [slice(None, None, 2), slice(None, None, -1), slice(1, 4), slice(10, None), slice(-2, None),
     slice(None, None, -3), slice(4, 1, -1), slice(0, 0)],
)
def test_slices_follow_python_lists(key):
    items = [1, "?", 3, (4, 6), 5, "2.."]
    shape = PartialShape(items)
    part = shape[key]
    assert isinstance(part, PartialShape)
    assert dims(part) == dims(shape)[key]


def test_slice_errors():
    shape = PartialShape([1, 2])
    with pytest.raises(ValueError):
        shape[::0]
    with pytest.raises(TypeError):
        shape["a":]


def test_iteration_refers_to_stored_dimensions():
    shape = PartialShape([1, 2])
    it = iter(shape)
    del shape
    items = list(it)
    assert [str(d) for d in items] == ["1", "2"]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)

    shape = PartialShape([1, 2])
    symbol = Symbol()
    for dim in shape:
        dim.set_symbol(symbol)
    assert all(shape[i].get_symbol() == symbol for i in range(2))


@pytest.mark.parametrize(
    ("other", "equal"),
    [
        ((1, 2, 3), True),
        ([1, 2, 3], True),
        ([True, 2, 3], True),
        ([1, 2], False),
        ([1, 2, 4], False),
        ([9, 2.5, 3], False),
        ([1, -5, 3], False),
        (Shape([1, 2, 3]), True),
        (PartialShape([1, 2, 3]), True),
        (PartialShape([1, 2, -1]), False),
        (3, False),
        ("[1,2,3]", False),
    ],
)
def test_equality(other, equal):
    shape = PartialShape([1, 2, 3])
    assert (shape == other) is equal
    assert (shape != other) is (not equal)


def test_equality_refusals():
    with pytest.raises(RuntimeError, match="Unable to cast"):
        PartialShape([1, 2, 3]) == [1, 2.5, 3]
    with pytest.raises(TypeError, match=r"^Cannot compare dynamic shape with <class 'tuple'>$"):
        PartialShape([1, -1]) == (1, 2)
    with pytest.raises(TypeError, match=r"Cannot compare dynamic shape with <class 'list'>"):
        PartialShape.dynamic() == []
    assert PartialShape([]) == [] and PartialShape([]) == ()
    assert PartialShape.dynamic() == PartialShape.dynamic()
    assert Shape([1, 2]) == PartialShape([1, 2])
    with pytest.raises(TypeError):
        hash(PartialShape([1]))


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_copies_are_independent_but_share_symbols(make_copy):
    source = PartialShape([1, 2])
    symbol = Symbol()
    for dim in source:
        dim.set_symbol(symbol)
    duplicate = make_copy(source)
    duplicate[0] = 7
    assert source == [1, 2] and duplicate == [7, 2]
    assert duplicate[1].get_symbol() == symbol


def test_deepcopy_memo_must_be_a_dict():
    with pytest.raises(TypeError):
        PartialShape([1]).__deepcopy__([])


def test_repr():
    class MyShape(PartialShape):
        pass

    assert repr(PartialShape([1, (2, 3)])) == "<PartialShape: [1,2..3]>"
    assert repr(MyShape("?")) == "<MyShape: [...]>"
