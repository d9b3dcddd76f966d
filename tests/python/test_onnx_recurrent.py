"""RNN, GRU and LSTM through the ONNX front end: torch's recurrent layers exported with
torch.onnx.export and ONNX nodes of every attribute (activations per direction included) give
torch's and onnxruntime's numbers at any batch and length; sequence lengths out of range raise."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx
from quorvix.frontend import OpConversionFailure

import onnx_runner as ox

RNG = np.random.default_rng(11)
GATES = {"RNN": 1, "GRU": 3, "LSTM": 4}


# The exporters warn (the TorchScript one that it is the older one, its tracer about the layers'
# Python conditions once the other has run); a warning turned error there breaks the trace.
@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("layer", ["LSTM", "GRU", "RNN"])
@pytest.mark.parametrize("dynamo", [False, True], ids=["torchscript", "dynamo"])
def test_bidirectional_torch_layers(tmp_path, layer, dynamo):
    import torch

    torch.manual_seed(0)
    module = getattr(torch.nn, layer)(32, 64, bidirectional=True, batch_first=True).eval()
    x = RNG.standard_normal((4, 20, 32)).astype(np.float32)
    path = tmp_path / f"{layer}.onnx"
    torch.onnx.export(module, (torch.from_numpy(x),), str(path), input_names=["x"], dynamo=dynamo)
    with torch.no_grad():
        want = module(torch.from_numpy(x))
    want_y, want_h = want[0].numpy(), (want[1][0] if layer == "LSTM" else want[1]).numpy()
    got = ox.run(path, [x])
    ort_got = ox.run_onnxruntime(path, [x])
    for outputs in (got, ort_got):
        np.testing.assert_allclose(outputs[0], want_y, rtol=1e-4, atol=2e-5)
        np.testing.assert_allclose(outputs[1], want_h, rtol=1e-4, atol=2e-5)


def recurrent_model(op, seq, batch, input_size, hidden, inputs=(), layout=0, **attrs):
    """One node of `op` whose X and optional inputs are graph inputs, W and R initialisers, with
    its feeds. `inputs` names the optional inputs fed at run time: B, sequence_lens, initial_h,
    initial_c, P."""
    directions = 2 if attrs.get("direction") == "bidirectional" else 1
    gates = GATES[op]
    x_shape = [batch, seq, input_size] if layout else [seq, batch, input_size]
    state_shape = [batch, directions, hidden] if layout else [directions, batch, hidden]
    shapes = {
        "X": x_shape,
        "B": [directions, 2 * gates * hidden],
        "sequence_lens": [batch],
        "initial_h": state_shape,
        "initial_c": state_shape,
        "P": [directions, 3 * hidden],
    }
    weights = [
        numpy_helper.from_array(RNG.uniform(-0.5, 0.5, (directions, gates * hidden, size)).astype(np.float32), name)
        for name, size in (("W", input_size), ("R", hidden))
    ]
    order = ["X", "W", "R", "B", "sequence_lens", "initial_h", "initial_c", "P"]
    fed = ["X", *inputs]
    node_inputs = [name if name in fed or name in ("W", "R") else "" for name in order]
    while node_inputs[-1] == "":
        node_inputs.pop()
    outputs = ["Y", "Y_h"] + (["Y_c"] if op == "LSTM" else [])
    node = helper.make_node(op, node_inputs, outputs, hidden_size=hidden, layout=layout, **attrs)
    model = ox.model([node], [ox.value(n, shapes[n], TensorProto.INT32 if n == "sequence_lens" else TensorProto.FLOAT)
                              for n in fed], [ox.value(n) for n in outputs], weights, opset=14, name=op)
    feeds = []
    for name in fed:
        if name == "sequence_lens":
            feeds.append(RNG.integers(1, seq + 1, batch).astype(np.int32))
        else:
            feeds.append(RNG.uniform(-1, 1, shapes[name]).astype(np.float32))
    return model, feeds


def onnxruntime_batch_major(model, feeds):
    """onnxruntime's outputs of a layout-1 node, which it runs as the same node of layout 0."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    node = model.graph.node[0]
    next(a for a in node.attribute if a.name == "layout").i = 0
    for value in model.graph.input:
        value.type.tensor_type.ClearField("shape")
    to_seq_major = [np.swapaxes(f, 0, 1) if f.ndim == 3 else f for f in feeds]
    y, *states = ox.run_onnxruntime(model, to_seq_major)
    return [y.transpose(2, 0, 1, 3)] + [np.swapaxes(s, 0, 1) for s in states]


