"""Shape and data-movement operations created by name and evaluated against numpy, over tables
of shapes, attributes and element types."""

from functools import partial

import numpy as np
import pytest

import op_runner
from op_runner import DTYPES, create, parameter
from quorvix import Shape, Tensor, Type

# The latest versions: Squeeze's allow_axis_skip, Gather's negative indices, Pad's negative pads.
run = partial(op_runner.run, opset="opset16")
run1 = partial(op_runner.run1, opset="opset16")


def ints(values):
    return np.array(values, dtype=np.int64)


def sample(shape, dtype=np.float32):
    values = np.arange(np.prod(shape, dtype=np.int64)).reshape(shape)
    if dtype == np.bool_:
        return values % 3 == 0
    return (values % 97).astype(dtype)


# --- shapes ------------------------------------------------------------------------------------


@pytest.mark.parametrize("shape, target, special_zero, expected", [
    ((2, 3, 4), [6, -1], False, (6, 4)),
    ((2, 3, 4), [0, -1], True, (2, 12)),
    ((2, 3, 4), [0, 0, 2, 2], True, (2, 3, 2, 2)),
    ((2, 0, 4), [0, -1], False, (0, 0)),
    ((5,), [1, 5, 1], False, (1, 5, 1)),
    ((), [1, 1], False, (1, 1)),
])
def test_reshape(shape, target, special_zero, expected):
    data = sample(shape)
    out = run1("Reshape", [data, ints(target)], {"special_zero": special_zero})
    np.testing.assert_array_equal(out, data.reshape(expected))


def test_reshape_refuses_a_target_of_another_size():
    with pytest.raises(RuntimeError, match="Requested output shape \\[5,4\\] is incompatible with input shape"):
        run1("Reshape", [sample((2, 3, 4)), ints([5, 4])])


@pytest.mark.parametrize("shape, axes", [((1, 3, 1, 2), None), ((1, 3, 1, 2), [-2]), ((1, 1), [0, 1]), ((1,), [0])])
def test_squeeze(shape, axes):
    data = sample(shape)
    arrays = [data] if axes is None else [data, ints(axes)]
    expected = np.squeeze(data) if axes is None else np.squeeze(data, axis=tuple(axes))
    np.testing.assert_array_equal(run1("Squeeze", arrays), expected)


def test_squeeze_v15_skips_axes_when_allowed():
    out = run1("Squeeze", [sample((1, 3)), ints([0, 1])], {"allow_axis_skip": True})
    np.testing.assert_array_equal(out, sample((3,)))
    with pytest.raises(RuntimeError, match="Only axes of length 1 can be squeezed; axis 1 has length 3"):
        run1("Squeeze", [sample((1, 3)), ints([0, 1])], {"allow_axis_skip": False})


@pytest.mark.parametrize("shape, axes", [((3, 2), [0]), ((3, 2), [-1, 1]), ((), [0, 1]), ((2,), [0, 2])])
def test_unsqueeze(shape, axes):
    data = sample(shape)
    np.testing.assert_array_equal(run1("Unsqueeze", [data, ints(axes)]), np.expand_dims(data, tuple(axes)))


@pytest.mark.parametrize("output_type, expected_dtype", [(None, np.int64), ("i32", np.int32), ("i64", np.int64)])
def test_shape_of(output_type, expected_dtype):
    attributes = {} if output_type is None else {"output_type": output_type}
    opset = "opset1" if output_type is None else "opset16"
    out = run1("ShapeOf", [np.zeros((2, 0, 5), np.float32)], attributes, opset=opset)
    assert out.dtype == expected_dtype
    np.testing.assert_array_equal(out, [2, 0, 5])


