import numpy as np
import pytest

import quorvix as qx
from quorvix import _pyquorvix as core
from quorvix import _testing

from graphs import fork, parameter, result

CAST_ERROR = r"Unable to cast Python instance of type"


def variable(variable_id, shape=(2, 3)):
    record = qx.op.util.VariableInfo()
    record.variable_id, record.data_shape, record.data_type = variable_id, qx.PartialShape(list(shape)), qx.Type.f32
    return qx.op.util.Variable(record)


def store(output, var):
    return _testing.store(output, var)


def two_input_model(name="two"):
    """x, y (2x3) -> results rx, ry; tensors named "x" and "y" after the parameters."""
    x, y = parameter(), parameter()
    x.friendly_name, y.friendly_name = "x", "y"
    rx, ry = result(x.output(0)), result(y.output(0))
    return core.Model([rx, ry], [x, y], name), (x, y), (rx, ry)


def fork_model(count=3):
    """x -> fork (`count` outputs) -> one result on output 0; output i > 0 carries the tensor
    name "extra<i>"."""
    x = parameter()
    x.friendly_name = "x"
    node = fork(x.output(0), count)
    node.friendly_name = "fork"
    for i in range(1, count):
        node.output(i).set_names({f"extra{i}"})
    return core.Model([result(node.output(0))], [x], "forked"), x, node


# --- class, construction and naming ---------------------------------------------------------


def test_class_record():
    assert core.Model.__doc__ == "quorvix.Model wraps qx::Model"
    model, _, _ = two_input_model()
    with pytest.raises(AttributeError):
        model.anything = 1


def test_constructor_forms():
    x = parameter()
    node = fork(x.output(0), 2)
    res = result(node.output(0))
    sink_var = variable("v")
    sink = store(node.output(1), sink_var)
    cases = [
        ([res], [x]),
        ([node], [x]),
        (node, [x]),
        ([node.output(0)], [x]),
        ([res], [sink], [x]),
        ([node.output(0)], [sink], [x]),
        ([node.output(0)], [sink.output(0)], [x]),
        ([res], [sink.output(0)], [x]),
        ([node.output(0)], [sink.output(0)], [x], [sink_var]),
        ([res], [sink.output(0)], [x], [sink_var]),
        ([res], [sink], [x], [sink_var]),
        ([node.output(0)], [sink], [x], [sink_var]),
    ]
    for args in cases:
        model = core.Model(*args, "named")
        assert model.friendly_name == "named"
        assert [p.get_name() for p in model.parameters] == [x.get_name()]
        assert model.get_output_size() == 1
        assert model.get_output_op(0).input_value(0).get_node().get_name() == node.get_name()
        has_sinks = len(args) > 2
        assert [s.get_name() for s in model.sinks] == ([sink.get_name()] if has_sinks else [])
        assert len(model.variables) == (1 if has_sinks else 0)
    # Results and variables without sinks.
    state = variable("s")
    for results in ([res], [node.output(0)]):
        assert core.Model(results, [x], [state]).variables[0].get_info().variable_id == "s"


def test_constructor_names_tensors_automatically():
    model, _, _ = fork_model()
    assert model.input("x").get_index() == 0
    assert model.output(0).get_names() == {"fork:0"}


def test_model_from_another_shares_it():
    model, _, _ = two_input_model()
    other = core.Model(model)
    assert other is not model
    assert other._get_raw_address() == model._get_raw_address()
    other.set_friendly_name("shared")
    assert model.get_friendly_name() == "shared"
    with pytest.raises(TypeError, match="factory function returned nullptr"):
        core.Model(None)


@pytest.mark.parametrize(
    "make_args, message",
    [
        (lambda x, r: ([None], [x]), "The result at index 0 is empty."),
        (lambda x, r: ([r], [None]), "The parameter at index 0 is empty."),
        (lambda x, r: (None, [x]), "The result node is empty."),
        (lambda x, r: ([r], [None], [x]), r"(?s)Check 'sink != nullptr' failed.*The sink at index 0 is None\."),
        (lambda x, r: ([r], [], [x], [None]), "The variable at index 0 is empty."),
    ],
)
def test_constructors_refuse_none_items(make_args, message):
    x = parameter()
    with pytest.raises(RuntimeError, match=message):
        core.Model(*make_args(x, result(x.output(0))))


