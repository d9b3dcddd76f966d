"""ONNX Attention and RotaryEmbedding on the CPU device against onnxruntime.

    cd benchmarks && ../.venv/bin/python attention.py [--threads N]

One Attention node (causal, grouped-query: 16 query heads over 4 key/value heads of 64) at a
prompt (the whole sequence at once) and at a decoding step (one query over a cache), one as an
encoder has it (12 heads of 64, every key seen but the padding an additive mask hides), and one
RotaryEmbedding over the prompt's queries; both runtimes read the same bytes. Outputs are checked
equal before timing; times are run.py's medians, printed with their ratio. run.py's tables hold
the same rows.
"""

import argparse

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper

import quorvix as qx
from run import alternating_seconds

HEADS, KV_HEADS, SIZE = 16, 4, 64


def attention(queries: int, past: int) -> tuple[bytes, dict]:
    rng = np.random.default_rng(0)
    feeds = {"Q": rng.standard_normal((1, HEADS, queries, SIZE)).astype(np.float32),
             "K": rng.standard_normal((1, KV_HEADS, queries, SIZE)).astype(np.float32),
             "V": rng.standard_normal((1, KV_HEADS, queries, SIZE)).astype(np.float32)}
    names = ["Q", "K", "V"]
    if past:
        feeds["past_key"] = rng.standard_normal((1, KV_HEADS, past, SIZE)).astype(np.float32)
        feeds["past_value"] = rng.standard_normal((1, KV_HEADS, past, SIZE)).astype(np.float32)
        names += ["", "past_key", "past_value"]
    outputs = ["Y"] + (["present_key", "present_value"] if past else [])
    node = helper.make_node("Attention", names, outputs, is_causal=1)
    graph = helper.make_graph([node], "attention",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, a.shape) for n, a in feeds.items()],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in outputs])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23)]).SerializeToString(), feeds


def padded(batch: int, length: int, heads: int = 12) -> tuple[bytes, dict]:
    """An encoder's attention: every query over every key of its sequence, the last eighth of the
    keys padding under an additive mask."""
    rng = np.random.default_rng(0)
    feeds = {n: rng.standard_normal((batch, heads, length, SIZE)).astype(np.float32) for n in "QKV"}
    mask = np.zeros((batch, 1, length, length), np.float32)
    mask[..., length - length // 8:] = -1e4
    feeds["mask"] = mask
    node = helper.make_node("Attention", list(feeds), ["Y"])
    graph = helper.make_graph([node], "padded",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, a.shape) for n, a in feeds.items()],
                              [helper.make_tensor_value_info("Y", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23)]).SerializeToString(), feeds


def rotary(length: int) -> tuple[bytes, dict]:
    rng = np.random.default_rng(0)
    feeds = {"X": rng.standard_normal((1, HEADS, length, SIZE)).astype(np.float32),
             "cos": rng.standard_normal((4096, SIZE // 2)).astype(np.float32),
             "sin": rng.standard_normal((4096, SIZE // 2)).astype(np.float32),
             "positions": np.arange(length, dtype=np.int64)[None]}
    node = helper.make_node("RotaryEmbedding", list(feeds), ["Y"])
    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), a.shape)
              for n, a in feeds.items()]
    graph = helper.make_graph([node], "rotary", inputs, [helper.make_tensor_value_info("Y", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23)]).SerializeToString(), feeds


def cases():
    """(name, model bytes, feeds) of every case."""
    found = [(f"Attention prompt {n}", *attention(n, 0)) for n in (128, 512)]
    found += [(f"Attention decode past {p}", *attention(1, p)) for p in (512, 2048)]
    found += [(f"Attention padded {b}x{n}", *padded(b, n)) for b, n in ((1, 128), (8, 128))]
    return found + [("RotaryEmbedding 512", *rotary(512))]


def measure(core, threads: int):
    """(name, our ms, onnxruntime's ms) of every case, outputs checked equal first."""
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    for name, model, feeds in cases():
        compiled = core.compile_model(core.read_model(model), "CPU", {"INFERENCE_NUM_THREADS": threads})
        request = compiled.create_infer_request()
        session = ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])
        ours = request.infer(feeds)
        for output, want in zip(compiled.outputs, session.run(None, feeds)):
            np.testing.assert_allclose(ours[output], want, rtol=1e-4, atol=1e-4, err_msg=name)
        # Read in place, as onnxruntime reads the caller's arrays; both hand back new output arrays.
        ours, theirs = alternating_seconds(lambda: request.infer(feeds, share_inputs=True),
                                           lambda: session.run(None, feeds))
        yield name, ours * 1e3, theirs * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    print(f"{'case':<28} {'quorvix ms':>11} {'onnxruntime ms':>15} {'ratio':>6}")
    for name, ours, theirs in measure(qx.Core(), args.threads):
        print(f"{name:<28} {ours:>11.3f} {theirs:>15.3f} {ours / theirs:>6.2f}")


if __name__ == "__main__":
    main()
