import re
import threading

import numpy as np
import pytest

import quorvix as qx
from quorvix import _pyquorvix as core
from quorvix import op

import fixture_libraries as fl
import subgraph_models as sm
from runtime_models import const, parameter, op as make

CORE = qx.Core()

# (trip count, condition, initial acc, limit): counts, conditions and both ends.
LOOP_CASES = [(5, True, 1, 10**9), (100, True, 1, 50), (0, True, 1, 50), (5, False, 1, 50), (-1, True, 3, 500)]


def evaluate(model, inputs):
    outputs = qx.TensorVector([qx.Tensor(o.get_element_type(), qx.Shape([0])) for o in model.outputs])
    model.evaluate(outputs, qx.TensorVector([qx.Tensor(np.array(a)) for a in inputs]))
    return [t.data for t in outputs]


def run_cpu(model, inputs):
    results = CORE.compile_model(model, "CPU").create_infer_request().infer(inputs)
    return [results[i] for i in range(len(model.outputs))]


def assert_all_equal(actual, expected):
    assert len(actual) == len(expected)
    for a, e in zip(actual, expected):
        np.testing.assert_allclose(a, e, rtol=1e-6)


@pytest.mark.parametrize("run", [evaluate, run_cpu], ids=["interpreter", "cpu"])
def test_running_sum_equals_cumsum(run):
    case = sm.running_sum()
    assert case.node.get_num_iterations() == 5
    assert [str(o.get_partial_shape()) for o in case.model.outputs] == ["[5,3]", "[1,3]"]
    assert_all_equal(run(case.model, case.inputs), case.reference(*case.inputs))


@pytest.mark.parametrize("run", [evaluate, run_cpu], ids=["interpreter", "cpu"])
@pytest.mark.parametrize("case", LOOP_CASES)
def test_loop_equals_python_loop(run, case):
    loop = sm.doubling_loop()
    assert loop.node.get_num_iterations() == -1  # trip count and condition are inputs
    inputs = sm.loop_inputs(*case)
    assert_all_equal(run(loop.model, inputs), loop.reference(*inputs))


def test_loop_over_a_sequence_keeps_the_values_of_the_iterations_it_ran():
    # The concatenated output is planned for the sequence's length: a trip count or a condition that
    # stops the loop sooner leaves fewer values. One request runs the cases in turn, each run
    # reusing the output of the one before.
    case = sm.scanning_loop()
    request = CORE.compile_model(case.model, "CPU").create_infer_request()
    for trip, cond, limit in [(-1, True, 1e9), (4, True, 1e9), (-1, True, 10), (-1, True, 1e9), (3, True, 10),
                              (0, True, 10), (-1, False, 10), (-1, True, 1e9)]:
        inputs = [np.array(trip, np.int64), np.array(cond), np.float32([1, 2, 3, 4, 5, 6]), np.float32([0.5]),
                  np.float32([limit])]
        (expected,) = case.reference(*inputs)
        for actual in (evaluate(case.model, inputs)[0], request.infer(inputs)[0]):
            np.testing.assert_array_equal(actual, expected)


@pytest.mark.parametrize("run", [evaluate, run_cpu], ids=["interpreter", "cpu"])
@pytest.mark.parametrize("cond", [True, False])
def test_if_equals_the_chosen_branch(run, cond):
    case = sm.branch()
    inputs = [np.array(cond), np.float32([1, 2, 3])]
    assert_all_equal(run(case.model, inputs), case.reference(*inputs))


def test_known_trip_count_gives_static_shapes():
    x = parameter([1])
    acc = parameter([1])
    body_result = op.Result(make("Add", [acc, const(np.float32([1]))], auto_broadcast="numpy").output(0))
    keep_going = op.Result(op.Constant(np.array(True)).output(0))
    loop = op.loop(op.Constant(np.array(4, np.int64)), op.Constant(np.array(True)))
    loop.set_function(qx.Model([body_result, keep_going], [acc], "body"))
    loop.set_special_body_ports([-1, 1])
    loop.set_merged_input(acc, x.output(0), body_result.output(0))
    every = loop.get_concatenated_slices(body_result.output(0), 0, 1, 1, -1, 0)
    assert loop.get_num_iterations() == 4
    assert str(every.get_partial_shape()) == "[4]"
    model = qx.Model([every], [x], "counted")
    np.testing.assert_array_equal(run_cpu(model, [np.float32([0])])[0], [1, 2, 3, 4])


