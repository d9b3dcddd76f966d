"""Node operators build element-wise operations; numbers and arrays become constants first."""

import numpy as np
import pytest

import quorvix as qx

from graphs import parameter


def constant_data(node):
    """The values of a Constant node, as the core hands them out."""
    outputs = qx.TensorVector()
    assert node.evaluate(outputs, qx.TensorVector())
    return outputs[0].data


def operands(node):
    return [node.input_value(i).get_node() for i in range(node.get_input_size())]


def is_constant(node, element_type, value):
    return (
        node.get_type_name() == "Constant"
        and node.get_output_element_type(0) == element_type
        and np.array_equal(constant_data(node), value)
    )


I64 = qx.Type.i64
F64 = qx.Type.f64


@pytest.mark.parametrize(
    "build, operation, constant_first, element_type, value",
    [
        (lambda n: n + 1, "Add", False, I64, 1),
        (lambda n: 1 + n, "Add", True, I64, 1),
        (lambda n: n - True, "Subtract", False, I64, 1),
        (lambda n: 7 - n, "Subtract", True, I64, 7),
        (lambda n: n * np.int32(3), "Multiply", False, I64, 3),
        (lambda n: 2.5 * n, "Multiply", True, F64, 2.5),
        (lambda n: n / np.float64(0.5), "Divide", False, F64, 0.5),
        (lambda n: 1.5 / n, "Divide", True, F64, 1.5),
        # Numpy floating scalars other than float64 stay floating.
        (lambda n: np.float32(2.5) * n, "Multiply", True, F64, 2.5),
        (lambda n: n - np.float16(0.5), "Subtract", False, F64, 0.5),
        # Integers beyond 64 bits become floats.
        (lambda n: n + 2**70, "Add", False, F64, 2.0**70),
    ],
)
def test_numbers_become_scalar_constants(build, operation, constant_first, element_type, value):
    node = parameter(element_type=element_type)
    built = build(node)
    assert isinstance(built, qx.Node) and built.get_type_name() == operation
    assert built.get_type_info().version_id == "opset1"
    first, second = operands(built)
    constant = first if constant_first else second
    assert (second if constant_first else first) is node
    assert is_constant(constant, element_type, value)
    assert constant.get_output_partial_shape(0) == qx.PartialShape([])


def test_node_and_node():
    a, b = parameter(), parameter(shape=(3,))
    for built, operation in [(a + b, "Add"), (a - b, "Subtract"), (a * b, "Multiply"), (a / a, "Divide")]:
        assert built.get_type_name() == operation
        assert built.input_value(0) == a.output(0)
    assert (a - b).input_value(1) == b.output(0)
    assert (a / a).input_value(1) == a.output(0)


def test_augmented_assignment_builds_a_new_node():
    node = original = parameter(element_type=I64)
    node += 1
    assert node is not original and node.input_value(0) == original.output(0)


def test_numpy_broadcasting_is_set():
    built = parameter(shape=(2, 1, 4)) * parameter(shape=(3, 1))
    assert built.get_attributes()["auto_broadcast"] == "numpy"
    assert built.get_output_partial_shape(0) == qx.PartialShape([2, 3, 4])


@pytest.mark.parametrize("shapes", [((2, 3), (4,)), ((2, 3), (3, 2))])
def test_shapes_numpy_refuses_are_refused(shapes):
    with pytest.raises(ValueError):
        np.broadcast_shapes(*shapes)
    with pytest.raises(RuntimeError):
        parameter(shape=shapes[0]) + parameter(shape=shapes[1])


def test_element_types_must_agree():
    with pytest.raises(RuntimeError, match="element type"):
        parameter(element_type=qx.Type.f32) + 1


@pytest.mark.parametrize("other", [[1], (1,), "1", None, {1: 2}])
def test_other_operands_are_not_supported(other):
    node = parameter(element_type=I64)
    for operation in (lambda: node + other, lambda: other - node, lambda: node * other, lambda: other / node):
        with pytest.raises(TypeError):
            operation()
    assert node.__add__(other) is NotImplemented and node.__rtruediv__(other) is NotImplemented


def test_array_on_the_left_goes_through_array_ufunc():
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    node = parameter(shape=(2, 3))
    built = array - node
    assert built.get_type_name() == "Subtract"
    constant, right = operands(built)
    assert right is node
    assert constant.get_output_element_type(0) == qx.Type.f32
    assert constant.get_output_partial_shape(0) == qx.PartialShape([2, 3])
    # The constant shares the array's memory and keeps it alive.
    array[0, 0] = 42
    del array
    np.testing.assert_array_equal(constant_data(constant).ravel(), [42, 1, 2, 3, 4, 5])


def test_array_on_the_right_and_ufunc_calls():
    array = np.ones(3, np.float32)
    node = parameter(shape=(2, 3))
    for built in (node * array, np.multiply(array, node), np.multiply(node, array)):
        first, second = operands(built)
        assert built.get_type_name() == "Multiply"
        assert {first.get_type_name(), second.get_type_name()} == {"Constant", "Parameter"}
    # A call with the node first keeps the node first and takes the array as the other operand.
    first, second = operands(np.subtract(node, array))
    assert first is node and is_constant(second, qx.Type.f32, array)


@pytest.mark.parametrize(
    "array, message",
    [
        (np.ones((3, 2), np.float32).T, "C contiguous"),
        (np.array(["a", "b"]), "String types can be only copied"),
    ],
)
def test_arrays_that_cannot_be_shared(array, message):
    with pytest.raises(RuntimeError, match=message):
        parameter(shape=array.shape) + array


def test_read_only_array_is_refused():
    array = np.ones(3, np.float32)
    array.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        parameter(shape=(3,)) + array


def test_expression_computes_what_numpy_computes():
    x = parameter(shape=(2, 3), element_type=F64)
    y = parameter(shape=(3,), element_type=F64)
    bias = np.array([0.5, -1.0, 2.0])
    expression = (x * 2.0 - y) / (y + bias) + 1.0
    a = np.arange(6, dtype=np.float64).reshape(2, 3)
    b = np.array([1.0, 2.0, 3.0])
    model = qx.Model([expression.output(0)], [x, y])
    outputs = qx.TensorVector()
    assert model.evaluate(outputs, qx.TensorVector([qx.Tensor(a), qx.Tensor(b)]))
    np.testing.assert_allclose(outputs[0].data, (a * 2.0 - b) / (b + bias) + 1.0)


def test_array_ufunc_edges():
    node = parameter(element_type=I64)
    assert node.__array_ufunc__(np.add, "reduce", np.ones(2)) is None
    with pytest.raises(TypeError, match="^Unsupported __array_ufunc__ operation between quorvix.Node and np.array.$"):
        np.maximum(np.ones(2, np.int64), node)
    with pytest.raises(IndexError):
        node.__array_ufunc__(np.add, "__call__")
