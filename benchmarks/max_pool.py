"""Max pooling of one f32 tensor, ours beside onnxruntime's, on the pooling shapes of image networks.

    taskset -c 2 .venv/bin/python benchmarks/max_pool.py [--runs N]

Each shape is a one-node ONNX model read by both runtimes; outputs are checked bit for bit, then the
two run in alternation, one thread each, and the median CPU time per call is printed. Pin the run
to one core: the numbers are only comparable on a quiet core.
"""

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

import quorvix as qx

# (channels, height, width, kernel, stride, pads): GoogLeNet, InceptionV3 and ResNet-50.
SHAPES = [
    (64, 112, 112, 3, 2, 1),
    (192, 56, 56, 3, 2, 0),
    (480, 28, 28, 3, 2, 0),
    (832, 14, 14, 3, 1, 1),
    (192, 35, 35, 3, 1, 1),
    (288, 35, 35, 3, 2, 0),
    (192, 27, 27, 3, 2, 0),
]


def pool_model(c, h, w, k, s, p):
    node = helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[k, k], strides=[s, s], pads=[p] * 4)
    graph = helper.make_graph([node], "pool", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, c, h, w])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def cpu_seconds(fn, number):
    start = time.process_time()
    for _ in range(number):
        fn()
    return (time.process_time() - start) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    core = qx.Core()
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    print(f"{'shape':28} {'ours ms':>8} {'onnxruntime ms':>15} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for c, h, w, k, s, p in SHAPES:
            path = Path(tmp) / "pool.onnx"
            onnx.save(pool_model(c, h, w, k, s, p), path)
            session = ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
            request = core.compile_model(core.read_model(str(path)), "CPU",
                                         {"INFERENCE_NUM_THREADS": 1}).create_infer_request()
            x = np.random.default_rng(0).standard_normal((1, c, h, w), dtype=np.float32)
            expected = session.run(None, {"x": x})[0]
            assert np.array_equal(request.infer({0: x})[0], expected)
            number = max(1, int(0.05 / cpu_seconds(lambda: session.run(None, {"x": x}), 3)))
            ours, theirs = [], []
            for _ in range(args.runs):
                ours.append(cpu_seconds(lambda: request.infer({0: x}), number))
                theirs.append(cpu_seconds(lambda: session.run(None, {"x": x}), number))
            a, b = statistics.median(ours) * 1e3, statistics.median(theirs) * 1e3
            name = f"{c}x{h}x{w} {k}x{k} s{s} pad {p}"
            print(f"{name:28} {a:8.3f} {b:15.3f} {a / b:6.2f}")


if __name__ == "__main__":
    main()
