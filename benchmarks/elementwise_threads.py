"""Element-wise steps at 1, 2 and more threads: the plan's own time per step (PERF_COUNT, wall time)
for tensors of a few thousand to a few million values, so that a split over threads that costs
more than it gains shows as a step slower at more threads.

    .venv/bin/python benchmarks/elementwise_threads.py [--threads 1,2,8] [--runs 200] [--sizes 4096,65536]

Each size is one model, x and z of n values: Relu(x), Multiply by z, Sigmoid, Add of x then Relu
(one fused step). Each thread count runs its own compiled model in turn, a few rounds, so that
other work on a shared machine weighs on each count alike. Prints the median time of each step in
microseconds per thread count, and the ratio of the most threads to one.
"""

import argparse
import collections
import statistics

import numpy as np

import quorvix as qx

SIZES = (4096, 16384, 65536, 262144, 1048576, 4194304)


def model(n):
    factory = qx.NodeFactory("opset13")
    x = qx.op.Parameter(qx.Type.f32, qx.PartialShape([n]))
    z = qx.op.Parameter(qx.Type.f32, qx.PartialShape([n]))

    def node(kind, *inputs):
        return factory.create(kind, [i.output(0) for i in inputs], {})

    relu = node("Relu", x)
    product = node("Multiply", relu, z)
    sigmoid = node("Sigmoid", product)
    added = node("Relu", node("Add", sigmoid, x))
    return qx.Model([qx.op.Result(added.output(0))], [x, z], f"elementwise{n}")


def step_times(core, n, threads, inputs, runs):
    """{step: [microseconds per run]} of the model of n values compiled for `threads` threads."""
    request = core.compile_model(model(n), "CPU", {"INFERENCE_NUM_THREADS": threads, "NUM_STREAMS": 1,
                                                   "PERF_COUNT": True}).create_infer_request()
    times = collections.defaultdict(list)
    for _ in range(runs):
        request.infer(inputs)
        for record in request.profiling_info:
            if record.exec_type != "none":
                times[record.node_type].append(record.real_time.total_seconds() * 1e6)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,2,8")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    core = qx.Core()
    rng = np.random.default_rng(0)
    print(f"{'step':<10} {'n':>8} " + " ".join(f"{f'{t} thr us':>10}" for t in counts) + f" {'ratio':>7}")
    for n in (int(size) for size in args.sizes.split(",")):
        inputs = {0: rng.standard_normal(n).astype(np.float32), 1: rng.standard_normal(n).astype(np.float32)}
        # One compiled model (one thread arena) at a time: workers spinning in another arena would
        # not come to this one. Rounds alternate the counts against drifting load.
        times = collections.defaultdict(list)
        for _ in range(args.rounds):
            for t in counts:
                for step, values in step_times(core, n, t, inputs, args.runs).items():
                    times[(step, t)] += values
        for step in dict.fromkeys(kind for kind, _ in times):
            medians = [statistics.median(times[(step, t)]) for t in counts]
            print(f"{step:<10} {n:>8} " + " ".join(f"{m:>10.1f}" for m in medians) +
                  f" {medians[-1] / medians[0]:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
