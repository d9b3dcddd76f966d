"""Steps of a model that take longer on more threads: each node's time at one thread beside its
time at N, from the plan's own PERF_COUNT records, the two compiled models taking turns.

    .venv/bin/python benchmarks/thread_steps.py mobilenet_v3_large [--threads 8] [--runs 30]
        [--rounds 3] [--files DIR] [--all]

The time of a node is the calling thread's CPU time: at N threads that thread runs its share of
the chunks and then waits, spinning, for the others, so a step whose split costs more than it
gains shows a larger figure than at one thread, while time that other programs of a shared
machine take from it is left out. Prints the medians per node (microseconds), their ratio, and
the nodes whose ratio is 1.1 or more (all nodes with --all), slowest first.
"""

import argparse
import collections
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import onnx_models  # noqa: E402

import quorvix as qx  # noqa: E402


def node_times(request, feeds, runs, times, names):
    """Times by the place of the record: nodes the plan made (fused convolutions) are named anew
    in each compiled model."""
    for _ in range(runs):
        request.infer(feeds)
        for i, p in enumerate(request.profiling_info):
            if p.exec_type != "none":
                times[(i, p.exec_type)].append(p.cpu_time.total_seconds() * 1e6)
                names.setdefault((i, p.exec_type), p.node_name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", choices=list(onnx_models.MODELS))
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=Path, help="read the files onnx_models.py --export-to wrote there")
    parser.add_argument("--all", action="store_true", help="every node, not only those slower at N threads")
    args = parser.parse_args()
    core = qx.Core()
    with tempfile.TemporaryDirectory() as tmp:
        directory = args.files or Path(tmp)
        if not args.files:
            onnx_models.export_all([args.model], directory)
        feeds = onnx_models.load_feeds(directory, args.model)
        requests = {t: core.compile_model(core.read_model(directory / f"{args.model}.onnx"), "CPU",
                                          {"INFERENCE_NUM_THREADS": t, "NUM_STREAMS": 1, "PERFORMANCE_HINT": "LATENCY",
                                           "PERF_COUNT": True}).create_infer_request()
                    for t in (1, args.threads)}
    times = {t: collections.defaultdict(list) for t in requests}
    names = {}
    for _ in range(args.rounds):
        for t, request in requests.items():
            for _ in range(3):
                request.infer(feeds)
            node_times(request, feeds, args.runs, times[t], names)
    rows = []
    for key, one in times[1].items():
        many = times[args.threads].get(key)
        if many:
            a, b = statistics.median(one), statistics.median(many)
            rows.append((key, a, b, b / a if a > 0 else float("inf")))
    total = [sum(row[i] for row in rows) for i in (1, 2)]
    print(f"{'node':<52} {'kind':<10} {'1 thr us':>9} {f'{args.threads} thr us':>9} {'ratio':>6}")
    for key, a, b, ratio in sorted(rows, key=lambda row: -row[3]):
        name, kind = names[key], key[1]
        if args.all or ratio >= 1.1:
            print(f"{name[:52]:<52} {kind[:10]:<10} {a:9.1f} {b:9.1f} {ratio:6.2f}")
    slower = [row for row in rows if row[3] >= 1.1]
    print(f"nodes {len(rows)}, slower at {args.threads} threads (ratio >= 1.1): {len(slower)}, "
          f"their time {sum(r[1] for r in slower):.0f} -> {sum(r[2] for r in slower):.0f} us; "
          f"all nodes {total[0]:.0f} -> {total[1]:.0f} us")


if __name__ == "__main__":
    main()
