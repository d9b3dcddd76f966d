"""Property dictionaries as the runtime receives them."""

import ctypes

import pytest

import quorvix as qx
from quorvix import _testing as t

THRESHOLD = "DEVICES_UTILIZATION_THRESHOLD"
HANDLE_HINT = "The value of VA_DEVICE property should be an int address, ctypes.c_void_p or None"


def test_plain_entries_use_the_general_conversion():
    types = t.property_types({"A": ["x"], "B": 1, THRESHOLD: 5, "PERF_CURVE_TABLE": "t", "va_device": 1})
    assert types == {"A": "vector<string>", "B": "int64_t", THRESHOLD: "int64_t",
                     "PERF_CURVE_TABLE": "string", "va_device": "int64_t"}
    assert t.property_types({}) == {}


def test_utilisation_thresholds():
    value = {"GPU.0": 0, "GPU.1": 100, "CPU": 50}
    assert t.property_types({THRESHOLD: value}) == {THRESHOLD: "map<string, uint>"}
    assert t.property_value({THRESHOLD: value}, THRESHOLD) == value
    assert t.property_value({THRESHOLD: {}}, THRESHOLD) == {}


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ({"A": 101}, "should be dict[str, int in [0, 100]]$"),
        ({"A": -1}, "should be dict[str, int in [0, 100]]$"),
        ({"A": True}, "with integer values"),
        ({"A": 1.5}, "with integer values"),
        ({"A": "5"}, "with integer values"),
        ({1: 5}, "with string keys"),
    ],
)
def test_utilisation_thresholds_refused(value, message):
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[").replace("]", r"\]")):
        t.property_types({THRESHOLD: value})


def test_performance_curve_table():
    table = {"GPU": {1: 0.5, 2: 3}}
    assert t.property_types({"PERF_CURVE_TABLE": table}) == {
        "PERF_CURVE_TABLE": "map<string, map<uint, float>>"}
    assert t.property_value({"PERF_CURVE_TABLE": table}, "PERF_CURVE_TABLE") == {"GPU": {1: 0.5, 2: 3.0}}
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        t.property_types({"PERF_CURVE_TABLE": {"GPU": {-1: 0.5}}})


class Index:
    def __index__(self):
        return 77


@pytest.mark.parametrize(
    ("value", "address"),
    [
        (None, 0),
        (0, 0),
        (4096, 4096),
        (2**64 - 1, 2**64 - 1),
        (ctypes.c_void_p(None), 0),
        (ctypes.c_void_p(1234), 1234),
        (Index(), 77),
        (qx.QXAny(88), 88),
    ],
)
def test_handles(value, address):
    assert t.property_value({"VA_DEVICE": value}, "VA_DEVICE") == address


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (True, HANDLE_HINT),
        (1.5, HANDLE_HINT),
        ("12", HANDLE_HINT),
        ([1], HANDLE_HINT),
        (-1, r"should be an int address in range \[0, 18446744073709551615\]"),
        (2**64, r"should be an int address in range \[0, 18446744073709551615\]"),
        (qx.QXAny([True]), HANDLE_HINT),
    ],
)
def test_handles_refused(value, message):
    with pytest.raises(RuntimeError, match=message):
        t.property_types({"VA_DEVICE": value})


def test_every_handle_key_is_recognised():
    keys = ["OCL_CONTEXT", "OCL_QUEUE", "VA_DEVICE", "MEM_HANDLE", "CPU_VA", "OS_HANDLE", "DEV_OBJECT_HANDLE"]
    assert t.property_types({key: 1 for key in keys}) == {key: "void*" for key in keys}


def test_encryption_callbacks_run_on_a_core_thread():
    calls = []

    def encrypt(data):
        calls.append(data)
        return data[::-1]

    def decrypt(data):
        return data.decode() + "!"

    properties = {"CACHE_ENCRYPTION_CALLBACKS": [encrypt, decrypt, None]}
    assert t.property_types(properties) == {"CACHE_ENCRYPTION_CALLBACKS": "EncryptionCallbacks"}
    assert t.run_encryption_callbacks(properties, "abc") == (b"cba", b"abc!")
    assert calls == [b"abc"]


def test_encryption_callback_errors_reach_the_caller():
    def failing(data):
        raise ValueError("no key")

    with pytest.raises(ValueError, match="no key"):
        t.run_encryption_callbacks({"CACHE_ENCRYPTION_CALLBACKS": [failing, failing]}, "x")


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        ((len, len), RuntimeError, "is expected list"),
        ([len], IndexError, None),
        ([len, 5], TypeError, "Object of type 'int' is not an instance of 'function'"),
    ],
)
def test_encryption_callbacks_refused(value, error, message):
    with pytest.raises(error, match=message):
        t.property_types({"CACHE_ENCRYPTION_CALLBACKS": value})
