"""The test libraries installed beside the package: the stand-in "GPU" device and the extension
whose Gate, Fail and Sleep operations make asynchronous runs deterministic."""

import ctypes
import pathlib
import threading

import quorvix as qx

import runtime_models as rm

PACKAGE_DIR = pathlib.Path(qx.__file__).parent
TEST_DEVICE = PACKAGE_DIR / "libquorvix_test_device.so"
TEST_EXTENSION = PACKAGE_DIR / "libquorvix_test_extension.so"

# Every wait of the tests ends after this long; a gated run that waits this long fails.
TIMEOUT_S = 30


def gpu_core():
    """A Core with the test device registered as "GPU"."""
    core = qx.Core()
    core.register_plugin(str(TEST_DEVICE), "GPU")
    return core


def load_test_operations():
    """Adds the extension library's Gate, Fail and Sleep to the factory the test models use."""
    rm.FACTORY.add_extension(str(TEST_EXTENSION))


class Gate:
    """The extension's gate, driven through ctypes (which releases the GIL during each call).
    While closed, every run that reaches a Gate operation waits there."""

    def __init__(self):
        load_test_operations()
        self._lib = ctypes.CDLL(str(TEST_EXTENSION))

    def close(self):
        self._lib.quorvix_test_gate_close(TIMEOUT_S * 1000)

    def open(self):
        self._lib.quorvix_test_gate_open()

    def wait_entered(self, count=1):
        """Whether `count` runs have reached the gate since it closed (False after the timeout)."""
        return bool(self._lib.quorvix_test_gate_wait_entered(count, TIMEOUT_S * 1000))

    @property
    def entered(self):
        return self._lib.quorvix_test_gate_entered()

    def python_runs_during(self, blocking_call, runs=1):
        """Calls `blocking_call` in this thread, the gate being closed. A helper thread waits for
        `runs` runs to reach the gate and for the call to begin, runs Python code, then opens the
        gate, so the call cannot end before the helper ran Python. Returns whether it did: it can
        only while the call has released the GIL (one that holds it makes the gated runs fail
        after the timeout)."""
        calling = threading.Event()
        ran_python = threading.Event()

        def helper():
            if self.wait_entered(runs) and calling.wait(TIMEOUT_S):
                ran_python.set()
            self.open()

        thread = threading.Thread(target=helper)
        thread.start()
        try:
            calling.set()
            blocking_call()
        finally:
            thread.join(TIMEOUT_S)
            self.open()
        return ran_python.is_set()


def gated(shape=(2, 3)):
    """x -> Relu(Gate(x)) -> y, blocked at the gate while it is closed."""
    load_test_operations()
    x = rm.parameter(shape, name="x")
    y = rm.named(rm.op("Relu", [rm.op("Gate", [x])]), "y")
    return rm.model([y], [x], name="gated")


def failing(message, shape=(2,)):
    """x -> Fail(x): every run fails with `message`."""
    load_test_operations()
    x = rm.parameter(shape, name="x")
    return rm.model([rm.op("Fail", [x], message=message)], [x], name="failing")


def sleeping(milliseconds, shape=(2,)):
    """x -> Sleep(x) -> Abs: passes |x| after sleeping."""
    load_test_operations()
    x = rm.parameter(shape, name="x")
    return rm.model([rm.op("Abs", [rm.op("Sleep", [x], milliseconds=milliseconds)])], [x], name="sleeping")
