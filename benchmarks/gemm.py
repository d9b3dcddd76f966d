"""Single-thread f32 products side by side: Quorvix's MatMul by constant weights, numpy's matmul
(its bundled BLAS) and onnxruntime's MatMul, in GFLOP/s, alternating in the same run.

    taskset -c 2 .venv/bin/python benchmarks/gemm.py [--sizes 256 512 ...]

Pin it to one core. Times are the process's CPU time (time.process_time), which leaves out the
time the core spent on other programs of a shared machine. The kernel alone, with the core's measured FMA peak and each
instruction-set path, is build/dev/benchmarks/quorvix_gemm_bench (see docs/performance.md).
"""

import argparse
import os
import statistics
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

import quorvix as qx  # noqa: E402

SHAPES = [(256, 256, 256), (512, 512, 512), (1024, 1024, 1024), (2048, 2048, 2048),
          (1, 784, 512), (64, 784, 512), (64, 512, 512)]


def seconds(fn, repeats: int = 7) -> float:
    fn()
    number = 1
    while True:
        start = time.process_time()
        for _ in range(number):
            fn()
        if time.process_time() - start > 0.05:
            break
        number *= 2
    samples = []
    for _ in range(repeats):
        start = time.process_time()
        for _ in range(number):
            fn()
        samples.append((time.process_time() - start) / number)
    return statistics.median(samples)


def runners(m: int, k: int, n: int):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((m, k), dtype=np.float32)
    w = rng.standard_normal((k, n), dtype=np.float32)

    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "mm",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [m, k])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [m, n])],
                              [numpy_helper.from_array(w, "w")])
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(helper.make_model(graph).SerializeToString(), options,
                                   providers=["CPUExecutionProvider"])

    param = qx.op.Parameter(qx.Type.f32, qx.PartialShape([m, k]))
    y = qx.NodeFactory("opset13").create("MatMul", [param.output(0), qx.op.Constant(w).output(0)],
                                         {"transpose_a": False, "transpose_b": False})
    model = qx.Model([y.output(0)], [param], "mm")
    request = qx.Core().compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": 1}).create_infer_request()
    out = request.infer({0: x}, share_outputs=True)
    np.testing.assert_allclose(next(iter(out.values())), x @ w, rtol=1e-3, atol=1e-3)
    return {"quorvix": lambda: request.infer({0: x}, share_inputs=True, share_outputs=True),
            "numpy": lambda: np.matmul(x, w),
            "onnxruntime": lambda: session.run(None, {"x": x})}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", help="square sizes instead of the default shapes")
    args = parser.parse_args()
    shapes = [(s, s, s) for s in args.sizes] if args.sizes else SHAPES
    print(f"{'M x K x N':>18} " + " ".join(f"{name:>12}" for name in ("quorvix", "numpy", "onnxruntime")))
    for m, k, n in shapes:
        run = runners(m, k, n)
        rates = {name: [] for name in run}
        for _ in range(3):  # alternate the runtimes so that they share the machine's moods
            for name, fn in run.items():
                rates[name].append(2.0 * m * k * n / seconds(fn, 3) / 1e9)
        row = " ".join(f"{statistics.median(r):12.1f}" for r in rates.values())
        print(f"{m:>6}x{k:>5}x{n:>5} {row}  GFLOP/s")


if __name__ == "__main__":
    main()
