"""Each convolution of an ONNX file inside the whole model beside the same layer alone, at N threads.

    .venv/bin/python benchmarks/layers_alone.py resnet50 --files DIR [--threads 8] [--rounds 20]

Every Conv of the file is cut out with the nodes that the plan runs in the same step (a
BatchNormalization, the Add of a residual, Relu, Clip or HardSwish), as a file of its own whose
other operands are inputs (both Convs whose results an Add sums take the Add, though the plan runs
it in one of them). The whole model and the lone files run in turns, round by round, so that load
that comes and goes falls on both alike. Each model runs several times in a row and the last run
counts: its workers are awake and its weights in the caches, as a layer's are when it is timed alone
(with fewer runs in a row, the lone layers at four threads came out a fifth slower than in the
model). Between models the program sleeps a little, so that the workers of the model before have
stopped spinning. Times are the plan's PERF_COUNT wall times per Convolution step (medians over the
rounds, milliseconds). Prints per layer: in the model, alone, their ratio; the sums; and the whole
inference's median against the sum of its steps' medians (what the runner costs between steps). With
--onnxruntime, the same for onnxruntime from its own profiles (the wall time of its Conv nodes,
which hold what it fused into them), as sums only: its fusions do not pair its nodes with ours one
to one, and alone it leaves the Add of a residual out of the Conv (not counted). Its lone sessions
do not spin (fifty sessions spinning would hold the cores), so above one thread their figures carry
its threads' wake-ups: compare onnxruntime's lone sum at one thread only.

With --sweep MB, that many megabytes are written before the counted run of each lone layer (ours and
onnxruntime's), so that its filters come from where the model's footprint leaves them: some 100 MB
of ResNet-50's weights pass the caches between two runs of a layer in the model. A sweep smaller than
the last-level cache leaves them there, warmer than in the model.
"""

import argparse
import json
import statistics
import sys
import tempfile
import time
from functools import partial
from pathlib import Path

import numpy as np
import onnx
from onnx import helper

sys.path.insert(0, str(Path(__file__).parent))
import onnx_models  # noqa: E402

import quorvix as qx  # noqa: E402

# Nodes after a Conv that the plan runs in the Conv's step.
EPILOGUE = ("BatchNormalization", "Add", "Relu", "Clip", "HardSwish")
RUNS_IN_A_ROW = 8


def lone_layers(model: onnx.ModelProto) -> list[onnx.ModelProto]:
    """One file per Conv in graph order: the Conv and the chain of epilogue nodes it feeds alone."""
    model = onnx.shape_inference.infer_shapes(model)
    graph = model.graph
    initializers = {t.name: t for t in graph.initializer}
    # Weights reached through Identity nodes (as torch exports shared constants).
    source = {n.output[0]: n.input[0] for n in graph.node if n.op_type == "Identity" and n.input[0] in initializers}
    values = {v.name: v for v in [*graph.value_info, *graph.input, *graph.output]}
    readers = {}
    for node in graph.node:
        for name in node.input:
            readers.setdefault(name, []).append(node)

    def constant(name):
        tensor = onnx.TensorProto()
        tensor.CopyFrom(initializers[source.get(name, name)])
        tensor.name = name
        return tensor

    layers = []
    for conv in (n for n in graph.node if n.op_type == "Conv"):
        nodes, out = [conv], conv.output[0]
        while len(readers.get(out, [])) == 1 and readers[out][0].op_type in EPILOGUE:
            nodes.append(readers[out][0])
            out = nodes[-1].output[0]
        operands = [name for node in nodes for name in node.input if name]
        produced = {name for node in nodes for name in node.output}
        inputs = [values[name] for name in dict.fromkeys(operands)
                  if name not in produced and source.get(name, name) not in initializers]
        weights = [constant(name) for name in dict.fromkeys(operands) if source.get(name, name) in initializers]
        layer = helper.make_model(helper.make_graph(nodes, conv.name or "conv", inputs, [values[out]], weights),
                                  opset_imports=model.opset_import)
        layer.ir_version = model.ir_version
        layers.append(layer)
    return layers


def conv_times(request) -> list[float]:
    """Wall milliseconds of the Convolution and GroupConvolution steps, in order."""
    return [p.real_time.total_seconds() * 1e3 for p in request.profiling_info if "Convolution" in p.node_type]


class Sweep:
    """Writes `megabytes` of memory: what the caches held before is gone (or dirty lines of this)."""

    def __init__(self, megabytes: int):
        self.buffer = np.zeros(megabytes << 18, np.float32)

    def __call__(self):
        np.add(self.buffer, 1.0, out=self.buffer)


