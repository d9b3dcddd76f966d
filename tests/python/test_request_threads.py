"""Requests shared by threads, flow control from the queue's own callback, and runs still going
when the interpreter exits. Threads meet at barriers; every wait has a timeout."""

import gc
import subprocess
import sys
import textwrap
import threading
import weakref
from pathlib import Path

import numpy as np
import pytest

import quorvix as qx
import runtime_models as rm

THREADS = 8
ROUNDS = 40
BUSY = "Infer Request is busy"


def inputs_of(net, count):
    rng = np.random.default_rng(7)
    return [rng.standard_normal(net.input_shape).astype(np.float32) for _ in range(count)]


def hammer(work, count=THREADS):
    """Runs work(i) on `count` threads that start together; returns what each raised, if anything."""
    barrier = threading.Barrier(count, timeout=60)
    errors = [None] * count

    def run(i):
        try:
            barrier.wait()
            work(i)
        except Exception as error:  # noqa: BLE001 - reported to the test
            errors[i] = error

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
        assert not thread.is_alive()
    return errors


@pytest.mark.parametrize("call", ["infer", "_infer_single", "start_async"])
def test_one_request_shared_by_threads_is_busy_or_right(compiled_mlp, mlp, call):
    request = compiled_mlp.create_infer_request()
    data = inputs_of(mlp, THREADS)
    outcomes = {"right": 0, "busy": 0}

    def work(i):
        for _ in range(ROUNDS):
            try:
                if call == "infer":
                    result = request.infer({0: data[i]})[0]
                elif call == "_infer_single":
                    result = request.infer(data[i])[0]
                else:
                    request.start_async({0: data[i]})
                    request.wait()
                    continue
            except RuntimeError as error:
                assert BUSY in str(error)
                outcomes["busy"] += 1
                continue
            np.testing.assert_allclose(result, mlp.reference(data[i]), rtol=1e-4, atol=1e-4)
            outcomes["right"] += 1

    assert hammer(work) == [None] * THREADS
    if call != "start_async":
        assert outcomes["right"] > 0


def test_compiled_model_called_from_threads_gives_right_answers(compiled_mlp, mlp):
    data = inputs_of(mlp, THREADS)
    wrong = []

    def work(i):
        for _ in range(ROUNDS):
            result = compiled_mlp(data[i])[0]
            if not np.allclose(result, mlp.reference(data[i]), rtol=1e-4, atol=1e-4):
                wrong.append(i)

    assert hammer(work) == [None] * THREADS
    assert wrong == []


def test_compiled_model_keeps_one_request_for_one_thread(compiled_mlp, mlp):
    x = inputs_of(mlp, 1)[0]
    first = compiled_mlp(x, share_outputs=True)[0]
    second = compiled_mlp(x * 2, share_outputs=True)[0]
    # Views of the same request's output: the second call wrote where the first result lives.
    np.testing.assert_allclose(first, second)


