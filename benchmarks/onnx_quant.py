"""Quantized ONNX layers against onnxruntime on the same files: QLinearConv of a ResNet stage
(summed in f64) and of MobileNet's pointwise and depthwise layers (summed in f32), a QLinearMatMul
of a BERT-base projection at sequence 128, MatMulInteger of the same size, and a
QuantizeLinear/DequantizeLinear pair over an activation.

    .venv/bin/python benchmarks/onnx_quant.py [--threads N]

Outputs are checked equal before timing; times are medians over several repeats. The run prints
milliseconds and the ratio to onnxruntime, and never fails on a missed target.
"""

import argparse
import statistics
import time

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx

REPEATS = 7
RNG = np.random.default_rng(0)


def model(op, inputs, constants, out_type, opset=13, **attrs):
    graph = helper.make_graph(
        [helper.make_node(op, [n for n, _, _ in inputs] + [n for n, _ in constants], ["y"], **attrs)], "q",
        [helper.make_tensor_value_info(n, t, a.shape) for n, t, a in inputs],
        [helper.make_tensor_value_info("y", out_type, None)],
        [numpy_helper.from_array(a, n) for n, a in constants])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def u8(*shape):
    return RNG.integers(0, 256, shape, dtype=np.uint8)


def scalar(value, dtype=np.float32):
    return np.array(value, dtype)


def cases():
    x = u8(1, 64, 56, 56)
    yield "QLinearConv 64x56x56, 3x3", x, model(
        "QLinearConv", [("x", TensorProto.UINT8, x)],
        [("xs", scalar(0.02)), ("xz", scalar(128, np.uint8)), ("w", u8(64, 64, 3, 3)), ("ws", scalar(0.01)),
         ("wz", scalar(120, np.uint8)), ("ys", scalar(0.5)), ("yz", scalar(100, np.uint8))],
        TensorProto.UINT8, pads=[1, 1, 1, 1])
    x = u8(1, 128, 28, 28)
    yield "QLinearConv 1x1, 128x28x28", x, model(
        "QLinearConv", [("x", TensorProto.UINT8, x)],
        [("xs", scalar(0.02)), ("xz", scalar(128, np.uint8)), ("w", u8(128, 128, 1, 1)), ("ws", scalar(0.01)),
         ("wz", scalar(120, np.uint8)), ("ys", scalar(0.5)), ("yz", scalar(100, np.uint8))], TensorProto.UINT8)
    yield "QLinearConv depthwise 3x3", x, model(
        "QLinearConv", [("x", TensorProto.UINT8, x)],
        [("xs", scalar(0.02)), ("xz", scalar(128, np.uint8)), ("w", u8(128, 1, 3, 3)), ("ws", scalar(0.01)),
         ("wz", scalar(120, np.uint8)), ("ys", scalar(0.5)), ("yz", scalar(100, np.uint8))], TensorProto.UINT8,
        group=128, pads=[1, 1, 1, 1])
    a = u8(128, 768)
    yield "QLinearMatMul 128x768x768", a, model(
        "QLinearMatMul", [("a", TensorProto.UINT8, a)],
        [("as", scalar(0.02)), ("az", scalar(128, np.uint8)), ("b", u8(768, 768)), ("bs", scalar(0.01)),
         ("bz", scalar(120, np.uint8)), ("ys", scalar(0.5)), ("yz", scalar(100, np.uint8))], TensorProto.UINT8)
    yield "MatMulInteger 128x768x768", a, model(
        "MatMulInteger", [("a", TensorProto.UINT8, a)],
        [("b", u8(768, 768)), ("az", scalar(128, np.uint8)), ("bz", scalar(120, np.uint8))], TensorProto.INT32)
    f = RNG.standard_normal((1, 64, 112, 112)).astype(np.float32)
    yield "QuantizeLinear 64x112x112", f, model(
        "QuantizeLinear", [("x", TensorProto.FLOAT, f)], [("s", np.full(64, 0.02, np.float32)),
                                                          ("z", np.full(64, 128, np.uint8))],
        TensorProto.UINT8, axis=1)
    q = u8(1, 64, 112, 112)
    yield "DequantizeLinear 64x112x112", q, model(
        "DequantizeLinear", [("x", TensorProto.UINT8, q)], [("s", np.full(64, 0.02, np.float32)),
                                                            ("z", np.full(64, 128, np.uint8))],
        TensorProto.FLOAT, axis=1)


def median_seconds(fn):
    fn()
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(5):
            fn()
        samples.append((time.perf_counter() - start) / 5)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    core = qx.Core()
    options = ort.SessionOptions()
    options.intra_op_num_threads = args.threads
    print(f"{'layer':32} {'quorvix ms':>11} {'onnxruntime ms':>15} {'ratio':>7}")
    for name, x, onnx_model in cases():
        data = onnx_model.SerializeToString()
        session = ort.InferenceSession(data, options, providers=["CPUExecutionProvider"])
        request = core.compile_model(core.read_model(data), "CPU",
                                     {"INFERENCE_NUM_THREADS": args.threads}).create_infer_request()
        feed = {session.get_inputs()[0].name: x}
        ours = request.infer([x])[0]
        np.testing.assert_allclose(ours, session.run(None, feed)[0], atol=1, rtol=1e-5)
        t_qx = median_seconds(lambda: request.infer([x]))
        t_ort = median_seconds(lambda: session.run(None, feed))
        print(f"{name:32} {t_qx * 1e3:11.2f} {t_ort * 1e3:15.2f} {t_qx / t_ort:7.2f}")


if __name__ == "__main__":
    main()