def test_constructor_refuses_a_sink_that_is_no_sink():
    x = parameter()
    res = result(x.output(0))
    other = fork(x.output(0), 1)
    with pytest.raises(RuntimeError, match=f"Node {other.get_name()} is not instance of Sink"):
        core.Model([res], [other], [x])
    with pytest.raises(RuntimeError, match=f"Node {other.get_name()} is not instance of Sink"):
        core.Model([res], [other.output(0)], [x])


def test_assign_sinks_without_variables_take_the_models_variable_of_their_id():
    x = parameter()
    first_var, second_var = variable("v"), variable("v")
    first, second = qx.op.assign(x, first_var), qx.op.assign(x, second_var)
    res = result(x.output(0))

    model = core.Model([res], [first, second], [x])
    assert model.variables == [_testing.variable_of(first)]
    assert _testing.variable_of(second) is _testing.variable_of(first)

    # One Assign whose variable is listed first still takes the other variable of its id.
    reader = _testing.store(x.output(0), first_var)
    lone = qx.op.assign(x, second_var)
    model = core.Model([res], [lone, reader], [x])
    assert model.variables == [first_var] and _testing.variable_of(lone) is first_var

    first, second = qx.op.assign(x, first_var), qx.op.assign(x, variable("v"))
    kept = core.Model([res], [first, second], [x], [first_var, _testing.variable_of(second)])
    assert len(kept.variables) == 2
    assert _testing.variable_of(second) is not first_var

    # Only Assign sinks are reconciled; other sink kinds keep their own variable.
    first, second = store(x.output(0), first_var), store(x.output(0), second_var)
    core.Model([res], [first, second], [x])
    assert _testing.variable_of(second) is second_var


def test_names_clone_and_validation():
    model, x, _ = fork_model()
    assert model.get_name() == model.name and model.name.startswith("Model")
    assert model.get_friendly_name() == "forked"
    model.friendly_name = "renamed"
    assert model.get_friendly_name() == "renamed" and model.name != "renamed"
    unnamed = core.Model([result(x.output(0))], [x])
    assert unnamed.get_friendly_name() == unnamed.get_name()

    copy = model.clone()
    assert type(copy) is core.Model
    assert copy._get_raw_address() != model._get_raw_address()
    assert copy.get_friendly_name() == "renamed"
    assert [op.get_type_name() for op in copy.get_ordered_ops()] == ["Parameter", "Fork", "Result"]
    assert copy.parameters[0].get_name() != x.get_name()

    x.output(0).get_tensor()  # the graph stays usable after validation
    model.validate_nodes_and_infer_types()


def test_repr_lists_inputs_and_outputs():
    model, _, _ = two_input_model("pair")
    x_text = "<ConstOutput: names[x] shape[2,3] type: f32>"
    y_text = "<ConstOutput: names[y] shape[2,3] type: f32>"
    assert repr(model) == f"<Model: 'pair'\ninputs[\n{x_text},\n{y_text}\n]\noutputs[\n{x_text},\n{y_text}\n]>"
    lonely = fork(parameter().output(0), 1)
    empty = core.Model([lonely.output(0)], [lonely.input_value(0).get_node()], "none")
    assert repr(empty).count(",\n") == 0


# --- ports and operations -------------------------------------------------------------------


def test_ports():
    model, x, node = fork_model()
    for port in (model.input(), model.input(0), model.input("x")):
        assert type(port) is qx.Output
        assert port.get_node().get_name() == x.get_name()
    for port in (model.output(), model.output(0), model.output("fork:0")):
        assert type(port) is qx.Output
        assert port.get_node().input_value(0).get_node().get_name() == node.get_name()
    assert [p.get_node().get_name() for p in model.inputs] == [x.get_name()]
    assert len(model.outputs) == 1
    with pytest.raises(TypeError):
        model.input(-1)
    with pytest.raises(RuntimeError):
        model.input(3)

    assert model.get_output_element_type(0) == qx.Type.f32
    assert model.get_output_shape(0) == qx.Shape([2, 3])
    assert model.get_output_partial_shape(0) == qx.PartialShape([2, 3])
    assert model.get_output_op(0).get_type_name() == "Result"
    assert [op.get_type_name() for op in model.get_ops()] == ["Parameter", "Fork", "Result"]
    assert not model.is_dynamic() and not model.dynamic
    model.reshape([-1, 3])
    assert model.is_dynamic() and model.dynamic


