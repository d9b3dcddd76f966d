"""The five framework modules: where they live, what each registers, and how they start."""

import importlib
import os
import subprocess
import sys

import pytest

import quorvix._pyquorvix as core
from quorvix.frontend.jax import pybridge_jax
from quorvix.frontend.onnx import pybridge_onnx
from quorvix.frontend.paddle import pybridge_paddle
from quorvix.frontend.pytorch import pybridge_torch
from quorvix.frontend.tensorflow import pybridge_tf

MODULES = [pybridge_torch, pybridge_tf, pybridge_onnx, pybridge_paddle, pybridge_jax]


def registered(module):
    return [name for name in vars(module) if not name.startswith("__")]


def test_modules_are_bare_extension_modules():
    for module in MODULES:
        assert module.__doc__ is None
        assert module.__spec__.name == module.__name__
        assert module.__name__.startswith("quorvix.frontend.")
        for name in registered(module):
            assert isinstance(getattr(module, name), type) or name == "_Type"


def test_classes_in_registration_order():
    # The extension classes come first in pybridge_tf and after the decoder in pybridge_torch.
    assert registered(pybridge_torch) == ["_FrontEndPytorchDecoder", "_Type", "_ConversionExtensionPytorch",
                                          "ConversionExtensionPytorch", "OpExtensionPytorch"]
    assert registered(pybridge_tf) == ["_ConversionExtensionTensorflow", "ConversionExtensionTensorflow",
                                       "OpExtensionTensorflow", "_FrontEndPyGraphIterator", "_FrontEndDecoderBase"]
    assert registered(pybridge_onnx) == ["_ConversionExtensionONNX", "ConversionExtensionONNX", "OpExtensionONNX"]
    assert registered(pybridge_paddle) == ["_ConversionExtensionPaddle", "ConversionExtensionPaddle",
                                           "OpExtensionPaddle"]
    assert registered(pybridge_jax) == ["_FrontEndJaxDecoder"]
    types = pybridge_torch._Type
    assert types.__name__ == "quorvix.frontend.pytorch.pybridge_torch._Type"
    assert registered(types) == ["Tensor", "Complex", "List", "Str", "PyNone", "PyScalar"]
    assert not hasattr(pybridge_torch, "Str")


@pytest.mark.parametrize(
    "cls, base",
    [
        (pybridge_torch._FrontEndPytorchDecoder, core._IDecoder),
        (pybridge_tf._FrontEndDecoderBase, core._IDecoder),
        (pybridge_jax._FrontEndJaxDecoder, core._IDecoder),
        (pybridge_tf._FrontEndPyGraphIterator, None),
    ],
)
def test_decoder_classes(cls, base):
    assert cls.__doc__ is None
    assert [name for name in vars(cls) if not name.startswith("_") or name == "__init__"] == ["__init__"]
    assert cls.__bases__[0] is base if base else cls.__bases__[0].__name__ == "pybind11_object"
    cls()
    with pytest.raises(TypeError):
        cls(1)


def test_second_import_reuses_the_completed_module():
    name = pybridge_torch.__name__
    decoder_class = pybridge_torch._FrontEndPytorchDecoder
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
        assert again is pybridge_torch and again._FrontEndPytorchDecoder is decoder_class
    finally:
        sys.modules[name] = pybridge_torch


def test_frontend_package_imports_without_the_modules():
    code = "import sys, quorvix.frontend; print([m for m in sys.modules if 'pybridge' in m])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# Every module's first registration needs a base class from the core module.
@pytest.mark.parametrize("module, base", [
    (pybridge_torch, "qx::frontend::IDecoder"),
    (pybridge_jax, "qx::frontend::IDecoder"),
    (pybridge_tf, "qx::frontend::ConversionExtensionBase"),
    (pybridge_onnx, "qx::frontend::ConversionExtensionBase"),
    (pybridge_paddle, "qx::frontend::ConversionExtensionBase"),
])
def test_import_before_the_core_module_fails_until_the_core_module_is_imported(module, base):
    folder, file_name = os.path.split(module.__file__)
    name = file_name.split(".")[0]
    code = f"""
import sys
sys.path.insert(0, {folder!r})
try:
    import {name}
    print("imported")
except ImportError as error:
    print("ImportError:", error)
import quorvix._pyquorvix
import {name}
print(sorted(n for n in vars({name}) if not n.startswith("__")))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    first, second = out.splitlines()
    assert first.startswith("ImportError: generic_type: type ")
    assert f' referenced unknown base type "{base}"' in first
    assert second == str(sorted(registered(module)))


@pytest.mark.parametrize("suffix, accepted", [(".2 (main)", True), ("a1", True), ("", True), ("0.1", False)])
def test_modules_load_only_into_the_interpreter_version_they_were_compiled_for(suffix, accepted):
    from quorvix import _testing

    compiled_for = f"{sys.version_info.major}.{sys.version_info.minor}"
    if accepted:
        assert _testing.check_interpreter_version(compiled_for + suffix)
    else:
        with pytest.raises(ImportError) as error:
            _testing.check_interpreter_version(compiled_for + suffix)
        assert str(error.value) == (
            f"Python version mismatch: module was compiled for Python {compiled_for}, but the interpreter version "
            f"is incompatible: {compiled_for + suffix}."
        )
    with pytest.raises(ImportError):
        _testing.check_interpreter_version("2." + compiled_for)


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs the process's memory map")
def test_each_decoder_front_end_is_loaded_once_for_the_manager_and_its_module():
    from quorvix.frontend import FrontEndManager

    manager = FrontEndManager()
    for framework in ("pytorch", "jax"):
        manager.load_by_framework(framework)
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "_frontend.so" in line}
    for framework, module in (("pytorch", pybridge_torch), ("jax", pybridge_jax)):
        (path,) = [p for p in paths if p.endswith(f"libquorvix_{framework}_frontend.so")]
        package = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(module.__file__))))
        assert os.path.dirname(os.path.realpath(path)) == package
