"""Bidirectional RNN, GRU and LSTM layers on the CPU device against onnxruntime.

    cd benchmarks && ../.venv/bin/python recurrent.py [--threads N]

Each layer is one ONNX node (batch 4; sequences of 20 and 200 steps; hidden sizes 64 and 256,
input size equal to the hidden size), read by both runtimes from the same bytes. Outputs are
checked equal before timing; times are run.py's medians, printed with their ratio.
"""

import argparse

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx
from run import per_call_seconds

GATES = {"RNN": 1, "GRU": 3, "LSTM": 4}
BATCH = 4


def layer(op: str, steps: int, hidden: int) -> bytes:
    rng = np.random.default_rng(0)
    gates = GATES[op]
    weights = [
        numpy_helper.from_array(rng.uniform(-0.1, 0.1, (2, gates * hidden, hidden)).astype(np.float32), name)
        for name in ("W", "R")
    ]
    weights.append(numpy_helper.from_array(rng.uniform(-0.1, 0.1, (2, 2 * gates * hidden)).astype(np.float32), "B"))
    node = helper.make_node(op, ["X", "W", "R", "B"], ["Y"], hidden_size=hidden, direction="bidirectional")
    graph = helper.make_graph(
        [node], op, [helper.make_tensor_value_info("X", TensorProto.FLOAT, [steps, BATCH, hidden])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [steps, 2, BATCH, hidden])], weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)]).SerializeToString()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    core = qx.Core()
    options = ort.SessionOptions()
    options.intra_op_num_threads = args.threads
    print(f"{'layer':<6} {'steps':>5} {'hidden':>6} {'quorvix ms':>11} {'onnxruntime ms':>15} {'ratio':>6}")
    for op in GATES:
        for steps in (20, 200):
            for hidden in (64, 256):
                model = layer(op, steps, hidden)
                x = np.random.default_rng(1).standard_normal((steps, BATCH, hidden)).astype(np.float32)
                compiled = core.compile_model(core.read_model(model), "CPU", {"INFERENCE_NUM_THREADS": args.threads})
                request = compiled.create_infer_request()
                session = ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])
                ours = request.infer({0: x})[compiled.outputs[0]]
                np.testing.assert_allclose(ours, session.run(None, {"X": x})[0], rtol=1e-4, atol=1e-5)
                t_qx = per_call_seconds(lambda: request.infer({0: x}))
                t_ort = per_call_seconds(lambda: session.run(None, {"X": x}))
                print(f"{op:<6} {steps:>5} {hidden:>6} {t_qx * 1e3:>11.3f} {t_ort * 1e3:>15.3f} {t_qx / t_ort:>6.2f}")


if __name__ == "__main__":
    main()