@pytest.mark.parametrize(
    "outputs",
    [
        lambda node: "extra1",
        lambda node: ["extra1"],
        lambda node: node.output(1),
        lambda node: ("fork", 1),
        lambda node: [("fork", 1)],
    ],
)
def test_add_outputs_forms(outputs):
    model, _, node = fork_model()
    added = model.add_outputs(outputs(node))
    assert len(added) == 1 and type(added[0]) is qx.Output
    assert model.get_output_size() == 2
    assert model.outputs[1].get_node().input_value(0).get_index() == 1


def test_add_outputs_failures():
    model, _, node = fork_model(count=4)
    assert model.add_outputs([]) == []
    with pytest.raises(TypeError, match=r"^Incorrect type of a value to add as output at index 2\.$"):
        model.add_outputs(["extra1", node.output(2), 1.5, "extra3"])
    assert model.get_output_size() == 3
    with pytest.raises(TypeError, match=r"^Incorrect type of a value to add as output\.$"):
        model.add_outputs(1)
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        model.add_outputs((None, "not an index"))
    with pytest.raises(IndexError):
        model.add_outputs([("fork",)])
    with pytest.raises(RuntimeError):
        model.add_outputs("no such tensor")
    assert model.get_output_size() == 3


# --- parameters, results, sinks and variables -----------------------------------------------


def test_parameters_and_results():
    model, (x, y), (rx, ry) = two_input_model()
    assert model.get_parameter_index(y) == 1
    assert model.get_parameter_index(parameter()) == -1
    assert [r.get_name() for r in model.get_results()] == [rx.get_name(), ry.get_name()]
    assert model.get_result_index(ry) == 1
    assert model.get_result_index(ry.output(0)) == 1
    assert model.get_result_index(_testing.as_const(rx.output(0))) == 0
    assert model.get_result_index(result(x.output(0))) == -1

    model.remove_result(rx)
    assert model.result.get_name() == model.get_result().get_name() == ry.get_name()
    model.add_results([rx])
    assert model.get_result_index(rx) == 1
    with pytest.raises(RuntimeError):
        model.get_result()

    z = parameter()
    model.replace_parameter(0, z)
    assert model.get_parameter_index(z) == 0 and model.get_parameter_index(x) == -1
    assert rx.input_value(0).get_node().get_name() == z.get_name()
    model.remove_parameter(y)
    assert [p.get_name() for p in model.parameters] == [z.get_name()]
    model.add_parameters([y])
    assert model.get_parameter_index(y) == 1
    with pytest.raises(RuntimeError):
        model.add_parameters([None])


def test_sinks():
    x = parameter()
    res = result(x.output(0))
    first, second = qx.op.assign(x, variable("a")), qx.op.assign(x, variable("b"))
    other_kind = store(x.output(0), variable("c"))
    model = core.Model([res], [first, other_kind], [x])
    assert [s.get_name() for s in model.get_sinks()] == [first.get_name(), other_kind.get_name()]

    assert model.get_sink_index(first) == 0
    assert model.get_sink_index(first.output(0)) == 0
    assert model.get_sink_index(_testing.as_const(first.output(0))) == 0
    assert model.get_sink_index(other_kind) == 1
    assert model.get_sink_index(second) == -1
    assert model.get_sink_index(res) == -1
    # Ports count as sinks only when their node is an Assign.
    for port in (res.output(0), other_kind.output(0), _testing.as_const(other_kind.output(0))):
        with pytest.raises(TypeError, match=r"^Incorrect argument type\. Output sink node is expected as argument\.$"):
            model.get_sink_index(port)
    with pytest.raises(TypeError, match=r"^Incorrect argument type\. Sink node is expected as argument\.$"):
        model.get_sink_index(1)

    # add_sinks takes a list of Assign operations only.
    with pytest.raises(TypeError):
        model.add_sinks((second,))
    for refused in ([second, x], [other_kind]):
        with pytest.raises(RuntimeError, match=CAST_ERROR):
            model.add_sinks(refused)
    with pytest.raises(RuntimeError, match=r"(?s)Check 'sink_cpp != nullptr' failed.*The sink at index 0 is None\."):
        model.add_sinks([None])
    assert len(model.sinks) == 2
    model.add_sinks([second])
    assert model.get_sink_index(second) == 2

    # A node that is not a sink is refused, as is any other object.
    for not_a_sink in (res, 1, None):
        with pytest.raises(TypeError, match=r"^Incorrect argument type\. Sink node is expected as an argument\.$"):
            model.remove_sink(not_a_sink)
    model.remove_sink(first)
    assert [s.get_name() for s in model.sinks] == [other_kind.get_name(), second.get_name()]


