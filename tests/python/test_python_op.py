"""Operations written in Python (Op) and their extensions (OpExtension, Core.add_extension with a
class): models that use them validate, serialize, read back, compile and run on the CPU device's
threads, checked against numpy."""

import gc
import io
import weakref

import numpy as np
import pytest

import quorvix as qx

import runtime_models as rm


class CumSum(qx.Op):
    """Cumulative sum along the attribute "axis"."""

    def __init__(self, inputs=None):
        super().__init__(self)
        self.axis = 0
        if inputs is not None:
            self.set_arguments(inputs)
            self.constructor_validate_and_infer_types()

    def validate_and_infer_types(self):
        self.set_output_type(0, self.get_input_element_type(0), self.get_input_partial_shape(0))

    def visit_attributes(self, visitor):
        attributes = {"axis": self.axis}
        visitor.on_attributes(attributes)
        self.axis = attributes["axis"]
        return True

    def evaluate(self, outputs, inputs):
        outputs[0].data[:] = np.cumsum(inputs[0].data, axis=self.axis)
        return True

    def clone_with_new_inputs(self, inputs):
        clone = type(self)(inputs)
        clone.axis = self.axis
        return clone


class MinMax(qx.Op):
    """Two outputs: the elementwise minimum and maximum of two inputs."""

    def __init__(self, inputs=None):
        super().__init__(self)
        if inputs is not None:
            self.set_arguments(inputs)
            self.constructor_validate_and_infer_types()

    def validate_and_infer_types(self):
        for i in range(2):
            self.set_output_type(i, self.get_input_element_type(0), self.get_input_partial_shape(0))

    def evaluate(self, outputs, inputs):
        outputs[0].data[:] = np.minimum(inputs[0].data, inputs[1].data)
        outputs[1].data[:] = np.maximum(inputs[0].data, inputs[1].data)
        return True


class NoEvaluate(qx.Op):
    """Shapes but no evaluate: it can be built, not run."""

    def __init__(self, inputs=None):
        super().__init__(self)
        if inputs is not None:
            self.set_arguments(inputs)
            self.constructor_validate_and_infer_types()

    def validate_and_infer_types(self):
        self.set_output_type(0, self.get_input_element_type(0), self.get_input_partial_shape(0))


class FailingEvaluate(CumSum):
    def evaluate(self, outputs, inputs):
        raise ValueError("evaluate refuses")


def cumsum_case(axis=1):
    x = rm.parameter((3, 4), name="x")
    node = CumSum([x.output(0)])
    node.axis = axis
    model = rm.model([node.output(0)], [x], name="cumsum")
    return model, CumSum, lambda a: [np.cumsum(a[0], axis=axis)]


def minmax_case():
    a, b = rm.parameter((2, 5), name="a"), rm.parameter((2, 5), name="b")
    node = MinMax([a.output(0), b.output(0)])
    model = rm.model([node.output(0), node.output(1)], [a, b], name="minmax")
    return model, MinMax, lambda v: [np.minimum(*v), np.maximum(*v)]


def inputs_for(model, seed):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(list(p.get_shape())).astype(np.float32) for p in model.get_parameters()]


def assert_runs_right(compiled, reference, values):
    results = compiled(values)
    for i, expected in enumerate(reference(values)):
        np.testing.assert_allclose(results[i], expected, rtol=1e-6)


