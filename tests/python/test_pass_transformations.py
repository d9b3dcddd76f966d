"""The ready-made transformations: construction, running from a Manager and directly, numbers
against numpy, and bad input leaving the model as it was."""

import pathlib
import shutil
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import quorvix as qx
from quorvix import passes
from quorvix.passes import (
    ConstantFolding,
    ConvertFP32ToFP16,
    LowLatency2,
    MakeStateful,
    Manager,
    ModelPass,
    PassBase,
    Serialize,
    Version,
    VisualizeTree,
)

import runtime_models as rm
from runtime_models import const, named, op, parameter
from subgraph_models import rnn_model

VERSION_ERROR = (
    r"Invoked with wrong version argument: 'ir_v11'! The supported versions are: "
    r"'UNSPECIFIED'\(default\), 'IR_V10', 'IR_V11'\."
)

INSTANCES = {
    "Serialize": lambda: Serialize("m.xml", "m.bin"),
    "ConstantFolding": ConstantFolding,
    "VisualizeTree": lambda: VisualizeTree("g.svg"),
    "MakeStateful": lambda: MakeStateful({}),
    "LowLatency2": LowLatency2,
    "ConvertFP32ToFP16": ConvertFP32ToFP16,
}


def run(model, inputs):
    request = qx.Core().compile_model(model, "CPU", {}).create_infer_request()
    return [np.array(value) for value in request.infer(inputs).values()]


def run_pass(transformation, model, through_manager):
    if through_manager:
        manager = Manager()
        manager.register_pass(transformation)
        manager.run_passes(model)
    else:
        transformation.run_on_model(model)


def type_names(model):
    return [node.get_type_name() for node in model.get_ordered_ops()]


@pytest.mark.parametrize("name", INSTANCES)
def test_classes_are_model_passes_with_docs_and_reprs(name):
    instance = INSTANCES[name]()
    assert isinstance(instance, ModelPass) and isinstance(instance, PassBase)
    assert type(instance).__mro__[1:3] == (ModelPass, PassBase)
    assert repr(instance) == f"<{name}>"
    assert type(instance).__doc__ == f"quorvix.passes.{name} transformation"

    class Mine(type(instance)):
        pass

    assert repr(Mine.__new__(Mine)) == "<Mine>"


def test_version_enum():
    assert [int(v) for v in (Version.UNSPECIFIED, Version.IR_V10, Version.IR_V11)] == [0, 10, 11]
    assert Version.IR_V10 < Version.IR_V11 and Version(11) == Version.IR_V11
    assert not hasattr(passes, "IR_V10")


def small_model():
    x = parameter([2, 3], name="x")
    add = named(op("Add", [x, const(np.full((2, 3), 0.25, np.float32))], auto_broadcast="numpy"), "y")
    return rm.model([op("Relu", [add])], [x], name="small")


@pytest.mark.parametrize(
    ("version", "written"),
    [(None, "11"), ("IR_V10", "10"), (Version.IR_V10, "10"), ("IR_V11", "11"), (Version.IR_V11, "11"), (10, "11")],
)
@pytest.mark.parametrize("through_manager", [True, False])
def test_serialize_writes_what_reads_back_equal(tmp_path, version, written, through_manager):
    model = small_model()
    kinds = [str, pathlib.Path, lambda p: str(p).encode()]
    xml, weights = kinds[len(str(version)) % 3](tmp_path / "m.xml"), kinds[1](tmp_path / "w.bin")
    run_pass(Serialize(xml, weights) if version is None else Serialize(xml, weights, version), model, through_manager)
    assert ET.parse(tmp_path / "m.xml").getroot().get("version") == written
    back = qx.Core().read_model(tmp_path / "m.xml", tmp_path / "w.bin")
    assert type_names(back) == type_names(model)
    x = np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3)
    np.testing.assert_array_equal(run(back, [x])[0], run(model, [x])[0])


def test_serialize_errors(tmp_path):
    with pytest.raises(RuntimeError, match=VERSION_ERROR):
        Serialize("m.xml", "m.bin", "ir_v11")
    with pytest.raises(RuntimeError, match="Path: '3'"):
        Serialize("m.xml", 3)
    blocker = tmp_path / "file"
    blocker.write_text("")
    model = small_model()
    with pytest.raises(RuntimeError):
        Serialize(blocker / "m.xml", blocker / "m.bin").run_on_model(model)
    assert not (blocker.parent / "m.xml").exists()


