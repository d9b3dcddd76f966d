"""Indexing, scatter, cumulative and Einsum operators through the ONNX front end, beyond the onnx
package's node cases: larger and dynamic shapes (the row-copy and matrix-product paths), repeated
indices, running products over zeros and negatives, and bad input (indices out of range at run
time, equations that do not parse)."""

import numpy as np
import pytest

import onnx_runner as ox

RNG = np.random.default_rng(11)


def single_node_model(op_type, inputs, outputs=1, dynamic=False, opset=18, **attrs):
    """A model of one node over graph inputs x0, x1, ... with the arrays' types (every dimension
    dynamic when `dynamic`)."""
    graph_inputs = [ox.value_of(f"x{i}", a, dynamic) for i, a in enumerate(inputs)]
    return ox.node_model(op_type, graph_inputs, outputs, opset=opset, name="the_node", **attrs)


def check_against_onnxruntime(op_type, inputs, outputs=1, **attrs):
    for dynamic in (False, True):
        ox.check_against_onnxruntime(single_node_model(op_type, inputs, outputs, dynamic=dynamic, **attrs), inputs,
                                     rtol=1e-5, atol=1e-5)


def randn(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


@pytest.mark.parametrize("equation, shapes", [
    ("bij,bjk->bik", [(3, 40, 50), (3, 50, 30)]),
    ("bhqd,bhkd->bhqk", [(2, 4, 16, 8), (2, 4, 12, 8)]),
    ("ij,jk,kl->il", [(5, 6), (6, 7), (7, 3)]),
    ("...ij,...jk", [(2, 1, 3, 4), (5, 4, 6)]),
    ("ii->i", [(6, 6)]),
    ("bii,bj->bij", [(2, 3, 3), (2, 4)]),
    ("ijk->kj", [(3, 4, 5)]),
    ("i,j->ij", [(7,), (5,)]),
    ("ij,ij->", [(8, 9), (8, 9)]),
    ("Ab,bC->CA", [(3, 4), (4, 2)]),
    (" b i j , b j k ", [(2, 3, 4), (2, 4, 5)]),
])
def test_einsum_matches_numpy(equation, shapes):
    inputs = [randn(*shape) for shape in shapes]
    model = single_node_model("Einsum", inputs, equation=equation)
    (got,) = ox.run(model, inputs)
    want = np.einsum(equation.replace(" ", ""), *inputs)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def test_einsum_of_integers_is_exact():
    a, b = RNG.integers(-1000, 1000, (4, 6, 5)), RNG.integers(-1000, 1000, (4, 5, 3))
    (got,) = ox.run(single_node_model("Einsum", [a, b], equation="bij,bjk->bik"), [a, b])
    np.testing.assert_array_equal(got, np.einsum("bij,bjk->bik", a, b))


@pytest.mark.parametrize("op_type, inputs, attrs", [
    ("GatherElements", [randn(30, 40), RNG.integers(-30, 30, (50, 40))], {"axis": 0}),
    ("GatherND", [randn(4, 10, 64), RNG.integers(-10, 10, (4, 7, 1))], {"batch_dims": 1}),
    ("GatherND", [randn(6, 5, 32), RNG.integers(0, 5, (3, 2))], {}),
    ("ScatterElements", [randn(8, 6), RNG.integers(0, 8, (20, 6)), randn(20, 6)], {"axis": 0, "reduction": "add"}),
    ("ScatterElements", [randn(8, 6), RNG.integers(-6, 6, (8, 9)), randn(8, 9)], {"axis": 1, "reduction": "max"}),
    ("ScatterND", [randn(10, 64), RNG.integers(0, 10, (25, 1)), randn(25, 64)], {"reduction": "mul"}),
    ("ScatterND", [randn(4, 5, 6), np.array([[1, 2], [3, 4], [1, 2]]), randn(3, 6)], {"reduction": "add"}),
    ("ScatterND", [randn(3, 4), np.zeros((2, 0), np.int64), randn(2, 3, 4)], {"reduction": "add"}),
    ("CumSum", [randn(16, 300, 8), np.array(1)], {"reverse": 1}),
    ("CumSum", [RNG.integers(-9, 9, (5, 7)), np.array(-1)], {"exclusive": 1}),
    ("DepthToSpace", [randn(2, 36, 5, 7)], {"blocksize": 3, "mode": "CRD"}),
    ("SpaceToDepth", [randn(2, 5, 12, 8)], {"blocksize": 4}),
    ("ReverseSequence", [randn(6, 4, 3), np.array([6, 1, 0, 3])], {"batch_axis": 1, "time_axis": 0}),
    ("NonZero", [RNG.integers(0, 2, (4, 5, 6)).astype(bool)], {}),
    ("OneHot", [RNG.integers(-12, 12, (4, 5)), np.array(10), np.array([0.5, 2.0], np.float32)], {"axis": 1}),
    ("Compress", [randn(5, 6), RNG.integers(0, 2, 6).astype(bool)], {"axis": 1}),
])
def test_matches_onnxruntime_on_larger_and_dynamic_shapes(op_type, inputs, attrs):
    check_against_onnxruntime(op_type, inputs, **attrs)


@pytest.mark.parametrize("x, axis, attrs", [
    (np.array([[2.0, 0.0, -3.0], [-1.0, 4.0, 0.5]], np.float32), 1, {}),
    (np.array([3, -2, 5, 0, 7], np.int64), 0, {"exclusive": 1}),
    (np.array([[1.5, -2.0], [3.0, -1.0], [0.5, 2.0]], np.float32), 0, {"reverse": 1}),
    (np.array([[1.5, -2.0], [3.0, -1.0], [0.5, 2.0]], np.float32), -2, {"reverse": 1, "exclusive": 1}),
])
def test_cumprod_over_zeros_and_negatives(x, axis, attrs):
    model = single_node_model("CumProd", [x, np.array(axis)], opset=26, **attrs)
    (got,) = ox.run(model, [x, np.array(axis)])
    a = axis % x.ndim
    flip = (lambda v: np.flip(v, a)) if attrs.get("reverse") else (lambda v: v)
    want = flip(np.cumprod(flip(x), axis=a))
    if attrs.get("exclusive"):
        want = flip(np.concatenate([np.ones_like(np.take(x, [0], a)), np.delete(np.cumprod(flip(x), axis=a), -1, a)], a))
    np.testing.assert_allclose(got, want, rtol=1e-6)


@pytest.mark.parametrize("x, axis", [
    (RNG.integers(0, 6, (40,)).astype(np.float32), None),
    (RNG.integers(0, 3, (3, 8)).astype(np.int64), 0),
    (RNG.integers(0, 2, (3, 6, 2)).astype(np.float32), 1),
])
def test_unique_matches_numpy(x, axis):
    attrs = {} if axis is None else {"axis": axis}
    (values, first, inverse, counts) = ox.run(single_node_model("Unique", [x], outputs=4, **attrs), [x])
    want = np.unique(x, return_index=True, return_inverse=True, return_counts=True, axis=axis)
    for got, expected in zip((values, first, inverse, counts), want):
        np.testing.assert_array_equal(got, expected.reshape(got.shape))


@pytest.mark.parametrize("op_type, inputs, attrs, text", [
    ("GatherElements", [randn(3, 4), np.array([[0, 3, 1, 0]])], {"axis": 0}, "Index 3 is out of range [-3, 3)"),
    ("GatherND", [randn(3, 4), np.array([[2, -5]])], {}, "Index -5 is out of range [-4, 4)"),
    ("ScatterElements", [randn(3, 4), np.array([[7]]), randn(1, 1)], {"axis": 0}, "Index 7 is out of range"),
    ("ScatterND", [randn(3, 4), np.array([[1], [3]]), randn(2, 4)], {}, "Index 3 is out of range [-3, 3)"),
    ("ReverseSequence", [randn(3, 2), np.array([4, 1])], {}, "Sequence length 4 is out of range [0, 3]"),
    ("Compress", [randn(3, 2), np.array([True, False, True])], {"axis": 1}, "Gather index 2 is out of range [0, 2)"),
    ("Gather", [randn(3, 4), np.array([[0, 3]])], {"axis": 0}, "Gather index 3 is out of range [0, 3)"),
    ("Gather", [randn(3, 4), np.array([-5, 1])], {"axis": 1}, "Gather index -1 is out of range [0, 4)"),
])
def test_indices_out_of_range_fail_at_run_time_naming_the_node(op_type, inputs, attrs, text):
    model = single_node_model(op_type, inputs, dynamic=True, **attrs)
    with pytest.raises(RuntimeError, match="the_node") as error:
        ox.run(model, inputs)
    assert text in str(error.value)


@pytest.mark.parametrize("equation", ["ij,jk->iz", "i1->i", "i..j->i", "ij->ii", "ij->...i", "ij,jk"])
def test_einsum_equations_that_do_not_parse_fail_at_conversion(equation):
    inputs = [randn(2, 2)]
    with pytest.raises(Exception, match="the_node"):
        ox.read_model(single_node_model("Einsum", inputs, equation=equation))
