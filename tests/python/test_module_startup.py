import importlib
import subprocess
import sys

import quorvix._pyquorvix as core


def test_module_doc_and_submodules():
    assert "quorvix._pyquorvix" in core.__doc__
    assert core.op.__name__ == core.__name__ + ".op"
    assert core.op.__doc__ == "Package meshtra.impl.op that wraps qx::op"
    assert core.preprocess.__name__ == core.__name__ + ".preprocess"
    assert core.preprocess.__doc__ == "Package quorvix.preprocess that wraps qx::preprocess"
    assert sys.modules[core.__name__ + ".op"] is core.op


def test_second_import_reuses_the_completed_module():
    first_type = core.Type
    del sys.modules["quorvix._pyquorvix"]
    try:
        again = importlib.import_module("quorvix._pyquorvix")
        assert again is core
        assert again.Type is first_type
    finally:
        sys.modules["quorvix._pyquorvix"] = core


def test_loading_imports_no_python_modules():
    code = (
        "import sys; import quorvix._pyquorvix; "
        "print(sorted(m for m in ('numpy', 'PIL', 'ctypes') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