ALL = ("B", "sequence_lens", "initial_h")
CASES = [
    ("RNN", dict(direction="reverse"), ALL, 0),
    ("RNN", dict(direction="bidirectional", activations=["Relu", "Relu"]), ALL, 1),
    ("RNN", dict(activations=["LeakyRelu"], activation_alpha=[0.3]), ("B",), 0),
    ("GRU", dict(direction="bidirectional"), ALL, 0),
    ("GRU", dict(direction="reverse", linear_before_reset=1), ALL, 1),
    ("GRU", dict(linear_before_reset=1, clip=0.5), ALL, 0),
    ("GRU", dict(activations=["HardSigmoid", "Softsign"], activation_alpha=[0.3], activation_beta=[0.4]), ("B",), 0),
    ("LSTM", dict(direction="bidirectional"), ALL + ("initial_c",), 0),
    ("LSTM", dict(direction="reverse"), ALL + ("initial_c", "P"), 1),
    ("LSTM", dict(direction="bidirectional"), ALL + ("initial_c", "P"), 0),
    ("LSTM", dict(input_forget=1, clip=0.7), ("B", "P"), 0),
    # Each direction with its own activations.
    ("RNN", dict(direction="bidirectional", activations=["Tanh", "Relu"]), ALL, 0),
    ("LSTM", dict(direction="bidirectional", activations=["Sigmoid", "Tanh", "Tanh", "HardSigmoid", "Softsign",
                                                          "Tanh"], activation_alpha=[0.3], activation_beta=[0.6]),
     ALL + ("initial_c", "P"), 1),
    ("LSTM", dict(activations=["Sigmoid", "Elu", "ScaledTanh"], activation_alpha=[0.5, 0.8], activation_beta=[1.5]),
     ("B",), 0),
]


@pytest.mark.parametrize("op, attrs, inputs, layout", CASES)
def test_nodes_match_onnxruntime(op, attrs, inputs, layout):
    model, feeds = recurrent_model(op, seq=5, batch=3, input_size=4, hidden=6, inputs=inputs, layout=layout, **attrs)
    # onnxruntime runs batch-major (layout 1) nodes only in their sequence-major form.
    want = onnxruntime_batch_major(model, feeds) if layout else ox.run_onnxruntime(model, feeds)
    ox.assert_close(ox.run(model, feeds), want)


# A step's products too small for two threads keep the steps on one; larger ones are cut among them.
@pytest.mark.parametrize("batch, hidden", [(2, 24), (4, 160)])
@pytest.mark.parametrize("threads", [1, 4])
def test_lstm_steps_on_any_threads(batch, hidden, threads):
    model, feeds = recurrent_model("LSTM", seq=6, batch=batch, input_size=16, hidden=hidden,
                                   inputs=ALL + ("initial_c", "P"))
    compiled = qx.Core().compile_model(ox.read_model(model), "CPU", {"INFERENCE_NUM_THREADS": threads})
    ox.assert_close(ox.infer(compiled, feeds), ox.run_onnxruntime(model, feeds))


def test_sequence_length_out_of_range_raises():
    model, feeds = recurrent_model("GRU", seq=4, batch=2, input_size=3, hidden=5, inputs=("sequence_lens",))
    feeds[1] = np.array([2, 5], dtype=np.int32)
    with pytest.raises(RuntimeError, match="sequence length of 5 is outside"):
        ox.run(model, feeds)


def test_bad_activation_lists_are_refused():
    model, _ = recurrent_model("GRU", seq=2, batch=1, input_size=2, hidden=3, activations=["Sigmoid", "Tanh", "Tanh"])
    with pytest.raises(OpConversionFailure, match="3 activations given; 2 per direction expected"):
        ox.read_model(model)


def test_one_compiled_model_serves_any_batch_and_length():
    model, _ = recurrent_model("LSTM", seq=5, batch=3, input_size=4, hidden=6, inputs=("B",),
                               direction="bidirectional")
    dims = model.graph.input[0].type.tensor_type.shape.dim
    dims[0].dim_param, dims[1].dim_param = "steps", "batch"
    compiled = ox.compile_model(model)
    bias = RNG.uniform(-1, 1, (2, 48)).astype(np.float32)
    for steps, batch in [(7, 2), (1, 5), (3, 1)]:
        x = RNG.uniform(-1, 1, (steps, batch, 4)).astype(np.float32)
        ox.assert_close(ox.infer(compiled, [x, bias]), ox.run_onnxruntime(model, [x, bias]))
