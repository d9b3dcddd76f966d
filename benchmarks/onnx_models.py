"""Latency of whole architectures read from ONNX files, against onnxruntime on the same files.

    .venv/bin/python benchmarks/onnx_models.py [--threads N] [--models resnet50,bert_base,llama_decode]
                                               [--export-to DIRECTORY]

Each model gets random weights, is exported once by torch.onnx.export into a temporary directory,
then run by both runtimes with the same input and thread count; outputs are checked close before
timing. Times are medians over several repeats of one inference; the run prints them and their
ratio (ours / onnxruntime, lower is better) and never fails on a slow row.
"""

import argparse
import tempfile
import warnings
from pathlib import Path

import numpy as np
import onnxruntime as ort

import quorvix as qx
from run import alternating_seconds, paused_seconds

# torch, torchvision and transformers are imported where a model is built or exported, so that
# timing the exported files (compare) runs without them.


def bert_base(seq=128, layers=12):
    import torch
    import transformers

    model = transformers.BertModel(transformers.BertConfig(num_hidden_layers=layers), add_pooling_layer=False)

    class LastHidden(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.bert = model

        def forward(self, ids):
            return self.bert(input_ids=ids).last_hidden_state

    return LastHidden(), np.random.default_rng(0).integers(0, 30000, (1, seq)).astype(np.int64)


# Models exported with dynamic axes, and the input shapes that one request runs in turn. Their
# input file holds the largest shape; each run takes its leading corner.
DYNAMIC = {"bert_dynamic": ((1, 16), (1, 128), (4, 32), (2, 64), (1, 7), (8, 128))}


def bert_dynamic():
    module, _ = bert_base(layers=4)
    largest = tuple(max(sizes) for sizes in zip(*DYNAMIC["bert_dynamic"]))
    return module, np.random.default_rng(0).integers(0, 30000, largest).astype(np.int64)


def dynamic_inputs(name, x):
    """The inputs a row of a dynamic model runs in turn, cut from its largest one."""
    return [np.ascontiguousarray(x[tuple(slice(0, size) for size in shape)]) for shape in DYNAMIC[name]]


# Decoders written by torch's newer exporter at operator set 23, so that the files hold Attention
# nodes (and RotaryEmbedding for the Llama-like one); the key/value cache is graph inputs and
# outputs. Each file gives two rows: the prompt (128 tokens over an empty cache) and one decoding
# step (1 token over a cache of 256). The Llama-like decoder has rotary positions and 8 query heads
# over 2 key/value heads of 64; the GPT-2-like one GPT-2 small's width (12 heads of 64) in 4 layers.
DECODER_LAYERS = 4


def decoder_config(family):
    """The transformers model of a decoder family, its vocabulary and its key/value heads."""
    import transformers

    if family == "gpt2":
        config = transformers.GPT2Config(n_embd=768, n_layer=DECODER_LAYERS, n_head=12, vocab_size=4000,
                                         n_positions=1024)
        return transformers.GPT2LMHeadModel(config), config, 12
    config = transformers.LlamaConfig(hidden_size=512, num_hidden_layers=DECODER_LAYERS, num_attention_heads=8,
                                      num_key_value_heads=2, intermediate_size=1408,
                                      vocab_size=4000, max_position_embeddings=1024)
    return transformers.LlamaForCausalLM(config), config, 2


def export_decoder(family, path: Path, prompt: int, past: int) -> dict:
    """Exports the decoder to path; the feeds of a step of `prompt` tokens over a cache of `past`."""
    import torch
    import transformers

    torch.manual_seed(0)
    model, config, kv_heads = decoder_config(family)
    model.eval()

    class Step(torch.nn.Module):
        def forward(self, ids, mask, *past):
            cache = transformers.DynamicCache(config=config)
            for layer in range(DECODER_LAYERS):
                cache.update(past[2 * layer], past[2 * layer + 1], layer)
            out = model(input_ids=ids, attention_mask=mask, cache=cache, use_cache=True)
            return (out.logits, *(t for layer in out.cache.layers for t in (layer.keys, layer.values)))

    def feeds(tokens, cached):
        rng = np.random.default_rng(0)
        f = {"ids": rng.integers(0, 4000, (1, tokens)).astype(np.int64),
             "mask": np.ones((1, cached + tokens), np.int64)}
        for layer in range(DECODER_LAYERS):
            for kind in ("key", "value"):
                f[f"past_{kind}_{layer}"] = rng.standard_normal((1, kv_heads, cached, 64)).astype(np.float32)
        return f

    example = feeds(3, 5)  # lengths above 1, so that the exporter keeps them dynamic
    dims = {"ids": {1: "seq"}, "mask": {1: "total"}, "past": tuple({2: "past"} for _ in range(2 * DECODER_LAYERS))}
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(Step(), tuple(torch.from_numpy(a) for a in example.values()), str(path),
                          input_names=list(example), dynamo=True, opset_version=23, dynamic_shapes=dims)
    return feeds(prompt, past)


DECODERS = {"llama_prefill": ("llama", 128, 0), "llama_decode": ("llama", 1, 256),
            "gpt2_prefill": ("gpt2", 128, 0), "gpt2_decode": ("gpt2", 1, 256)}


def vision(name):
    def build():
        import torchvision

        return getattr(torchvision.models, name)(weights=None), \
            np.random.default_rng(0).standard_normal((1, 3, 224, 224)).astype(np.float32)
    return build


MODELS = {"resnet50": vision("resnet50"), "mobilenet_v3_large": vision("mobilenet_v3_large"), "bert_base": bert_base,
          "vgg19": vision("vgg19"), "resnet50_bn": vision("resnet50"), "mobilenet_v2_bn": vision("mobilenet_v2"),
          "resnet50_converted": vision("resnet50"), "bert_dynamic": bert_dynamic, "bert_opset23": bert_base,
          "bert_opset14": bert_base, "squeezenet": vision("squeezenet1_0"), "shufflenet": vision("shufflenet_v2_x1_0")}

# Files written by torch's newer exporter at operator set 23: BERT's attention becomes Attention nodes.
NEWER_EXPORTER = ("bert_opset23",)

# Files written at an older operator set, as many published files are: layer normalization and Gelu
# written out element by element (ReduceMean, Sub, Pow, Sqrt, Div; Erf).
OLDER_OPSET = {"bert_opset14": 14}

# Files as other tools than torch's exporter write them: BatchNormalization kept (torch folds it
# into the convolutions unless told otherwise), and in the converted one each BatchNormalization a
# Mul and an Add by per-channel constants and each convolution's padding a Pad node before it.
KEEP_BATCH_NORM = ("resnet50_bn", "mobilenet_v2_bn", "resnet50_converted")
CONVERTED = ("resnet50_converted",)

# Files quantized by onnxruntime's static quantizer from a torch export: u8 activations, s8 weights
# per output channel, calibrated on a few random inputs, in QDQ format (QuantizeLinear and
# DequantizeLinear around float operators) or in its operator format (QLinearConv, and QLinearAdd,
# QLinearGlobalAveragePool and QGemm of onnxruntime's own domain).
QUANTIZED = {"resnet18_qdq": ("resnet18", "QDQ"), "mobilenet_v2_qdq": ("mobilenet_v2", "QDQ"),
             "resnet18_qop": ("resnet18", "QOperator"), "mobilenet_v2_qop": ("mobilenet_v2", "QOperator")}
MODELS.update({name: vision(base) for name, (base, _) in QUANTIZED.items()})

# Files written by torch's exporter from a model fake-quantized in torch, as quantization-aware
# training leaves it: BatchNorm folded, u8 data and results (QuantizeLinear and DequantizeLinear
# pairs), s8 weights per output channel.
TORCH_QUANTIZED = {"resnet18_torch_qdq": "resnet18"}
MODELS.update({name: vision(base) for name, base in TORCH_QUANTIZED.items()})

# IR files as an offline compression tool leaves a quantized model (benchmarks/offline_form.py):
# the QDQ file's quantize and dequantize pairs as FakeQuantize nodes, its weights compressed to s8.
# onnxruntime runs the QDQ file each came from.
OFFLINE_COMPRESSED = {"resnet18_compressed": "resnet18_qdq"}


def our_file(directory: Path, name) -> Path:
    return directory / (f"{name}.xml" if name in OFFLINE_COMPRESSED else f"{name}.onnx")


def their_file(directory: Path, name) -> Path:
    return directory / f"{OFFLINE_COMPRESSED.get(name, name)}.onnx"


def as_other_converters_write(path: Path):
    """Rewrites the file at path: BatchNormalization as Mul + Add, convolution padding as Pad."""
    import onnx
    from onnx import helper, numpy_helper

    model = onnx.load(str(path))
    graph = model.graph
    values = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    for node in graph.node:  # the exporter names equal initializers through Identity nodes
        if node.op_type == "Identity" and node.input[0] in values:
            values[node.output[0]] = values[node.input[0]]
    nodes, added = [], []

    def constant(name, array):
        added.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    for node in graph.node:
        attributes = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        if node.op_type == "BatchNormalization":
            x, gamma, beta, mean, variance = node.input
            scale = values[gamma] / np.sqrt(values[variance] + attributes.get("epsilon", 1e-5))
            shift = values[beta] - values[mean] * scale
            scaled = node.output[0] + "_scaled"
            nodes += [helper.make_node("Mul", [x, constant(node.output[0] + "_scale", scale.reshape(-1, 1, 1))],
                                       [scaled]),
                      helper.make_node("Add", [scaled, constant(node.output[0] + "_shift", shift.reshape(-1, 1, 1))],
                                       [node.output[0]])]
        elif node.op_type == "Conv" and any(attributes.get("pads", [])):
            pads = attributes["pads"]
            half = len(pads) // 2
            padded = node.input[0] + "_padded_for_" + node.output[0]
            pads = constant(padded + "_pads", np.array([0, 0, *pads[:half], 0, 0, *pads[half:]], np.int64))
            nodes.append(helper.make_node("Pad", [node.input[0], pads], [padded], mode="constant"))
            attributes["pads"] = [0] * len(attributes["pads"])
            nodes.append(helper.make_node("Conv", [padded, *node.input[1:]], list(node.output), name=node.name,
                                          **attributes))
        else:
            nodes.append(node)
    used = {name for node in nodes for name in node.input}
    kept = [t for t in graph.initializer if t.name in used]
    del graph.node[:]
    graph.node.extend(nodes)
    del graph.initializer[:]
    graph.initializer.extend(kept + added)
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def trained_statistics(module):
    """BatchNorm parameters and statistics as training leaves them, instead of ones and zeros."""
    import torch

    for norm in module.modules():
        if isinstance(norm, torch.nn.BatchNorm2d):
            with torch.no_grad():
                norm.weight.uniform_(0.5, 1.5)
                norm.bias.uniform_(-0.2, 0.2)
                norm.running_mean.uniform_(-0.2, 0.2)
                norm.running_var.uniform_(0.5, 1.5)


def fake_quantized(module, x):
    """The torchvision module with its BatchNorm folded and fake quantization added: the weights
    of each convolution per output channel (s8, zero point 0), and every value the graph computes
    (u8 over its range on a few random inputs, 0 included) but the classifier's result and a value
    only a Relu reads."""
    import torch
    import torch.fx
    from torch.fx.experimental.optimization import fuse

    class Weights(torch.nn.Module):
        def __init__(self, conv):
            super().__init__()
            self.conv = conv
            self.register_buffer("scale", conv.weight.detach().abs().amax(dim=(1, 2, 3)).clamp(min=1e-8) / 127)
            self.register_buffer("zero", torch.zeros(conv.out_channels, dtype=torch.int32))

        def forward(self, data):
            w = torch.fake_quantize_per_channel_affine(self.conv.weight, self.scale, self.zero, 0, -128, 127)
            return self.conv._conv_forward(data, w, self.conv.bias)

    graph = fuse(module.eval())
    for node in graph.graph.nodes:
        if node.op == "call_module" and isinstance(graph.get_submodule(node.target), torch.nn.Conv2d):
            parent, _, leaf = node.target.rpartition(".")
            owner = graph.get_submodule(parent) if parent else graph
            setattr(owner, leaf, Weights(graph.get_submodule(node.target)))
    graph.recompile()

    ranges = {}

    class Calibration(torch.fx.Interpreter):
        def run_node(self, node):
            value = super().run_node(node)
            if isinstance(value, torch.Tensor) and value.is_floating_point():
                low, high = ranges.get(node.name, (0.0, 0.0))
                ranges[node.name] = (min(low, float(value.min())), max(high, float(value.max())))
            return value

    rng = np.random.default_rng(1)
    with torch.no_grad():
        for sample in [rng.standard_normal(x.shape).astype(np.float32) for _ in range(4)] + [x]:
            Calibration(graph).run(torch.from_numpy(sample))
    def is_module(node, kind):
        return node.op == "call_module" and isinstance(graph.get_submodule(node.target), kind)

    for node in list(graph.graph.nodes):
        only_relu = node.users and all(is_module(r, torch.nn.ReLU) or r.target in (torch.relu, torch.nn.functional.relu)
                                       for r in node.users)
        if node.op == "output" or node.name not in ranges or only_relu or is_module(node, torch.nn.Linear):
            continue
        low, high = ranges[node.name]
        scale = max(high - low, 1e-6) / 255
        zero = int(round(-low / scale))
        with graph.graph.inserting_after(node):
            fq = graph.graph.call_function(torch.fake_quantize_per_tensor_affine, (node, scale, zero, 0, 255))
        node.replace_all_uses_with(fq, delete_user_cb=lambda user: user is not fq)
    graph.recompile()
    return graph


def export(name, directory: Path):
    import torch

    torch.manual_seed(0)
    module, x = MODELS[name]()
    if name in TORCH_QUANTIZED:
        module = fake_quantized(module, x)
    path = directory / f"{name}.onnx"
    torch.backends.mha.set_fastpath_enabled(False)
    keep = {}
    if name in DYNAMIC:
        keep = {"dynamic_axes": {"x": {axis: f"axis{axis}" for axis in range(x.ndim)}}}
    if name in KEEP_BATCH_NORM:
        keep = {"training": torch.onnx.TrainingMode.PRESERVE, "do_constant_folding": False}
        trained_statistics(module)
    if name in NEWER_EXPORTER:
        keep = {"dynamo": True, "opset_version": 23}
    if name in OLDER_OPSET:
        keep = {"opset_version": OLDER_OPSET[name]}
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module.eval(), (torch.from_numpy(x),), str(path), input_names=["x"], output_names=["y"],
                          **{"dynamo": False, **keep})
    if name in CONVERTED:
        as_other_converters_write(path)
    if name in QUANTIZED:
        quantize(path, x, QUANTIZED[name][1])
    return path, x