def test_constant_condition_picks_one_body_for_shapes():
    case = sm.branch()
    node = op.if_op(op.Constant(np.array(False)))
    then_x, else_x = parameter([3]), parameter([2, 3])
    node.set_then_body(qx.Model([op.Result(then_x.output(0))], [then_x], "then"))
    node.set_else_body(qx.Model([op.Result(else_x.output(0))], [else_x], "else"))
    node.set_input(parameter([3]).output(0), then_x, None)
    node.set_input(parameter([2, 3]).output(0), None, else_x)
    node.set_output(node.get_then_body().get_results()[0], node.get_else_body().get_results()[0])
    assert str(node.get_output_partial_shape(0)) == "[2,3]"
    assert [d.input_index for d in node.get_input_descriptions(0)] == [1]
    assert [d.input_index for d in node.get_input_descriptions(1)] == [2]
    assert case.node.get_output_size() == 1


def test_gru_cell_as_tensor_iterator_matches_torch():
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    steps, batch, width, hidden = 6, 2, 4, 5
    cell = torch.nn.GRUCell(width, hidden)
    w_ih, w_hh = cell.weight_ih.detach().numpy(), cell.weight_hh.detach().numpy()
    b_ih, b_hh = cell.bias_ih.detach().numpy(), cell.bias_hh.detach().numpy()
    gate = lambda w, b, k: (const(np.ascontiguousarray(w[k * hidden:(k + 1) * hidden].T)),  # noqa: E731
                            const(np.ascontiguousarray(b[k * hidden:(k + 1) * hidden])))

    def linear(value, w, b, k):
        weight, bias = gate(w, b, k)
        return make("Add", [make("MatMul", [value, weight], transpose_a=False, transpose_b=False), bias],
                    auto_broadcast="numpy")

    x_t, h = parameter([1, batch, width]), parameter([1, batch, hidden])
    add = lambda a, b: make("Add", [a, b], auto_broadcast="numpy")  # noqa: E731
    r = make("Sigmoid", [add(linear(x_t, w_ih, b_ih, 0), linear(h, w_hh, b_hh, 0))])
    z = make("Sigmoid", [add(linear(x_t, w_ih, b_ih, 1), linear(h, w_hh, b_hh, 1))])
    n = make("Tanh", [add(linear(x_t, w_ih, b_ih, 2),
                          make("Multiply", [r, linear(h, w_hh, b_hh, 2)], auto_broadcast="numpy"))])
    # h' = n + z * (h - n)
    h_new = add(n, make("Multiply", [z, make("Subtract", [h, n], auto_broadcast="numpy")], auto_broadcast="numpy"))
    h_result = op.Result(h_new.output(0))

    xs, h0 = parameter([steps, batch, width]), parameter([1, batch, hidden])
    ti = op.tensor_iterator()
    ti.set_body(qx.Model([h_result], [x_t, h], "gru_body"))
    ti.set_sliced_input(x_t, xs.output(0), 0, 1, 1, -1, 0)
    ti.set_merged_input(h, h0.output(0), h_result.output(0))
    model = qx.Model([ti.get_concatenated_slices(h_result.output(0), 0, 1, 1, -1, 0)], [xs, h0], "gru")

    sequence = torch.randn(steps, batch, width)
    state, expected = torch.zeros(batch, hidden), []
    with torch.no_grad():
        for step in sequence:
            state = cell(step, state)
            expected.append(state.numpy())
    actual = run_cpu(model, [sequence.numpy(), np.zeros((1, batch, hidden), np.float32)])[0]
    np.testing.assert_allclose(actual, np.stack(expected), rtol=1e-5, atol=1e-6)


def all_cases():
    loop = sm.doubling_loop()
    branch = sm.branch()
    running = sm.running_sum()
    loop_in = sm.loop_inputs(7, True, 1, 100)
    branch_in = [np.array(False), np.float32([1, 2, 3])]
    return [(running.model, running.inputs, running.reference(*running.inputs)),
            (loop.model, loop_in, loop.reference(*loop_in)),
            (branch.model, branch_in, branch.reference(*branch_in))]


@pytest.mark.parametrize("index", range(3), ids=["tensor_iterator", "loop", "if"])
def test_ir_round_trip(tmp_path, index):
    model, inputs, expected = all_cases()[index]
    qx.serialize(model, tmp_path / "m.xml", tmp_path / "m.bin")
    read = CORE.read_model(tmp_path / "m.xml")
    assert [str(o.get_partial_shape()) for o in read.outputs] == [str(o.get_partial_shape()) for o in model.outputs]
    assert_all_equal(run_cpu(read, inputs), expected)
    # Written again, the file is the same.
    qx.serialize(read, tmp_path / "again.xml", tmp_path / "again.bin")
    assert (tmp_path / "again.xml").read_text() == (tmp_path / "m.xml").read_text()


