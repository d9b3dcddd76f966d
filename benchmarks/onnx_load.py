"""Reading and compiling a 100 MB ONNX model against onnxruntime's session creation on the same file.

    .venv/bin/python benchmarks/onnx_load.py [--external]

The model is six 2048x2048 MatMul layers with Relu between them (about 100 MB of f32 weights),
written once into a temporary directory, inline or (--external) with its weights in a file of
their own. Times are medians over several repeats; the run prints them and their ratio.
"""

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx

LAYERS, WIDTH, REPEATS = 6, 2048, 5


def write_model(directory: Path, external: bool) -> Path:
    rng = np.random.default_rng(0)
    nodes, weights, name = [], [], "x"
    for i in range(LAYERS):
        weights.append(numpy_helper.from_array(rng.standard_normal((WIDTH, WIDTH), np.float32) * 0.02, f"w{i}"))
        nodes.append(helper.make_node("MatMul", [name, f"w{i}"], [f"m{i}"]))
        name = f"r{i}" if i + 1 < LAYERS else "y"
        nodes.append(helper.make_node("Relu", [f"m{i}"], [name]))
    graph = helper.make_graph(nodes, "big", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, WIDTH])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, WIDTH])], weights)
    path = directory / "big.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path,
              save_as_external_data=external, location="big.bin")
    return path


def median_seconds(fn) -> float:
    fn()
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--external", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = write_model(Path(tmp), args.external)
        core = qx.Core()
        ours = median_seconds(lambda: core.compile_model(core.read_model(path), "CPU"))
        theirs = median_seconds(lambda: ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]))
    form = "external weights" if args.external else "inline weights"
    print(f"100 MB ONNX model, {form}: read_model + compile_model {ours * 1e3:.1f} ms, "
          f"onnxruntime session {theirs * 1e3:.1f} ms, ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
