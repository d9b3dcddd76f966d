"""Channel pruning: how long apply_pruning_transformation takes on a deep CNN, and how much faster
the pruned model runs than the unpruned one on the CPU device.

    .venv/bin/python benchmarks/pruning.py [--blocks N] [--zeroed FRACTION]

The model is `blocks` conv3x3(64) + bias + relu layers on [1, 64, 56, 56], each with a fraction of
its output channels zeroed (weights and bias), closed by a conv to 16 channels. Times are medians
of wall time with one inference thread.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import quorvix as qx
from quorvix import _pyquorvix

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from runtime_models import const, model, op, parameter  # noqa: E402

CONV = dict(strides=[1, 1], pads_begin=[1, 1], pads_end=[1, 1], dilations=[1, 1], auto_pad="explicit")


def deep_cnn(blocks, zeroed, seed=0):
    rng = np.random.default_rng(seed)
    x = parameter([1, 64, 56, 56])
    h = x
    for _ in range(blocks):
        w = rng.standard_normal((64, 64, 3, 3)).astype(np.float32) * 0.05
        b = rng.standard_normal((1, 64, 1, 1)).astype(np.float32) * 0.05
        dead = rng.choice(64, int(64 * zeroed), replace=False)
        w[dead], b[0, dead] = 0, 0
        h = op("Relu", [op("Add", [op("Convolution", [h, const(w)], **CONV), const(b)], auto_broadcast="numpy")])
    w = rng.standard_normal((16, 64, 3, 3)).astype(np.float32) * 0.05
    return model([op("Convolution", [h, const(w)], **CONV)], [x])


def median_cpu(fn, repeats=5):
    fn()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=50)
    parser.add_argument("--zeroed", type=float, default=0.3)
    args = parser.parse_args()
    core = qx.Core()
    config = {"INFERENCE_NUM_THREADS": 1}
    feed = np.random.default_rng(1).standard_normal((1, 64, 56, 56)).astype(np.float32)

    dense = deep_cnn(args.blocks, args.zeroed)
    pruned = deep_cnn(args.blocks, args.zeroed)
    start = time.perf_counter()
    _pyquorvix._offline_transformations.apply_pruning_transformation(pruned)
    print(f"pruning {args.blocks} conv layers: {time.perf_counter() - start:.3f} s")

    times = {}
    for name, m in (("unpruned", dense), ("pruned", pruned)):
        request = core.compile_model(m, "CPU", config).create_infer_request()
        times[name] = median_cpu(lambda: request.infer([feed]))
        print(f"{name:9s} infer: {times[name] * 1e3:8.2f} ms")
    print(f"speed-up: {times['unpruned'] / times['pruned']:.2f}x")


if __name__ == "__main__":
    main()
