import collections.abc
import gc

import pytest

from quorvix import AxisSet, AxisVector, Coordinate, CoordinateDiff

INDEXED = [AxisVector, Coordinate, CoordinateDiff]
ALL = [AxisSet, AxisVector, Coordinate, CoordinateDiff]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class AbcSet(collections.abc.Set):
    """A set that is neither a set nor a frozenset."""

    def __init__(self, items):
        self.items = list(items)

    def __contains__(self, item):
        return item in self.items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


@pytest.mark.parametrize(
    ("axes", "expected"),
    [
        ([3, 1, 3], [1, 3]),
        ((2, 0), [0, 2]),
        ({2, 0}, [0, 2]),
        (frozenset({5, 1}), [1, 5]),
        (range(3), [0, 1, 2]),
        ([], []),
        ((x for x in (4, 4, 1)), [1, 4]),
        ({7: "a", 6: "b"}.keys(), [6, 7]),
        (map(abs, [3, 2]), [2, 3]),
        (AbcSet([9, 8]), [8, 9]),
        ([True, Index(4)], [1, 4]),
    ],
)
def test_axis_set_construction(axes, expected):
    axis_set = AxisSet(axes)
    assert list(axis_set) == expected
    assert len(axis_set) == len(expected)


def test_axis_set_repr_and_copy():
    axis_set = AxisSet([3, 1, 3])
    assert repr(axis_set) == "<AxisSet {1, 3}>"
    assert str(axis_set) == repr(axis_set)
    assert repr(AxisSet(axis_set)) == "<AxisSet {1, 3}>"
    assert repr(AxisSet([])) == "<AxisSet {}>"

    class Axes(AxisSet):
        def __str__(self):
            return "ignored"

    assert repr(Axes(axes={0})) == "<Axes {0}>"


def test_axis_set_has_no_indexing():
    with pytest.raises(TypeError):
        AxisSet([1])[0]


@pytest.mark.parametrize("cls", [AxisVector, Coordinate])
def test_unsigned_sequences_keep_order(cls):
    seq = cls([2, 0, 1])
    assert list(seq) == [2, 0, 1]
    assert [seq[i] for i in range(len(seq))] == [2, 0, 1]
    seq[0] = 5
    seq[Index(2)] = True
    assert list(seq) == [5, 0, 1]
    seq[1] = 2**64 - 1
    assert seq[1] == 2**64 - 1


def test_axis_vector_repr():
    axes = AxisVector([2, 0, 1])
    assert repr(axes) == "<AxisVector {2, 0, 1}>"
    assert str(axes) == repr(axes)
    assert repr(AxisVector([])) == "<AxisVector {}>"


def test_coordinate_repr_shows_no_entries():
    assert repr(Coordinate([4, 5])) == "<Coordinate>"
    assert str(Coordinate([])) == "<Coordinate>"

    class Position(Coordinate):
        pass

    assert repr(Position([1])) == "<Position>"


def test_coordinate_from_shape():
    from quorvix import Shape

    shape = Shape([2, 3])
    coordinate = Coordinate(shape)
    assert list(coordinate) == [2, 3]
    coordinate[0] = 7
    assert list(shape) == [2, 3]


def test_coordinate_diff_signed_entries():
    diff = CoordinateDiff([-1, 2])
    assert str(diff) == "-1, 2"
    assert repr(diff) == "<CoordinateDiff: (-1, 2)>"
    assert diff[0] == -1
    diff[1] = -5
    assert list(diff) == [-1, -5]
    diff[0] = -(2**63)
    assert diff[0] == -(2**63)
    assert str(CoordinateDiff([])) == ""
    assert repr(CoordinateDiff([])) == "<CoordinateDiff: ()>"


def test_coordinate_diff_repr_uses_subclass_str():
    class Padding(CoordinateDiff):
        def __str__(self):
            return "custom"

    class Broken(CoordinateDiff):
        def __str__(self):
            return 5

    assert repr(Padding([1])) == "<Padding: (custom)>"
    with pytest.raises(RuntimeError):
        repr(Broken([1]))


@pytest.mark.parametrize("cls", ALL)
def test_copy_constructor_copies(cls):
    original = cls([1, 2])
    copy = cls(original)
    assert list(copy) == list(original)
    assert copy is not original
    if cls is not AxisSet:
        copy[0] = 9
        assert list(original) == [1, 2]


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("bad", [[1.0], [1, "2"], "12", b"12", 3, None, [[1]]])
def test_refused_arguments(cls, bad):
    with pytest.raises(TypeError):
        cls(bad)


@pytest.mark.parametrize("cls", [AxisSet, AxisVector, Coordinate])
def test_unsigned_refuse_negative_items(cls):
    with pytest.raises(TypeError):
        cls([1, -1])
    with pytest.raises(TypeError):
        cls([2**64])


@pytest.mark.parametrize("cls", ALL)
def test_constructor_needs_one_argument(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls([1], [2])


def test_keyword_names():
    assert list(AxisSet(axes=[1])) == [1]
    assert list(AxisVector(axes=[1])) == [1]
    for cls in (Coordinate, CoordinateDiff):
        with pytest.raises(TypeError):
            cls(axes=[1])


@pytest.mark.parametrize("cls", INDEXED)
@pytest.mark.parametrize("key", [-1, slice(0, 1), 1.0, "0"])
def test_bad_keys_raise_type_error(cls, key):
    seq = cls([1, 2])
    with pytest.raises(TypeError):
        seq[key]
    with pytest.raises(TypeError):
        seq[key] = 1
    assert list(seq) == [1, 2]


@pytest.mark.parametrize("cls", [AxisVector, Coordinate])
@pytest.mark.parametrize("value", [-1, 1.5, 2**64])
def test_unsigned_sequences_refuse_values(cls, value):
    seq = cls([1, 2])
    with pytest.raises(TypeError):
        seq[0] = value
    assert list(seq) == [1, 2]


@pytest.mark.parametrize("cls", INDEXED)
@pytest.mark.parametrize("size", [0, 2])
def test_keys_past_the_end_raise_index_error(cls, size):
    seq = cls(list(range(1, size + 1)))
    for key in (size, size + 1, 2**64 - 1):
        with pytest.raises(IndexError):
            seq[key]
        with pytest.raises(IndexError):
            seq[key] = 1
    assert list(seq) == list(range(1, size + 1))


@pytest.mark.parametrize("cls", ALL)
def test_identity_semantics(cls):
    a, b = cls([1, 2]), cls([1, 2])
    assert a != b
    assert a == a
    assert hash(a) != hash(b)
    assert len({a, b}) == 2


@pytest.mark.parametrize("cls", ALL)
def test_iterator_keeps_object_alive(cls):
    it = iter(cls([1, 2]))
    gc.collect()
    assert next(it) == 1
    assert list(it) == [2]
    with pytest.raises(StopIteration):
        next(it)