def test_async_infer_queue_runs_every_kind():
    done, lock = {}, threading.Lock()
    for index, (model, inputs, expected) in enumerate(all_cases()):
        queue = qx.AsyncInferQueue(CORE.compile_model(model, "CPU"), 3)

        def record(request, job):
            with lock:
                done[job] = [request.get_output_tensor(i).data.copy() for i in range(len(expected))]

        queue.set_callback(record)
        for job in range(6):
            queue.start_async(inputs, (index, job))
        queue.wait_all()
        for job in range(6):
            assert_all_equal(done[(index, job)], expected)


def test_cancel_stops_an_endless_loop():
    gate = fl.Gate()
    trip, cond, x = parameter([], sm.I64), parameter([], sm.BOOL), parameter([2])
    value = parameter([2])
    passed = op.Result(make("Gate", [value]).output(0))
    again = op.Result(op.Constant(np.array(True)).output(0))
    loop = op.loop(trip, cond)
    loop.set_function(qx.Model([passed, again], [value], "endless"))
    loop.set_special_body_ports([-1, 1])
    loop.set_merged_input(value, x.output(0), passed.output(0))
    model = qx.Model([loop.get_iter_value(passed.output(0))], [trip, cond, x], "endless")
    request = CORE.compile_model(model, "CPU").create_infer_request()
    gate.close()
    try:
        request.start_async([np.array(-1, np.int64), np.array(True), np.float32([1, 2])])
        assert gate.wait_entered()
        request.cancel()
    finally:
        gate.open()
    with pytest.raises(RuntimeError, match="canceled"):
        request.wait_for(fl.TIMEOUT_S * 1000)


# --- bad input -------------------------------------------------------------------------------

@pytest.mark.parametrize("trip_type, cond_type, message", [
    (qx.Type.f32, qx.Type.boolean, "The trip count must be an integer"),
    (qx.Type.i64, qx.Type.f32, "The execution condition must be boolean"),
])
def test_loop_refuses_wrong_port_types(trip_type, cond_type, message):
    with pytest.raises(RuntimeError, match=message):
        op.loop(parameter([], trip_type), parameter([], cond_type))


def test_if_refuses_a_condition_that_is_not_boolean():
    with pytest.raises(RuntimeError, match="The execution condition must be boolean"):
        op.if_op(parameter([]).output(0))


def test_descriptions_naming_missing_ports_are_refused():
    case = sm.running_sum()
    ti = case.node
    ti.set_input_descriptions([op.util.InvariantInputDescription(0, 5)])
    with pytest.raises(RuntimeError, match="names parameter 5, but the body has 2 parameters"):
        ti.validate_and_infer_types()
    ti.set_input_descriptions([op.util.InvariantInputDescription(9, 0)])
    with pytest.raises(RuntimeError, match="names input 9, but the operation has 2 inputs"):
        ti.validate_and_infer_types()
    ti.set_input_descriptions([])
    ti.set_output_descriptions([op.util.BodyOutputDescription(3, 0)])
    with pytest.raises(RuntimeError, match="names result 3, but the body has 1 results"):
        ti.validate_and_infer_types()


def test_current_iteration_input_must_be_an_integer_scalar():
    counter = parameter([], qx.Type.f32)
    loop = op.loop(parameter([], sm.I64), parameter([], sm.BOOL))
    loop.set_function(qx.Model([op.Result(op.Constant(np.array(True)).output(0))], [counter], "body"))
    loop.set_special_body_ports([0, 0])
    with pytest.raises(RuntimeError, match="The current iteration input must be i32 or i64; it is f32"):
        loop.validate_and_infer_types()


def test_compiling_refuses_a_body_parameter_nothing_feeds():
    case = sm.running_sum()
    case.node.set_input_descriptions(case.node.get_input_descriptions()[:1])
    with pytest.raises(RuntimeError, match="Parameter 1 of body 0 is fed by no input"):
        CORE.compile_model(case.model, "CPU")


