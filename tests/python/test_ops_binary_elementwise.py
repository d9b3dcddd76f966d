"""Binary element-wise operations, LogicalNot and Select, created by name and evaluated against
numpy's ufuncs (ml_dtypes for bfloat16) over a table of broadcasting shapes and element types."""

import ml_dtypes
import numpy as np
import pytest

from quorvix import Model, Tensor, TensorVector, Type

from op_runner import DTYPES, INTEGER, REAL, create, evaluate, parameter

NUMERIC = REAL + INTEGER
# One rounding of an exact result: tighter than the shared tolerances.
TOLERANCE = {"f32": 1e-6, "f16": 1e-3, "bf16": 1e-2, "f64": 1e-12}

# Pairs numpy broadcasts: equal shapes, scalars, size-1 axes on either side, an empty result.
SHAPES = [
    ((2, 3), (2, 3)),
    ((2, 3), (3,)),
    ((2, 1, 4), (3, 1)),
    ((), (2, 3)),
    ((4,), ()),
    ((1,), (5,)),
    ((3, 1, 2), (1, 4, 1)),
    ((2, 1), (1,)),
    ((0, 3), (1, 3)),
]


def sample(shape, element_type, rng, low=None, high=None):
    """Values spread over the type: integers over their whole range unless limited, reals in
    [-10, 10), booleans at random."""
    dtype = DTYPES[element_type]
    if element_type == "boolean":
        return np.asarray(rng.integers(0, 2, size=shape), dtype=np.bool_)
    if element_type in INTEGER:
        info = np.iinfo(dtype)
        low = info.min if low is None else max(low, info.min)
        high = info.max if high is None else min(high, info.max)
        return np.asarray(rng.integers(low, high, size=shape, endpoint=True, dtype=dtype))
    low = -10 if low is None else low
    high = 10 if high is None else high
    return np.asarray(rng.uniform(low, high, size=shape)).astype(dtype)


def check(actual, expected, element_type):
    assert actual.shape == expected.shape
    if element_type in TOLERANCE:
        np.testing.assert_allclose(actual.astype(np.float64), expected.astype(np.float64),
                                   rtol=TOLERANCE[element_type], atol=TOLERANCE[element_type])
    else:
        np.testing.assert_array_equal(actual, expected)


def oracle(ufunc, element_type):
    """The ufunc in the type numpy computes it in: bf16 through ml_dtypes, f16 in numpy's halves."""
    def run(*arrays):
        with np.errstate(all="ignore"):
            return ufunc(*arrays).astype(DTYPES[element_type])
    return run


def widened(array):
    """16-bit floats as float32: the oracle then rounds once, as the operation does."""
    return array.astype(np.float32) if array.dtype in (np.float16, ml_dtypes.bfloat16) else array


def floor_divide_or_divide(a, b):
    return np.floor_divide(a, b) if np.issubdtype(a.dtype, np.integer) else np.divide(a, b)


ARITHMETIC = {
    "Add": np.add,
    "Subtract": np.subtract,
    "Multiply": np.multiply,
    "Divide": floor_divide_or_divide,
    "Maximum": np.maximum,
    "Minimum": np.minimum,
    "SquaredDifference": lambda a, b: np.square(widened(a) - widened(b)),
    "FloorMod": np.mod,
    "Mod": np.fmod,
}


@pytest.mark.parametrize("op_name", sorted(ARITHMETIC))
@pytest.mark.parametrize("element_type", NUMERIC)
def test_arithmetic_matches_numpy(op_name, element_type):
    rng = np.random.default_rng(7)
    for shape_a, shape_b in SHAPES:
        a = sample(shape_a, element_type, rng)
        b = sample(shape_b, element_type, rng)
        if element_type in INTEGER and op_name in ("Divide", "FloorMod", "Mod"):
            # Small divisors, zero among them (numpy's 0 for integer division by zero).
            b = sample(shape_b, element_type, rng, -4, 4)
        node = create(op_name, [a, b])
        expected = oracle(ARITHMETIC[op_name], element_type)(a, b)
        check(evaluate(node, [a, b])[0], expected, element_type)


