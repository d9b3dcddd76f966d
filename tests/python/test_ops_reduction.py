import numpy as np
import pytest

import quorvix as qx
from quorvix import _testing  # noqa: F401  (registers the Parameter and Result classes models take)

from op_runner import DTYPES, INTEGER, REAL, assert_close, create, evaluate, parameter, rounded

# name, numpy reference over float64 (or the integer type), element types
REDUCTIONS = [
    ("ReduceSum", np.sum, REAL + INTEGER),
    ("ReduceMean", np.mean, REAL),
    ("ReduceMax", np.max, REAL + INTEGER),
    ("ReduceMin", np.min, REAL + INTEGER),
    ("ReduceProd", np.prod, REAL + INTEGER),
    ("ReduceL2", lambda x, axis, keepdims: np.sqrt(np.sum(x * x, axis=axis, keepdims=keepdims)), REAL),
]

AXES = [[0], [1, -1], [0, 1, 2], [2, 0, 2], []]


REDUCTION_CASES = [pytest.param(name, reference, element_type, id=f"{name}-{element_type}")
                   for name, reference, types in REDUCTIONS for element_type in types]


@pytest.mark.parametrize("keep_dims", [False, True])
@pytest.mark.parametrize("axes", AXES, ids=str)
@pytest.mark.parametrize(("name", "reference", "element_type"), REDUCTION_CASES)
def test_reductions_match_numpy(name, reference, element_type, axes, keep_dims):
    rng = np.random.default_rng(11)
    x = rng.uniform(0.5, 2, size=(3, 4, 2)) * rng.choice([-1, 1], size=(3, 4, 2))
    if element_type in INTEGER:
        x = rng.integers(-4, 5, size=(3, 4, 2)) if element_type != "u8" else rng.integers(0, 5, size=(3, 4, 2))
    node = create(name, [parameter(x.shape, element_type), parameter([len(axes)], "i64")], {"keep_dims": keep_dims})
    [y] = evaluate(node, [x, np.array(axes)], [element_type, "i64"])
    xr = rounded(x, element_type)
    if axes:
        expected = reference(xr, axis=tuple(sorted({a % x.ndim for a in axes})), keepdims=keep_dims)
    else:  # no axes reduce nothing
        expected = reference(xr[..., None], axis=-1, keepdims=False)
    if element_type in INTEGER:  # integers wrap into the element type, as numpy's astype does
        expected = np.asarray(expected).astype(DTYPES[element_type])
    assert y.shape == np.shape(expected)
    assert_close(y, expected, element_type)


@pytest.mark.parametrize("element_type", INTEGER)
def test_integer_mean_truncates(element_type):
    x = np.array([[7, 2, 0], [6, 3, 1]]) if element_type.startswith("u") else np.array([[-7, 2, 0], [6, -3, 1]])
    node = create("ReduceMean", [parameter(x.shape, element_type), parameter([1], "i64")])
    [y] = evaluate(node, [x, np.array([1])], [element_type, "i64"])
    np.testing.assert_array_equal(y, np.trunc(x.sum(axis=1) / 3).astype(y.dtype))


@pytest.mark.parametrize(("name", "reference"), [("ReduceLogicalAnd", np.all), ("ReduceLogicalOr", np.any)])
@pytest.mark.parametrize("axes", [[0], [-1], [0, 1], []], ids=str)
def test_logical_reductions(name, reference, axes):
    x = np.array([[True, False, True], [True, True, True]])
    node = create(name, [parameter(x.shape, "boolean"), parameter([len(axes)], "i64")], {"keep_dims": True})
    [y] = evaluate(node, [x, np.array(axes)], ["boolean", "i64"])
    np.testing.assert_array_equal(y, reference(x, axis=tuple(axes), keepdims=True) if axes else x)


def test_reduction_shapes_without_constant_axes():
    data = parameter([2, 3, 4], "f32")
    keep = create("ReduceMax", [data, parameter([2], "i64")], {"keep_dims": True})
    assert keep.get_output_partial_shape(0) == qx.PartialShape("[1..2,1..3,1..4]")
    one_axis = create("ReduceMax", [data, parameter([], "i32")])
    assert one_axis.get_output_partial_shape(0) == qx.PartialShape("[?,?]")
    none = create("ReduceMax", [data, parameter([0], "i64")])
    assert none.get_output_partial_shape(0) == qx.PartialShape([2, 3, 4])


def test_reduction_refuses_bad_inputs():
    with pytest.raises(RuntimeError, match="Axes input must have an integer element type. Got: f32."):
        create("ReduceSum", [parameter([2], "f32"), parameter([1], "f32")])
    with pytest.raises(RuntimeError, match="Element type of data input must be boolean"):
        create("ReduceLogicalAnd", [parameter([2], "f32"), parameter([1], "i64")])


def numpy_topk(x, k, axis, mode, sort):
    key = -x.astype(np.float64) if mode == "max" else x.astype(np.float64)
    order = np.argsort(key, axis=axis, kind="stable")
    indices = np.take(order, np.arange(min(k, x.shape[axis])), axis=axis)
    if sort == "index":
        indices = np.sort(indices, axis=axis)
    return np.take_along_axis(x, indices, axis=axis), indices