@pytest.mark.parametrize("case", [cumsum_case, minmax_case])
def test_python_op_round_trips_and_runs_everywhere(tmp_path, case):
    model, op_class, reference = case()
    values = inputs_for(model, 1)
    qx.serialize(model, tmp_path / "m.xml", tmp_path / "m.bin")

    core = qx.Core()
    with pytest.raises(RuntimeError, match=f"no operation of type '{op_class.__name__}'"):
        core.read_model(tmp_path / "m.xml")
    core.add_extension(op_class)
    back = core.read_model(tmp_path / "m.xml")
    assert [n.get_type_name() for n in back.get_ordered_ops()].count(op_class.__name__) == 1
    if op_class is CumSum:  # the attribute came back from the file
        assert [n for n in back.get_ordered_ops() if isinstance(n, CumSum)][0].axis == 1

    compiled = core.compile_model(back, "CPU")
    assert_runs_right(compiled, reference, values)

    # Several requests at once, each on a device thread that takes the GIL for evaluate.
    queue = qx.AsyncInferQueue(compiled, 4)
    results = {}
    queue.set_callback(lambda request, job: results.__setitem__(job, [r.copy() for r in request.results.values()]))
    jobs = [inputs_for(model, seed) for seed in range(12)]
    for job, job_values in enumerate(jobs):
        queue.start_async(job_values, job)
    queue.wait_all()
    for job, job_values in enumerate(jobs):
        for got, expected in zip(results[job], reference(job_values)):
            np.testing.assert_allclose(got, expected, rtol=1e-6)

    stream = io.BytesIO()
    compiled.export_model(stream)
    assert_runs_right(core.import_model(stream, "CPU"), reference, values)
    assert_runs_right(core.import_model(compiled.export_model(), "CPU"), reference, values)

    config = {"CACHE_DIR": str(tmp_path / "cache")}
    first = core.compile_model(back, "CPU", config)
    second = core.compile_model(back, "CPU", config)
    assert (first.get_property("LOADED_FROM_CACHE"), second.get_property("LOADED_FROM_CACHE")) == (False, True)
    assert_runs_right(second, reference, values)


def test_import_needs_the_extension_of_the_core_that_imports(tmp_path):
    model, op_class, _ = cumsum_case()
    core = qx.Core()
    blob = core.compile_model(model, "CPU").export_model()
    with pytest.raises(RuntimeError, match="no operation of type 'CumSum'"):
        qx.Core().import_model(blob, "CPU")


def test_type_information_of_python_ops():
    x = rm.parameter((2,))
    node = CumSum([x.output(0)])
    info = node.get_type_info()
    assert (info.name, info.version_id) == ("CumSum", "extension")
    node._update_type_info()  # no get_type_info of its own: nothing changes
    assert node.get_type_info().name == "CumSum"

    class Renamed(CumSum):
        def get_type_info(self):
            return qx.DiscreteTypeInfo("Renamed", "opset_custom")

    class Wrong(CumSum):
        def get_type_info(self):
            return "Renamed"

    renamed = Renamed([x.output(0)])
    renamed._update_type_info()
    assert (renamed.get_type_name(), renamed.get_type_info().version_id) == ("Renamed", "opset_custom")
    with pytest.raises(RuntimeError, match="operation type_info must be an instance of DiscreteTypeInfo, but "
                                           "<class 'str'> is passed."):
        Wrong([x.output(0)])._update_type_info()


def test_op_extension_objects():
    extension = qx.OpExtension(CumSum)
    assert repr(extension) == "<OpExtension>"

    class Named(qx.OpExtension):
        pass

    assert repr(Named(MinMax)) == "<Named>"
    assert isinstance(extension, qx.Extension)
    factory = qx.NodeFactory()
    factory.add_extension([extension, qx.OpExtension(MinMax)])
    x = rm.parameter((3,))
    node = factory.create("CumSum", [x.output(0)], {"axis": 0})
    assert isinstance(node, CumSum) and node.axis == 0
    assert len(factory.create("MinMax", [x.output(0), x.output(0)], {}).outputs()) == 2


def test_factory_extensions_replace_by_type_name_and_need_outputs():
    class Replacement(CumSum):
        def get_type_info(self):
            return qx.DiscreteTypeInfo("CumSum", "extension")

    class NoOutputs(qx.Op):
        def __init__(self):
            super().__init__(self)

    factory = qx.NodeFactory()
    factory.add_extension(qx.OpExtension(CumSum))
    factory.add_extension([qx.OpExtension(Replacement), qx.OpExtension(NoOutputs)])
    x = rm.parameter((3,))
    assert type(factory.create("CumSum", [x.output(0)], {})) is Replacement
    with pytest.raises(RuntimeError, match="Failed to create extension operation with type: NoOutputs because it "
                                           "doesn't contain output ports. Operation should has at least one output "
                                           "port."):
        factory.create("NoOutputs", [x.output(0)], {})


