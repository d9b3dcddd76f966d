import gc

import numpy as np
import pytest

from quorvix import Dimension, Layout, Model, Node, NodeFactory, PartialShape, Shape, Tensor, TensorVector, Type
from quorvix.op import Constant, Parameter, Result

import graphs


def test_parameter_from_shape_or_partial_shape():
    from_shape = Parameter(Type.f32, Shape([1, 3]))
    from_partial = Parameter(Type.f32, PartialShape([1, 3]))
    dynamic = Parameter(Type.i64, PartialShape([-1, (2, 5)]))
    assert isinstance(from_shape, Node)
    assert from_shape.get_partial_shape() == from_partial.get_partial_shape() == PartialShape([1, 3])
    assert from_shape.get_output_partial_shape(0) == PartialShape([1, 3])
    assert dynamic.get_partial_shape() == PartialShape([-1, (2, 5)])
    assert dynamic.get_element_type() == Type.i64 and dynamic.element_type == Type.i64


def test_getters_copy_and_properties_refer_to_the_stored_value():
    p = Parameter(Type.f32, PartialShape([1, 3]))
    copy = p.get_partial_shape()
    copy[0] = Dimension(7)
    assert p.get_partial_shape() == PartialShape([1, 3])

    view = p.partial_shape
    view[0] = Dimension(5)
    assert p.get_partial_shape() == PartialShape([5, 3])
    # No setter ran, so nothing was revalidated: the output still has the old shape.
    assert p.get_output_partial_shape(0) == PartialShape([1, 3])

    # The view keeps the parameter alive.
    del p
    gc.collect()
    assert view == PartialShape([5, 3])


def test_setters_reach_the_parameter_without_revalidation():
    p = Parameter(Type.f32, PartialShape([1, 3]))
    p.set_partial_shape(PartialShape([2, -1]))
    p.set_element_type(Type.i8)
    assert p.get_partial_shape() == PartialShape([2, -1]) and p.get_element_type() == Type.i8
    assert p.get_output_partial_shape(0) == PartialShape([1, 3])
    assert p.get_output_element_type(0) == Type.f32
    p.partial_shape = PartialShape([4])
    p.element_type = Type.u8
    assert p.partial_shape == PartialShape([4]) and p.element_type == Type.u8
    p.validate_and_infer_types()
    assert p.get_output_partial_shape(0) == PartialShape([4])
    assert p.get_output_element_type(0) == Type.u8


@pytest.mark.parametrize("make", [lambda: Parameter(Type.f32, Shape([1, 3, 8, 8])),
                                  lambda: Result(Parameter(Type.f32, Shape([1, 3, 8, 8])).output(0))])
def test_layout_of_parameters_and_results(make):
    node = make()
    assert node.get_layout() == Layout()
    node.set_layout(Layout("NCHW"))
    assert node.get_layout() == Layout("NCHW") and node.layout == Layout("NCHW")
    layout = node.layout
    assert layout is not node.layout
    node.layout = Layout("N...")
    assert node.get_layout() == Layout("N...")


def test_result_reports_the_output_it_marks():
    p = Parameter(Type.i32, PartialShape([2, -1]))
    r = Result(p.output(0))
    assert r.get_output_partial_shape(0) == PartialShape([2, -1])
    assert r.get_output_element_type(0) == Type.i32
    assert r.input_value(0).node.get_friendly_name() == p.get_friendly_name()
    with pytest.raises(TypeError):
        r.get_output_partial_shape(-1)
    with pytest.raises(TypeError):
        r.get_output_element_type(1.0)


def test_reprs():
    p = Parameter(Type.f32, PartialShape([1, -1]))
    p.set_friendly_name("n")
    assert repr(p) == f"<Parameter: 'n' ({PartialShape([1, -1])}, float)>"
    r = Result(p.output(0))
    r.set_friendly_name("out")
    assert repr(r) == f"<Result: 'out' ({PartialShape([1, -1])})>"
    # Parameter's __repr__ takes any node.
    c = Constant(np.zeros(2, dtype=np.int64))
    c.set_friendly_name("k")
    assert Parameter.__repr__(c) == f"<Constant: 'k' ({PartialShape([2])}, int64_t)>"

    class MyParameter(Parameter):
        pass

    class MyResult(Result):
        pass

    assert repr(MyParameter(Type.u8, Shape([1]))).startswith("<MyParameter: '")
    assert repr(MyResult(p.output(0))).startswith("<MyResult: '")


@pytest.mark.parametrize(
    ("cls", "args", "kwargs"),
    [
        (Parameter, (Type.f32, [1, 2]), {}),
        (Parameter, (Type.f32, (1, 2)), {}),
        (Parameter, (Type.f32, "1,2"), {}),
        (Parameter, (np.float32, Shape([1])), {}),
        (Parameter, (None, Shape([1])), {}),
        (Parameter, (), {"element_type": Type.f32, "shape": Shape([1])}),
        (Result, (None,), {}),
        (Result, (), {"output": None}),
    ],
)
def test_arguments_of_a_wrong_kind(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


def test_result_takes_an_output_not_a_node():
    p = Parameter(Type.f32, Shape([1]))
    with pytest.raises(TypeError):
        Result(p)
    with pytest.raises(TypeError):
        Result(graphs.as_const(p.output(0)))
    with pytest.raises(TypeError):
        p.set_partial_shape([1, 2])


def test_class_docs():
    assert Parameter.__doc__ == "quorvix.op.Parameter wraps qx::op::v0::Parameter"
    assert Result.__doc__ == "quorvix.op.Result wraps qx::op::v0::Result"


def test_model_built_from_parameter_constant_and_result():
    x = Parameter(Type.f32, PartialShape([-1, 3]))
    weights = np.array([1.5, -2.0, 0.25], dtype=np.float32)
    w = Constant(weights, shared_memory=True)
    total = NodeFactory("opset13").create("Add", [x.output(0), w.output(0)], {})
    out = Result(total.output(0))
    model = Model([out], [x], "affine")
    del w
    data = np.arange(6, dtype=np.float32).reshape(2, 3)

    def run():
        outputs = TensorVector()
        assert model.evaluate(outputs, TensorVector([Tensor(data)]))
        return outputs[0].data

    np.testing.assert_array_equal(run(), data + weights)
    assert model.get_parameters()[0].get_partial_shape() == PartialShape([-1, 3])
    assert model.get_results()[0].get_output_partial_shape(0) == PartialShape([-1, 3])
    # The model's constant still uses the array's memory.
    weights[0] = 10
    np.testing.assert_array_equal(run(), data + weights)
