"""What copying a request's inputs and results costs per run, on a key/value cache like a decoder's.

    .venv/bin/python benchmarks/request_copies.py [--threads N] [--past 256] [--rounds 5] [--static]

The model concatenates eight caches [1, 12, past, 64] (6.3 MB at a past of 256) with one new
position each, as a decoding step does. Each line is the median over rounds of the median wall
time of a call minus the nodes' own time (PERF_COUNT): the part of a run outside the model's steps.
`copied` runs infer as it is called by default (inputs and results copied), `shared` with
share_inputs and share_outputs, `growing` copies a cache a few positions longer on every call, as a
decoding loop feeds it (no earlier copy of the shape to reuse). Modes take turns within each round;
the minor page faults per call (resource.getrusage) show memory mapped afresh, and the last column
is the whole call. --static fixes the cache's length in the model (no `growing` then): the run's
shapes are known when it is compiled, and only the copies and the steps remain in a call.
"""

import argparse
import resource
import statistics
import time

import numpy as np

import quorvix as qx

LAYERS, HEADS, DEPTH = 8, 12, 64


def cache_model(past_length=-1):
    factory = qx.NodeFactory("opset13")
    params, results = [], []
    for i in range(LAYERS):
        past = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, HEADS, past_length, DEPTH]))
        new = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, HEADS, 1, DEPTH]))
        past.set_friendly_name(f"past_{i}")
        new.set_friendly_name(f"new_{i}")
        joined = factory.create("Concat", [past.output(0), new.output(0)], {"axis": 2})
        params += [past, new]
        results.append(qx.op.Result(joined.output(0)))
    return qx.Model(results, params, "cache")


def feeds(past, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((1, HEADS, length, DEPTH)).astype(np.float32)
            for _ in range(LAYERS) for length in (past, 1)]


def outside_ms(request, calls):
    """Median over the calls of wall time minus the steps' time in ms, minor page faults per call, and
    the median wall time of a call in ms."""
    samples, walls, faults = [], [], 0
    for inputs, share in calls:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        start = time.perf_counter()
        request.infer(inputs, share_inputs=share, share_outputs=share)
        wall = time.perf_counter() - start
        faults += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
        nodes = sum(p.real_time.total_seconds() for p in request.profiling_info)
        samples.append((wall - nodes) * 1e3)
        walls.append(wall * 1e3)
    return statistics.median(samples), faults / len(samples), statistics.median(walls)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--past", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=50)
    parser.add_argument("--static", action="store_true", help="a model of a fixed cache length")
    args = parser.parse_args()
    model = cache_model(args.past if args.static else -1)
    compiled = qx.Core().compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": args.threads, "NUM_STREAMS": 1,
                                                               "PERF_COUNT": True})
    request = compiled.create_infer_request()
    fixed = feeds(args.past)
    # Each round's growing caches are longer than any before, as in a decoding loop.
    modes = {"copied": lambda _: [(fixed, False)] * args.calls, "shared": lambda _: [(fixed, True)] * args.calls,
             "growing": lambda r: ((feeds(args.past + (r * args.calls + i) * 4, i), False) for i in range(args.calls))}
    if args.static:
        del modes["growing"]
    times = {mode: [] for mode in modes}
    faults = {mode: [] for mode in modes}
    whole = {mode: [] for mode in modes}
    for r in range(args.rounds):
        for mode, calls in modes.items():
            ms, per_call, wall = outside_ms(request, calls(r))
            times[mode].append(ms)
            faults[mode].append(per_call)
            whole[mode].append(wall)
    megabytes = sum(a.nbytes for a in fixed) / 1e6
    print(f"{megabytes:.1f} MB of inputs, {args.threads} threads: ms per call outside the steps, page faults per call")
    for mode, values in times.items():
        print(f"{mode:<8} {statistics.median(values):7.3f}  (rounds {min(values):.3f}-{max(values):.3f})"
              f"  {statistics.median(faults[mode]):6.0f} faults  {statistics.median(whole[mode]):7.3f} ms a call")


if __name__ == "__main__":
    main()