def folding_cases():
    """(model, inputs, numpy reference, the type names left after folding)."""
    c = np.arange(6, dtype=np.float32).reshape(2, 3)
    x = parameter([2, 3], name="x")
    folded = op("Multiply", [op("Exp", [const(c / 10)]), const(np.float32(2))], auto_broadcast="numpy")
    chain = rm.model([op("Add", [x, folded], auto_broadcast="numpy")], [x])
    yield chain, [c], c + 2 * np.exp(c / 10), ["Parameter", "Constant", "Add", "Result"]

    y = parameter([2, 3], name="y")
    target = op("Concat", [op("ShapeOf", [y]), const(np.array([1], np.int64))], axis=0)
    reshaped = rm.model([op("Reshape", [y, target], special_zero=False)], [y])
    yield reshaped, [c], c.reshape(2, 3, 1), ["Parameter", "Constant", "Reshape", "Result"]

    z = parameter([3], name="z")
    split = op("Split", [const(np.arange(6, dtype=np.float32)), qx.op.Constant(np.array(0, np.int64))], num_splits=2)
    both = rm.model([op("Add", [z, split.output(0)]), op("Add", [z, split.output(1)])], [z])
    yield both, [c[0]], [c[0] + [0, 1, 2], c[0] + [3, 4, 5]], ["Parameter", "Constant", "Add", "Constant", "Add"]


@pytest.mark.parametrize("case", range(3))
@pytest.mark.parametrize("through_manager", [True, False])
def test_constant_folding_keeps_outputs(case, through_manager):
    model, inputs, expected, left = list(folding_cases())[case]
    run_pass(ConstantFolding(), model, through_manager)
    assert [t for t in type_names(model) if t != "Result"] == [t for t in left if t != "Result"]
    outputs = run(model, inputs)
    for actual, want in zip(outputs, expected if case == 2 else [expected]):
        np.testing.assert_allclose(actual, want, rtol=1e-6)


def test_constant_folding_keeps_names_and_honours_the_disable_mark():
    x = parameter([3], name="x")
    neg = op("Negative", [const(np.array([1, 2, 3], np.float32))])
    neg.friendly_name = "neg"
    neg.output(0).set_names({"neg_out"})
    kept = op("Abs", [const(np.array([-4, 5, -6], np.float32))])
    kept.get_rt_info()["disable_constant_folding"] = True
    model = rm.model([op("Add", [op("Add", [x, neg]), kept])], [x])
    ConstantFolding().run_on_model(model)
    by_name = {node.friendly_name: node for node in model.get_ordered_ops()}
    assert by_name["neg"].get_type_name() == "Constant"
    assert by_name["neg"].output(0).get_names() == {"neg_out"}
    assert "Abs" in type_names(model)
    np.testing.assert_array_equal(run(model, [np.zeros(3, np.float32)])[0], [3, 3, 3])


@pytest.mark.parametrize("through_manager", [True, False])
def test_visualize_tree_writes_dot_that_renders(tmp_path, through_manager):
    model = small_model()
    seen = []

    def modifier(node, attributes):
        seen.append((node, list(attributes)))
        attributes.append("ignored=1")  # changes to the list stay in Python

    run_pass(VisualizeTree(tmp_path / "g.dot", modifier), model, through_manager)
    text = (tmp_path / "g.dot").read_text()
    assert text.startswith("digraph") and "Relu" in text and "ignored" not in text
    nodes = model.get_ordered_ops()
    assert len(seen) == len(nodes)
    assert all(node is ours for (node, _), ours in zip(seen, nodes))
    assert seen[0][1][0].startswith("label=")

    if shutil.which("dot") is None:
        pytest.skip("graphviz is not installed")
    VisualizeTree(tmp_path / "g.svg").run_on_model(model)
    assert ET.parse(tmp_path / "g.svg").getroot().tag.endswith("svg")


