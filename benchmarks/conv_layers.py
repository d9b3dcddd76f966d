"""Convolution time per layer shape of a model from benchmarks/onnx_models.py, ours beside onnxruntime's.

    .venv/bin/python benchmarks/conv_layers.py resnet50 [--runs 10] [--files DIR] [--threads 1]
        (--files: read the files onnx_models.py --export-to wrote there instead of exporting again)

Ours: the plan's PERF_COUNT time per Convolution node, CPU time on one thread and wall time on
several (the CPU time of the calling thread alone would leave the workers' out); onnxruntime: its
own profile (SessionOptions.enable_profiling) per Conv node, which is wall-clock time. Both on the
same threads, summed per shape (in channels x height -> out channels, window, stride) and sorted by
the time ours loses. Run it pinned (taskset -c 2, or as many cores as threads) on a quiet machine:
onnxruntime's wall-clock times take in whatever else the cores run, and its profile costs it some
time of its own (about a tenth at one thread).
"""

import argparse
import collections
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import onnx_models  # noqa: E402
import onnxruntime as ort  # noqa: E402

import quorvix as qx  # noqa: E402


def key(x, w, y):
    return f"{w[1]}x{x[2]}->{w[0]} k{w[2]}s{x[2] // y[2]}"


def onnxruntime_times(path, feeds, runs, directory, threads):
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.enable_profiling = True
    options.profile_file_prefix = str(Path(directory) / "ort")
    session = ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
    for _ in range(3):
        session.run(None, feeds)
    times = collections.defaultdict(float)
    for _ in range(runs):
        session.run(None, feeds)
    events = json.load(open(session.end_profiling()))
    for e in events:
        args = e.get("args", {})
        if e.get("cat") == "Node" and e["name"].endswith("_kernel_time") and args.get("op_name") in ("Conv", "FusedConv"):
            shapes = [next(iter(s.values())) for s in args["input_type_shape"]]
            out = next(iter(args["output_type_shape"][0].values()))
            times[key(shapes[0], shapes[1], out)] += e["dur"] / 1e3 / (runs + 3)
    return times


def our_times(path, feeds, runs, threads):
    core = qx.Core()
    compiled = core.compile_model(core.read_model(str(path)), "CPU",
                                  {"INFERENCE_NUM_THREADS": threads, "NUM_STREAMS": 1, "PERFORMANCE_HINT": "LATENCY",
                                   "PERF_COUNT": True})
    shapes = {}
    for op in compiled.get_runtime_model().get_ordered_ops():
        if op.get_type_name() == "Convolution":
            x, w, y = (list(s.to_shape()) for s in (op.get_input_partial_shape(0), op.get_input_partial_shape(1),
                                                     op.get_output_partial_shape(0)))
            shapes[op.get_friendly_name()] = (key(x, w, y), 2 * w[1] * w[2] * w[3] * y[0] * y[1] * y[2] * y[3])
    request = compiled.create_infer_request()
    for _ in range(3):
        request.infer(feeds)
    times, flops, count = collections.defaultdict(float), collections.defaultdict(float), collections.Counter()
    for p in shapes.values():
        flops[p[0]] += p[1]
        count[p[0]] += 1
    for _ in range(runs):
        request.infer(feeds)
        for p in request.profiling_info:
            if p.node_name in shapes:
                spent = p.cpu_time if threads == 1 else p.real_time
                times[shapes[p.node_name][0]] += spent.total_seconds() * 1e3 / runs
    return times, flops, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model", choices=list(onnx_models.MODELS))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--files", type=Path, help="read the files onnx_models.py --export-to wrote there")
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        files = args.files or Path(tmp)
        if not args.files:
            onnx_models.export_all([args.model], files)
        feeds = onnx_models.load_feeds(files, args.model)
        path = files / f"{args.model}.onnx"
        # Ours first: onnxruntime's workers spin on after its runs and would take the cores from ours.
        ours, flops, count = our_times(path, feeds, args.runs, args.threads)
        theirs = onnxruntime_times(path, feeds, args.runs, tmp, args.threads)
    print(f"{'layer':24} {'n':>3} {'ours ms (GFLOP/s)':>20} {'onnxruntime ms (GFLOP/s)':>26} {'lost ms':>8}")
    for k in sorted(ours, key=lambda k: theirs.get(k, 0.0) - ours[k]):
        o, t = ours[k], theirs.get(k, float("nan"))
        print(f"{k:24} {count[k]:3d} {o:9.2f} ({flops[k] / o / 1e6:5.0f}) {t:13.2f} ({flops[k] / t / 1e6:5.0f}) {o - t:12.2f}")
    print(f"all convolutions: ours {sum(ours.values()):.1f} ms, onnxruntime {sum(theirs.values()):.1f} ms")


if __name__ == "__main__":
    main()
