import gc
import inspect
import threading
import time
import weakref

import numpy as np
import pytest

import quorvix as qx
from quorvix import _pyquorvix as native

import fixture_libraries as fl
import runtime_models as rm
from call_arguments import X, assert_same_type_error, with_input


@pytest.fixture(scope="module")
def gate():
    gate = fl.Gate()
    yield gate
    gate.open()


def sample(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


# --- construction --------------------------------------------------------------------------------

@pytest.mark.parametrize("hint", ["LATENCY", "THROUGHPUT"])
def test_jobs_zero_takes_the_optimal_number_of_requests(core, mlp, hint):
    compiled = core.compile_model(mlp.model, "CPU", {"PERFORMANCE_HINT": hint})
    queue = qx.AsyncInferQueue(compiled)
    jobs = compiled.get_property("OPTIMAL_NUMBER_OF_INFER_REQUESTS")
    assert jobs >= 1 and len(queue) == jobs
    assert repr(queue) == f"<AsyncInferQueue: {jobs} jobs>"


def test_jobs_zero_needs_a_device_that_reports_the_optimal_number(mlp):
    compiled = fl.gpu_core().compile_model(mlp.model, "GPU")
    with pytest.raises(RuntimeError, match="Can't load network: (.|\n)* Please specify number of infer requests directly!"):
        native.AsyncInferQueue(compiled, 0)
    assert len(native.AsyncInferQueue(compiled, 2)) == 2


def test_new_queue(compiled_mlp):
    queue = native.AsyncInferQueue(compiled_mlp, 3)
    assert len(queue) == 3 and queue.userdata == [None, None, None]
    assert queue.is_ready()
    assert repr(queue) == "<AsyncInferQueue: 3 jobs>"
    # Nothing taken in between: the same idle id twice.
    assert queue.get_idle_request_id() == queue.get_idle_request_id()
    with pytest.raises(TypeError):
        native.AsyncInferQueue(compiled_mlp, -1)


def test_class_and_member_docs():
    cls = native.AsyncInferQueue
    assert cls.__doc__ == ("quorvix.AsyncInferQueue represents a helper that creates a pool of asynchronousInferRequests"
                           " and provides synchronization functions to control flow of a simple pipeline.")
    texts = {
        "__init__": ":param jobs: Number of InferRequests objects in a pool. If 0, jobs number",
        "is_ready": "Returns True if any free request in the pool, otherwise False.",
        "wait_all": "Waits for all InferRequests in a pool to finish scheduled work.",
        "get_idle_request_id": "Function waits for any request to complete and then returns this request's id.",
        "start_async": "GIL is released while waiting for the next available InferRequest.",
        "set_callback": "async_infer_queue.set_callback(f)",
        "__len__": "Number of InferRequests in the pool.",
        "__getitem__": ":return: InferRequests from the pool with given id.",
    }
    for name, text in texts.items():
        assert text in getattr(cls, name).__doc__, name
    assert "list is filled with `None` if the data wasn't passed yet." in cls.userdata.__doc__


# --- results and callbacks -----------------------------------------------------------------------

def test_results_equal_synchronous_ones_and_callbacks_run_elsewhere(compiled_mlp, mlp):
    inputs = [sample(mlp.input_shape, seed) for seed in range(12)]
    expected = [compiled_mlp.create_infer_request().infer(x)[0] for x in inputs]
    queue = qx.AsyncInferQueue(compiled_mlp, 3)
    seen = {}

    def callback(request, userdata):
        seen[userdata] = (threading.get_ident(), request.results[0].copy(), type(request))

    queue.set_callback(callback)
    for index, x in enumerate(inputs):
        queue.start_async(x, index)
    queue.wait_all()
    assert sorted(seen) == list(range(len(inputs)))
    for index, (thread, result, request_type) in seen.items():
        assert thread != threading.get_ident()
        assert request_type is qx.InferRequest
        np.testing.assert_allclose(result, expected[index], rtol=1e-5, atol=1e-5)
    # Each slot keeps the userdata of its last run.
    assert sorted(queue.userdata) == sorted(set(queue.userdata)) and set(queue.userdata) <= set(range(len(inputs)))
    assert queue.is_ready()


@pytest.mark.parametrize("queue_class, request_class", [(qx.AsyncInferQueue, qx.InferRequest),
                                                         (native.AsyncInferQueue, native.InferRequest)])
def test_each_callback_gets_a_request_object_of_its_queue_class(compiled_mlp, mlp, queue_class, request_class):
    queue = queue_class(compiled_mlp, 1)
    seen = []
    queue.set_callback(lambda request, userdata: seen.append(request))
    inputs = [sample(mlp.input_shape, seed) for seed in range(3)]
    for x in inputs:
        queue.start_async(qx.Tensor(x), None)
    queue.wait_all()
    assert [type(request) for request in seen] == [request_class] * 3
    assert len({id(request) for request in seen}) == 3  # a new object per callback, kept alive by `seen`
    expected = compiled_mlp.create_infer_request().infer(inputs[-1])[0]
    for request in seen:  # all drive the pool's one request: its last results
        np.testing.assert_allclose(request.get_output_tensor(0).data, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("queue_class", [qx.AsyncInferQueue, native.AsyncInferQueue])
@pytest.mark.parametrize("keep", [False, True], ids=["dropped", "kept"])
def test_callback_request_objects_over_many_jobs_and_streams(core, mlp, queue_class, keep):
    # An object no caller kept may be handed to a later callback; one kept never is, and every
    # callback reads its own run's results through the object it gets.
    compiled = core.compile_model(mlp.model, "CPU", {"NUM_STREAMS": 3, "INFERENCE_NUM_THREADS": 3})
    queue = queue_class(compiled, 3)
    inputs = [sample(mlp.input_shape, seed) for seed in range(60)]
    got, kept = {}, []

    def callback(request, index):
        got[index] = request.get_output_tensor(0).data.copy()
        if keep:
            kept.append(request)

    queue.set_callback(callback)
    for index, x in enumerate(inputs):
        queue.start_async(qx.Tensor(x), index)
    queue.wait_all()
    assert sorted(got) == list(range(len(inputs)))
    for index, x in enumerate(inputs):
        np.testing.assert_allclose(got[index], mlp.reference(x), rtol=1e-5, atol=1e-5)
    if keep:
        assert len({id(request) for request in kept}) == len(inputs)


def test_callback_request_attributes_do_not_carry_over(compiled_mlp, mlp):
    queue = qx.AsyncInferQueue(compiled_mlp, 1)
    seen = []

    def callback(request, index):
        seen.append(getattr(request, "mark", None))
        request.mark = index

    queue.set_callback(callback)
    for index in range(3):
        queue.start_async(sample(mlp.input_shape, index), index)
        queue.wait_all()
    assert seen == [None, None, None]


def test_callback_request_weakly_referenced_is_never_given_again(compiled_mlp, mlp):
    queue = qx.AsyncInferQueue(compiled_mlp, 1)
    refs = []
    queue.set_callback(lambda request, index: refs.append(weakref.ref(request)))
    for index in range(4):
        queue.start_async(sample(mlp.input_shape, index), index)
        queue.wait_all()
    alive = [ref() for ref in refs if ref() is not None]
    assert len({id(request) for request in alive}) == len(alive)


def test_callback_request_class_follows_the_callback_set(compiled_mlp, mlp):
    queue = native.AsyncInferQueue(compiled_mlp, 1)
    seen = []
    x = qx.Tensor(sample(mlp.input_shape, 0))
    for set_callback in [lambda cb: queue._set_callback(cb, qx.InferRequest), queue.set_callback,
                         lambda cb: queue._set_callback(cb, qx.InferRequest)]:
        set_callback(lambda request, userdata: seen.append(type(request)))
        for _ in range(2):
            queue.start_async(x, None)
            queue.wait_all()
    assert seen == [qx.InferRequest] * 2 + [native.InferRequest] * 2 + [qx.InferRequest] * 2


def test_package_queue_takes_numpy_inputs_of_every_form(core):
    net = rm.two_in_two_out()
    compiled = core.compile_model(net.model, "CPU", {})
    a, b = sample((2, 3), 1), sample((2, 3), 2)
    queue = qx.AsyncInferQueue(compiled, 2)
    results = {}
    queue.set_callback(lambda request, userdata: results.__setitem__(userdata, request.results))
    for form, inputs in {"list": [a, b], "dict": {"a": a, 1: b}, "shared": {0: a, "b": b}}.items():
        queue.start_async(inputs, form, share_inputs=form == "shared")
    queue.wait_all()
    for form in ("list", "dict", "shared"):
        np.testing.assert_allclose(results[form]["sum"], a + b, rtol=1e-6)
        np.testing.assert_allclose(results[form]["product"], a * b, rtol=1e-6)


def start_async_reference(self, inputs=None, userdata=None, share_inputs=False):
    """The signature the package documents for start_async, bound by Python itself: the reference
    for what a call accepts and for the errors of a call it refuses."""


start_async_reference.__qualname__ = "AsyncInferQueue.start_async"

# Calls that start a job: plain ones (the binding's own path), and ones with a flag that is not a
# bool (the package's Python method converts it). Each names its job by its userdata.
ACCEPTED_STARTS = {
    "positional": ((X, "positional"), {}),
    "all positional": ((X, "all positional", True), {}),
    "keywords": ((), {"userdata": "keywords", "inputs": {0: X}}),
    "positional and keywords": (([X],), {"share_inputs": False, "userdata": "positional and keywords"}),
    "int flag": ((X, "int flag", 1), {}),
    "numpy bool flag": ((X,), {"userdata": "numpy bool flag", "share_inputs": np.bool_(True)}),
}


def test_every_accepted_start_runs_its_inputs(compiled_mlp, mlp):
    queue = qx.AsyncInferQueue(compiled_mlp, 2)
    results = {}
    queue.set_callback(lambda request, userdata: results.__setitem__(userdata, request.results[0]))
    inputs = {}
    for seed, (name, (args, kwargs)) in enumerate(ACCEPTED_STARTS.items()):
        inputs[name] = sample(mlp.input_shape, seed)
        args, kwargs = with_input(args, inputs[name]), with_input(kwargs, inputs[name])
        start_async_reference(queue, *args, **kwargs)  # Python takes the call too
        queue.start_async(*args, **kwargs)
    queue.wait_all()
    assert results.keys() == ACCEPTED_STARTS.keys()
    for name, x in inputs.items():
        np.testing.assert_allclose(results[name], mlp.reference(x), rtol=1e-5, atol=1e-5, err_msg=name)


REFUSED_STARTS = {
    "four positional": ((X, None, False, True), {}),
    "inputs twice": ((X,), {"inputs": X}),
    "userdata twice": ((X, 1), {"userdata": 2}),
    "unknown keyword": ((X,), {"share_outputs": True}),
}


@pytest.mark.parametrize(("args", "kwargs"), REFUSED_STARTS.values(), ids=REFUSED_STARTS.keys())
def test_refused_starts_raise_what_python_raises_for_the_signature(compiled_mlp, mlp, args, kwargs):
    queue = qx.AsyncInferQueue(compiled_mlp, 1)
    x = sample(mlp.input_shape, 1)
    args, kwargs = with_input(args, x), with_input(kwargs, x)
    assert_same_type_error(lambda: start_async_reference(queue, *args, **kwargs),
                           lambda: queue.start_async(*args, **kwargs))
    assert_same_type_error(lambda: native.AsyncInferQueue._start_async(queue, x, None, "yes"),
                           lambda: queue.start_async(x, share_inputs="yes"))
    queue.start_async(x)  # the queue is still usable
    queue.wait_all()
    np.testing.assert_allclose(queue[0].results[0], mlp.reference(x), rtol=1e-5, atol=1e-5)


def test_start_async_keeps_its_signature_and_text():
    assert inspect.signature(qx.AsyncInferQueue.start_async) == inspect.signature(start_async_reference)
    assert "on the next idle request" in qx.AsyncInferQueue.start_async.__doc__


def test_one_job_runs_starts_one_after_another(compiled_mlp, mlp):
    queue = qx.AsyncInferQueue(compiled_mlp, 1)
    order = []
    queue.set_callback(lambda request, userdata: order.append(userdata))
    for index in range(5):
        queue.start_async(sample(mlp.input_shape, index), index)
        assert queue.get_idle_request_id() == 0
    queue.wait_all()
    assert order == list(range(5))


def test_concurrent_starts_each_get_a_request_of_their_own(core):
    # Runs that sleep a little keep both producers waiting for idle requests.
    compiled = core.compile_model(fl.sleeping(1), "CPU", {"NUM_STREAMS": 2})
    queue = native.AsyncInferQueue(compiled, 2)
    delivered = []
    queue.set_callback(lambda request, userdata: delivered.append(userdata))
    x = qx.Tensor(np.ones(2, np.float32))
    errors = []

    def producer(first):
        try:
            for index in range(first, first + 25):
                queue.start_async(x, index)
        except Exception as error:  # reported below; a shared request would be "busy"
            errors.append(error)

    threads = [threading.Thread(target=producer, args=(first,)) for first in (0, 100)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(fl.TIMEOUT_S)
    queue.wait_all()
    assert errors == []
    assert sorted(delivered) == list(range(25)) + list(range(100, 125))


def test_requests_of_the_pool(compiled_mlp, mlp):
    queue = qx.AsyncInferQueue(compiled_mlp, 2)
    queue.start_async(sample(mlp.input_shape, 0), "data")
    queue.wait_all()
    first = queue[0]
    assert type(first) is qx.InferRequest
    # The pool keeps userdata itself; a request's own stays None, its latency is the pool's.
    assert first.userdata is None and queue.userdata == ["data", None]
    assert first.latency > 0.0 and first.latency == queue[0].latency
    assert [type(request) for request in queue] == [qx.InferRequest, qx.InferRequest]
    assert [request.latency > 0.0 for request in native.AsyncInferQueue.__iter__(queue)] == [True, False]
    with pytest.raises(IndexError):
        queue[2]
    with pytest.raises(TypeError):
        queue[-1]


def test_set_callback_needs_a_callable(compiled_mlp):
    with pytest.raises(TypeError):
        qx.AsyncInferQueue(compiled_mlp, 1).set_callback(42)
    # The bound method takes its callable by position only.
    with pytest.raises(TypeError):
        native.AsyncInferQueue(compiled_mlp, 1).set_callback(callback=lambda request, userdata: None)


# --- failures ------------------------------------------------------------------------------------

def test_callback_errors_are_raised_by_every_later_flow_control_call(core, gate):
    # Two requests held at the gate, so both run (and both callbacks raise) before any call.
    queue = native.AsyncInferQueue(core.compile_model(fl.gated(), "CPU", {"NUM_STREAMS": 2}), 2)
    calls = []

    def callback(request, userdata):
        calls.append(userdata)
        raise ValueError(f"callback {userdata} failed")

    queue.set_callback(callback)
    x = qx.Tensor(np.ones((2, 3), np.float32))
    gate.close()
    queue.start_async(x, 1)
    queue.start_async(x, 2)
    assert gate.wait_entered(2)
    gate.open()
    with pytest.raises(ValueError, match="callback [12] failed") as first:
        queue.wait_all()
    # The oldest error, again and again; both requests went back to the pool all the same.
    for call in (queue.is_ready, queue.get_idle_request_id, queue.wait_all, lambda: queue.start_async(x, 3)):
        with pytest.raises(ValueError) as again:
            call()
        assert again.value is first.value
    assert sorted(calls) == [1, 2]
    assert [request.wait_for(0) for request in queue] == [True, True]


def test_failed_runs_are_reported_once_and_free_their_request(core):
    compiled = core.compile_model(rm.dynamic_add(), "CPU", {})
    queue = qx.AsyncInferQueue(compiled, 1)
    done = []
    queue.set_callback(lambda request, userdata: done.append((userdata, request.results[0].copy())))
    queue.start_async([np.ones(2, np.float32), np.ones(3, np.float32)], "bad")
    # The next call that waits for the request reports its failure, without a prefix.
    with pytest.raises(RuntimeError) as failure:
        queue.start_async([np.ones(3, np.float32), np.ones(3, np.float32)], "good")
    assert "Caught exception" not in str(failure.value)
    queue.start_async([np.ones(3, np.float32), np.ones(3, np.float32)], "good")
    queue.wait_all()
    assert len(done) == 1 and done[0][0] == "good"
    np.testing.assert_array_equal(done[0][1], [2, 2, 2])


def test_failure_of_an_operation_reaches_wait_all_once(core):
    queue = qx.AsyncInferQueue(core.compile_model(fl.failing("the Fail operation failed"), "CPU", {}), 2)
    queue.start_async(np.zeros(2, np.float32))
    with pytest.raises(RuntimeError, match="the Fail operation failed"):
        queue.wait_all()
    queue.wait_all()
    assert queue.is_ready()


@pytest.mark.parametrize("key, shape, error, match", [
    ("no such input", (4, 8), RuntimeError, "no such input"),
    (2.5, (4, 8), TypeError, "Incompatible key type for tensor named: 2.5"),
    (0, (4, 9), RuntimeError, "does not fit"),
])
def test_inputs_that_cannot_be_set_leave_the_request_idle(compiled_mlp, mlp, key, shape, error, match):
    queue = native.AsyncInferQueue(compiled_mlp, 1)
    with pytest.raises(error, match=match):
        queue.start_async({key: qx.Tensor(np.zeros(shape, np.float32))}, "lost")
    assert queue.is_ready()
    queue.start_async(qx.Tensor(sample(mlp.input_shape, 0)), "kept")
    queue.wait_all()
    assert queue.userdata == ["kept"]


# --- the GIL and lifetimes -----------------------------------------------------------------------

def test_waits_release_the_gil(core, gate):
    queue = qx.AsyncInferQueue(core.compile_model(fl.gated(), "CPU", {}), 1)
    x = np.ones((2, 3), np.float32)
    waits = {
        "start_async": lambda: queue.start_async(x, "second"),  # the pool's only request is busy
        "wait_all": queue.wait_all,
        "get_idle_request_id": queue.get_idle_request_id,
    }
    for name, wait in waits.items():
        gate.close()
        queue.start_async(x, name)
        assert gate.python_runs_during(wait), name
        queue.wait_all()
    np.testing.assert_array_equal(queue[0].results[0], x)


def test_callbacks_run_while_the_caller_waits(core, gate):
    compiled = core.compile_model(fl.gated(), "CPU", {"NUM_STREAMS": 2})
    queue = native.AsyncInferQueue(compiled, 2)
    seen = []
    queue.set_callback(lambda request, userdata: seen.append(userdata))
    x = qx.Tensor(np.ones((2, 3), np.float32))
    gate.close()
    queue.start_async(x, 1)
    queue.start_async(x, 2)
    assert gate.python_runs_during(queue.wait_all, runs=2)
    assert sorted(seen) == [1, 2]


def test_callbacks_run_while_the_caller_runs_python(compiled_mlp, mlp):
    # A callback waits a moment for the caller to wait in the queue; a caller that never does
    # must not hold it back for good.
    queue = qx.AsyncInferQueue(compiled_mlp, 2)
    ran = threading.Event()
    queue.set_callback(lambda request, userdata: ran.set())
    queue.start_async(sample(mlp.input_shape, 0))
    deadline = time.monotonic() + fl.TIMEOUT_S
    while not ran.is_set() and time.monotonic() < deadline:
        sum(range(100))  # Python only: the GIL changes hands only at the interpreter's switches
    assert ran.is_set()
    queue.wait_all()


def test_requests_taken_from_a_queue_outlive_it(compiled_mlp, mlp):
    queue = qx.AsyncInferQueue(compiled_mlp, 2)
    queue.set_callback(lambda request, userdata: None)
    x = sample(mlp.input_shape, 3)
    queue.start_async(x, "data")
    request = queue[0]
    del queue
    gc.collect()
    # Its completion no longer reaches the queue that is gone.
    request.start_async(x)
    request.wait()
    np.testing.assert_allclose(request.results[0], mlp.reference(x), rtol=1e-4, atol=1e-4)