def test_visualize_tree_failures(tmp_path, monkeypatch):
    model = small_model()

    def broken(node, attributes):
        raise ValueError("from the modifier")

    with pytest.raises(ValueError, match="from the modifier"):
        VisualizeTree(tmp_path / "g.dot", broken).run_on_model(model)
    with pytest.raises(RuntimeError, match="cannot write"):
        VisualizeTree(tmp_path / "missing" / "g.dot", dot_only=True).run_on_model(model)
    with pytest.raises(TypeError):
        VisualizeTree("g.dot", nm=5)
    with pytest.raises(TypeError):
        VisualizeTree("g.dot", dot_only=1)
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError, match="renderer 'dot' was not found"):
        VisualizeTree(tmp_path / "g.png").run_on_model(model)
    VisualizeTree(tmp_path / "only.png", dot_only=True).run_on_model(model)
    assert (tmp_path / "only.png").read_text().startswith("digraph")


def state_model():
    """state + x -> sum, returned twice; the first result pairs with the state parameter."""
    state, x = parameter([2], name="state"), parameter([2], name="x")
    total = named(op("Add", [state, x]), "sum")
    return rm.model([total, total], [state, x]), state


@pytest.mark.parametrize("form", ["pairs", "names"])
@pytest.mark.parametrize("through_manager", [True, False])
def test_make_stateful_accumulates_across_requests(form, through_manager):
    model, state = state_model()
    first = model.get_results()[0]
    run_pass(MakeStateful([(state, first)] if form == "pairs" else {"state": "sum"}), model, through_manager)
    assert [p.friendly_name for p in model.get_parameters()] == [model.get_parameters()[0].friendly_name]
    assert len(model.get_results()) == 1 and type_names(model).count("ReadValue") == 1
    request = qx.Core().compile_model(model, "CPU", {}).create_infer_request()
    ones = np.ones(2, np.float32)
    for step in range(1, 4):
        np.testing.assert_array_equal(request.infer([ones])[0], [step, step])


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda m, s: MakeStateful({"nothing": "sum"}), "no Parameter named 'nothing'"),
        (lambda m, s: MakeStateful({"state": "nothing"}), "no Result named 'nothing'"),
        (lambda m, s: MakeStateful({"x": "sum", "state": "sum"}), "more than one pair"),
        (lambda m, s: MakeStateful([(parameter([2]), m.get_results()[0])]), "is not a parameter of the model"),
    ],
)
def test_make_stateful_bad_pairs_leave_the_model(make, message):
    model, state = state_model()
    before = type_names(model)
    with pytest.raises(RuntimeError, match=message):
        make(model, state).run_on_model(model)
    assert type_names(model) == before and len(model.get_parameters()) == 2


def test_make_stateful_refuses_a_type_or_shape_mismatch():
    state, x = parameter([2], name="state"), parameter([3], name="x")
    model = rm.model([op("Concat", [state, state], axis=0), x], [state, x])
    for result in model.get_results():
        with pytest.raises(RuntimeError, match="differ in element type or shape"):
            MakeStateful([(state, result)]).run_on_model(model)
    assert len(model.get_parameters()) == 2 and len(model.get_results()) == 2
    with pytest.raises(TypeError):
        MakeStateful([(state,)])
    with pytest.raises(TypeError):
        MakeStateful({"state": 1})


def test_low_latency_leaves_a_model_without_loops():
    model = small_model()
    before = type_names(model)
    LowLatency2().run_on_model(model)
    LowLatency2(use_const_initializer=False).run_on_model(model)
    assert type_names(model) == before


def f16_cases():
    rng = np.random.default_rng(1)
    w = rng.standard_normal((3, 4)).astype(np.float32)
    x = rng.standard_normal((2, 3)).astype(np.float32)
    p = parameter([2, 3], name="x")
    yield rm.model([op("MatMul", [p, const(w)], transpose_a=False, transpose_b=False)], [p]), [x], x @ w
    p = parameter([2, 3], name="x")
    yield rm.model([op("Sigmoid", [op("Multiply", [p, const(np.float32(3))])])], [p]), [x], 1 / (1 + np.exp(-3 * x))
    # A shape sub-graph in f32: the target shape is ShapeOf * 0.5 (rounding in f16 would be harmless
    # here, but the sub-graph must keep its type).
    p = parameter([4, 6], name="x")
    half = op("Multiply", [op("Convert", [op("ShapeOf", [p])], destination_type="f32"), const(np.float32(0.5))])
    target = op("Convert", [op("Multiply", [half, const(np.float32(2))])], destination_type="i64")
    folded = op("Multiply", [target, const(np.int64(1))])
    model = rm.model([op("Reshape", [p, op("Concat", [folded], axis=0)], special_zero=False)], [p])
    y = rng.standard_normal((4, 6)).astype(np.float32)
    yield model, [y], y


