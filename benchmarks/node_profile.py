"""Time per node type of a model from benchmarks/onnx_models.py (the plan's own PERF_COUNT figures).

    .venv/bin/python benchmarks/node_profile.py bert_base [--threads N] [--top 20] [--wall] [--onnxruntime]

Times are the running thread's CPU time per node, which leaves out what other programs of a
shared machine take but also the work of the other threads: with --threads above 1, give --wall
for the elapsed time. --onnxruntime adds onnxruntime's own profile of the same file by operator
type (its kernel times, elapsed), to set beside ours.
"""

import argparse
import collections
import json
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import onnx_models  # noqa: E402

import quorvix as qx  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model", choices=[*onnx_models.MODELS, *onnx_models.DECODERS])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--wall", action="store_true")
    parser.add_argument("--onnxruntime", action="store_true")
    args = parser.parse_args()
    core = qx.Core()
    with tempfile.TemporaryDirectory() as tmp:
        onnx_models.export_all([args.model], Path(tmp))
        feeds = onnx_models.load_feeds(Path(tmp), args.model)
        compiled = core.compile_model(core.read_model(Path(tmp) / f"{args.model}.onnx"), "CPU",
                                      {"INFERENCE_NUM_THREADS": args.threads, "NUM_STREAMS": 1,
                                       "PERFORMANCE_HINT": "LATENCY", "PERF_COUNT": True})
        if args.onnxruntime:
            onnxruntime_profile(Path(tmp) / f"{args.model}.onnx", feeds, args)
    request = compiled.create_infer_request()
    for _ in range(3):
        request.infer(feeds)
    total = collections.defaultdict(float)
    count = collections.Counter()
    for _ in range(args.runs):
        request.infer(feeds)
        for p in request.profiling_info:
            key = (p.node_type, p.exec_type)
            total[key] += (p.real_time if args.wall else p.cpu_time).total_seconds() * 1e3 / args.runs
            count[key] += 1
    whole = sum(total.values())
    for (node, kind), ms in sorted(total.items(), key=lambda kv: -kv[1])[:args.top]:
        print(f"{node:<22} {kind:<14} {ms:8.3f} ms {100 * ms / whole:5.1f}%  n={count[(node, kind)] // args.runs}")
    print(f"total {whole:.2f} ms")


def onnxruntime_profile(path, feeds, args):
    """onnxruntime's kernel time per operator type over args.runs runs of the file at path."""
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = args.threads
    options.inter_op_num_threads = 1
    options.enable_profiling = True
    options.profile_file_prefix = str(path.with_suffix(""))
    session = ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
    # The first runs (allocations, thread start) are left out as ours are: a second session
    # profiles from the start, so it warms up through its own runs first, which are counted
    # by runs and then dropped below.
    for _ in range(3 + args.runs):
        session.run(None, feeds)
    profile = session.end_profiling()
    with open(profile) as f:
        events = json.load(f)
    os.remove(profile)
    total = collections.defaultdict(float)
    count = collections.Counter()
    runs = [e for e in events if e.get("cat") == "Session" and e["name"] == "model_run"]
    start = runs[3]["ts"] if len(runs) > 3 else 0
    for event in events:
        if event.get("cat") == "Node" and event["name"].endswith("_kernel_time") and event["ts"] >= start:
            total[event["args"]["op_name"]] += event["dur"] / 1e3 / args.runs
            count[event["args"]["op_name"]] += 1
    whole = sum(total.values())
    print("onnxruntime:")
    for op, ms in sorted(total.items(), key=lambda kv: -kv[1])[:args.top]:
        print(f"{op:<37} {ms:8.3f} ms {100 * ms / whole:5.1f}%  n={count[op] // args.runs}")
    print(f"total {whole:.2f} ms\nours:")


if __name__ == "__main__":
    main()