@pytest.mark.parametrize("start, stop, step, output_type", [
    (0, 10, 3, "i64"),
    (5, -5, -2, "i32"),
    (0.5, 3.0, 0.25, "f32"),
    (1.0, 2.0, 0.1, "f64"),
    (3, 1, 1, "f16"),
    (2, 200, 50, "u8"),
])
def test_range(start, stop, step, output_type):
    dtype = DTYPES[output_type]
    out = run1("Range", [np.array(v) for v in (start, stop, step)], {"output_type": output_type})
    assert out.dtype == dtype
    np.testing.assert_allclose(out, np.arange(start, stop, step).astype(dtype), rtol=1e-6)


def test_range_converts_its_inputs_to_an_integer_output_type_first():
    # -2 saturates to 0 in u8 and 4.9 truncates to 4.
    out = run1("Range", [np.array(-2), np.array(9), np.array(4.9)], {"output_type": "u8"})
    np.testing.assert_array_equal(out, np.array([0, 4, 8], np.uint8))


# --- moving elements ---------------------------------------------------------------------------


@pytest.mark.parametrize("shape, order", [
    ((2, 3), [1, 0]),
    ((2, 3, 4), [2, 0, 1]),
    ((2, 3, 4), []),
    ((1, 2, 3, 4), [3, 1, 0, 2]),
    ((5,), [0]),
    ((2, 0, 3), [1, 2, 0]),
])
def test_transpose(shape, order):
    data = sample(shape)
    np.testing.assert_array_equal(run1("Transpose", [data, ints(order)]),
                                  np.transpose(data, order if order else None))


@pytest.mark.parametrize("shapes, axis", [
    ([(2, 3), (4, 3)], 0),
    ([(2, 3), (2, 1), (2, 0)], -1),
    ([(1, 2, 3), (1, 2, 3), (1, 2, 3)], 1),
    ([(4,)], 0),
])
def test_concat(shapes, axis):
    arrays = [sample(s) + i for i, s in enumerate(shapes)]
    np.testing.assert_array_equal(run1("Concat", arrays, {"axis": axis}), np.concatenate(arrays, axis=axis))


@pytest.mark.parametrize("shape, axis, num_splits", [((6, 2), 0, 3), ((2, 6), -1, 2), ((2, 3, 4), 1, 1)])
def test_split(shape, axis, num_splits):
    data = sample(shape)
    outs = run("Split", [data, np.array(axis)], {"num_splits": num_splits})
    for out, expected in zip(outs, np.split(data, num_splits, axis=axis), strict=True):
        np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("shape, axis, lengths", [((10, 2), 0, [3, -1, 2]), ((2, 5), -1, [0, 5]), ((4, 3), 1, [1, 1, 1])])
def test_variadic_split(shape, axis, lengths):
    data = sample(shape)
    outs = run("VariadicSplit", [data, np.array(axis), ints(lengths)])
    sizes = list(lengths)
    if -1 in sizes:
        sizes[sizes.index(-1)] = data.shape[axis] - sum(v for v in sizes if v != -1)
    for out, expected in zip(outs, np.split(data, np.cumsum(sizes)[:-1], axis=axis), strict=True):
        np.testing.assert_array_equal(out, expected)


def take_batched(data, indices, axis, batch_dims):
    if batch_dims == 0:
        return np.take(data, indices, axis=axis)
    return np.stack([take_batched(d, i, axis - 1, batch_dims - 1) for d, i in zip(data, indices)])


@pytest.mark.parametrize("data_shape, indices, axis, batch_dims", [
    ((5, 4), [[0, 4], [2, 2]], 0, 0),
    ((5, 4), [-1, -4, 3], 1, 0),
    ((3, 4, 2), 2, -2, 0),
    ((2, 5, 3), [[1, 0], [4, -1]], 1, 1),
    ((2, 3, 4, 2), [[[0, 3], [1, 1], [2, 0]], [[3, 3], [0, 0], [1, 2]]], 2, 2),
])
def test_gather(data_shape, indices, axis, batch_dims):
    data = sample(data_shape)
    indices = np.array(indices, dtype=np.int32)
    out = run1("Gather", [data, indices, np.array(axis)], {"batch_dims": batch_dims})
    np.testing.assert_array_equal(out, take_batched(data, indices, axis % data.ndim, batch_dims))