def quantize(path: Path, x, format_name):
    """Rewrites the float file at path as onnxruntime's static quantizer writes it, after the
    quantizer's own pre-processing (shape inference and graph clean-up)."""
    from onnxruntime import quantization as q
    from onnxruntime.quantization.shape_inference import quant_pre_process

    class Calibration(q.CalibrationDataReader):
        def __init__(self):
            rng = np.random.default_rng(1)
            self.feeds = iter([{"x": rng.standard_normal(x.shape).astype(np.float32)} for _ in range(4)] + [{"x": x}])

        def get_next(self):
            return next(self.feeds, None)

    floating = path.with_suffix(".float.onnx")
    quant_pre_process(str(path), str(floating))
    path.unlink()
    q.quantize_static(str(floating), str(path), Calibration(), quant_format=getattr(q.QuantFormat, format_name),
                      activation_type=q.QuantType.QUInt8, weight_type=q.QuantType.QInt8, per_channel=True)
    floating.unlink()


def export_all(names, directory: Path):
    """Exports each model into directory with its input beside it (<name>.npy), a decoder with
    its feeds by input name (<name>.npz)."""
    directory.mkdir(parents=True, exist_ok=True)
    for name in names:
        if name in OFFLINE_COMPRESSED:
            export_compressed(name, directory)
            continue
        if name in DECODERS:
            family, prompt, past = DECODERS[name]
            np.savez(directory / f"{name}.npz", **export_decoder(family, directory / f"{name}.onnx", prompt, past))
            continue
        path, x = export(name, directory)
        np.save(directory / f"{name}.npy", x)