@pytest.mark.parametrize("element_type", ["f32", "f16", "bf16", "f64", "i32", "u8"])
@pytest.mark.parametrize(("k", "axis", "mode", "sort", "index_type"), [
    (2, 1, "max", "value", "i32"),
    (3, -1, "min", "value", "i64"),
    (4, 0, "max", "index", "i32"),
    (1, -3, "min", "index", "i64"),
    (9, 1, "max", "value", "i64"),  # k beyond the axis length
])
def test_topk_matches_numpy(element_type, k, axis, mode, sort, index_type):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 6, size=(4, 5, 3))  # many ties: equal values keep index order
    node = create("TopK", [parameter(x.shape, element_type), parameter([], "i64")],
                  {"axis": axis, "mode": mode, "sort": sort, "index_element_type": index_type})
    assert node.get_output_element_type(1) == getattr(qx.Type, index_type)
    values, indices = evaluate(node, [x, np.array(k)], [element_type, "i64"])
    expected_values, expected_indices = numpy_topk(x, k, axis, mode, sort)
    np.testing.assert_array_equal(indices, expected_indices)
    assert_close(values, expected_values, element_type)


def test_topk_shapes_and_errors():
    data = parameter([6, 4], "f32")
    node = create("TopK", [data, parameter([], "i64")], {"axis": 0, "mode": "max", "sort": "value"})
    assert node.get_output_partial_shape(0) == qx.PartialShape("[0..6,4]")
    assert node.get_output_size() == 2
    with pytest.raises(RuntimeError, match="Axis 2 out of the tensor rank range"):
        create("TopK", [data, parameter([], "i64")], {"axis": 2, "mode": "max", "sort": "value"})
    with pytest.raises(RuntimeError, match="The 'K' input must be a scalar"):
        create("TopK", [data, parameter([1], "i64")], {"axis": 0, "mode": "max", "sort": "value"})
    with pytest.raises(RuntimeError, match="is not a member of enum"):
        create("TopK", [data, parameter([], "i64")], {"axis": 0, "mode": "largest", "sort": "value"})


def test_chain_through_model_evaluate():
    """Shapes known only at run time: the interpreter hands over empty outputs that the operations
    shape themselves."""
    data = np.random.default_rng(1).normal(size=(2, 3, 4)).astype(np.float32)
    x, axes, k = parameter([2, 3, 4], "f32"), parameter([1], "i64"), parameter([], "i64")
    mean = create("ReduceMean", [create("Relu", [x]), axes])
    topk = qx.NodeFactory().create("TopK", [mean.output(0), k.output(0)],
                                   {"axis": -1, "mode": "max", "sort": "value", "index_element_type": "i64"})
    results = [qx.NodeFactory().create("Result", [topk.output(i)], {}) for i in range(2)]
    model = qx.Model(results, [x, axes, k], "chain")
    outputs = qx.TensorVector()
    inputs = [qx.Tensor(data), qx.Tensor(np.array([1], dtype=np.int64)), qx.Tensor(np.array(2, dtype=np.int64))]
    assert model.evaluate(outputs, qx.TensorVector(inputs))
    means = np.maximum(data, 0).mean(axis=1)
    expected_indices = np.argsort(-means, axis=-1, kind="stable")[:, :2]
    np.testing.assert_array_equal(outputs[1].data, expected_indices)
    np.testing.assert_allclose(outputs[0].data, np.take_along_axis(means, expected_indices, axis=-1), rtol=1e-6)


def numpy_topk(x, k, axis, mode, sort):
    order = np.argsort(-x if mode == "max" else x, axis=axis, kind="stable")
    chosen = np.take(order, np.arange(min(k, x.shape[axis])), axis=axis)
    if sort == "index":
        chosen = np.sort(chosen, axis=axis)
    return np.take_along_axis(x, chosen, axis=axis), chosen


# The index-reduction versions of TopK, run on the CPU device (ties among the integers keep index order).
@pytest.mark.parametrize(("opset", "k_type", "index_type"),
                         [("opset1", np.int64, "i32"), ("opset3", np.int32, "i64"), ("opset3", np.uint8, "i32")])
@pytest.mark.parametrize(("mode", "sort"), [("max", "value"), ("min", "value"), ("max", "index"), ("min", "index")])
@pytest.mark.parametrize(("axis", "k"), [(0, 2), (-1, 4), (1, 9)])
def test_early_topk_versions_match_numpy_on_the_cpu_device(opset, k_type, index_type, mode, sort, axis, k):
    from runtime_models import model, parameter as model_parameter

    x = np.random.default_rng(5).integers(-3, 4, size=(3, 6)).astype(np.float32)
    data = model_parameter(x.shape)
    node = qx.NodeFactory(opset).create(
        "TopK", [data.output(0), qx.op.Constant(np.array(k, dtype=k_type)).output(0)],
        {"axis": axis, "mode": mode, "sort": sort, "index_element_type": index_type})
    assert node.get_type_info().version_id == opset
    compiled = qx.Core().compile_model(model([node.output(0), node.output(1)], [data]), "CPU")
    values, indices = compiled(x).values()
    expected_values, expected_indices = numpy_topk(x, k, axis, mode, sort)
    np.testing.assert_array_equal(values, expected_values)
    np.testing.assert_array_equal(indices, expected_indices)
    assert indices.dtype == {"i32": np.int32, "i64": np.int64}[index_type]
