import datetime

import numpy as np
import pytest

import quorvix as qx

import runtime_models as rm

Status = qx.ProfilingInfo.Status


# --- ProfilingInfo ------------------------------------------------------------------------------

def test_profiling_info_record():
    assert qx.ProfilingInfo.__doc__ == "quorvix.ProfilingInfo contains performance metrics for single node."
    info = qx.ProfilingInfo()
    assert info.status == Status.NOT_RUN == qx.ProfilingInfo.NOT_RUN
    assert info.real_time == info.cpu_time == datetime.timedelta(0)
    assert info.node_name == info.exec_type == info.node_type == ""
    assert [int(s) for s in (Status.NOT_RUN, Status.OPTIMIZED_OUT, Status.EXECUTED)] == [0, 1, 2]
    assert qx.ProfilingInfo.EXECUTED == Status.EXECUTED
    info.status = Status.EXECUTED
    info.node_name, info.exec_type, info.node_type = "n\u00e9", b"ref", "Add"
    assert (info.status, info.node_name, info.exec_type) == (Status.EXECUTED, "n\u00e9", "ref")
    info.node_type = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        info.node_type


@pytest.mark.parametrize(("value", "expected"), [
    (1.5, datetime.timedelta(seconds=1, microseconds=500000)),
    (90000.0, datetime.timedelta(days=1, seconds=3600)),
    (-0.0000015, datetime.timedelta(microseconds=-1)),
    (datetime.timedelta(days=2, microseconds=7), datetime.timedelta(days=2, microseconds=7)),
])
def test_profiling_times(value, expected):
    info = qx.ProfilingInfo()
    info.real_time = value
    info.cpu_time = value
    assert info.real_time == info.cpu_time == expected


def test_profiling_time_refuses_ints():
    with pytest.raises(TypeError):
        qx.ProfilingInfo().real_time = 2


def test_profiling_repr_names_the_class():
    class Mine(qx.ProfilingInfo):
        pass

    assert repr(qx.ProfilingInfo()) == "<ProfilingInfo>" and repr(Mine()) == "<Mine>"


def test_request_profiling_records(core):
    net = rm.mlp()
    x = np.zeros(net.input_shape, np.float32)
    plain = core.compile_model(net.model, "CPU", {}).create_infer_request()
    plain.infer(x)
    assert plain.get_profiling_info() == []
    request = core.compile_model(net.model, "CPU", {"PERF_COUNT": True}).create_infer_request()
    request.infer(x)
    records = request.profiling_info
    assert records and all(isinstance(r, qx.ProfilingInfo) for r in records)
    # The CPU device runs the Relu inside the product's step: it is reported as optimized out.
    assert {r.node_type for r in records if r.status == Status.EXECUTED} >= {"MatMul"}
    assert {r.node_type for r in records if r.status == Status.OPTIMIZED_OUT} >= {"Relu"}
    assert all(r.real_time >= datetime.timedelta(0) for r in records)
    assert [r.node_name for r in request.get_profiling_info()] == [r.node_name for r in records]


# --- VariableState ------------------------------------------------------------------------------

def test_state_is_kept_across_runs_and_reset(core):
    request = core.compile_model(rm.accumulator(), "CPU", {}).create_infer_request()
    ones = np.ones(2, np.float32)
    for expected in (1, 2, 3):
        np.testing.assert_array_equal(request.infer(ones)[0], [expected] * 2)
    (state,) = request.query_state()
    assert isinstance(state, qx.VariableState) and repr(state) == "<VariableState>"
    assert state.name == "acc"
    np.testing.assert_array_equal(state.state.data, [3, 3])
    assert state.state is not state.state  # a new Tensor on every read
    state.state = qx.Tensor(np.array([10, 20], np.float32))
    np.testing.assert_array_equal(state.state.data, [10, 20])
    np.testing.assert_array_equal(request.infer(ones)[0], [11, 21])
    state.reset()
    np.testing.assert_array_equal(request.infer(ones)[0], [1, 1])
    request.reset_state()
    np.testing.assert_array_equal(request.infer(ones * 2)[0], [2, 2])
    other = core.compile_model(rm.accumulator(), "CPU", {}).create_infer_request()
    np.testing.assert_array_equal(other.infer(ones)[0], [1, 1])  # each request has its own state


def test_state_errors(core):
    request = core.compile_model(rm.accumulator(), "CPU", {}).create_infer_request()
    (state,) = request.query_state()
    for bad in (qx.Tensor(np.zeros(3, np.float32)), qx.Tensor(np.zeros(2, np.int32))):
        with pytest.raises(RuntimeError):
            state.state = bad
    with pytest.raises(TypeError):
        state.state = np.zeros(2, np.float32)
    with pytest.raises(TypeError, match="No constructor defined!"):
        qx.VariableState()
    assert qx.VariableState.__doc__ == "quorvix.VariableState class."
    assert "Gets/sets variable state." in qx.VariableState.state.__doc__