def test_body_conditions_must_name_a_boolean_result():
    loop = sm.doubling_loop().node
    for ports, message in [([0, 7], "The body condition output index 7"), ([5, 1], "current iteration input index 5"),
                           ([0, 0], "The body condition output must be boolean")]:
        loop.set_special_body_ports(ports)
        with pytest.raises(RuntimeError, match=message):
            loop.validate_and_infer_types()


@pytest.mark.parametrize("edit, message", [
    ('body_parameter_index="0"', "names parameter 7"),
    ('input_index="1"', "must not be negative"),
])
def test_ir_port_maps_are_checked_on_read(tmp_path, edit, message):
    qx.serialize(sm.running_sum().model, tmp_path / "m.xml", tmp_path / "m.bin")
    text = (tmp_path / "m.xml").read_text()
    assert edit in text
    key = edit.split("=")[0]
    bad = text.replace(edit, f'{key}="7"' if "names" in message else f'{key}="-1"', 1)
    (tmp_path / "m.xml").write_text(bad)
    with pytest.raises(RuntimeError, match=message):
        CORE.read_model(tmp_path / "m.xml")


# --- if_op -----------------------------------------------------------------------------------

def test_if_takes_any_node_as_condition():
    flag = parameter([], qx.Type.boolean)
    comparison = make("Less", [parameter([]), parameter([])], auto_broadcast="numpy")
    for node in [flag, op.Constant(np.array(True)), comparison]:
        from_node = op.if_op(node)
        assert from_node.input_value(0).get_node().get_name() == node.get_name()
    with pytest.raises(TypeError):
        op.if_op(None)
    assert op.if_op().get_input_size() == 0


def test_if_bodies_descriptions_and_repr():
    case = sm.branch()
    node = case.node
    assert isinstance(node.get_then_body(), qx.Model)
    assert node.get_function(1).get_friendly_name() == "else"
    descriptions = [op.util.InvariantInputDescription(1, 0)]
    node.set_input_descriptions(0, descriptions)
    assert node.get_input_descriptions(0)[0] is descriptions[0]
    assert type(node.get_output_descriptions(1)[0]) is op.util.BodyOutputDescription
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        node.set_then_body(node.get_then_body()._Model__model)
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        node.set_function(0, None)
    kept = node.get_output_descriptions(0)
    with pytest.raises(TypeError, match="Incompatible OutputDescription type"):
        node.set_output_descriptions(0, [op.util.BodyOutputDescription(0, 0), op.util.InvariantInputDescription()])
    assert node.get_output_descriptions(0) == kept
    node.friendly_name = "cond_op"
    assert repr(node) == "<if_op: 'cond_op' ([3])>"
    assert node.set_output.__doc__.startswith(
        "set_output(self: quorvix._pyquorvix.op.if_op, then_result: quorvix._pyquorvix.op.Result, ")
    assert "\n            Sets new output from the operation associated with results of each sub-graphs.\n\n" \
        in node.set_output.__doc__
    assert type(op.if_op).__name__ and op.if_op.__doc__ == "quorvix.impl.op.If wraps qx::op::v8::If"


def test_if_set_input_with_one_parameter_feeds_one_body():
    then_x = parameter([3])
    node = op.if_op(parameter([], qx.Type.boolean))
    node.set_then_body(qx.Model([op.Result(then_x.output(0))], [then_x], "then"))
    node.set_input(parameter([3]).output(0), then_x, None)
    assert len(node.get_input_descriptions(0)) == 1 and node.get_input_descriptions(1) == []
    node.set_else_body(qx.Model([op.Result(then_x.output(0))], [then_x], "else"))
    out = node.set_output(node.get_then_body().get_results()[0], node.get_else_body().get_results()[0])
    assert isinstance(out, qx.Output) and out.get_node().get_name() == node.get_name()


# --- loop and tensor_iterator ----------------------------------------------------------------

def test_special_body_ports():
    loop = op.loop()
    loop.set_special_body_ports([0, 1])
    assert loop.get_special_body_ports() == [0, 1]
    for bad in ([1], [0, 1, 2]):
        with pytest.raises(TypeError, match="Invalid SpecialBodyPorts size, it shall contain two parameters: "
                                            "body_condition_output_idx and current_iteration_input_idx."):
            loop.set_special_body_ports(bad)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        loop.set_special_body_ports([0, "x"])
    with pytest.raises(TypeError):
        loop.set_special_body_ports((0, 1))
    assert loop.get_special_body_ports() == [0, 1]


