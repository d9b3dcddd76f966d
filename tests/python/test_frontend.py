"""The front-end classes of the core module: manager, front end, input model, place and the five
failures, as Python sees them."""

import copy
import io
import pickle

import numpy as np
import onnx
import pytest
from onnx import helper

import quorvix as qx
from quorvix import _pyquorvix as bound
from quorvix.frontend import FrontEndManager

import onnx_runner as ox

FAILURES = ["InitializationFailure", "GeneralFailure", "OpConversionFailure", "OpValidationFailure",
            "NotImplementedFailure"]


@pytest.fixture(scope="module")
def onnx_bytes():
    nodes = [helper.make_node("Abs", ["x"], ["a"], name="abs"), helper.make_node("Neg", ["a"], ["y"], name="neg")]
    return ox.model(nodes, [ox.value("x", [3])], [ox.value("y", [3])]).SerializeToString()


@pytest.fixture
def front_end():
    return bound.FrontEndManager().load_by_framework("onnx")


@pytest.mark.parametrize("name", FAILURES)
def test_failures_are_their_own_exception_classes(name):
    cls = getattr(bound, name)
    assert issubclass(cls, Exception) and not issubclass(cls, RuntimeError)
    assert cls.__module__ == "quorvix._pyquorvix" and cls.__bases__ == (Exception,)


def test_manager_basics():
    manager = bound.FrontEndManager()
    manager.note = 1  # instances take attributes
    assert repr(manager) == "<FrontEndManager>"
    assert manager.__getstate__() == (0,)
    for clone in (pickle.loads(pickle.dumps(manager)), copy.deepcopy(manager)):
        assert isinstance(clone, bound.FrontEndManager) and not hasattr(clone, "note")
        assert clone.get_available_front_ends() == manager.get_available_front_ends()
    for target in (bound.FrontEndManager.__new__(bound.FrontEndManager), manager):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            target.__setstate__([0])
    # A tuple state makes a built manager a new default one too, in place.
    manager.__setstate__((0,))
    assert manager.get_available_front_ends() == bound.FrontEndManager().get_available_front_ends()
    with pytest.raises(bound.GeneralFailure, match="FrontEnd for Framework nothing is not found"):
        manager.load_by_framework("nothing")
    with pytest.raises(RuntimeError, match="Path: '5' does not exist"):
        manager.register_front_end("x", 5)
    with pytest.raises(RuntimeError, match="Cannot load the library"):
        manager.register_front_end("x", "/no/such/library.so")


def test_repr_of_subclass_and_doc_strings():
    class Manager(bound.FrontEndManager):
        pass

    assert repr(Manager()) == "<FrontEndManager>"
    assert bound.FrontEndManager.__doc__ == "quorvix.frontend.FrontEndManager wraps qx::frontend::FrontEndManager"
    assert (
        "\n                Gets list of registered frontends.\n\n"
        "                :return: list of available frontend names.\n                :rtype: list[str]\n"
    ) in bound.FrontEndManager.get_available_front_ends.__doc__
    assert (
        "\n            :param value: New value to assign.\n            :type value: numpy.ndarray\n"
    ) in bound.InputModel.set_tensor_value.__doc__


def test_load_by_model_routes(tmp_path, onnx_bytes):
    path = tmp_path / "m.onnx"
    path.write_bytes(onnx_bytes)
    manager = FrontEndManager()
    assert manager.load_by_model(path).get_name() == "onnx"
    assert manager.load_by_model(str(path)).get_name() == "onnx"
    assert manager.load_by_model(12) is None


def test_front_end_shares_its_core_object(front_end):
    other = bound.FrontEnd(front_end)
    assert other.get_name() == front_end.get_name() == "onnx"
    with pytest.raises(TypeError):
        bound.FrontEnd()
    for cls in (bound.Place, bound.InputModel):
        with pytest.raises(TypeError):
            cls()


def test_front_end_arguments(front_end, onnx_bytes):
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        front_end.convert(None)
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        front_end.normalize(3)
    with pytest.raises(RuntimeError, match="Path: '7'"):
        front_end.add_extension(7)
    with pytest.raises(TypeError):
        front_end.convert_partially("model")
    front_end.add_extension([qx.Extension()])
    im = front_end.load(path=io.BytesIO(onnx_bytes), enable_mmap=False)
    model = front_end.convert(im)
    assert isinstance(model, bound.Model) and front_end.normalize(qx.Model(model)) is None


def test_empty_stream_is_a_general_failure(front_end):
    with pytest.raises(bound.GeneralFailure, match="no graph|cannot be parsed"):
        front_end.load(io.BytesIO())


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda op: op.get_target_tensor(), None),
        (lambda op: op.get_target_tensor(output_port_index=0), None),
        (lambda op: op.get_target_tensor(output_name=""), bound.NotImplementedFailure),
        (lambda op: op.get_target_tensor(output_name="y", output_port_index=0), bound.NotImplementedFailure),
        (lambda op: op.get_target_tensor(output_name=5), RuntimeError),
        (lambda op: op.get_consuming_operations(output_port_index=0), None),
        (lambda op: op.get_input_port(input_port_index=3), bound.GeneralFailure),
    ],
)
def test_place_overload_choice(front_end, onnx_bytes, call, error):
    op = front_end.load(io.BytesIO(onnx_bytes)).get_place_by_operation_name("abs")
    if error is None:
        call(op)
    else:
        with pytest.raises(error):
            call(op)


def test_input_model_lists_and_defaults(front_end, onnx_bytes):
    im = front_end.load(io.BytesIO(onnx_bytes))
    assert im.get_inputs() is not im.get_inputs()
    a = im.get_place_by_tensor_name("a")
    assert a.get_names() == ["a"] and im.get_place_by_operation_name("abs").get_output_port().get_names() == []
    im.cut_and_add_new_output(a)
    assert [p.get_names() for p in im.get_outputs()] == [["y"], ["a"]]
    im.extract_subgraph((im.get_inputs()[0],), [a])
    with pytest.raises(TypeError):
        im.get_place_by_input_index(-1)
    with pytest.raises(TypeError):
        im.set_tensor_value(a, [1.0, 2.0, 3.0])
    model = front_end.convert(im)
    assert [o.get_any_name() for o in model.outputs] == ["a"] and len(model.inputs) == 1


def test_general_failure_message_format(front_end):
    with pytest.raises(bound.GeneralFailure) as caught:
        front_end.load(io.BytesIO(b"\xff\xff"))
    text = str(caught.value)
    assert text.startswith("Check '") and "FrontEnd API failed with GeneralFailure:" in text
