"""A decoding loop on an exported decoder: each step's present caches are the next step's past.

    PYTHONPATH=<build> .venv/bin/python benchmarks/decode_loop.py --threads N [--model gpt2_decode]
        [--dir <exported models>] [--steps 40] [--rounds 5] [--onnxruntime]

The model and its first inputs come from `onnx_models.py --export-to`. Each step reads its past
in place (the arrays the step before returned), so the caller holds each step's results for one
step and then drops them, as a generation loop does. Prints the milliseconds per step of each
round and their median; with --onnxruntime, its rounds alternate with ours.
"""

import argparse
import statistics
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort

import quorvix as qx


def loop_ms(step, feeds, steps):
    """Milliseconds per step of `steps` steps from `feeds`; step(feeds) returns the presents, in the
    order of the past inputs."""
    past_names = [name for name in feeds if name.startswith("past_")]
    start = time.perf_counter()
    for _ in range(steps):
        presents = step(feeds)
        feeds = dict(feeds, mask=np.ones((1, feeds["mask"].shape[1] + 1), feeds["mask"].dtype))
        feeds.update(zip(past_names, presents))
    return (time.perf_counter() - start) * 1e3 / steps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--model", default="gpt2_decode")
    parser.add_argument("--dir", type=Path, default=Path("models"))
    parser.add_argument("--steps", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--onnxruntime", action="store_true")
    args = parser.parse_args()
    path = args.dir / f"{args.model}.onnx"
    feeds = dict(np.load(args.dir / f"{args.model}.npz"))

    core = qx.Core()
    compiled = core.compile_model(core.read_model(path), "CPU",
                                  {"INFERENCE_NUM_THREADS": args.threads, "NUM_STREAMS": 1, "PERFORMANCE_HINT": "LATENCY"})
    request = compiled.create_infer_request()
    ours = lambda each: request.infer(each, share_inputs=True).to_tuple()[1:]  # noqa: E731
    runners = {"quorvix": ours}
    if args.onnxruntime:
        options = ort.SessionOptions()
        options.intra_op_num_threads = args.threads
        options.inter_op_num_threads = 1
        session = ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
        runners["onnxruntime"] = lambda each: session.run(None, each)[1:]
    times = {name: [] for name in runners}
    for _ in range(args.rounds):
        for name, step in runners.items():
            loop_ms(step, feeds, 3)  # settling
            times[name].append(loop_ms(step, feeds, args.steps))
    for name, samples in times.items():
        print(f"{name:<12} ms per step: median {statistics.median(samples):.2f}  "
              f"rounds {' '.join(f'{t:.2f}' for t in samples)}")


if __name__ == "__main__":
    main()
