"""Detection and sampling operators (NonMaxSuppression, GridSample, RoiAlign) on the CPU device
against onnxruntime, one ONNX node each on the same file.

    .venv/bin/python benchmarks/detection_ops.py [--threads N]

Outputs are checked equal before timing; times are medians over several repeats. The run prints
the times and their ratio and never fails on a missed target.
"""

import argparse
import statistics
import time

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper

import quorvix as qx

RNG = np.random.default_rng(0)


def node_model(op, inputs, opset, **attrs):
    types = {np.dtype(np.float32): TensorProto.FLOAT, np.dtype(np.int64): TensorProto.INT64}
    graph = helper.make_graph(
        [helper.make_node(op, list(inputs), ["y"], **attrs)], op,
        [helper.make_tensor_value_info(name, types[a.dtype], a.shape) for name, a in inputs.items()],
        [helper.make_empty_tensor_value_info("y")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]).SerializeToString()


def median_seconds(fn, repeats=7, min_seconds=0.1):
    fn()
    number, start = 1, time.perf_counter()
    while time.perf_counter() - start < min_seconds:
        fn()
        number += 1
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def cases():
    boxes = np.concatenate([RNG.uniform(0, 600, (1, 8000, 2)), RNG.uniform(0, 600, (1, 8000, 2))], -1)
    boxes = np.concatenate([boxes[..., :2].clip(max=boxes[..., 2:]), np.maximum(boxes[..., :2], boxes[..., 2:])], -1)
    nms = {"boxes": boxes.astype(np.float32), "scores": RNG.random((1, 80, 8000)).astype(np.float32),
           "max": np.array([100], np.int64), "iou": np.array([0.5], np.float32),
           "score": np.array([0.05], np.float32)}
    yield "NonMaxSuppression 80 classes x 8000 boxes", node_model("NonMaxSuppression", nms, 11), nms
    grid = {"x": RNG.standard_normal((2, 32, 64, 64)).astype(np.float32),
            "grid": RNG.uniform(-1.1, 1.1, (2, 128, 128, 2)).astype(np.float32)}
    for mode in ("linear", "cubic"):
        yield (f"GridSample {mode} [2,32,64,64] -> 128x128",
               node_model("GridSample", grid, 20, mode=mode, padding_mode="border"), grid)
    corners = RNG.uniform(0, 200, (300, 2, 2))
    roi = {"x": RNG.standard_normal((2, 256, 50, 50)).astype(np.float32),
           "rois": np.concatenate([corners.min(1), corners.max(1)], 1).astype(np.float32),
           "batch": RNG.integers(0, 2, 300).astype(np.int64)}
    yield "RoiAlign 300 regions of [2,256,50,50] to 7x7", node_model("RoiAlign", roi, 16, output_height=7,
                                                                     output_width=7, spatial_scale=0.25), roi


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    threads = parser.parse_args().threads
    core = qx.Core()
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    for name, model, inputs in cases():
        session = ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])
        compiled = core.compile_model(core.read_model(model), "CPU", {"INFERENCE_NUM_THREADS": threads})
        request = compiled.create_infer_request()
        feeds = list(inputs.values())
        np.testing.assert_allclose(request.infer(feeds)[compiled.outputs[0]], session.run(None, inputs)[0],
                                   rtol=1e-4, atol=1e-4, err_msg=name)
        ours = median_seconds(lambda: request.infer(feeds)) * 1e3
        theirs = median_seconds(lambda: session.run(None, inputs)) * 1e3
        print(f"{name:<48} {ours:9.3f} ms {theirs:9.3f} ms  ratio {ours / theirs:6.3f}", flush=True)


if __name__ == "__main__":
    main()
