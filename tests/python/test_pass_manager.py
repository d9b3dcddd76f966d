"""Manager, PassBase and ModelPass: passes written in Python, run in registration order."""

import gc

import pytest

import quorvix as qx
from quorvix import _pyquorvix
from quorvix.passes import Manager, ModelPass, PassBase

from passes_graphs import model_of, op, parameter, relu_add_model

PURE = 'Tried to call pure virtual function "qx::pass::ModelPass::run_on_model"'


class Recorder(ModelPass):
    def __init__(self, log, name, answer=True):
        super().__init__()
        self.log, self.name, self.answer = log, name, answer

    def run_on_model(self, model):
        self.log.append((self.name, model))
        return self.answer


def test_passes_run_in_registration_order_on_the_core_model():
    model = relu_add_model()[0]
    log = []
    manager = Manager()
    first = Recorder(log, "first")
    assert manager.register_pass(first) is first
    manager.register_pass(Recorder(log, "second", answer=None))
    assert manager.run_passes(model) is None
    assert [name for name, _ in log] == ["first", "second"]
    seen = log[0][1]
    assert type(seen) is _pyquorvix.Model and seen.get_friendly_name() == model.get_friendly_name()


def test_pass_made_inside_register_pass_stays_alive_with_the_manager():
    log = []
    manager = Manager()
    manager.register_pass(Recorder(log, "temporary"))
    gc.collect()
    manager.run_passes(relu_add_model()[0])
    assert [name for name, _ in log] == ["temporary"]


class NoOverride(ModelPass):
    pass


@pytest.mark.parametrize("make", [ModelPass, NoOverride], ids=["ModelPass", "subclass"])
def test_pass_without_override_raises_pure_virtual(make):
    manager = Manager()
    manager.register_pass(make())
    with pytest.raises(RuntimeError, match=PURE):
        manager.run_passes(relu_add_model()[0])


class Returns(ModelPass):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def run_on_model(self, model):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize(
    "value, error, text",
    [("yes", RuntimeError, "Unable to cast Python instance of type "), (KeyError("boom"), KeyError, "boom")],
)
def test_failing_override_reaches_the_caller(value, error, text):
    manager = Manager()
    manager.register_pass(Returns(value))
    with pytest.raises(error, match=text):
        manager.run_passes(relu_add_model()[0])


class Reshape(ModelPass):
    """Gives the parameter a new shape without revalidating."""

    def __init__(self, param):
        super().__init__()
        self.param = param

    def run_on_model(self, model):
        self.param.set_partial_shape(qx.PartialShape([4, 3]))
        return True


class ShapeProbe(ModelPass):
    def __init__(self, node):
        super().__init__()
        self.node, self.seen = node, None

    def run_on_model(self, model):
        self.seen = str(self.node.get_output_partial_shape(0))
        return False


@pytest.mark.parametrize("validate, expected", [(True, "[4,3]"), (False, "[2,3]")])
def test_per_pass_validation(validate, expected):
    x = parameter()
    relu = op("Relu", [x])
    model = model_of([relu], [x])
    manager = Manager()
    manager.set_per_pass_validation(validate)
    manager.register_pass(Reshape(x))
    probe = manager.register_pass(ShapeProbe(relu))
    manager.run_passes(model)
    assert probe.seen == expected


def test_reprs_and_bad_arguments():
    assert repr(Manager()) == "<Manager>"
    assert repr(NoOverride()) == "<NoOverride>"
    assert repr(ModelPass()) == "<ModelPass>"
    with pytest.raises(TypeError):
        PassBase()
    with pytest.raises(TypeError):
        Manager().register_pass(None)
    pass_ = Recorder([], "x")
    pass_.set_name("renamed")
    assert pass_.get_name() == "renamed"


@pytest.mark.parametrize("call", ["run_passes", "run_on_model"])
def test_core_model_is_refused_before_any_pass_runs(call):
    log = []
    manager = Manager()
    recorder = manager.register_pass(Recorder(log, "never"))
    run = manager.run_passes if call == "run_passes" else lambda m: ModelPass.run_on_model(recorder, m)
    core_model = relu_add_model()[0]._Model__model
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        run(core_model)
    assert log == []
