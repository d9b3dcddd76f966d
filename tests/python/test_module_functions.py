import numpy as np
import pytest

import quorvix as qx


def test_get_version_is_the_core_build_number():
    version = qx.get_version()
    assert isinstance(version, str) and version.startswith(qx.__version__)


def test_shutdown_returns_none():
    assert qx.shutdown() is None
    assert (
        "Shut down the Quorvix by deleting all static-duration objects allocated by the library and releasing"
        in qx.shutdown.__doc__
    )
    # The library keeps working: everything it needs is built again on use.
    assert qx.Tensor(np.ones(2, np.float32)).get_size() == 2


def tensor(value):
    return qx.Tensor(np.array([value], np.int32))


def values(vector):
    return [int(t.data[0]) for t in vector]


def test_tensor_vector_as_a_sequence():
    empty = qx.TensorVector()
    assert not empty and len(empty) == 0
    vector = qx.TensorVector([tensor(1), tensor(2)])
    assert vector and len(vector) == 2
    assert values(vector) == [1, 2]
    assert int(vector[-1].data[0]) == 2
    with pytest.raises(IndexError):
        vector[5]

    vector.append(tensor(3))
    vector.insert(0, tensor(0))
    vector.extend([tensor(4)])
    vector.extend(qx.TensorVector([tensor(5)]))
    assert values(vector) == [0, 1, 2, 3, 4, 5]
    assert int(vector.pop().data[0]) == 5 and int(vector.pop(0).data[0]) == 0
    vector[0] = tensor(9)
    del vector[1]
    assert values(vector) == [9, 3, 4]
    assert values(vector[1:]) == [3, 4]
    vector[1:] = qx.TensorVector([tensor(7), tensor(8)])
    with pytest.raises(ValueError, match="Left and right hand size of slice assignment have different sizes!"):
        vector[1:] = qx.TensorVector([tensor(7)])
    del vector[:1]
    assert values(vector) == [7, 8]
    copy = qx.TensorVector(vector)
    vector.clear()
    assert len(vector) == 0 and values(copy) == [7, 8]
    with pytest.raises(IndexError):
        vector.pop()


def test_tensor_vector_elements_share_data_and_refuse_other_items():
    data = np.zeros(2, np.float32)
    vector = qx.TensorVector([qx.Tensor(data, shared_memory=True)])
    data[0] = 5
    assert vector[0].data[0] == 5
    with pytest.raises(RuntimeError, match="Unable to cast"):
        qx.TensorVector([1])
    with pytest.raises(TypeError):
        vector.append(data)


def test_tensor_vector_binds_no_comparison():
    item = tensor(1)
    first, second = qx.TensorVector([item]), qx.TensorVector([item])
    assert first != second and first == first
    for name in ("count", "remove", "__contains__", "__repr__"):
        assert name not in vars(qx.TensorVector)


def test_tensor_vector_items_outlive_changes_to_the_vector():
    import numpy as np

    vector = qx.TensorVector([qx.Tensor(np.arange(3, dtype=np.float32))])
    first = vector[0]
    iterated = list(vector)
    for _ in range(64):
        vector.append(qx.Tensor(np.zeros(2, np.float32)))
    vector.clear()
    np.testing.assert_array_equal(first.data, [0, 1, 2])
    np.testing.assert_array_equal(iterated[0].data, [0, 1, 2])


@pytest.mark.parametrize(
    ("name", "first", "second"),
    [
        ("__getitem__", "s: slice", "arg0: typing.SupportsInt"),
        ("__setitem__", "arg0: typing.SupportsInt", "arg0: slice"),
    ],
)
def test_tensor_vector_accessors_have_the_two_standard_overloads(name, first, second):
    import re

    signatures = re.findall(r"^\d+\. (.*)$", getattr(qx.TensorVector, name).__doc__, re.M)
    assert len(signatures) == 2
    assert first in signatures[0] and second in signatures[1]
