"""Indexing, scatter, cumulative and Einsum operators: the CPU device against onnxruntime on the
same single-node ONNX models.

    taskset -c 0,1 .venv/bin/python benchmarks/indexing_ops.py [--threads N]

Each model is read by both runtimes from the same bytes; outputs are checked equal before timing,
then the two are timed alternately (run.py's per-call median) so that the load of a shared machine
falls on both. The run prints milliseconds per call and the ratio (ours / onnxruntime).
"""

import argparse

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

import quorvix as qx
from run import per_call_seconds

RNG = np.random.default_rng(0)
TYPES = {np.float32: TensorProto.FLOAT, np.int64: TensorProto.INT64}


def model(op_type, inputs, **attrs):
    names = [f"x{i}" for i in range(len(inputs))]
    graph = helper.make_graph(
        [helper.make_node(op_type, names, ["y"], **attrs)], op_type,
        [helper.make_tensor_value_info(n, TYPES[a.dtype.type], list(a.shape)) for n, a in zip(names, inputs)],
        [onnx.ValueInfoProto(name="y")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)]).SerializeToString()


def cases():
    f = lambda *shape: RNG.standard_normal(shape).astype(np.float32)  # noqa: E731
    return [
        ("Einsum bhqd,bhkd->bhqk 1x12x128x64", "Einsum", [f(1, 12, 128, 64), f(1, 12, 128, 64)],
         {"equation": "bhqd,bhkd->bhqk"}),
        ("Einsum bij,bjk->bik 8x256x256", "Einsum", [f(8, 256, 256), f(8, 256, 256)], {"equation": "bij,bjk->bik"}),
        ("Einsum ...ij,jk 4x128x384 by 384x384", "Einsum", [f(4, 128, 384), f(384, 384)], {"equation": "...ij,jk"}),
        ("GatherND 2000 rows of 30522x768", "GatherND", [f(30522, 768), RNG.integers(0, 30522, (2000, 1))], {}),
        ("GatherElements 512x512 along 1", "GatherElements", [f(512, 512), RNG.integers(0, 512, (512, 512))],
         {"axis": 1}),
        ("ScatterND 256 rows into 4096x768", "ScatterND",
         [f(4096, 768), RNG.permutation(4096)[:256].reshape(256, 1).astype(np.int64), f(256, 768)], {}),
        ("ScatterElements add 512x512 along 0", "ScatterElements",
         [f(512, 512), RNG.integers(0, 512, (512, 512)), f(512, 512)], {"axis": 0, "reduction": "add"}),
        ("CumSum 64x4096 along 1", "CumSum", [f(64, 4096), np.array(1)], {}),
        ("DepthToSpace 1x256x64x64 block 2", "DepthToSpace", [f(1, 256, 64, 64)], {"blocksize": 2}),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    core = qx.Core()
    options = ort.SessionOptions()
    options.intra_op_num_threads = args.threads
    options.inter_op_num_threads = 1
    print(f"{'operator':<40} {'Quorvix ms':>11} {'onnxruntime ms':>15} {'ratio':>7}")
    for what, op_type, inputs, attrs in cases():
        data = model(op_type, inputs, **attrs)
        compiled = core.compile_model(core.read_model(data), "CPU", {"INFERENCE_NUM_THREADS": args.threads})
        request = compiled.create_infer_request()
        # Inputs shared with numpy once, as onnxruntime reads them in place.
        for i, a in enumerate(inputs):
            request.set_input_tensor(i, qx.Tensor(a, shared_memory=True))
        session = ort.InferenceSession(data, options, providers=["CPUExecutionProvider"])
        feeds = {f"x{i}": a for i, a in enumerate(inputs)}
        ours = lambda: request.infer()  # noqa: E731
        theirs = lambda: session.run(None, feeds)  # noqa: E731
        np.testing.assert_allclose(ours()[0], theirs()[0], rtol=1e-3, atol=1e-3, err_msg=what)
        samples_ours, samples_theirs = [], []
        for _ in range(3):
            samples_ours.append(per_call_seconds(ours, 0.1))
            samples_theirs.append(per_call_seconds(theirs, 0.1))
        q, o = np.median(samples_ours) * 1e3, np.median(samples_theirs) * 1e3
        print(f"{what:<40} {q:>11.3f} {o:>15.3f} {q / o:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