@pytest.mark.parametrize("data_shape, indices_shape, axis, batch_dims", [
    ((1000, 96), (5, 400), 0, 0),  # an embedding's lookups
    ((2, 3, 50, 64), (2, 700), 2, 1),  # rows of several batches and leading axes
])
def test_gather_of_many_rows(data_shape, indices_shape, axis, batch_dims):
    # Enough rows to be cut among threads: each range must read its own batch, leading index and row.
    rng = np.random.default_rng(3)
    data = rng.standard_normal(data_shape).astype(np.float32)
    indices = rng.integers(-data_shape[axis], data_shape[axis], indices_shape)
    out = run1("Gather", [data, indices, np.array(axis)], {"batch_dims": batch_dims})
    np.testing.assert_array_equal(out, take_batched(data, indices, axis, batch_dims))


def test_gather_v1_refuses_negative_indices():
    with pytest.raises(RuntimeError, match="Gather index -1 is out of range \\[0, 4\\) of axis 0"):
        run1("Gather", [sample((4,)), ints([-1]), np.array(0)], opset="opset1")


@pytest.mark.parametrize("shape, repeats", [((2, 3), [2, 1]), ((2,), [3, 2]), ((2, 1, 3), [2]), ((2, 3), [0, 1])])
def test_tile(shape, repeats):
    data = sample(shape)
    np.testing.assert_array_equal(run1("Tile", [data, ints(repeats)]), np.tile(data, repeats))


BIG = np.iinfo(np.int64).max


@pytest.mark.parametrize("start, stop, step, axes, key", [
    ([1], [4], [1], None, np.s_[1:4]),
    ([-1, 0], [-BIG, 5], [-2, 2], None, np.s_[::-2, 0:5:2]),
    ([2], [100], [3], [1], np.s_[:, 2::3]),
    ([-3, 1], [BIG, -1], [1, 1], [2, 0], np.s_[1:-1, :, -3:]),
    ([5], [2], [1], [0], np.s_[5:2]),
])
def test_slice(start, stop, step, axes, key):
    data = sample((6, 7, 8))
    arrays = [data, ints(start), ints(stop), ints(step)] + ([] if axes is None else [ints(axes)])
    np.testing.assert_array_equal(run1("Slice", arrays), data[key])


@pytest.mark.parametrize("begin, end, strides, masks, key", [
    ([1, 0], [3, 4], [1, 2], {}, np.s_[1:3, 0:4:2]),
    ([0, -1], [0, 0], [1, -1], {"begin_mask": [1, 0], "end_mask": [1, 1]}, np.s_[:, ::-1]),
    ([0, 1, 0], [0, 2, 0], [1, 1, 1], {"ellipsis_mask": [1], "new_axis_mask": [0, 0, 1]}, np.s_[..., 1:2, None]),
    ([2, 0], [0, 3], [1, 1], {"shrink_axis_mask": [1, 0]}, np.s_[2, 0:3]),
    ([0, -1], [0, 0], [1, 1], {"new_axis_mask": [1, 0], "shrink_axis_mask": [0, 1]}, np.s_[None, -1]),
])
def test_strided_slice(begin, end, strides, masks, key):
    data = sample((4, 5, 6))
    attributes = {"begin_mask": [], "end_mask": [], **masks}
    out = run1("StridedSlice", [data, ints(begin), ints(end), ints(strides)], attributes)
    np.testing.assert_array_equal(out, data[key])


@pytest.mark.parametrize("mode", ["constant", "edge", "reflect", "symmetric"])
@pytest.mark.parametrize("pads_begin, pads_end", [([1, 2], [2, 0]), ([0, 0], [2, 3]), ([2, 3], [2, 3])])
def test_pad(mode, pads_begin, pads_end):
    data = sample((3, 4))
    out = run1("Pad", [data, ints(pads_begin), ints(pads_end)], {"pad_mode": mode})
    np.testing.assert_array_equal(out, np.pad(data, list(zip(pads_begin, pads_end)), mode=mode))


