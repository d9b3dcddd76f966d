import pytest

import quorvix as qx
# Registers the test operations with the opsets, which are built when a factory first needs one.
from quorvix import _testing

from graphs import parameter

CAST_ERROR = r"Unable to cast Python instance of type"


def test_class_and_repr():
    assert qx.NodeFactory.__doc__ == "NodeFactory creates Meshtra nodes"
    assert repr(qx.NodeFactory()) == "<NodeFactory>"

    class Derived(qx.NodeFactory):
        pass

    assert repr(Derived("opset8")) == "<Derived>"


def test_opsets_by_name():
    # The default factory creates what opset13 introduced, and nothing newer.
    for factory in (qx.NodeFactory(), qx.NodeFactory("opset13"), qx.NodeFactory("OpSet13")):
        assert factory.create("Since13").get_type_name() == "Since13"
        with pytest.raises(RuntimeError, match="Couldn't create operation: Since14"):
            factory.create("Since14")
    assert qx.NodeFactory("OPSET14").create("Since14").get_type_name() == "Since14"
    with pytest.raises(RuntimeError, match="Couldn't create operation: Since13"):
        qx.NodeFactory("opset12").create("Since13")
    for name in ("opset8 ", "opset99", "", "8"):
        with pytest.raises(RuntimeError, match="Unsupported opset version requested."):
            qx.NodeFactory(name)


def test_create_with_inputs_and_attributes():
    factory = qx.NodeFactory("opset8")
    param = factory.create("Parameter", [], {"shape": qx.PartialShape([1, 2]), "element_type": qx.Type.i64})
    assert type(param).__name__ == "Parameter"
    assert param.get_output_partial_shape(0) == qx.PartialShape([1, 2])
    assert param.get_output_element_type(0) == qx.Type.i64

    res = factory.create("Result", [param.output(0)], {"unvisited": 1})
    assert type(res).__name__ == "Result"
    assert res.input_value(0).get_node() is param
    assert res.get_output_partial_shape(0) == qx.PartialShape([1, 2])

    # Attributes missing from the dict keep their defaults.
    probe = factory.create("AttrProbe", [], {"i8": 3, "element_type": "f16"})
    attributes = _testing.serialize(probe)
    assert attributes["i8"] == 3 and attributes["i16"] == -300
    assert probe.get_output_element_type(0) == qx.Type.f16


def test_create_from_a_name_only_leaves_the_operation_as_made():
    param = qx.NodeFactory().create("Parameter")
    assert param.get_input_size() == 0 and param.get_output_size() == 0
    assert _testing.serialize(param)["element_type"] == "dynamic"


@pytest.mark.parametrize("create", [
    lambda f: f.create("Nope"),
    lambda f: f.create("Nope", [], {}),
    lambda f: f.create("parameter", [], {}),
])
def test_unknown_types(create):
    with pytest.raises(RuntimeError, match="Couldn't create operation: "):
        create(qx.NodeFactory())


def test_creation_failures():
    factory = qx.NodeFactory()
    x = parameter()
    with pytest.raises(RuntimeError, match="No AttributeVisitor support for accessing attribute named: shape"):
        factory.create("Parameter", [], {"shape": [1, 2]})
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        factory.create("Parameter", [], {"element_type": 5})
    with pytest.raises(RuntimeError, match="Result takes one input; it has 2."):
        factory.create("Result", [x.output(0), x.output(0)], {})
    with pytest.raises(TypeError):
        factory.create("Result", [x], {})
    with pytest.raises(TypeError):
        factory.create("Result", [x.output(0)], [("a", 1)])


def test_variables_are_shared_within_one_factory():
    x = parameter()
    factory, other = qx.NodeFactory(), qx.NodeFactory()
    first = factory.create("Store", [x.output(0)], {"variable_id": "v"})
    second = factory.create("Store", [x.output(0)], {"variable_id": "v"})
    third = other.create("Store", [x.output(0)], {"variable_id": "v"})
    assert _testing.variable_of(first) is _testing.variable_of(second)
    assert _testing.variable_of(third) is not _testing.variable_of(first)
    assert _testing.variable_of(third).get_info().variable_id == "v"


def test_constants_are_refused():
    factory = qx.NodeFactory()
    with pytest.raises(RuntimeError, match="Currently NodeFactory doesn't support Constant node: Constant"):
        factory.create("Constant")
    with pytest.raises(RuntimeError, match="Currently NodeFactory doesn't support Constant operation: Constant"):
        factory.create("Constant", [], {})