def test_requests_of_one_stream_copy_large_arrays_on_its_threads_from_threads_at_once(core):
    # Requests of one stream copy their inputs and results (512 KB each: on several threads) on the
    # threads their runs take, while other requests of the stream run there: from Python threads
    # and from an async queue at once, every result is its own run's.
    compiled = core.compile_model(rm.two_in_two_out((2, 65536)).model, "CPU",
                                  {"INFERENCE_NUM_THREADS": 4, "NUM_STREAMS": 1})
    rng = np.random.default_rng(3)
    data = [rng.standard_normal((2, 65536)).astype(np.float32) for _ in range(THREADS + 1)]
    queue = qx.AsyncInferQueue(compiled, 3)
    wrong = []

    def check(results, x):
        for got, want in zip(results, (x + data[-1], x * data[-1])):
            if not np.array_equal(got, want):
                wrong.append(float(np.abs(got - want).max()))

    queue.set_callback(lambda request, i: check([request.get_output_tensor(k).data for k in (0, 1)], data[i]))

    def work(i):
        request = compiled.create_infer_request()
        for _ in range(ROUNDS // 4):
            if i == 0:
                for j in range(THREADS):
                    queue.start_async([data[j], data[-1]], j)
            check(request.infer([data[i], data[-1]]).to_tuple(), data[i])

    assert hammer(work) == [None] * THREADS
    queue.wait_all()
    assert wrong == []


# --- flow control from the queue's own callback ---------------------------------------------

FLOW_CONTROL = {
    "wait_all": lambda queue, x: queue.wait_all(),
    "get_idle_request_id": lambda queue, x: queue.get_idle_request_id(),
    "start_async": lambda queue, x: queue.start_async(x),
}


@pytest.mark.parametrize("call", FLOW_CONTROL)
def test_flow_control_in_the_callback_raises_instead_of_waiting(compiled_mlp, mlp, call):
    queue = qx.AsyncInferQueue(compiled_mlp, 1)  # one request: none is idle inside its callback
    x = inputs_of(mlp, 1)[0]
    seen = []
    done = threading.Event()

    def callback(request, userdata):
        try:
            FLOW_CONTROL[call](queue, x)
        except RuntimeError as error:
            seen.append(str(error))
        finally:
            done.set()

    queue.set_callback(callback)
    queue.start_async(x)
    assert done.wait(60)
    queue.wait_all()
    assert len(seen) == 1 and "from the queue's own callback" in seen[0]


def test_start_async_in_the_callback_runs_when_a_request_is_idle(compiled_mlp, mlp):
    queue = qx.AsyncInferQueue(compiled_mlp, 2)
    x = inputs_of(mlp, 1)[0]
    results = []
    done = threading.Event()

    def callback(request, userdata):
        results.append(request.get_output_tensor().data.copy())
        if userdata == "first":
            queue.start_async(x, "second")
        else:
            done.set()

    queue.set_callback(callback)
    queue.start_async(x, "first")
    assert done.wait(60)
    queue.wait_all()
    assert len(results) == 2
    np.testing.assert_allclose(results[1], mlp.reference(x), rtol=1e-4, atol=1e-4)


# --- Python state of the core's callback threads ---------------------------------------------

class Witness:
    """Stored in a threading.local by callbacks: alive while its thread's Python state is."""


def test_callback_threads_keep_their_python_state_until_they_end(core, mlp):
    local = threading.local()
    x = inputs_of(mlp, 1)[0]

    def run_callbacks(compiled, jobs):
        queue = qx.AsyncInferQueue(compiled, jobs)
        seen = []

        def callback(request, userdata):
            if not hasattr(local, "witness"):
                local.witness = Witness()
            seen.append(local.witness)

        queue.set_callback(callback)
        for _ in range(4 * jobs):
            queue.start_async({0: x})
        queue.wait_all()
        return seen

    first = core.compile_model(mlp.model, "CPU", {"NUM_STREAMS": 2, "PERFORMANCE_HINT": "THROUGHPUT"})
    seen = run_callbacks(first, 2)
    witnesses = {id(w): w for w in seen}
    # The core runs the callbacks on its stream threads: fewer witnesses than callbacks, each
    # kept from one callback of its thread to the next.
    assert len(witnesses) < len(seen)
    refs = [weakref.ref(w) for w in witnesses.values()]
    del seen, witnesses
    assert all(ref() is not None for ref in refs)

    del first
    gc.collect()
    # The threads have ended; the next callback on another thread deletes their state.
    run_callbacks(core.compile_model(mlp.model, "CPU", {}), 1)
    gc.collect()
    assert all(ref() is None for ref in refs)


FORK_SCRIPT = """
import gc, os, sys
sys.path.insert(0, {here!r})
import numpy as np
import quorvix as qx, runtime_models as rm
core, net = qx.Core(), rm.mlp()
x = np.ones(net.input_shape, np.float32)

def callbacks(compiled):
    queue = qx.AsyncInferQueue(compiled, 2)
    seen = []
    queue.set_callback(lambda request, userdata: seen.append(userdata))
    for i in range(8):
        queue.start_async({{0: x}}, i)
    queue.wait_all()
    return sorted(seen) == list(range(8))

first = core.compile_model(net.model, "CPU", {{"NUM_STREAMS": 2, "PERFORMANCE_HINT": "THROUGHPUT"}})
assert callbacks(first)
del first
gc.collect()  # its threads have ended; their Python states are still to be deleted
pid = os.fork()
if pid == 0:
    os._exit(0 if callbacks(core.compile_model(net.model, "CPU", {{}})) else 3)
assert os.waitpid(pid, 0)[1] == 0
"""


def test_forked_child_runs_callbacks_after_the_parents_callback_threads_ended():
    # The child must not delete what the interpreter already deleted for it at the fork.
    script = textwrap.dedent(FORK_SCRIPT).format(here=str(Path(__file__).parent))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]


# --- exit with runs in flight ---------------------------------------------------------------

PRELUDE = """
import sys
sys.path.insert(0, {here!r})
import numpy as np
import quorvix as qx, runtime_models as rm
x = rm.parameter([256, 256], name="x")
y = x
w = rm.const(np.full((256, 256), 1e-3, np.float32))
for _ in range(60):
    y = rm.op("MatMul", [y, w], transpose_a=False, transpose_b=False)
slow = qx.Core().compile_model(rm.model([y], [x]), "CPU", {{}})
data = np.ones((256, 256), np.float32)
"""

EXIT_SCRIPTS = {
    "request with a callback": ("""
r = slow.create_infer_request()
r.set_callback(lambda userdata: None, None)
r.start_async(data)
""", 0),
    "queue with a callback": ("""
q = qx.AsyncInferQueue(slow, 4)
q.set_callback(lambda request, userdata: None)
for _ in range(8):
    q.start_async(data)
""", 0),
    # The stream threads still hold the Python state of their callbacks while the interpreter ends.
    "queue of quick runs, exit right after": ("""
quick = qx.Core().compile_model(rm.model([rm.op("Relu", [x])], [x]), "CPU", {"NUM_STREAMS": 2})
q = qx.AsyncInferQueue(quick, 2)
q.set_callback(lambda request, userdata: None)
for _ in range(64):
    q.start_async(data)
q.wait_all()
""", 0),
    # Arenas whose worker threads idle at exit: one still held, one deleted just before.
    "idle arenas, one deleted": ("""
slow.create_infer_request().infer(data)
again = qx.Core().compile_model(rm.model([y], [x]), "CPU", {"INFERENCE_NUM_THREADS": 2})
again.create_infer_request().infer(data)
del again
""", 0),
    "queue whose callback raises": ("""
q = qx.AsyncInferQueue(slow, 2)
def callback(request, userdata):
    raise ValueError("from the callback")
q.set_callback(callback)
for _ in range(8):
    q.start_async(data)
""", 1),
}


@pytest.mark.parametrize("case", EXIT_SCRIPTS)
def test_exit_with_runs_in_flight_ends_cleanly(case):
    body, code = EXIT_SCRIPTS[case]
    script = textwrap.dedent(PRELUDE).format(here=str(Path(__file__).parent)) + body
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert result.returncode == code, result.stderr[-2000:]
        if code:
            assert "ValueError: from the callback" in result.stderr
