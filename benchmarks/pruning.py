"""Channel pruning: how long apply_pruning_transformation takes on a deep CNN, and how much faster
the pruned model runs than the unpruned one on the CPU device; also the same model with its
weights fake-quantized per output channel, pruned and then stored as int8 by
compress_quantize_weights_transformation.

    .venv/bin/python benchmarks/pruning.py [--blocks N] [--zeroed FRACTION]

The model is `blocks` conv3x3(64) + bias + relu layers on [1, 64, 56, 56], each with a fraction of
its output channels zeroed (weights and bias), closed by a conv to 16 channels. Times are medians
of wall time with one inference thread.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import quorvix as qx
from quorvix import _pyquorvix

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from runtime_models import const, model, op, parameter  # noqa: E402
from run import per_call_seconds  # noqa: E402

CONV = dict(strides=[1, 1], pads_begin=[1, 1], pads_end=[1, 1], dilations=[1, 1], auto_pad="explicit")


def weights(w, quantized):
    """The weight constant, or its per-output-channel FakeQuantize to 255 symmetric levels."""
    if not quantized:
        return const(w)
    bound = np.abs(w).reshape(len(w), -1).max(1).reshape(-1, 1, 1, 1)
    bound[bound == 0] = 1
    low, high = const(-bound), const(bound)
    return op("FakeQuantize", [const(w), low, high, low, high], levels=255, auto_broadcast="numpy")


def deep_cnn(blocks, zeroed, quantized=False, seed=0):
    rng = np.random.default_rng(seed)
    x = parameter([1, 64, 56, 56])
    h = x
    for _ in range(blocks):
        w = rng.standard_normal((64, 64, 3, 3)).astype(np.float32) * 0.05
        b = rng.standard_normal((1, 64, 1, 1)).astype(np.float32) * 0.05
        dead = rng.choice(64, int(64 * zeroed), replace=False)
        w[dead], b[0, dead] = 0, 0
        conv = op("Convolution", [h, weights(w, quantized)], **CONV)
        h = op("Relu", [op("Add", [conv, const(b)], auto_broadcast="numpy")])
    w = rng.standard_normal((16, 64, 3, 3)).astype(np.float32) * 0.05
    return model([op("Convolution", [h, weights(w, quantized)], **CONV)], [x])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=50)
    parser.add_argument("--zeroed", type=float, default=0.3)
    args = parser.parse_args()
    core = qx.Core()
    config = {"INFERENCE_NUM_THREADS": 1}
    feed = np.random.default_rng(1).standard_normal((1, 64, 56, 56)).astype(np.float32)

    offline = _pyquorvix._offline_transformations
    dense = deep_cnn(args.blocks, args.zeroed)
    pruned = deep_cnn(args.blocks, args.zeroed)
    start = time.perf_counter()
    offline.apply_pruning_transformation(pruned)
    print(f"pruning {args.blocks} conv layers: {time.perf_counter() - start:.3f} s")
    int8 = deep_cnn(args.blocks, args.zeroed, quantized=True)
    offline.apply_pruning_transformation(int8)
    offline.compress_quantize_weights_transformation(int8)

    times, outputs = {}, {}
    for name, m in (("unpruned", dense), ("pruned", pruned), ("pruned+int8", int8)):
        request = core.compile_model(m, "CPU", config).create_infer_request()
        times[name] = per_call_seconds(lambda: request.infer([feed]))
        outputs[name] = np.array(request.infer([feed])[0])
        print(f"{name:11s} infer: {times[name] * 1e3:8.2f} ms")
    print(f"speed-up: {times['unpruned'] / times['pruned']:.2f}x (pruned), "
          f"{times['unpruned'] / times['pruned+int8']:.2f}x (pruned+int8)")
    scale = np.abs(outputs["unpruned"]).max()
    for name in ("pruned", "pruned+int8"):  # int8 differs by the weights' quantization
        difference = np.abs(outputs[name] - outputs["unpruned"]).max()
        print(f"{name} vs unpruned: max difference {difference:.2e} (outputs up to {scale:.2e})")


if __name__ == "__main__":
    main()