@pytest.mark.parametrize("element_type", NUMERIC)
def test_power_matches_numpy(element_type):
    rng = np.random.default_rng(3)
    for shape_a, shape_b in SHAPES:
        if element_type in INTEGER:
            # numpy refuses negative integer exponents; large bases wrap around like numpy's.
            a = sample(shape_a, element_type, rng)
            b = sample(shape_b, element_type, rng, 0, 9)
        else:
            a = sample(shape_a, element_type, rng, 0.1, 4)
            b = sample(shape_b, element_type, rng, -3, 3)
        node = create("Power", [a, b])
        check(evaluate(node, [a, b])[0], oracle(np.power, element_type)(a, b), element_type)


def test_special_values_follow_numpy():
    nan, inf = np.nan, np.inf
    a = np.array([1, nan, 3, -7, 7, 1, -1, 0, inf, -0.0], dtype=np.float32)
    b = np.array([nan, 2, 3, 2, -2, 0, 0, 0, 3, 5], dtype=np.float32)
    for op_name, ufunc in [("Maximum", np.maximum), ("Minimum", np.minimum), ("Divide", np.divide),
                           ("FloorMod", np.mod), ("Mod", np.fmod)]:
        with np.errstate(all="ignore"):
            expected = ufunc(a, b)
        actual = evaluate(create(op_name, [a, b]), [a, b])[0]
        np.testing.assert_array_equal(actual, expected, err_msg=op_name)
        # The sign of a zero remainder follows the divisor.
        np.testing.assert_array_equal(np.signbit(actual[expected == 0]), np.signbit(expected[expected == 0]))


@pytest.mark.parametrize("element_type", ["i8", "i32", "i64"])
def test_integer_division_rounding(element_type):
    dtype = DTYPES[element_type]
    lowest = np.iinfo(dtype).min
    a = np.array([7, -7, 7, -7, 5, 0, lowest], dtype=dtype)
    b = np.array([2, 2, -2, -2, 0, 3, -1], dtype=dtype)
    # pythondivision is on unless set: the quotient rounds down, like numpy's //.
    python = create("Divide", [a, b])
    with np.errstate(all="ignore"):
        expected = np.floor_divide(a, b)
    np.testing.assert_array_equal(evaluate(python, [a, b])[0], expected)
    # Without pythondivision the quotient rounds toward zero, like C.
    truncating = create("Divide", [a, b], {"pythondivision": False})
    np.testing.assert_array_equal(evaluate(truncating, [a, b])[0],
                                  np.array([3, -3, -3, 3, 0, 0, lowest], dtype=dtype))


COMPARISONS = {
    "Equal": np.equal,
    "NotEqual": np.not_equal,
    "Less": np.less,
    "LessEqual": np.less_equal,
    "Greater": np.greater,
    "GreaterEqual": np.greater_equal,
}


@pytest.mark.parametrize("op_name", sorted(COMPARISONS))
@pytest.mark.parametrize("element_type", NUMERIC + ["boolean"])
def test_comparisons_match_numpy(op_name, element_type):
    rng = np.random.default_rng(11)
    for shape_a, shape_b in SHAPES:
        # Few distinct values, so that equal pairs occur.
        a = sample(shape_a, element_type, rng, 0, 3)
        b = sample(shape_b, element_type, rng, 0, 3)
        if element_type in REAL:
            a, b = (np.round(x.astype(np.float32)).astype(x.dtype) for x in (a, b))
        node = create(op_name, [a, b])
        assert node.get_output_element_type(0) == Type.boolean
        np.testing.assert_array_equal(evaluate(node, [a, b])[0], COMPARISONS[op_name](a, b))


@pytest.mark.parametrize("op_name, ufunc", [("LogicalAnd", np.logical_and), ("LogicalOr", np.logical_or),
                                            ("LogicalXor", np.logical_xor)])
def test_logical_match_numpy(op_name, ufunc):
    rng = np.random.default_rng(5)
    for shape_a, shape_b in SHAPES:
        a = sample(shape_a, "boolean", rng)
        b = sample(shape_b, "boolean", rng)
        node = create(op_name, [a, b])
        np.testing.assert_array_equal(evaluate(node, [a, b])[0], ufunc(a, b))
    a = sample((3, 4), "boolean", rng)
    np.testing.assert_array_equal(evaluate(create("LogicalNot", [a]), [a])[0],
                                  np.logical_not(a))


@pytest.mark.parametrize("element_type", ["f32", "bf16", "i64", "u8", "boolean"])
@pytest.mark.parametrize("shapes", [((2, 3), (2, 3), (2, 3)), ((2, 1), (3,), ()), ((), (4, 1), (1, 5)),
                                    ((1, 3), (2, 1), (1,))])
