"""Fixtures shared by the runtime tests: one Core, the small MLP and its compiled form per module."""

import pytest

import quorvix as qx
import runtime_models as rm


@pytest.fixture(scope="module")
def core():
    return qx.Core()


@pytest.fixture(scope="module")
def mlp():
    return rm.mlp()


@pytest.fixture(scope="module")
def compiled_mlp(core, mlp):
    return core.compile_model(mlp.model, "CPU", {})
