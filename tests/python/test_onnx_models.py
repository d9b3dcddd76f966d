"""Whole architectures, as users bring them: torchvision and transformers models with random
weights exported by torch.onnx.export, read from the file and run on the CPU, give onnxruntime's
numbers on the same file."""

import warnings

import numpy as np
import pytest

import onnx_runner as ox
import quorvix as qx

torch = pytest.importorskip("torch")
torchvision = pytest.importorskip("torchvision")


def vision(name, **kwargs):
    def build():
        return getattr(torchvision.models, name)(weights=None, **kwargs), (1, 3, 224, 224)
    return build


def bert_encoder():
    import transformers

    config = transformers.BertConfig(hidden_size=128, num_hidden_layers=2, num_attention_heads=4,
                                     intermediate_size=256, vocab_size=1000)
    model = transformers.BertModel(config, add_pooling_layer=False)

    class LastHidden(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.bert = model

        def forward(self, ids):
            return self.bert(input_ids=ids).last_hidden_state

    return LastHidden(), (2, 16)


def gpt2_decoder():
    import transformers

    config = transformers.GPT2Config(n_embd=64, n_layer=2, n_head=4, vocab_size=1000, n_positions=64)
    model = transformers.GPT2LMHeadModel(config)

    class Logits(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.gpt2 = model

        def forward(self, ids):
            # With the key/value cache, as decoders run; without it the exporter meets an
            # operation it cannot write.
            return self.gpt2(input_ids=ids, use_cache=True).logits

    return Logits(), (2, 16)


MODELS = {
    "resnet18": vision("resnet18"),
    "resnet50": vision("resnet50"),
    "mobilenet_v3_small": vision("mobilenet_v3_small"),
    # The 1x1 expansions at 112x112 and 56x56 and the depthwise layers after them run as one step.
    "mobilenet_v3_large": vision("mobilenet_v3_large"),
    "mobilenet_v2": vision("mobilenet_v2"),
    "efficientnet_b0": vision("efficientnet_b0"),
    "vit_b_16": vision("vit_b_16"),
    "bert": bert_encoder,
    "gpt2": gpt2_decoder,
}


def example_input(shape, rng):
    if len(shape) == 2:  # token ids
        return rng.integers(0, 1000, shape).astype(np.int64)
    return rng.standard_normal(shape).astype(np.float32)


# Every model through the TorchScript exporter; two through the newer one, which writes newer opsets.
CASES = [(name, False) for name in MODELS] + [("resnet18", True), ("bert", True)]


@pytest.mark.parametrize("name, dynamo", CASES, ids=[f"{n}-{'dynamo' if d else 'torchscript'}" for n, d in CASES])
def test_exported_model_matches_onnxruntime(tmp_path, name, dynamo):
    torch.manual_seed(0)
    module, shape = MODELS[name]()
    module.eval()
    x = example_input(shape, np.random.default_rng(0))
    path = tmp_path / f"{name}.onnx"
    # Tracing warns about Python values taken as constants; the export is what it is meant to be.
    # The fused attention kernel of eval mode has no ONNX form; the exporter wants the plain one.
    fastpath = torch.backends.mha.get_fastpath_enabled()
    torch.backends.mha.set_fastpath_enabled(False)
    try:
        with torch.no_grad(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.onnx.export(module, (torch.from_numpy(x),), str(path), input_names=["x"], output_names=["y"],
                              dynamo=dynamo)
    finally:
        torch.backends.mha.set_fastpath_enabled(fastpath)
    expected = ox.run_onnxruntime(path, {"x": x})[0]
    got = ox.run(path, {0: x})[0]
    # Deep stacks of float products: compare relative to the outputs' spread.
    scale = float(np.abs(expected).max())
    np.testing.assert_allclose(got, expected, rtol=1e-3, atol=1e-4 * max(scale, 1.0))


def runtime_types(compiled):
    return {node.get_type_name() for node in compiled.get_runtime_model().get_ordered_ops()}


def export_keeping_batch_norm(module, x, path):
    """torch's export with BatchNormalization left in the file, with trained-looking statistics."""
    for norm in module.modules():
        if isinstance(norm, torch.nn.BatchNorm2d):
            with torch.no_grad():
                norm.weight.uniform_(-1.5, 1.5)
                norm.bias.uniform_(-0.2, 0.2)
                norm.running_mean.uniform_(-0.2, 0.2)
                norm.running_var.uniform_(0.5, 1.5)
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module.eval(), (torch.from_numpy(x),), str(path), input_names=["x"], output_names=["y"],
                          dynamo=False, training=torch.onnx.TrainingMode.PRESERVE, do_constant_folding=False)


@pytest.mark.parametrize("name", ["resnet18", "mobilenet_v3_small"])
def test_batch_norm_kept_in_the_file_folds_and_matches_onnxruntime(tmp_path, name):
    torch.manual_seed(0)
    module, shape = MODELS[name]()
    x = example_input(shape, np.random.default_rng(0))
    path = tmp_path / f"{name}.onnx"
    export_keeping_batch_norm(module, x, path)
    compiled = ox.compile_model(path)
    assert "BatchNormInference" in {n.get_type_name() for n in ox.read_model(path).get_ordered_ops()}
    assert "BatchNormInference" not in runtime_types(compiled)
    expected = ox.run_onnxruntime(path, {"x": x})[0]
    np.testing.assert_allclose(ox.infer(compiled, {0: x})[0], expected, rtol=1e-3,
                               atol=1e-4 * max(float(np.abs(expected).max()), 1.0))


def test_graph_as_other_converters_write_it_folds_and_matches_onnxruntime():
    """Pad nodes before convolutions, scale-shift as separate Mul and Add, BatchNormalization after
    a grouped convolution with a bias, ReLU6 as a Clip with bound inputs, and a Flatten + Gemm head."""
    from onnx import helper, numpy_helper

    rng = np.random.default_rng(1)

    def const(name, *shape, low=-1.0, high=1.0):
        return numpy_helper.from_array(rng.uniform(low, high, shape).astype(np.float32), name)

    nodes = [
        helper.make_node("Pad", ["x", "pads"], ["p"], mode="constant"),
        helper.make_node("Conv", ["p", "w1"], ["c1"], kernel_shape=[3, 3], strides=[2, 2]),
        helper.make_node("Mul", ["c1", "scale"], ["m"]),
        helper.make_node("Add", ["m", "shift"], ["a"]),
        helper.make_node("Relu", ["a"], ["r"]),
        helper.make_node("Conv", ["r", "w2", "b2"], ["c2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], group=2,
                         dilations=[2, 2]),
        helper.make_node("BatchNormalization", ["c2", "gamma", "beta", "mean", "var"], ["n"], epsilon=1e-3),
        helper.make_node("Clip", ["n", "low", "high"], ["clipped"]),
        helper.make_node("GlobalAveragePool", ["clipped"], ["g"]),
        helper.make_node("Flatten", ["g"], ["f"]),
        helper.make_node("Gemm", ["f", "w3", "b3"], ["y"], transB=1, alpha=0.5, beta=2.0),
    ]
    initializers = [
        numpy_helper.from_array(np.array([0, 0, 0, 1, 0, 0, 1, 0], np.int64), "pads"),
        const("w1", 8, 3, 3, 3), const("scale", 1, 8, 1, 1), const("shift", 8, 1, 1),
        const("w2", 6, 4, 3, 3), const("b2", 6),
        const("gamma", 6), const("beta", 6), const("mean", 6), const("var", 6, low=0.1, high=2.0),
        numpy_helper.from_array(np.float32(0.0), "low"), numpy_helper.from_array(np.float32(6.0), "high"),
        const("w3", 10, 6), const("b3", 10),
    ]
    graph = ox.model(nodes, [ox.value("x", [2, 3, 17, 15])], [ox.value("y", [2, 10])], initializers, opset=13)
    x = rng.standard_normal((2, 3, 17, 15)).astype(np.float32)
    compiled = ox.compile_model(graph)
    assert not runtime_types(compiled) & {"Pad", "Multiply", "BatchNormInference", "Maximum", "Minimum"}
    ox.assert_close(ox.infer(compiled, {0: x}), ox.run_onnxruntime(graph, {"x": x}), rtol=1e-4, atol=1e-5)


def test_residual_block_of_an_open_batch_matches_onnxruntime():
    """A bottleneck block whose batch is left open, its residual Add a value of the same open batch:
    the Add runs inside the last convolution's step, at several batches, and where one side holds
    one image and the other three (the Add broadcasts)."""
    from onnx import helper, numpy_helper

    rng = np.random.default_rng(2)

    def const(name, *shape):
        return numpy_helper.from_array(rng.uniform(-1.0, 1.0, shape).astype(np.float32), name)

    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c2"], ["r2"]),
        helper.make_node("Conv", ["r2", "w3", "b3"], ["c3"], kernel_shape=[1, 1]),
        helper.make_node("Add", ["c3", "z"], ["a"]),
        helper.make_node("Relu", ["a"], ["y"]),
    ]
    initializers = [const("w1", 8, 16, 1, 1), const("b1", 8), const("w2", 8, 8, 3, 3), const("b2", 8),
                    const("w3", 32, 8, 1, 1), const("b3", 32)]
    # Batches of names of their own: a run may give the two inputs different ones.
    inputs = [ox.value("x", ["n", 16, 10, 13]), ox.value("z", ["m", 32, 10, 13])]
    graph = ox.model(nodes, inputs, [ox.value("y", [None, 32, 10, 13])], initializers)
    compiled = qx.Core().compile_model(ox.read_model(graph), "CPU", {"PERF_COUNT": True})
    request = compiled.create_infer_request()
    for data_batch, residual_batch in [(1, 1), (3, 3), (3, 1), (1, 3)]:
        feeds = {"x": rng.standard_normal((data_batch, 16, 10, 13)).astype(np.float32),
                 "z": rng.standard_normal((residual_batch, 32, 10, 13)).astype(np.float32)}
        results = request.infer({0: feeds["x"], 1: feeds["z"]})
        ox.assert_close([results[compiled.outputs[0]]], ox.run_onnxruntime(graph, feeds), rtol=1e-4, atol=1e-5)
        executed = [p.node_type for p in request.profiling_info if p.status == qx.ProfilingInfo.Status.EXECUTED]
        assert executed == ["Convolution"] * 3


# Transformers as torch's newer exporter writes them at operator set 23: an Attention node per
# layer, RotaryEmbedding for the Llama-like decoder (whose two key/value heads serve four query
# heads), and the decoders' key/value caches as graph inputs and outputs.
def transformer(name):
    import transformers

    if name == "bert":
        config = transformers.BertConfig(hidden_size=64, num_hidden_layers=2, num_attention_heads=4,
                                         intermediate_size=128, vocab_size=1000)
        return transformers.BertModel(config, add_pooling_layer=False), config
    if name == "gpt2":
        config = transformers.GPT2Config(n_embd=64, n_layer=2, n_head=4, vocab_size=1000, n_positions=64)
        return transformers.GPT2LMHeadModel(config), config
    config = transformers.LlamaConfig(hidden_size=64, num_hidden_layers=2, num_attention_heads=4,
                                      num_key_value_heads=2, intermediate_size=128, vocab_size=1000,
                                      max_position_embeddings=64)
    return transformers.LlamaForCausalLM(config), config


class DecoderStep(torch.nn.Module):
    """One step of a decoder over flat key/value caches: (ids, mask, past...) -> (logits, present...)."""

    def __init__(self, model, layers):
        super().__init__()
        self.model, self.layers = model, layers

    def forward(self, ids, mask, *past):
        import transformers

        cache = transformers.DynamicCache(config=self.model.config)
        for layer in range(self.layers):
            cache.update(past[2 * layer], past[2 * layer + 1], layer)
        out = self.model(input_ids=ids, attention_mask=mask, cache=cache, use_cache=True)
        return (out.logits, *(t for layer in out.cache.layers for t in (layer.keys, layer.values)))


def export_transformer(name, path, batch):
    """The model, the file exported at operator set 23 with its lengths dynamic, and feeds for a
    prompt of 5 tokens over a cache of 4 (only ids and mask for the encoder)."""
    torch.manual_seed(0)
    model, config = transformer(name)
    model.eval()
    rng = np.random.default_rng(0)
    ids = rng.integers(0, 1000, (batch, 5)).astype(np.int64)
    if name == "bert":
        module, feeds = model, {"ids": ids, "mask": np.ones((batch, 5), np.int64)}
        feeds["mask"][-1, -2:] = 0
        dims = {"input_ids": {0: "batch", 1: "seq"}, "attention_mask": {0: "batch", 1: "seq"}}
    else:
        layers, kv_heads = config.num_hidden_layers, getattr(config, "num_key_value_heads", 4)
        module = DecoderStep(model, layers)
        feeds = {"ids": ids, "mask": np.ones((batch, 9), np.int64)}
        for layer in range(layers):
            for kind in ("key", "value"):
                feeds[f"past_{kind}_{layer}"] = rng.standard_normal((batch, kv_heads, 4, 16)).astype(np.float32)
        dims = {"ids": {0: "batch", 1: "seq"}, "mask": {0: "batch", 1: "total"},
                "past": tuple({0: "batch", 2: "past"} for _ in range(2 * layers))}
    args = tuple(torch.from_numpy(a) for a in feeds.values())
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module, args, str(path), input_names=list(feeds), dynamo=True, opset_version=23,
                          dynamic_shapes=dims)
    return module, feeds


# onnxruntime runs the Llama-like file at batch 1 only (see the test after this one).
@pytest.mark.parametrize("name, batch", [("bert", 2), ("gpt2", 2), ("llama", 1)])
def test_transformer_from_the_newer_exporter_matches_onnxruntime(tmp_path, name, batch):
    """Prompt over a cache, then a one-token step over the longer cache the prompt left."""
    import onnx

    path = tmp_path / f"{name}.onnx"
    _, feeds = export_transformer(name, path, batch)
    written = {node.op_type for node in onnx.load(str(path)).graph.node}
    assert "Attention" in written and ("RotaryEmbedding" in written) == (name == "llama")
    compiled = ox.compile_model(path)
    ours = ox.infer(compiled, feeds)
    ox.assert_close(ours, ox.run_onnxruntime(path, feeds), rtol=1e-4, atol=1e-5)
    if name == "bert":
        return
    step = {"ids": feeds["ids"][:, :1], "mask": np.ones((batch, 10), np.int64)}
    step.update(zip([k for k in feeds if k.startswith("past")], ours[1:]))
    ox.assert_close(ox.infer(compiled, step), ox.run_onnxruntime(path, step), rtol=1e-4, atol=1e-5)


def test_llama_rotary_angles_of_one_row_serve_a_batch(tmp_path):
    """The exporter builds the rotary angles from one row of positions ([1, S, R / 2]); onnxruntime
    refuses a batch of two over them, torch's own run is the truth."""
    module, feeds = export_transformer("llama", tmp_path / "llama.onnx", 2)
    with torch.no_grad():
        expected = [t.numpy() for t in module(*(torch.from_numpy(a) for a in feeds.values()))]
    ox.assert_close(ox.run(tmp_path / "llama.onnx", feeds), expected, rtol=1e-4, atol=1e-5)