def test_select_matches_numpy_where(element_type, shapes):
    rng = np.random.default_rng(2)
    cond = sample(shapes[0], "boolean", rng)
    then_value = sample(shapes[1], element_type, rng)
    else_value = sample(shapes[2], element_type, rng)
    node = create("Select", [cond, then_value, else_value])
    check(evaluate(node, [cond, then_value, else_value])[0], np.where(cond, then_value, else_value),
          element_type)


@pytest.mark.parametrize("shape_a, shape_b", [((2, 3), (4,)), ((2, 3), (3, 2)), ((5,), (0,)), ((2, 1, 3), (4, 2, 1))])
@pytest.mark.parametrize("op_name, element_type", [("Add", "f32"), ("Less", "i32"), ("LogicalAnd", "boolean")])
def test_shapes_numpy_refuses_are_refused(shape_a, shape_b, op_name, element_type):
    with pytest.raises(ValueError):
        np.broadcast_shapes(shape_a, shape_b)
    a = np.zeros(shape_a, dtype=DTYPES[element_type])
    b = np.zeros(shape_b, dtype=DTYPES[element_type])
    text_a = "[" + ",".join(map(str, shape_a)) + "]"
    text_b = "[" + ",".join(map(str, shape_b)) + "]"
    message = f"Argument shapes are inconsistent: {text_a} and {text_b} do not broadcast with auto_broadcast \"numpy\"."
    with pytest.raises(RuntimeError, match=r"While validating node") as error:
        create(op_name, [a, b])
    assert message in str(error.value)


def test_auto_broadcast_attribute():
    a = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    b = np.arange(3, dtype=np.float32).reshape(3, 1)
    # "none" requires equal shapes.
    with pytest.raises(RuntimeError, match=r"\[2,3,4\] and \[3\] do not broadcast with auto_broadcast \"none\""):
        create("Multiply", [a, b[:, 0]], {"auto_broadcast": "none"})
    # "pdpd" places the second operand at the axis, its trailing 1s dropped.
    node = create("Subtract", [a, b], {"auto_broadcast": "pdpd", "auto_broadcast_axis": 1})
    assert node.get_output_partial_shape(0).to_string() == "[2,3,4]"
    np.testing.assert_array_equal(evaluate(node, [a, b])[0], a - b.reshape(1, 3, 1))


def test_dynamic_shapes_take_the_inputs_shape():
    x = parameter([-1, 3], "i32")
    y = parameter([1], "i32")
    node = create("Maximum", [x, y])
    assert node.get_output_partial_shape(0).to_string() == "[?,3]"
    a = np.array([[1, 5, -2], [0, 9, 3]], dtype=np.int32)
    b = np.array([2], dtype=np.int32)
    np.testing.assert_array_equal(evaluate(node, [a, b])[0], np.maximum(a, b))


def test_element_types_must_agree():
    with pytest.raises(RuntimeError, match=r"Arguments do not have the same element type "
                                           r"\(arg0 element type: f32, arg1 element type: i32\)\."):
        create("Add", [np.zeros(2, np.float32), np.zeros(2, np.int32)])
    with pytest.raises(RuntimeError, match=r"Arguments cannot have boolean element type"):
        create("Add", [np.zeros(2, np.bool_)] * 2)
    with pytest.raises(RuntimeError, match=r"Operands for logical operators must have boolean element type"):
        create("LogicalOr", [np.zeros(2, np.float32)] * 2)


def test_model_evaluation_of_a_small_graph():
    x = parameter([-1, 3], "f32")
    y = parameter([3], "f32")
    total = create("Add", [x, y])
    larger = create("Greater", [total, y])
    picked = create("Select", [larger, total, y])
    flipped = create("LogicalNot", [larger])
    model = Model([picked.output(0), flipped.output(0)], [x, y])
    a = np.array([[1, -5, 3], [-4, 5, -6]], dtype=np.float32)
    b = np.array([1, 2, 3], dtype=np.float32)
    outputs = TensorVector()
    assert model.evaluate(outputs, TensorVector([Tensor(a), Tensor(b)]))
    np.testing.assert_array_equal(outputs[0].data, np.where(a + b > b, a + b, b))
    np.testing.assert_array_equal(outputs[1].data, ~(a + b > b))