def export_compressed(name, directory: Path):
    """The offline tool's form of a QDQ file, with the QDQ file (exported first where missing)."""
    from offline_form import write

    source = OFFLINE_COMPRESSED[name]
    if not their_file(directory, name).exists():
        export_all([source], directory)
    write(their_file(directory, name), our_file(directory, name))
    np.save(directory / f"{name}.npy", np.load(directory / f"{source}.npy"))


def load_feeds(directory: Path, name) -> dict:
    """The feeds export_all wrote for a model, by input name."""
    if name in DECODERS:
        return dict(np.load(directory / f"{name}.npz"))
    return {"x": np.load(directory / f"{name}.npy")}


def tolerance(name):
    """The error allowed relative to the output's largest magnitude. A quantized model rounds every
    activation to its step: a step of difference early on (a sum rounded the other way) moves the
    output by a few of the last layer's steps."""
    return 0.05 if name in QUANTIZED or name in TORCH_QUANTIZED or name in OFFLINE_COMPRESSED else 1e-4


def compare(core, directory: Path, name, threads, modes=(False,)):
    """Milliseconds per inference of an exported model, a pair (ours, onnxruntime's) per mode of
    `modes`: False back to back, True each inference after a pause (run.paused_seconds). A model
    of dynamic axes runs its inputs of every shape in turn on one request: milliseconds per turn."""
    feeds = load_feeds(directory, name)
    turns = [{"x": each} for each in dynamic_inputs(name, feeds["x"])] if name in DYNAMIC else [feeds]
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(str(their_file(directory, name)), options, providers=["CPUExecutionProvider"])
    compiled = core.compile_model(core.read_model(our_file(directory, name)), "CPU",
                                  {"INFERENCE_NUM_THREADS": threads, "NUM_STREAMS": 1, "PERFORMANCE_HINT": "LATENCY"})
    request = compiled.create_infer_request()
    for each in turns:
        expected = session.run(None, each)[0]
        np.testing.assert_allclose(request.infer(each)[compiled.outputs[0]], expected, rtol=1e-3,
                                   atol=tolerance(name) * max(float(np.abs(expected).max()), 1.0), err_msg=name)

    # Read in place, as onnxruntime reads the caller's arrays; both hand back new output arrays.
    def ours_turn():
        for each in turns:
            request.infer(each, share_inputs=True)

    def theirs_turn():
        for each in turns:
            session.run(None, each)
    results = []
    for paused in modes:
        ours, theirs = paused_seconds(ours_turn, theirs_turn) if paused else \
            alternating_seconds(ours_turn, theirs_turn, 2.0)
        results.append((ours * 1e3, theirs * 1e3))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--pause", action="store_true", help="also time each inference after a pause")
    parser.add_argument("--models", default=",".join([*MODELS, *OFFLINE_COMPRESSED, *DECODERS]))
    parser.add_argument("--export-to", type=Path, help="only export the models (with their inputs) into this directory")
    args = parser.parse_args()
    names = args.models.split(",")
    if args.export_to:
        export_all(names, args.export_to)
        return
    core = qx.Core()
    with tempfile.TemporaryDirectory() as tmp:
        export_all(names, Path(tmp))
        modes = (False, True) if args.pause else (False,)
        for name in names:
            results = compare(core, Path(tmp), name, args.threads, modes)
            for paused, (ours, theirs) in zip(modes, results):
                print(f"{name:<20} {args.threads} threads{' after a pause' if paused else ''}  ours {ours:8.2f} ms  "
                      f"onnxruntime {theirs:8.2f} ms  ratio {ours / theirs:6.3f}", flush=True)


if __name__ == "__main__":
    main()