def last_of_a_few(run, sweep=None):
    """Runs `run` a few times in a row, the sweep (if any) before the last; the last one's milliseconds."""
    time.sleep(0.001)
    for index in range(RUNS_IN_A_ROW):
        if sweep and index == RUNS_IN_A_ROW - 1:
            sweep()
        start = time.perf_counter()
        run()
    return (time.perf_counter() - start) * 1e3


def onnxruntime_sums(path: Path, feeds, layers, threads: int, rounds: int, sweep=None) -> tuple[float, float]:
    """(Conv nodes of the whole file, those of the lone files) in milliseconds, from medians per node
    over the rounds; the files run in turns as ours do."""
    import onnxruntime as ort

    with tempfile.TemporaryDirectory() as profiles:
        def session(model, spinning=True):
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = 1
            if not spinning:
                options.add_session_config_entry("session.intra_op.allow_spinning", "0")
            options.enable_profiling = True
            options.profile_file_prefix = str(Path(profiles) / "run")
            return ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])

        rng = np.random.default_rng(0)
        runs = [(session(str(path)), feeds)]
        for layer in layers:
            lone = session(layer.SerializeToString(), spinning=False)
            runs.append((lone, {i.name: rng.standard_normal(i.shape).astype(np.float32) for i in lone.get_inputs()}))
        for _ in range(rounds):
            for index, (each, each_feeds) in enumerate(runs):
                last_of_a_few(partial(each.run, None, each_feeds), sweep if index else None)

        def medians(each):
            events = json.loads(Path(each.end_profiling()).read_text())
            times = {}
            for e in events:
                if e.get("cat") == "Node" and e["name"].endswith("_kernel_time") and "Conv" in e["args"]["op_name"]:
                    times.setdefault(e["name"], []).append(e["dur"] / 1e3)
            # Only the last run of each turn, as for ours.
            return sum(statistics.median(t[RUNS_IN_A_ROW - 1::RUNS_IN_A_ROW]) for t in times.values())

        return medians(runs[0][0]), sum(medians(each) for each, _ in runs[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("--files", type=Path, required=True, help="the files onnx_models.py --export-to wrote")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--onnxruntime", action="store_true")
    parser.add_argument("--sweep", type=int, default=0, metavar="MB", help="written before each lone layer's counted run")
    args = parser.parse_args()
    config = {"INFERENCE_NUM_THREADS": args.threads, "NUM_STREAMS": 1, "PERFORMANCE_HINT": "LATENCY",
              "PERF_COUNT": True}
    core = qx.Core()
    path = args.files / f"{args.model}.onnx"
    whole = core.compile_model(core.read_model(path), "CPU", config).create_infer_request()
    whole_feeds = onnx_models.load_feeds(args.files, args.model)
    rng = np.random.default_rng(0)
    lone, layers = [], lone_layers(onnx.load(path))
    for layer in layers:
        model = core.read_model(layer.SerializeToString(), b"")
        feeds = {p.get_friendly_name(): rng.standard_normal(tuple(p.get_shape())).astype(np.float32)
                 for p in model.get_parameters()}
        lone.append((core.compile_model(model, "CPU", config).create_infer_request(), feeds))

    sweep = Sweep(args.sweep) if args.sweep else None
    in_model, alone, inference, steps = [], [[] for _ in lone], [], []
    for _ in range(args.rounds):
        inference.append(last_of_a_few(partial(whole.infer, whole_feeds)))
        in_model.append(conv_times(whole))
        steps.append(sum(p.real_time.total_seconds() for p in whole.profiling_info) * 1e3)
        for times, (request, feeds) in zip(alone, lone):
            last_of_a_few(partial(request.infer, feeds), sweep)
            times.append(sum(conv_times(request)))
    model_ms = np.median(np.array(in_model), axis=0)
    alone_ms = [statistics.median(times) for times in alone]
    if len(model_ms) == len(alone_ms):
        print(f"{'layer':>5} {'in model':>9} {'alone':>9} {'ratio':>6}")
        for index, (a, b) in enumerate(zip(model_ms, alone_ms)):
            print(f"{index:5d} {a:9.3f} {b:9.3f} {a / b:6.2f}")
    else:
        print(f"{len(model_ms)} convolution steps in the model for {len(alone_ms)} Convs: sums only")
    print(f"sum   {model_ms.sum():9.3f} {sum(alone_ms):9.3f} {model_ms.sum() / sum(alone_ms):6.2f}")
    print(f"whole inference {statistics.median(inference):.3f} ms, its steps summed {statistics.median(steps):.3f} ms")
    if args.onnxruntime:
        in_theirs, alone_theirs = onnxruntime_sums(path, whole_feeds, layers, args.threads, args.rounds, sweep)
        print(f"onnxruntime: Conv nodes in the model {in_theirs:.3f} ms, the lone files {alone_theirs:.3f} ms, "
              f"ratio {in_theirs / alone_theirs:.2f}")


if __name__ == "__main__":
    main()