def test_pad_value_and_negative_pads():
    data = sample((3, 4))
    out = run1("Pad", [data, ints([1, -1]), ints([-2, 1]), np.array(7, np.float32)], {"pad_mode": "constant"})
    np.testing.assert_array_equal(out, np.pad(data[:1, 1:], [(1, 0), (0, 1)], constant_values=7))
    with pytest.raises(RuntimeError, match="Pads must be non-negative"):
        run1("Pad", [data, ints([1, -1]), ints([0, 0])], {"pad_mode": "constant"}, opset="opset11")


@pytest.mark.parametrize("shape, target, mode, axes", [
    ((3, 1), [2, 3, 4], "numpy", None),
    ((1,), [5], "numpy", None),
    ((2, 1, 4), [3, 1], "bidirectional", None),
    ((3,), [3, 2], "explicit", [0]),
    ((2, 3), [4, 2, 5, 3], "explicit", [1, 3]),
])
def test_broadcast(shape, target, mode, axes):
    data = sample(shape)
    arrays = [data, ints(target)] + ([] if axes is None else [ints(axes)])
    out = run1("Broadcast", arrays, {"mode": mode})
    if mode == "explicit":
        expanded = data.reshape([target[a] if a in axes else 1 for a in range(len(target))])
        expected = np.broadcast_to(expanded, target)
    elif mode == "bidirectional":
        expected = data * np.ones(target, dtype=data.dtype)
    else:
        expected = np.broadcast_to(data, target)
    np.testing.assert_array_equal(out, expected)


def test_broadcast_v1_modes():
    data = sample((3,))
    np.testing.assert_array_equal(run1("Broadcast", [data, ints([2, 3])], {"mode": "numpy"}, opset="opset1"),
                                  np.broadcast_to(data, (2, 3)))
    out = run1("Broadcast", [data, ints([3, 2])], {"mode": "pdpd", "axis": 0}, opset="opset1")
    np.testing.assert_array_equal(out, np.broadcast_to(data[:, None], (3, 2)))
    with pytest.raises(RuntimeError, match='"bidirectional" is not a member of enum'):
        run1("Broadcast", [data, ints([3])], {"mode": "bidirectional"}, opset="opset1")


# --- element types -----------------------------------------------------------------------------


@pytest.mark.parametrize("type_name", list(DTYPES))
def test_every_element_type_moves_unchanged(type_name):
    data = sample((2, 3, 4), DTYPES[type_name])
    np.testing.assert_array_equal(run1("Transpose", [data, ints([2, 0, 1])]), np.transpose(data, (2, 0, 1)))
    np.testing.assert_array_equal(run1("Concat", [data, data[:, :1]], {"axis": 1}),
                                  np.concatenate([data, data[:, :1]], axis=1))
    np.testing.assert_array_equal(run1("Gather", [data, ints([3, 0]), np.array(-1)]), np.take(data, [3, 0], axis=-1))
    np.testing.assert_array_equal(run1("Pad", [data, ints([0, 1, 0]), ints([1, 0, 2])], {"pad_mode": "symmetric"}),
                                  np.pad(data, [(0, 1), (1, 0), (0, 2)], mode="symmetric"))
    np.testing.assert_array_equal(run1("Broadcast", [data[:, :1], ints([2, 2, 3, 4])]),
                                  np.broadcast_to(data[:, :1], (2, 2, 3, 4)))
    np.testing.assert_array_equal(run1("Slice", [data, ints([-1]), ints([-BIG]), ints([-1]), ints([2])]),
                                  data[:, :, ::-1])


def test_strings_move_unchanged():
    words = np.array([["alpha", "b"], ["", "delta"]])
    node = create("Reshape", [parameter([2, 2], Type.string), parameter([1], "i64")], {"special_zero": False})
    out = Tensor(Type.string, Shape([0]))
    assert node.evaluate([out], [Tensor(words), Tensor(ints([4]))])
    assert list(out.str_data) == ["alpha", "b", "", "delta"]
