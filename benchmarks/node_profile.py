"""Time per node type of a model from benchmarks/onnx_models.py (the plan's own PERF_COUNT figures).
A model of dynamic axes (bert_dynamic) runs its shapes in turn: times are per turn.

    .venv/bin/python benchmarks/node_profile.py bert_base [--threads N] [--top 20] [--wall] [--onnxruntime]
        [--nodes] [--files DIR]  (files of onnx_models.py --export-to DIR, instead of exporting again)

Times are the running thread's CPU time per node, which leaves out what other programs of a
shared machine take but also the work of the other threads: with --threads above 1, give --wall
for the elapsed time. --onnxruntime adds onnxruntime's own profile of the same file and threads
(its elapsed time per operator type, after its own fusions: a Conv there may hold its activation).
"""

import argparse
import collections
import json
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
    parser.add_argument("--nodes", action="store_true", help="per node instead of per node type")
    parser.add_argument("--files", type=Path, help="read the files onnx_models.py --export-to wrote there")
    args = parser.parse_args()
    core = qx.Core()
    with tempfile.TemporaryDirectory() as tmp:
        if args.files:
            tmp = args.files
        else:
            onnx_models.export_all([args.model], Path(tmp))
        feeds = onnx_models.load_feeds(Path(tmp), args.model)
        turns = [{"x": x} for x in onnx_models.dynamic_inputs(args.model, feeds["x"])] \
            if args.model in onnx_models.DYNAMIC else [feeds]
        if args.onnxruntime:
            theirs = onnxruntime_profile(Path(tmp), args.model, turns, args.threads, args.runs, args.nodes)
        compiled = core.compile_model(core.read_model(Path(tmp) / f"{args.model}.onnx"), "CPU",
                                      {"INFERENCE_NUM_THREADS": args.threads, "NUM_STREAMS": 1,
                                       "PERFORMANCE_HINT": "LATENCY", "PERF_COUNT": True})
    request = compiled.create_infer_request()
    for _ in range(3):
        for feeds in turns:
            request.infer(feeds)
    total = collections.defaultdict(float)
    count = collections.Counter()
    for _ in range(args.runs):
        for feeds in turns:
            request.infer(feeds)
            for p in request.profiling_info:
                key = (p.node_name if args.nodes else p.node_type, p.exec_type)
                total[key] += (p.real_time if args.wall else p.cpu_time).total_seconds() * 1e3 / args.runs
                count[key] += 1
    whole = sum(total.values())
    for (node, kind), ms in sorted(total.items(), key=lambda kv: -kv[1])[:args.top]:
        if args.nodes:
            print(f"{node:<52} {kind:<12} {ms:8.3f} ms")
            continue
        n = count[(node, kind)] // (args.runs * len(turns))
        print(f"{node:<22} {kind:<14} {ms:8.3f} ms {100 * ms / whole:5.1f}%  n={n}")
    print(f"total {whole:.2f} ms")
    if args.onnxruntime:
        print("onnxruntime:")
        for op, ms in sorted(theirs.items(), key=lambda kv: -kv[1])[:args.top]:
            print(f"{op:<37} {ms:8.3f} ms")
        print(f"total {sum(theirs.values()):.2f} ms")


def onnxruntime_profile(directory, name, turns, threads, runs, by_node=False):
    """Milliseconds per turn (a run of each feed) by operator type (or node name) from onnxruntime's
    profiler; three warm-up turns left out."""
    import onnxruntime as ort
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.enable_profiling = True
    # The profile goes to the temporary directory, never beside the model files, and is removed once read.
    options.profile_file_prefix = str(Path(tempfile.gettempdir()) / "onnxruntime_profile")
    session = ort.InferenceSession(str(directory / f"{name}.onnx"), options, providers=["CPUExecutionProvider"])
    for _ in range(3 + runs):
        for feeds in turns:
            session.run(None, feeds)
    profile = Path(session.end_profiling())
    events = json.loads(profile.read_text())
    profile.unlink()
    nodes = [e for e in events if e.get("cat") == "Node" and e["name"].endswith("_kernel_time")]
    total = collections.defaultdict(float)
    for e in nodes[3 * len(nodes) // (3 + runs):]:
        key = e["name"].removesuffix("_kernel_time") if by_node else e["args"]["op_name"]
        total[key] += e["dur"] / 1e3 / runs
    return total


if __name__ == "__main__":
    main()