@pytest.mark.parametrize("case", range(3))
@pytest.mark.parametrize("through_manager", [True, False])
def test_convert_fp32_to_fp16_runs_in_f16(case, through_manager):
    model, inputs, expected = list(f16_cases())[case]
    run_pass(ConvertFP32ToFP16(), model, through_manager)
    assert model.get_parameters()[0].get_element_type() == qx.Type.f16
    shape_nodes = [n for n in model.get_ordered_ops() if n.get_type_name() == "Multiply" and n.get_input_size()]
    if case == 2:
        assert {n.get_output_element_type(0) for n in shape_nodes} == {qx.Type.f32, qx.Type.i64}
    actual = run(model, [i.astype(np.float16) for i in inputs])[0]
    assert actual.dtype == np.float16
    np.testing.assert_allclose(actual.astype(np.float32), expected, rtol=1e-2, atol=1e-2)


def test_convert_fp32_to_fp16_rounds_weights_as_save_model_does(tmp_path):
    weights = np.array([1e5, -7e4, 0.1, 3.14159], np.float32)
    p = parameter([4], name="x")
    model = rm.model([op("Add", [p, const(weights)])], [p])
    qx.save_model(model, tmp_path / "m.xml")
    saved = np.frombuffer((tmp_path / "m.bin").read_bytes(), np.float16)
    ConvertFP32ToFP16().run_on_model(model)
    constant = next(n for n in model.get_ordered_ops() if n.get_type_name() == "Constant")
    np.testing.assert_array_equal(constant.get_data(), saved)
    np.testing.assert_array_equal(saved, np.array([65504, -65504, 0.1, 3.14159], np.float16))


@pytest.mark.parametrize("use_const_initializer", [True, False])
def test_low_latency_rnn_matches_torch_step_by_step(use_const_initializer):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    rnn = torch.nn.RNN(4, 3)
    weights = [p.detach().numpy().astype(np.float32) for p in (rnn.weight_ih_l0, rnn.weight_hh_l0, rnn.bias_ih_l0,
                                                               rnn.bias_hh_l0)]
    model = rnn_model(3, 4, weights)
    run_pass(LowLatency2(use_const_initializer), model, through_manager=True)
    assert type_names(model).count("ReadValue") == 1 and len(model.get_sinks()) == 1

    sequence = torch.randn(5, 1, 4)
    h0 = torch.randn(1, 1, 3) if not use_const_initializer else torch.zeros(1, 1, 3)
    expected = rnn(sequence, h0)[0].detach().numpy()
    request = qx.Core().compile_model(model, "CPU", {}).create_infer_request()
    for step in range(5):
        h = request.infer([sequence[step : step + 1].numpy(), h0[0].numpy()])[0]
        np.testing.assert_allclose(h, expected[step], rtol=1e-5, atol=1e-6)


def test_convert_fp32_to_fp16_keeps_a_loop_body_f32():
    rng = np.random.default_rng(2)
    weights = [rng.standard_normal(s).astype(np.float32) * 0.5 for s in ((3, 4), (3, 3), (3,), (3,))]
    model = rnn_model(3, 4, weights)
    x, h0 = rng.standard_normal((1, 1, 4)).astype(np.float32), rng.standard_normal((1, 3)).astype(np.float32)
    expected = run(model, [x, h0])[0]
    ConvertFP32ToFP16().run_on_model(model)
    ti = next(n for n in model.get_ordered_ops() if n.get_type_name() == "TensorIterator")
    assert ti.get_output_element_type(0) == qx.Type.f32
    actual = run(model, [x.astype(np.float16), h0.astype(np.float16)])[0]
    assert actual.dtype == np.float16
    np.testing.assert_allclose(actual.astype(np.float32), expected, rtol=1e-2, atol=1e-2)


def test_make_stateful_pairs_a_parameter_with_its_own_result():
    state, x = parameter([2], name="state"), parameter([2], name="x")
    model = rm.model([state, op("Relu", [x])], [state, x])
    MakeStateful([(state, model.get_results()[0])]).run_on_model(model)
    assert type_names(model).count("ReadValue") == 1 and "Parameter" in type_names(model)
    request = qx.Core().compile_model(model, "CPU", {}).create_infer_request()
    np.testing.assert_array_equal(request.infer([np.array([-1, 2], np.float32)])[0], [0, 2])
