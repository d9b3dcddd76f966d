"""Where a queued image's time goes: the digits model, one image per request, as a plain loop and
through AsyncInferQueue with and without a callback, plus the length of a run itself.

    .venv/bin/python benchmarks/queue_overhead.py [--threads N] [--repeats R]

The variants alternate batch by batch in one process, so a busy machine slows them alike; the
figures are medians in us per image. Prints only; never fails on a figure.
"""

import argparse
import pathlib
import time

import numpy as np

import quorvix as qx
from quorvix import _pyquorvix

BATCH = 64


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=150)
    args = parser.parse_args()

    core = qx.Core()
    model = core.read_model(pathlib.Path(__file__).resolve().parent.parent / "models" / "digits" / "digits.xml")
    compiled = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": args.threads, "PERFORMANCE_HINT": "LATENCY"})
    images = np.random.default_rng(5).standard_normal((BATCH, 1, 1, 8, 8)).astype(np.float32)
    request = compiled.create_infer_request()
    labels = np.zeros(BATCH, int)
    run_lengths = {"loop": [], "queue": []}

    def argmax_callback(done_request, index):
        labels[index] = int(np.argmax(done_request.get_output_tensor(0).data))
        run_lengths["queue"].append(done_request.latency)

    def queued(callback, bound=False):
        queue = (_pyquorvix.AsyncInferQueue if bound else qx.AsyncInferQueue)(compiled, 1)
        if callback is not None:
            queue.set_callback(callback)
        # The bound class takes Tensors only: it gets the package's conversion call instead.
        start = (lambda inputs, index: queue._start_async(inputs, index, False)) if bound else queue.start_async

        def run():
            for index, image in enumerate(images):
                start({0: image}, index)
            queue.wait_all()

        return run

    def loop(with_argmax):
        def run():
            for index, image in enumerate(images):
                results = request.infer({0: image})
                run_lengths["loop"].append(request.latency)
                if with_argmax:
                    labels[index] = int(np.argmax(results[0]))

        return run

    variants = {
        "loop, infer only": loop(False),
        "loop, infer + argmax": loop(True),
        "queue, no callback": queued(None),
        "queue, empty callback (bound class)": queued(lambda done_request, index: None, bound=True),
        "queue, empty callback (package class)": queued(lambda done_request, index: None),
        "queue, argmax callback": queued(argmax_callback),
    }
    times = {name: [] for name in variants}
    for _ in range(args.repeats):
        for name, run in variants.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)

    print(f"digits, {args.threads} thread(s), median us/image over {args.repeats} batches of {BATCH}")
    for name, samples in times.items():
        print(f"  {name:<40} {np.median(samples) / BATCH * 1e6:8.2f}")
    for name, lengths in run_lengths.items():
        print(f"  {f'run length, {name}':<40} {np.median(lengths) * 1e3:8.2f}")


if __name__ == "__main__":
    main()