def test_variables():
    x = parameter()
    state = variable("state")
    model = core.Model([result(x.output(0))], [x], [state])
    assert model.get_variable_by_id("state") is state
    assert model.get_variable_by_id("missing") is None
    extra = variable("extra")
    model.add_variables([extra])
    assert [v.get_info().variable_id for v in model.get_variables()] == ["state", "extra"]
    model.remove_variable(state)
    assert model.variables == [extra]
    with pytest.raises(TypeError):
        model.get_variable_by_id(variable_id="extra")


# --- reshape --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape",
    [[4, -1, (1, 8)], (4, -1, (1, 8)), "[4,?,1..8]", qx.PartialShape("[4,?,1..8]")],
)
def test_reshape_with_one_shape(shape):
    x = parameter((1, 2, 3))
    model = core.Model([result(x.output(0))], [x])
    model.reshape(shape)
    assert model.get_output_partial_shape(0) == qx.PartialShape("[4,?,1..8]")


def test_reshape_by_port_keys():
    model, (x, y), _ = two_input_model()
    for key in (0, "x", model.input(0)):
        model.reshape({key: [7, 3]})
        assert model.get_output_partial_shape(0) == qx.PartialShape([7, 3])
        model.reshape({key: [2, 3]})
    # The first entry that names a port wins.
    model.reshape({1: [5, 3], "y": [9, 3]})
    assert model.get_output_partial_shape(1) == qx.PartialShape([5, 3])
    model.reshape({})
    assert model.get_output_partial_shape(1) == qx.PartialShape([5, 3])


def test_reshape_variables():
    x = parameter()
    state = variable("state")
    model = core.Model([result(x.output(0))], [store(x.output(0), state)], [x], [state])
    model.reshape([4, 3], {"state": "[4,3]"})
    assert state.get_info().data_shape == qx.PartialShape([4, 3])


@pytest.mark.parametrize(
    "args, error, message",
    [
        (({1.5: [1, 2]},), TypeError,
         r"^Incorrect key type <class 'float'> to reshape a model, expected keys as quorvix.Output, int or str\.$"),
        (({0: 1.5},), TypeError,
         r"^Incorrect value type <class 'float'> to reshape a model, expected values as quorvix.PartialShape, "
         r"str, list or tuple\.$"),
        (({-1: [1, 2]},), RuntimeError, CAST_ERROR),
        (([2, 3], {1: [2]}), TypeError, r"^Incorrect key type <class 'int'>"),
        (([2, 3], {"v": 1.5}), TypeError, r"^Incorrect value type <class 'float'>"),
        (([2, 3], [1]), TypeError, "incompatible function arguments"),
        (("[2,",), RuntimeError, None),
        (({"nope": [2, 3]},), RuntimeError, None),
    ],
)
def test_reshape_failures_leave_the_model(args, error, message):
    model, _, _ = two_input_model()
    with pytest.raises(error, match=message):
        model.reshape(*args)
    assert model.get_output_partial_shape(0) == qx.PartialShape([2, 3])


def test_reshape_refuses_a_const_output_key():
    model, _, _ = two_input_model()
    with pytest.raises(TypeError, match=r"^Incorrect key type <class '.*ConstOutput'>"):
        model.reshape({_testing.as_const(model.input(0)): [2, 3]})


# --- runtime information --------------------------------------------------------------------


def test_rt_info_by_key_and_path():
    model, _, _ = fork_model()
    model.set_rt_info("value", "key")
    assert model.get_rt_info("key").astype(str) == "value"
    assert model.has_rt_info("key") and model.has_rt_info(["key"])
    assert "key" in list(model.rt_info.keys())

    model.set_rt_info(7, ["outer", "inner"])
    assert model.get_rt_info(["outer", "inner"]).astype(int) == 7
    assert model.has_rt_info(["outer", "inner"])
    assert not model.has_rt_info("inner")
    assert model.has_rt_info("outer")

    with pytest.raises(RuntimeError, match="Cannot get runtime attribute. Path to runtime attribute is incorrect."):
        model.get_rt_info("missing")
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        model.has_rt_info(["outer", 1])
    for member, args in (("get_rt_info", (("key",),)), ("has_rt_info", (("key",),)), ("set_rt_info", (1, ("k",)))):
        with pytest.raises(TypeError):
            getattr(model, member)(*args)


