"""Per-call cost of a tiny model (one Add on [1,100]) through the Python API, piece by piece.

    .venv/bin/python benchmarks/call_overhead.py [--loop SECONDS]

Each line is the median time of one call over several repeats, in process CPU time (steadier
than wall time on a loaded machine; all runs here use one thread). --loop only calls infer in a
loop for a while (for perf record).
"""

import argparse
import statistics
import time

import numpy as np
import onnxruntime as ort

import quorvix as qx
from models import tiny_add
from run import ort_session, qx_compiled


def cpu_seconds_per_call(fn, calls: int = 20000, repeats: int = 7) -> float:
    fn()
    samples = []
    for _ in range(repeats):
        start = time.process_time()
        for _ in range(calls):
            fn()
        samples.append((time.process_time() - start) / calls)
    return statistics.median(samples)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--loop", type=float, default=0.0, help="seconds of plain infer calls, for profiling")
    args = parser.parse_args()
    bench = tiny_add()
    x = np.random.default_rng(1).standard_normal(bench.input_shape).astype(np.float32)
    request = qx_compiled(qx.Core(), bench, 1).create_infer_request()
    if args.loop:
        end = time.perf_counter() + args.loop
        while time.perf_counter() < end:
            for _ in range(1000):
                request.infer({0: x})
        return
    session = ort_session(bench, 1)
    tensor = qx.Tensor(x)
    rows = [
        ("infer({0: x})", lambda: request.infer({0: x})),
        ("infer({0: x}, share_outputs=True)", lambda: request.infer({0: x}, share_outputs=True)),
        ("infer({0: x}, share_inputs=True)", lambda: request.infer({0: x}, share_inputs=True)),
        ("infer(x)", lambda: request.infer(x)),
        ("infer({0: Tensor})", lambda: request.infer({0: tensor})),
        ("infer() (inputs already set)", lambda: request.infer()),
        ("onnxruntime session.run", lambda: session.run(None, {"x": x})),
    ]
    for name, fn in rows:
        print(f"{name:<40} {cpu_seconds_per_call(fn) * 1e6:8.3f} us", flush=True)


if __name__ == "__main__":
    main()