def test_loop_from_nodes_equals_loop_from_outputs():
    trip, cond = parameter([], sm.I64), parameter([], sm.BOOL)
    for loop in (op.loop(trip, cond), op.loop(trip.output(0), cond.output(0))):
        assert [loop.input_value(i).get_node().get_name() for i in range(2)] == [trip.get_name(), cond.get_name()]
    with pytest.raises(TypeError, match="must be a node, not None"):
        op.loop(trip, None)


def test_loop_and_tensor_iterator_members_and_repr():
    case = sm.doubling_loop()
    loop = case.node
    assert not hasattr(loop, "set_body") and not hasattr(loop, "get_body")
    assert not hasattr(op.tensor_iterator(), "set_special_body_ports")
    descriptions = loop.get_input_descriptions()
    assert [type(d).__name__ for d in descriptions] == ["MergedInputDescription", "InvariantInputDescription"]
    loop.set_input_descriptions(descriptions)
    assert loop.get_input_descriptions()[1] is descriptions[1]
    with pytest.raises(RuntimeError, match="concatenates whole iterations only"):
        loop.get_concatenated_slices(loop.get_function().get_results()[0].output(0), 0, 2, 1, -1, 0)
    loop.friendly_name = "my_loop"
    assert repr(loop) == "<loop: 'my_loop' ([1], [?])>"
    ti = sm.running_sum().node
    assert ti.get_body().get_friendly_name() == "running_sum_body"
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        ti.set_body(ti.get_body()._Model__model)
    iterated = ti.get_iter_value(ti.get_body().get_results()[0].output(0))
    assert ti.get_output_descriptions()[-1].iteration == -1
    assert iterated.get_index() == 2
    assert re.fullmatch(r"<tensor_iterator: 'TensorIterator_\d+' \(\)>", repr(op.tensor_iterator()))


@pytest.mark.parametrize("start, stride, end, expected", [
    (0, 1, -1, lambda x: np.cumsum(x, 0)),
    (-1, -1, 0, lambda x: np.cumsum(x[::-1], 0)[::-1]),
    (0, 2, -1, lambda x: np.cumsum(x[::2], 0)),
])
def test_slice_directions_and_strides(start, stride, end, expected):
    x_in, init = parameter([6, 2]), parameter([1, 2])
    row, acc = parameter([1, 2]), parameter([1, 2])
    total = op.Result(make("Add", [row, acc], auto_broadcast="numpy").output(0))
    ti = op.tensor_iterator()
    ti.set_body(qx.Model([total], [row, acc], "body"))
    ti.set_sliced_input(row, x_in.output(0), start, stride, 1, end, 0)
    ti.set_merged_input(acc, init.output(0), total.output(0))
    out = ti.get_concatenated_slices(total.output(0), start, stride, 1, end, 0)
    x = np.arange(12, dtype=np.float32).reshape(6, 2)
    result = run_cpu(qx.Model([out], [x_in, init], "m"), [x, np.zeros((1, 2), np.float32)])[0]
    np.testing.assert_array_equal(result, expected(x))


# --- descriptions ----------------------------------------------------------------------------

def test_description_fields_copies_and_reprs():
    util = op.util
    slice_ = util.SliceInputDescription(0, 1, 0, 1, 1, -1, 0)
    copied = slice_.copy()
    assert type(copied) is util.SliceInputDescription and copied is not slice_
    assert [getattr(copied, f) for f in ("input_index", "body_parameter_index", "start", "stride", "part_size",
                                         "end", "axis")] == [0, 1, 0, 1, 1, -1, 0]
    assert repr(slice_) == repr(copied) == "<SliceInputDescription>"
    assert util.BodyOutputDescription(body_value_index=2, output_index=3).iteration == -1
    assert util.MergedInputDescription(1, 2, 3).body_value_index == 3
    assert util.ConcatOutputDescription(1, 2, 0, 1, 1, -1, 0).output_index == 2
    assert util.InvariantInputDescription().input_index == 0
    assert util.SliceInputDescription().get_type_info().name == "SliceInputDescription"
    with pytest.raises(TypeError):
        util.InvariantInputDescription(-1, 0)
    with pytest.raises(AttributeError):
        slice_.start = 3
    assert util.SliceInputDescription.__doc__ == (
        "quorvix.impl.op.util.SliceInputDescription wraps qx::op::util::SliceInputDescription")