def test_rt_info_map_is_a_view_of_the_model():
    model, _, _ = fork_model()
    view = model.get_rt_info()
    assert model.rt_info is view
    view["written"] = "through the view"
    assert model.get_rt_info("written").astype(str) == "through the view"
    assert model.rt_info["written"].astype(str) == "through the view"
    del model
    assert view["written"].astype(str) == "through the view"


# --- the package's Model and the batch functions --------------------------------------------


def test_package_model_wraps_the_bound_one():
    bound, (x, _), _ = two_input_model("pkg")
    model = qx.Model(bound)
    assert model._Model__model is bound
    assert qx.Model(model)._Model__model is bound
    assert model.get_friendly_name() == "pkg"
    model.friendly_name = "renamed"
    assert bound.friendly_name == "renamed"
    assert repr(model) == repr(bound)
    assert "reshape" in dir(model)
    built = qx.Model([result(x.output(0))], [x], "built")
    assert isinstance(built._Model__model, core.Model)
    copy = model.clone()
    assert isinstance(copy, qx.Model)
    assert copy._get_raw_address() != model._get_raw_address()


def test_batch_by_layout_or_first_axis():
    x, y = parameter((3, 8)), parameter((8, 3))
    model = qx.Model([result(x.output(0)), result(y.output(0))], [x, y])
    with pytest.raises(RuntimeError, match="does not match the batch of the other inputs"):
        qx.get_batch(model)
    qx.layout_helpers.set_layout(y.output(0), qx.Layout("CN"))
    for batch in (qx.get_batch(model), qx.get_batch(model._Model__model)):
        assert batch == qx.Dimension(3)

    qx.set_batch(model, 5)
    assert y.get_partial_shape() == qx.PartialShape([8, 5])
    assert x.get_partial_shape() == qx.PartialShape([3, 8])
    qx.set_batch(model, qx.Dimension(2, 6))
    assert qx.get_batch(model) == qx.Dimension(2, 6)
    qx.set_batch(model)
    assert qx.get_batch(model) == qx.Dimension()
    with pytest.raises(TypeError):
        qx.set_batch(model, 2.0)


@pytest.mark.parametrize(
    "argument, error, message",
    [
        ("bound", TypeError, "Incompatible `model` argument. Please provide a valid quorvix.Model instance."),
        (1, TypeError, "Incompatible `model` argument."),
        ("empty", AttributeError, "Invalid quorvix.Model instance. It cannot be None."),
        ("foreign", RuntimeError, CAST_ERROR),
    ],
)
def test_model_arguments_must_be_package_models(argument, error, message):
    bound, _, _ = two_input_model()
    if argument == "bound":
        argument = bound
    elif argument in ("empty", "foreign"):
        wrapper = qx.Model(bound)
        wrapper._Model__model = None if argument == "empty" else object()
        argument = wrapper
    with pytest.raises(error, match=message):
        qx.set_batch(argument, 1)


def test_model_property_holds_the_bound_model():
    bound, _, _ = two_input_model()
    key, value = qx.properties.hint.model(bound)
    assert key == "MODEL_PTR"
    held = value.value
    assert type(held) is core.Model and held._get_raw_address() == bound._get_raw_address()
    assert _testing.property_types({"MODEL_PTR": qx.Model(bound)}) == {
        "MODEL_PTR": "std::shared_ptr<qx::Model const>"
    }


# --- evaluation -----------------------------------------------------------------------------


def test_evaluate_writes_the_results_into_the_output_tensors():
    model, _, _ = fork_model()
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    outputs = qx.TensorVector([qx.Tensor(qx.Type.f32, qx.Shape([2, 3]))])
    context = qx.RTMap()
    assert model.evaluate(outputs, qx.TensorVector([qx.Tensor(data)]), context) is True
    np.testing.assert_array_equal(outputs[0].data, data)
    assert len(list(context.keys())) == 0

    empty = qx.TensorVector()
    model.evaluate(empty, qx.TensorVector([qx.Tensor(data + 1)]))
    np.testing.assert_array_equal(empty[0].data, data + 1)

    with pytest.raises(RuntimeError):
        model.evaluate(qx.TensorVector(), qx.TensorVector())
    with pytest.raises(TypeError):
        model.evaluate([], [qx.Tensor(data)])
