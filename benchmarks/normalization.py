"""Layer, instance and group normalization and LRN on the CPU device against onnxruntime, one node each at
transformer and vision sizes.

    .venv/bin/python benchmarks/normalization.py [--threads N]

Outputs are checked close before timing; times are medians (run.per_call_seconds). The run prints
them and their ratio and never fails on a missed target.
"""

import argparse

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx
from run import per_call_seconds

RNG = np.random.default_rng(0)

# name: op, input shape, attributes, length of the per-channel scale and bias (0: none), opset
CASES = {
    "LayerNormalization 128x768 (BERT-base row)": ("LayerNormalization", (1, 128, 768), {}, 768, 17),
    "LayerNormalization 16x4096": ("LayerNormalization", (16, 4096), {}, 4096, 17),
    "InstanceNormalization 8x64x56x56": ("InstanceNormalization", (8, 64, 56, 56), {}, 64, 17),
    "GroupNormalization 4x256x32x32, 32 groups": ("GroupNormalization", (4, 256, 32, 32), {"num_groups": 32}, 256, 21),
    "LRN 1x64x56x56, size 5": ("LRN", (1, 64, 56, 56), {"size": 5}, 0, 13),
}


def model(op, shape, attrs, channels, opset):
    params = [numpy_helper.from_array(RNG.standard_normal(channels).astype(np.float32), n) for n in ("scale", "bias")]
    params = params if channels else []
    node = helper.make_node(op, ["x"] + [p.name for p in params], ["y"], **attrs)
    graph = helper.make_graph([node], "norm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)], params)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    core = qx.Core()
    print(f"{'case':45} {'quorvix ms':>11} {'onnxruntime ms':>15} {'ratio':>6}")
    for name, (op, shape, attrs, channels, opset) in CASES.items():
        onnx_model = model(op, shape, attrs, channels, opset)
        x = RNG.standard_normal(shape).astype(np.float32)
        options = ort.SessionOptions()
        options.intra_op_num_threads = args.threads
        session = ort.InferenceSession(onnx_model.SerializeToString(), options, providers=["CPUExecutionProvider"])
        compiled = core.compile_model(core.read_model(onnx_model.SerializeToString()), "CPU",
                                      {"INFERENCE_NUM_THREADS": args.threads})
        request = compiled.create_infer_request()
        ours = request.infer({0: x})[compiled.outputs[0]]
        np.testing.assert_allclose(ours, session.run(None, {"x": x})[0], rtol=1e-3, atol=1e-3)
        t_ours = per_call_seconds(lambda: request.infer({0: x}))
        t_ort = per_call_seconds(lambda: session.run(None, {"x": x}))
        print(f"{name:45} {t_ours * 1e3:11.3f} {t_ort * 1e3:15.3f} {t_ours / t_ort:6.2f}")


if __name__ == "__main__":
    main()