class NeedsArguments(qx.Op):
    def __init__(self, inputs):
        super().__init__(self)


@pytest.mark.parametrize("argument, error, message", [
    (int, RuntimeError, "Unsupported data type : '<class 'int'>' is passed as an argument."),
    (qx.Node, RuntimeError, "Unsupported data type : '<class 'quorvix._pyquorvix.Node'>'"),
    (CumSum(), TypeError, "issubclass"),
    (NeedsArguments, RuntimeError, "Creation of OpExtension failed: "),
])
def test_classes_that_are_not_operations_are_refused(argument, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        qx.OpExtension(argument)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        qx.Core().add_extension(argument)


def test_validation_errors_reach_the_caller():
    class Invalid(CumSum):
        def validate_and_infer_types(self):
            raise ValueError("bad inputs")

    x = rm.parameter((2,))
    with pytest.raises(ValueError, match="bad inputs"):
        Invalid([x.output(0)])
    factory = qx.NodeFactory()
    factory.add_extension(qx.OpExtension(Invalid))
    with pytest.raises(ValueError, match="bad inputs"):
        factory.create("Invalid", [x.output(0)], {})


@pytest.mark.parametrize("op_class, error, message", [
    (NoEvaluate, RuntimeError, "has no evaluate"),
    (FailingEvaluate, ValueError, "evaluate refuses"),
])
def test_evaluation_failures_on_device_threads_reach_infer_and_wait(op_class, error, message):
    x = rm.parameter((3,), name="x")
    node = op_class([x.output(0)])
    compiled = qx.Core().compile_model(rm.model([node.output(0)], [x]), "CPU")
    values = [np.ones(3, np.float32)]
    with pytest.raises(error, match=message):
        compiled(values)
    request = compiled.create_infer_request()
    request.start_async(values)
    # The asynchronous roads report it as "Caught exception: " and the error.
    with pytest.raises(RuntimeError, match=message):
        request.wait()
    queue = qx.AsyncInferQueue(compiled, 2)
    queue.start_async(values)
    queue.start_async(values)
    with pytest.raises(RuntimeError, match=message):
        queue.wait_all()


def test_an_op_without_evaluate_reports_failure_not_success():
    x = rm.parameter((3,))
    outputs = qx.TensorVector([qx.Tensor(np.full(3, 7, np.float32))])
    node = NoEvaluate([x.output(0)])
    assert qx.Node.evaluate(node, outputs, qx.TensorVector([qx.Tensor(np.ones(3, np.float32))])) is False
    assert outputs[0].data.tolist() == [7, 7, 7]


def test_clone_without_an_override_calls_the_class_with_the_inputs():
    x = rm.parameter((2, 2), name="x")
    model = rm.model([MinMax([x.output(0), x.output(0)]).output(1)], [x])
    clone = model.clone()
    node = [n for n in clone.get_ordered_ops() if n.get_type_name() == "MinMax"][0]
    assert isinstance(node, MinMax) and node.get_output_partial_shape(1) == qx.PartialShape([2, 2])


def test_an_op_lives_while_used_and_is_collected_after():
    x = rm.parameter((3,), name="x")
    node = CumSum([x.output(0)])
    alone = weakref.ref(node)
    del node
    gc.collect()
    assert alone() is None  # the op and its native node referred to each other only

    node = CumSum([x.output(0)])
    used = weakref.ref(node)
    model = rm.model([node.output(0)], [x])
    del node
    gc.collect()
    assert isinstance(used(), CumSum)  # the model still needs its Python methods
    compiled = qx.Core().compile_model(model, "CPU")
    del model
    gc.collect()
    assert used() is None
    assert compiled([np.array([1, 2, 3], np.float32)])[0].tolist() == [1, 3, 6]
