import threading

import numpy as np
import pytest

import quorvix as qx

import fixture_libraries as fl

X = np.array([[-1, 2, -3], [4, -5, 6]], np.float32)


@pytest.fixture(scope="module")
def gate():
    gate = fl.Gate()
    yield gate
    gate.open()


@pytest.fixture(scope="module")
def compiled(gate):
    return qx.Core().compile_model(fl.gated(), "CPU", {})


@pytest.fixture
def request_(compiled):
    return compiled.create_infer_request()


@pytest.mark.parametrize("call", ["infer", "wait"])
def test_runs_and_waits_release_the_gil(request_, gate, call):
    gate.close()
    if call == "infer":
        assert gate.python_runs_during(lambda: request_.infer(X))
    else:
        request_.start_async(X)
        assert gate.python_runs_during(request_.wait)
    np.testing.assert_array_equal(request_.results[0], np.maximum(X, 0))


def test_wait_for_tells_whether_the_run_ended(request_, gate):
    gate.close()
    request_.start_async(X)
    assert gate.wait_entered()
    assert request_.wait_for(0) is False
    with pytest.raises(RuntimeError, match="Infer Request is busy"):
        request_.get_output_tensor()
    gate.open()
    assert request_.wait_for(fl.TIMEOUT_S * 1000) is True


def test_cancel_stops_the_run_between_operations(request_, gate):
    gate.close()
    request_.start_async(X)
    assert gate.wait_entered()
    request_.cancel()
    gate.open()
    with pytest.raises(RuntimeError, match="canceled"):
        request_.wait()
    np.testing.assert_array_equal(request_.infer(X)[0], np.maximum(X, 0))


def test_callback_gets_its_userdata_on_another_thread(request_):
    seen = []
    request_.set_callback(lambda userdata: seen.append((userdata, threading.get_ident())), "first")
    request_.start_async(X)
    request_.wait()
    request_.start_async(X, "second")
    request_.wait()
    assert [userdata for userdata, _ in seen] == ["first", "second"]
    assert all(thread != threading.get_ident() for _, thread in seen)
    assert request_.userdata == "second"


def test_callback_error_is_raised_by_wait_until_the_next_run(request_):
    failures = [ValueError("callback failed")]

    def callback(userdata):
        if failures:
            raise failures.pop()

    request_.set_callback(callback, None)
    request_.start_async(X)
    with pytest.raises(ValueError, match="callback failed") as first:
        request_.wait()
    with pytest.raises(ValueError) as again:
        request_.wait()
    assert again.value is first.value
    request_.start_async(X)
    request_.wait()
    np.testing.assert_array_equal(request_.results[0], np.maximum(X, 0))


def test_failed_run_reaches_wait_with_the_operation_message():
    request = qx.Core().compile_model(fl.failing("no luck today"), "CPU", {}).create_infer_request()
    called = []
    request.set_callback(called.append, None)
    request.start_async(np.zeros(2, np.float32))
    with pytest.raises(RuntimeError, match="Caught exception: (.|\n)*no luck today"):
        request.wait()
    assert called == []