def test_root_descriptions_reach_python_overrides():
    util = op.util
    with pytest.raises(RuntimeError, match=r'Tried to call pure virtual function '
                                           r'"qx::op::util::MultiSubGraphOp::InputDescription::copy"'):
        util.InputDescription().copy()
    other = util.MergedInputDescription(1, 2, 3)

    class Mine(util.InputDescription):
        def copy(self):
            return other

    assert util.InputDescription.copy(Mine()) is other
    assert repr(Mine()) == "<Mine>"

    class Kept(util.BodyOutputDescription):
        pass

    loop, kept = op.loop(), Kept(0, 0)
    loop.set_output_descriptions([kept])
    assert loop.get_output_descriptions()[0] is kept


@pytest.mark.parametrize("items", [[None], [op.util.InputDescription()], [op.util.BodyOutputDescription()]])
def test_input_description_lists_refuse_other_items(items):
    ti = op.tensor_iterator()
    with pytest.raises(TypeError, match="Incompatible InputDescription type, following are supported: "
                                        "SliceInputDescription, MergedInputDescription and "
                                        "InvariantInputDescription."):
        ti.set_input_descriptions([op.util.InvariantInputDescription()] + items)
    assert ti.get_input_descriptions() == []


# --- dictionary visitors ---------------------------------------------------------------------

def test_dict_visitors_read_descriptions_and_ports():
    from quorvix import _testing

    loop = sm.doubling_loop().node
    assert _testing.serialize(loop) == {}
    _testing.deserialize([loop], {
        "input_descriptions": {
            "slice_input_desc": [dict(axis=0, end=-1, part_size=1, stride=1, start=0, body_parameter_idx=1,
                                      input_idx=2)],
            "merged_input_desc": None,
            "invariant_input_desc": (dict(body_parameter_idx=2, input_idx=3),),
        },
        "output_descriptions": {"body_output_desc": [dict(iteration=-1, output_idx=0, body_value_idx=0)]},
        "special_body_ports": {"body_condition_output_idx": 1, "current_iteration_input_idx": -1},
    })
    kinds = [type(d).__name__ for d in loop.get_input_descriptions()]
    assert kinds == ["SliceInputDescription", "InvariantInputDescription"]
    assert loop.get_special_body_ports() == [-1, 1]
    assert len(loop.get_output_descriptions()) == 1
    with pytest.raises(KeyError):
        _testing.deserialize([loop], {"input_descriptions": {"slice_input_desc": [dict(axis=0)]}})
    with pytest.raises(RuntimeError, match="must not be negative"):
        _testing.deserialize([loop], {"input_descriptions": {
            "invariant_input_desc": [dict(body_parameter_idx=-1, input_idx=0)]}})
    _testing.deserialize([loop], {"input_descriptions": {}})
    assert loop.get_input_descriptions() == []
    assert isinstance(loop, core.Node)


def test_none_is_refused_where_a_node_is_needed():
    loop = sm.doubling_loop().node
    value = parameter([1], sm.I64).output(0)
    calls = [lambda: loop.set_invariant_input(None, value), lambda: loop.set_merged_input(None, value, value),
             lambda: loop.set_sliced_input(None, value, 0, 1, 1, -1, 0),
             lambda: sm.branch().node.set_output(None, None)]
    for call in calls:
        with pytest.raises(TypeError, match="must be a node, not None"):
            call()


def test_node_factory_builds_a_tensor_iterator_from_dictionaries():
    x, init = parameter([4, 2]), parameter([1, 2])
    row, acc = parameter([1, 2]), parameter([1, 2])
    total = op.Result(make("Add", [row, acc], auto_broadcast="numpy").output(0))
    slice_ = dict(axis=0, end=-1, part_size=1, stride=1, start=0)
    ti = qx.NodeFactory("opset13").create("TensorIterator", [x.output(0), init.output(0)], {
        "body": {"results": [total], "parameters": [row, acc]},
        "input_descriptions": {
            "slice_input_desc": [dict(slice_, body_parameter_idx=0, input_idx=0)],
            "merged_input_desc": [dict(body_value_idx=0, body_parameter_idx=1, input_idx=1)]},
        "output_descriptions": {"concat_output_desc": [dict(slice_, output_idx=0, body_value_idx=0)]},
    })
    assert type(ti) is op.tensor_iterator and ti.get_num_iterations() == 4
    a = np.arange(8, dtype=np.float32).reshape(4, 2)
    result = run_cpu(qx.Model([ti.output(0)], [x, init], "m"), [a, np.zeros((1, 2), np.float32)])[0]
    np.testing.assert_array_equal(result, np.cumsum(a, 0))
