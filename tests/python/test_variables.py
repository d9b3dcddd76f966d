import numpy as np
import pytest

import quorvix as qx
from quorvix import op
from quorvix import _testing

from graphs import parameter, result
from runtime_models import const, op as make

Variable, VariableInfo = op.util.Variable, op.util.VariableInfo


def info(variable_id="v", shape=(2,), element_type=qx.Type.f32):
    record = VariableInfo()
    record.variable_id, record.data_shape, record.data_type = variable_id, qx.PartialShape(list(shape)), element_type
    return record


def test_variable_info_fields_and_views():
    record = VariableInfo()
    assert record.variable_id == "" and repr(record) == "<VariableInfo>"
    record = info(shape=(2, 3))
    shape = record.data_shape
    shape[1] = qx.Dimension(7)
    assert record.data_shape == qx.PartialShape([2, 7])
    with pytest.raises(TypeError):
        record.data_shape = None
    with pytest.raises(TypeError):
        record.data_type = "f32"


def test_variable_holds_its_own_copy_of_the_record():
    record = info("state")
    variable = Variable(record)
    record.variable_id = "changed"
    read = variable.info
    read.variable_id = "also changed"
    assert variable.get_info().variable_id == "state" and variable.info is not variable.info
    variable.update(info("updated", (4,)))
    assert variable.info.variable_id == "updated" and variable.info.data_shape == qx.PartialShape([4])
    assert repr(variable) == "<Variable>"
    for bad in (None, "state"):
        with pytest.raises(TypeError):
            Variable(bad)


def test_assign_forms():
    x = parameter((2,))
    variable = Variable(info("shared"))
    first, second = op.assign(x, variable), op.assign(x, variable, "ignored")
    assert _testing.variable_of(first) is _testing.variable_of(second)
    by_id = [op.assign(x, "made"), op.assign(new_value=x, variable_id="made", name="ignored")]
    assert by_id[0].get_variable_id() == "made"
    made = [_testing.variable_of(a) for a in by_id]
    assert made[0] is not made[1]
    assert not made[0].info.data_shape.rank.is_static and made[0].info.data_type == qx.Type.dynamic
    assert by_id[1].friendly_name.startswith("Assign_")
    assert repr(first) == f"<assign: '{first.friendly_name}' ([2])>"
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        op.assign(x.output(0), variable)
    with pytest.raises(TypeError):
        op.assign(variable)
    for bad_value, bad_variable in [(None, variable), (x, None), (None, "id")]:
        with pytest.raises(TypeError):
            op.assign(bad_value, bad_variable)


def test_read_value_forms():
    x = parameter((2,))
    variable = Variable(info("state"))
    for source in (x, x.output(0)):
        node = op.read_value(source, variable)
        assert node.input_value(0).get_node().get_name() == x.get_name()
        assert _testing.variable_of(node) is variable and node.get_variable_id() == "state"
    alone = op.read_value(variable)
    assert alone.get_input_size() == 0 and repr(alone) == f"<read_value: '{alone.friendly_name}' ([2])>"
    for bad in (_testing.as_const(x.output(0)), 3, None):
        with pytest.raises(TypeError, match="Wrong type"):
            op.read_value(bad, variable)
    with pytest.raises(TypeError):
        op.read_value(x, None)
    with pytest.raises(TypeError):
        op.read_value(None)


def accumulator():
    """acc (zeros at first) += x; returns the new acc."""
    variable = Variable(info("acc"))
    x = parameter((2,))
    read = op.read_value(const(np.zeros(2, np.float32)), variable)
    total = make("Add", [read, x], auto_broadcast="numpy")
    return qx.Model([result(total.output(0))], [op.assign(total, variable)], [x], "accumulator")


def test_state_accumulates_across_infer_calls_and_resets():
    compiled = qx.Core().compile_model(accumulator(), "CPU")
    first, second = compiled.create_infer_request(), compiled.create_infer_request()
    x = np.float32([1, 2])
    for step in range(1, 4):
        np.testing.assert_array_equal(first.infer([x])[0], step * x)
    np.testing.assert_array_equal(second.infer([x])[0], x)
    (state,) = first.query_state()
    assert state.name == "acc"
    np.testing.assert_array_equal(state.state.data, 3 * x)
    first.reset_state()
    np.testing.assert_array_equal(first.infer([x])[0], x)
    np.testing.assert_array_equal(second.infer([x])[0], 2 * x)


def test_state_survives_an_ir_round_trip(tmp_path):
    qx.serialize(accumulator(), tmp_path / "acc.xml", tmp_path / "acc.bin")
    request = qx.Core().compile_model(qx.Core().read_model(tmp_path / "acc.xml"), "CPU").create_infer_request()
    x = np.float32([1, 2])
    request.infer([x])
    np.testing.assert_array_equal(request.infer([x])[0], 2 * x)
