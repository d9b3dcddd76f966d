"""quorvix._offline_transformations: every pipeline keeps the values a model computes (on the CPU
device, against onnxruntime where the model came from ONNX, against numpy or torch otherwise),
changes the graph as docs/passes.md says, and fails cleanly on bad input."""

import numpy as np
import pytest
from onnx import TensorProto, helper
from onnx import numpy_helper as nh

import quorvix as qx
from quorvix import _pyquorvix
from quorvix.passes import MakeStateful

import onnx_runner as ox
import runtime_models as rm
from runtime_models import const, op, parameter
from subgraph_models import rnn_model
from test_onnx_recurrent import CASES as RECURRENT_CASES
from test_onnx_recurrent import onnxruntime_batch_major, recurrent_model

offline = _pyquorvix._offline_transformations

MODEL_ONLY = [
    "apply_pruning_transformation",
    "compress_model_transformation",
    "compress_quantize_weights_transformation",
    "apply_fused_names_cleanup",
    "stateful_to_stateless_transformation",
]


def type_names(model):
    return [node.get_type_name() for node in model.get_ordered_ops()]


def run(model, feeds):
    return ox.infer(qx.Core().compile_model(model, "CPU"), feeds)


def cleanup_proto():
    """x[2,4] -> Cast to its own type -> Reshape to its own shape -> two MatMuls by equal weights,
    plus a bias computed from two initializers: every MOC clean-up and folding has work here."""
    rng = np.random.default_rng(0)
    w = rng.standard_normal((4, 3)).astype(np.float32)
    initializers = [
        nh.from_array(w, "w"), nh.from_array(w.copy(), "w2"), nh.from_array(np.full(3, 0.5, np.float32), "b1"),
        nh.from_array(np.full(3, 0.25, np.float32), "b2"), nh.from_array(np.array([2, 4], np.int64), "shape"),
    ]
    nodes = [
        helper.make_node("Cast", ["x"], ["xc"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["xc", "shape"], ["xr"]),
        helper.make_node("Add", ["b1", "b2"], ["b"]),
        helper.make_node("MatMul", ["xr", "w"], ["m1"]),
        helper.make_node("MatMul", ["xr", "w2"], ["m2"]),
        helper.make_node("Add", ["m1", "m2"], ["s"]),
        helper.make_node("Add", ["s", "b"], ["y"]),
    ]
    return ox.model(nodes, [ox.value("x", [2, 4])], [ox.value("y")], initializers)


@pytest.mark.parametrize(
    ("cf", "left"),
    [
        (False, ["Parameter", "Constant", "MatMul", "MatMul", "Add", "Constant", "Constant", "Add", "Add", "Result"]),
        (True, ["Parameter", "Constant", "MatMul", "MatMul", "Add", "Constant", "Add", "Result"]),
    ],
)
def test_moc_cleans_up_and_keeps_outputs(cf, left):
    proto = cleanup_proto()
    model = ox.read_model(proto)
    x = np.random.default_rng(1).standard_normal((2, 4)).astype(np.float32)
    assert offline.apply_moc_transformations(model, cf) is None
    assert type_names(model) == left
    ox.assert_close(run(model, [x]), ox.run_onnxruntime(proto, [x]))
    # The value that stays takes the tensor names of those that went.
    assert model.outputs[0].get_names() == {"y"} and model.inputs[0].get_names() == {"x", "xc", "xr"}

    merged = [n for n in model.get_ordered_ops() if "fused_names" in n.get_rt_info()]
    assert [n.get_rt_info()["fused_names"].value for n in merged] == ["w,w2"]
    offline.apply_fused_names_cleanup(model)
    assert not any("fused_names" in n.get_rt_info() for n in model.get_ordered_ops())


def test_moc_removes_a_round_trip_through_a_wider_type_only():
    x = parameter([3], qx.Type.f16, name="x")
    wide = op("Convert", [op("Convert", [x], destination_type="f32")], destination_type="f16")
    narrow = op("Convert", [op("Convert", [x], destination_type="i8")], destination_type="f16")
    model = rm.model([op("Add", [wide, narrow])], [x])
    offline.apply_moc_transformations(model, False)
    assert type_names(model).count("Convert") == 2
    feed = np.array([1.25, -2.25, 100], np.float16)
    np.testing.assert_array_equal(run(model, [feed])[0], feed + feed.astype(np.float32).astype(np.int8).astype(np.float16))


@pytest.mark.parametrize(
    ("second", "special_zero", "shape", "reshapes_left"),
    [
        ([24], False, (24,), 1),  # joined: reads x directly
        ([3, 8], True, (3, 8), 1),  # joined: no 0 to copy
        ([0, 2, -1], True, (4, 2, 3), 2),  # kept: the 0 copies the intermediate's 4, not x's 2
    ],
)
def test_moc_joins_reshape_chains_that_do_not_copy_dimensions(second, special_zero, shape, reshapes_left):
    x = parameter([2, 3, 4], name="x")
    first = op("Reshape", [x, const(np.array([4, 6], np.int64))], special_zero=False)
    model = rm.model([op("Reshape", [first, const(np.array(second, np.int64))], special_zero=special_zero)], [x])
    offline.apply_moc_transformations(model, False)
    assert type_names(model).count("Reshape") == reshapes_left
    feed = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    np.testing.assert_array_equal(run(model, [feed])[0], feed.reshape(shape))


def batch_proto():
    """x[2,3,4] flattened by a Reshape whose constant target hard-codes the batch 2, then a MatMul."""
    w = np.random.default_rng(2).standard_normal((12, 5)).astype(np.float32)
    nodes = [helper.make_node("Reshape", ["x", "target"], ["flat"]), helper.make_node("MatMul", ["flat", "w"], ["y"])]
    initializers = [nh.from_array(np.array([2, 12], np.int64), "target"), nh.from_array(w, "w")]
    return ox.model(nodes, [ox.value("x", [2, 3, 4])], [ox.value("y")], initializers)


def test_smart_reshape_lets_the_model_take_another_batch():
    proto = batch_proto()
    x = np.random.default_rng(3).standard_normal((6, 3, 4)).astype(np.float32)
    # onnxruntime runs the model as exported, two rows at a time.
    expected = np.concatenate([ox.run_onnxruntime(proto, [x[i : i + 2]])[0] for i in range(0, 6, 2)])

    stiff = ox.read_model(proto)
    offline.apply_moc_transformations(stiff, True)
    with pytest.raises(RuntimeError):
        stiff.reshape({"x": [6, 3, 4]})

    model = ox.read_model(proto)
    offline.apply_moc_transformations(model, cf=True, smart_reshape=True)
    ox.assert_close(run(model, [x[:2]]), [expected[:2]])
    model.reshape({"x": [6, 3, 4]})
    ox.assert_close(run(model, [x]), [expected])


def test_smart_reshape_keeps_a_target_whose_zero_is_a_length():
    x = parameter([2, 0, 3], name="x")
    model = rm.model([op("Reshape", [x, const(np.array([2, 0, 5], np.int64))], special_zero=False)], [x])
    offline.apply_moc_transformations(model, False, True)
    reshape = next(n for n in model.get_ordered_ops() if n.get_type_name() == "Reshape")
    assert not reshape.get_attributes()["special_zero"]
    assert run(model, [np.zeros((2, 0, 3), np.float32)])[0].shape == (2, 0, 5)


@pytest.mark.parametrize(("custom", "input_type"), [([], np.float32), (["x"], np.uint8), (["x_tensor"], np.uint8)])
def test_legacy_pipeline_takes_converted_types_except_named_ones(custom, input_type):
    nodes = [
        helper.make_node("Cast", ["x"], ["xf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["xf", "scale"], ["y"]),
    ]
    proto = ox.model(nodes, [ox.value("x", [2, 3], TensorProto.UINT8)], [ox.value("y")],
                     [nh.from_array(np.array(1 / 255, np.float32), "scale")])
    model = ox.read_model(proto)
    model.get_parameters()[0].output(0).add_names({"x_tensor"})
    offline.apply_moc_legacy_transformations(model, custom)
    assert model.get_parameters()[0].get_element_type() == qx.Type(np.dtype(input_type))
    x = np.arange(0, 255, 50, dtype=np.uint8).reshape(2, 3)
    ox.assert_close(run(model, [x.astype(input_type)]), ox.run_onnxruntime(proto, [x]))


@pytest.mark.parametrize("use_const_initializer", [True, False])
def test_low_latency_runs_an_rnn_step_by_step_as_torch(use_const_initializer):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    rnn = torch.nn.RNN(4, 3)
    weights = [p.detach().numpy() for p in (rnn.weight_ih_l0, rnn.weight_hh_l0, rnn.bias_ih_l0, rnn.bias_hh_l0)]
    model = rnn_model(3, 4, weights)
    args = () if use_const_initializer else (False,)
    offline.apply_low_latency_transformation(model, *args)
    assert type_names(model).count("ReadValue") == 1

    sequence = torch.randn(5, 1, 4)
    h0 = torch.zeros(1, 1, 3) if use_const_initializer else torch.randn(1, 1, 3)
    expected = rnn(sequence, h0)[0].detach().numpy()
    request = qx.Core().compile_model(model, "CPU").create_infer_request()
    for step in range(5):
        h = request.infer([sequence[step : step + 1].numpy(), h0[0].numpy()])[0]
        np.testing.assert_allclose(h, expected[step], rtol=1e-5, atol=1e-6)


def recurrence_model():
    """(state[2], x[2]) -> new_state = tanh(state * 0.5 + x), returned as the second result."""
    state, x = parameter([2], name="state"), parameter([2], name="x")
    state.output(0).set_names({"state"})
    new_state = op("Tanh", [op("Add", [op("Multiply", [state, const(np.float32(0.5))]), x])])
    new_state.output(0).set_names({"new_state"})
    return rm.model([op("Relu", [x]), new_state], [state, x], name="recurrence")


@pytest.mark.parametrize("form", ["names", "pairs"])
def test_make_stateful_and_back_keep_the_recurrence(form):
    model = recurrence_model()
    state, result = model.get_parameters()[0], model.get_results()[1]
    pairs = {"state": "new_state"} if form == "names" else [(state, result)]
    offline.apply_make_stateful_transformation(model, pairs)
    assert [p.output(0).get_names() for p in model.get_parameters()] == [{"x"}] and len(model.get_results()) == 1

    xs = np.random.default_rng(4).standard_normal((3, 2)).astype(np.float32)
    states = [np.zeros(2, np.float32)]
    for x in xs:
        states.append(np.tanh(states[-1] * 0.5 + x))
    request = qx.Core().compile_model(model, "CPU").create_infer_request()
    for x in xs:
        request.infer([x])
    np.testing.assert_allclose(request.query_state()[0].state.data, states[-1], rtol=1e-6)

    offline.stateful_to_stateless_transformation(model)
    assert not model.get_variables() and not model.get_sinks()
    assert [p.output(0).get_names() for p in model.get_parameters()] == [{"x"}, {"state"}]
    assert model.get_results()[1].input_value(0).get_names() == {"new_state"}
    for step, x in enumerate(xs):
        relu, new_state = run(model, [x, states[step]])
        np.testing.assert_allclose(new_state, states[step + 1], rtol=1e-6)
        np.testing.assert_array_equal(relu, np.maximum(x, 0))


def test_stateful_to_stateless_names_an_unnamed_state_by_its_variable():
    torch = pytest.importorskip("torch")
    weights = [np.full(s, 0.1, np.float32) for s in ((3, 4), (3, 3), (3,), (3,))]
    model = rnn_model(3, 4, weights)
    offline.apply_low_latency_transformation(model)
    read = next(n for n in model.get_ordered_ops() if n.get_type_name() == "ReadValue")
    variable_id = read.get_attributes()["variable_id"]
    offline.stateful_to_stateless_transformation(model)
    assert model.get_parameters()[-1].output(0).get_names() == {variable_id}
    assert len(model.get_results()) == 2
    x, h = np.ones((1, 1, 4), np.float32), np.full((1, 3), 0.5, np.float32)
    expected = torch.tanh(torch.tensor(x[0] @ weights[0].T + h @ weights[1].T + 0.2)).numpy()
    for value in run(model, [x, np.zeros((1, 3), np.float32), h]):
        np.testing.assert_allclose(value, expected, rtol=1e-6)


def test_subnormals_in_loop_bodies_are_flushed():
    weights = [np.full(s, 0.25, np.float32) for s in ((3, 4), (3, 3), (3,), (3,))]
    weights[2][0], weights[3][:] = 1e-40, 0  # the body's bias is their sum
    model = rnn_model(3, 4, weights)
    offline.apply_moc_transformations(model, False)
    body = next(n for n in model.get_ordered_ops() if n.get_type_name() == "TensorIterator").get_body()
    biases = [n.get_data() for n in body.get_ordered_ops() if n.get_type_name() == "Constant" and n.shape == [3]]
    np.testing.assert_array_equal(biases, [[0, 0.25, 0.25]])


def test_subnormal_constants_become_signed_zeros():
    tiny = np.float32(1e-40)
    weights = np.array([tiny, -tiny, 1.0, -0.0, np.finfo(np.float32).tiny], np.float32)
    x = parameter([5], name="x")
    model = rm.model([op("Multiply", [x, const(weights)])], [x])
    offline.apply_moc_transformations(model, False)
    constant = next(n for n in model.get_ordered_ops() if n.get_type_name() == "Constant")
    flushed = np.array([0.0, -0.0, 1.0, -0.0, np.finfo(np.float32).tiny], np.float32)
    np.testing.assert_array_equal(np.signbit(constant.get_data()), np.signbit(flushed))
    np.testing.assert_array_equal(constant.get_data(), flushed)
    feed = np.full(5, 1e30, np.float32)
    np.testing.assert_array_equal(run(model, [feed])[0], feed * flushed)


def test_compress_model_stores_f16_weights():
    w = np.random.default_rng(5).standard_normal((3, 4)).astype(np.float32)
    x = parameter([2, 3], name="x")
    model = rm.model([op("MatMul", [x, const(w)], transpose_a=False, transpose_b=False)], [x])
    offline.compress_model_transformation(model)
    assert type_names(model) == ["Parameter", "Constant", "Convert", "MatMul", "Result"]
    feed = np.random.default_rng(6).standard_normal((2, 3)).astype(np.float32)
    rounded = w.astype(np.float16).astype(np.float32)
    np.testing.assert_allclose(run(model, [feed])[0], feed @ rounded, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("name", ["compress_quantize_weights_transformation", "apply_pruning_transformation"])
def test_passes_to_come_leave_the_model(name):
    model = ox.read_model(cleanup_proto())
    before = [(n.get_type_name(), n.friendly_name) for n in model.get_ordered_ops()]
    getattr(offline, name)(model)
    assert [(n.get_type_name(), n.friendly_name) for n in model.get_ordered_ops()] == before


def test_module_doc_and_signatures():
    assert offline.__doc__ == "quorvix._offline_transformations is a private module contains different offline passes."
    assert offline.apply_moc_transformations.__doc__.startswith(
        "apply_moc_transformations(model: object, cf: bool, smart_reshape: bool = False) -> None")
    assert offline.apply_low_latency_transformation.__doc__.startswith(
        "apply_low_latency_transformation(model: object, use_const_initializer: bool = True) -> None")


def test_module_is_importable_by_its_documented_name():
    import quorvix._offline_transformations as imported
    from quorvix import _offline_transformations as attribute

    assert imported is attribute is qx._offline_transformations is offline


def bad_model():
    empty = qx.Model.__new__(qx.Model)
    empty._Model__model = None
    return empty


CALLS = [lambda m, name=name: getattr(offline, name)(m) for name in MODEL_ONLY] + [
    lambda m: offline.convert_sequence_to_tensor_iterator_transformation(m),
    lambda m: offline.paged_attention_transformation(m),
    lambda m: offline.apply_moc_transformations(m, True),
    lambda m: offline.apply_moc_legacy_transformations(m, []),
    lambda m: offline.apply_low_latency_transformation(m),
    lambda m: offline.apply_make_stateful_transformation(m, {}),
]


@pytest.mark.parametrize("call", CALLS)
def test_bad_models_are_refused(call):
    with pytest.raises(TypeError, match=r"Incompatible `model` argument. Please provide a valid quorvix.Model instance."):
        call(rm.mlp().model._Model__model)
    with pytest.raises(AttributeError, match=r"Invalid quorvix.Model instance. It cannot be None."):
        call(bad_model())


@pytest.mark.parametrize(
    "call",
    [
        lambda m: offline.apply_moc_transformations(m),
        lambda m: offline.apply_moc_transformations(m, "yes"),
        lambda m: offline.apply_moc_legacy_transformations(m, 5),
        lambda m: offline.apply_make_stateful_transformation(m, 5),
        lambda m: offline.apply_make_stateful_transformation(m, [("state", "new_state")]),
        lambda m: offline.apply_make_stateful_transformation(m, {"state": 1}),
    ],
)
def test_arguments_that_do_not_convert(call):
    model = recurrence_model()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(model)


def test_make_stateful_errors_leave_the_model():
    model = recurrence_model()
    with pytest.raises(RuntimeError, match="no Parameter named 'nothing'"):
        offline.apply_make_stateful_transformation(model, {"nothing": "new_state"})
    assert len(model.get_parameters()) == 2 and not model.get_variables()
    # An empty dict takes the name form and changes nothing.
    offline.apply_make_stateful_transformation(model, {})
    assert len(model.get_parameters()) == 2


class Fragile(qx.Op):
    """Passes its input on; its validation fails once `broken` is set."""

    broken = False

    def __init__(self, inputs=None):
        super().__init__(self)
        if inputs is not None:
            self.set_arguments(inputs)
            self.constructor_validate_and_infer_types()

    def validate_and_infer_types(self):
        if Fragile.broken:
            raise ValueError("fragile validation")
        self.set_output_type(0, self.get_input_element_type(0), self.get_input_partial_shape(0))

    def clone_with_new_inputs(self, inputs):
        return Fragile(inputs)


def test_a_failing_pass_leaves_the_changes_made_before_it(monkeypatch):
    x = parameter([2], name="x")
    folded = op("Multiply", [const(np.float32([1, 2])), const(np.float32(3))])
    model = rm.model([Fragile([op("Add", [x, folded])])], [x])
    monkeypatch.setattr(Fragile, "broken", True)
    # Constant folding changes the graph; the validation that follows it fails.
    with pytest.raises(ValueError, match="fragile validation"):
        offline.apply_moc_transformations(model, True)
    assert "Multiply" not in type_names(model)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("layer", ["LSTM", "GRU", "RNN"])
def test_sequences_become_tensor_iterators_of_torch_layers(tmp_path, layer):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    module = getattr(torch.nn, layer)(8, 6, bidirectional=True, batch_first=True).eval()
    x = np.random.default_rng(7).standard_normal((3, 5, 8)).astype(np.float32)
    path = tmp_path / f"{layer}.onnx"
    torch.onnx.export(module, (torch.from_numpy(x),), str(path), input_names=["x"], dynamo=False)
    model = ox.read_model(path)
    offline.convert_sequence_to_tensor_iterator_transformation(model)
    assert f"{layer}Sequence" not in type_names(model)
    assert type_names(model).count("TensorIterator") == 2
    with torch.no_grad():
        want = module(torch.from_numpy(x))
    got = run(model, [x])
    np.testing.assert_allclose(got[0], want[0].numpy(), rtol=1e-4, atol=2e-5)
    np.testing.assert_allclose(got[1], (want[1][0] if layer == "LSTM" else want[1]).numpy(), rtol=1e-4, atol=2e-5)


@pytest.mark.parametrize("layer", ["LSTM", "GRU", "RNN"])
def test_sequences_with_lengths_become_tensor_iterators(layer):
    proto, feeds = recurrent_model(layer, 5, 3, 4, 6, inputs=("B", "sequence_lens", "initial_h"),
                                   direction="bidirectional")
    feeds[2] = np.array([5, 2, 3], np.int32)
    model = ox.read_model(proto)
    offline.convert_sequence_to_tensor_iterator_transformation(model)
    assert f"{layer}Sequence" not in type_names(model) and "TensorIterator" in type_names(model)
    ox.assert_close(run(model, feeds), ox.run_onnxruntime(proto, feeds), rtol=1e-5, atol=1e-6)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("layer", ["LSTM", "GRU", "RNN"])
def test_sequences_of_torch_layers_over_padded_batches(tmp_path, layer):
    torch = pytest.importorskip("torch")

    class Padded(torch.nn.Module):
        """The layer over a padded batch and its lengths, exported as a sequence with lengths."""

        def __init__(self):
            super().__init__()
            self.rnn = getattr(torch.nn, layer)(3, 4, bidirectional=True, batch_first=True)

        def forward(self, x, lengths):
            pack = torch.nn.utils.rnn.pack_padded_sequence(x, lengths, batch_first=True, enforce_sorted=False)
            y, h = self.rnn(pack)
            y, _ = torch.nn.utils.rnn.pad_packed_sequence(y, batch_first=True, total_length=x.shape[1])
            return y, h[0] if layer == "LSTM" else h

    torch.manual_seed(0)
    x = np.random.default_rng(5).standard_normal((3, 5, 3)).astype(np.float32)
    path = tmp_path / f"{layer}.onnx"
    torch.onnx.export(Padded().eval(), (torch.from_numpy(x), torch.tensor([5, 2, 4])), str(path),
                      input_names=["x", "lengths"], dynamo=False)
    model = ox.read_model(path)
    assert f"{layer}Sequence" in type_names(model)
    offline.convert_sequence_to_tensor_iterator_transformation(model)
    assert f"{layer}Sequence" not in type_names(model)
    assert type_names(model).count("TensorIterator") == 2
    compiled = qx.Core().compile_model(model, "CPU")
    for lengths in ([5, 2, 4], [1, 5, 3]):
        feeds = [x, np.array(lengths, np.int64)]
        ox.assert_close(ox.infer(compiled, feeds), ox.run_onnxruntime(path, feeds))


@pytest.mark.parametrize("op, attrs, inputs, layout", RECURRENT_CASES)
def test_sequences_keep_every_cell_attribute(op, attrs, inputs, layout):
    proto, feeds = recurrent_model(op, 5, 3, 4, 6, inputs=inputs, layout=layout, **attrs)
    model = ox.read_model(proto)
    offline.convert_sequence_to_tensor_iterator_transformation(model)
    assert not {"RNNSequence", "GRUSequence", "LSTMSequence"} & set(type_names(model))
    want = onnxruntime_batch_major(proto, feeds) if layout else ox.run_onnxruntime(proto, feeds)
    ox.assert_close(run(model, feeds), want)


def past_key_value_decoder():
    """One attention layer whose key and value are past values (parameters) joined with new ones."""
    q, k, v = (parameter([1, 2, 3, 4], name=n) for n in ("q", "k", "v"))
    past_k, past_v = (parameter([1, 2, -1, 4], name=n) for n in ("past_k", "past_v"))
    keys, values = (op("Concat", [p, n], axis=2) for p, n in ((past_k, k), (past_v, v)))
    attention = op("ScaledDotProductAttention", [q, keys, values], causal=True)
    return rm.model([attention, keys, values], [q, k, v, past_k, past_v], name="decoder")


@pytest.mark.parametrize(
    ("flags", "added_inputs", "added_results"),
    [
        ({}, {"block_indices"}, set()),
        ({"use_block_indices_inputs": True}, {"block_indices.0"}, set()),
        ({"use_score_outputs": True}, {"block_indices"}, {"scores.0"}),
        ({"allow_score_aggregation": True}, {"block_indices", "score_aggregation_window"}, set()),
        ({"is_draft_model": True}, {"block_indices"}, set()),
    ],
)
def test_paged_attention_takes_its_flags_by_name(flags, added_inputs, added_results):
    model = past_key_value_decoder()
    offline.paged_attention_transformation(model, **flags)
    assert "PagedAttentionExtension" in type_names(model)
    inputs = {name for p in model.get_parameters() for name in p.output(0).get_names()}
    assert added_inputs <= inputs and not ({"block_indices", "block_indices.0"} - added_inputs) & inputs
    assert ("score_aggregation_window" in inputs) == ("score_aggregation_window" in added_inputs)
    assert {r.friendly_name for r in model.get_results()} & {"scores.0"} == added_results


@pytest.mark.parametrize("flag", ["allow_cache_rotation", "allow_xattention", "allow_adaptive_rkv", "allow_qq_bias"])
def test_paged_attention_refuses_flags_it_does_not_build(flag):
    model = past_key_value_decoder()
    with pytest.raises(RuntimeError, match=f"{flag} is not supported"):
        offline.paged_attention_transformation(model, **{flag: True})
    assert "ScaledDotProductAttention" in type_names(model)
