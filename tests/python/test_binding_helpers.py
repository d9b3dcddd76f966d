import gc
import pathlib
import warnings
import weakref

import numpy as np
import pytest

from quorvix import _testing

PATH_HINT = (
    " does not exist. Please provide valid model's path either as a string, bytes or pathlib.Path. "
    "Examples:\n(1) '/home/user/models/model.onnx'\n(2) Path('/home/user/models/model/model.onnx')"
)


@pytest.mark.parametrize(
    ("arg", "expected"),
    [("models/m.xml", "models/m.xml"), (b"models/m.xml", "models/m.xml"),
     (pathlib.Path("/tmp/m.xml"), "/tmp/m.xml")],
)
def test_path_arguments(arg, expected):
    assert _testing.fs_path(arg) == pathlib.Path(expected)


@pytest.mark.parametrize("arg", [42, pathlib.PurePosixPath("/tmp/m.xml"), None])
def test_path_argument_of_another_type(arg):
    with pytest.raises(RuntimeError) as err:
        _testing.fs_path(arg)
    assert f"Path: '{arg}'{PATH_HINT}" in str(err.value)


@pytest.mark.parametrize("arg", ["a\0b", b"a\0b"])
def test_path_with_nul_is_refused(arg):
    with pytest.raises(ValueError, match="^the path holds a NUL character, which no file name can$"):
        _testing.fs_path(arg)


@pytest.mark.parametrize(
    ("version", "message", "text"),
    [("", "", "f is deprecated"),
     ("2027.0", "", "f is deprecated and will be removed in version 2027.0"),
     ("", "Use g.", "f is deprecated. Use g."),
     ("2027.0", "Use g.", "f is deprecated and will be removed in version 2027.0. Use g.")],
)
def test_deprecation_warning_text(version, message, text):
    with pytest.warns(DeprecationWarning) as record:
        _testing.deprecation_warning("f", version, message)
    assert str(record[0].message) == text


def test_deprecation_warning_turned_into_error_propagates():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="f is deprecated"):
            _testing.deprecation_warning("f")


def test_raise_not_implemented():
    with pytest.raises(NotImplementedError, match="This function is not implemented."):
        _testing.raise_not_implemented()


@pytest.mark.parametrize("as_function", [False, True])
def test_holder_released_on_a_thread_that_never_ran_python(as_function):
    class Payload:
        def __call__(self):
            pass

    payload = Payload()
    alive = weakref.ref(payload)
    _testing.release_on_foreign_thread(payload, as_function)
    del payload
    gc.collect()
    assert alive() is None


class _Patient:
    pass


@pytest.mark.parametrize(("flag", "kept"), [(True, True), (False, False)])
def test_conditional_keep_alive(flag, kept):
    patient = _Patient()
    alive = weakref.ref(patient)
    probe = _testing.KeepAliveProbe(patient, flag)
    del patient
    gc.collect()
    assert (alive() is not None) == kept
    del probe
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("flag", [1, np.bool_(True)])
def test_conditional_keep_alive_needs_a_real_bool(flag):
    with pytest.raises(RuntimeError, match="Could not activate conditional_keep_alive!"):
        _testing.KeepAliveProbe(_Patient(), flag)
