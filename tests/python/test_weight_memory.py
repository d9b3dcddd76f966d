"""Weights live once: an ONNX file's initializers become constants without a copy, and a compiled
model keeps a product's weights (and a convolution's filters, where their layout holds them whole)
either laid out for its kernel or as the constant itself, never both plus a copy. Results are checked against onnxruntime on the paths each layout takes; memory
is measured in a child process so that nothing else this session allocated counts."""

import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
import quorvix as qx
from onnx import TensorProto, helper, numpy_helper

import onnx_runner as ox
from quorvix.frontend import FrontEndManager

RNG = np.random.default_rng(36)


def dense_model(rows, k, n, transposed, rng=RNG):
    """y = relu(x @ W + b) as a Gemm, W stored N x K when transposed (as torch exports Linear); rows
    of None: any number, as a decoder's steps."""
    w = (rng.standard_normal((n, k) if transposed else (k, n)) / np.sqrt(k)).astype(np.float32)
    b = rng.standard_normal(n).astype(np.float32)
    gemm = helper.make_node("Gemm", ["x", "w", "b"], ["g"], transB=int(transposed))
    relu = helper.make_node("Relu", ["g"], ["y"])
    return ox.model([gemm, relu], [ox.value("x", [rows, k])], [ox.value("y", [rows, n])],
                    [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])


# One row and more rows than the laid-out product serves run on the constant's bytes; the rows
# between on the laid-out panels. Both weight orders for each.
@pytest.mark.parametrize("rows", [1, 5, 1100])
@pytest.mark.parametrize("transposed", [False, True])
def test_products_by_constant_weights_match_onnxruntime(rows, transposed):
    model = dense_model(rows, 96, 80, transposed)
    x = RNG.standard_normal((rows, 96)).astype(np.float32)
    ox.check_against_onnxruntime(model, {"x": x}, rtol=1e-4, atol=1e-4)


# Rows of a size known only at run time read weights laid out once: a decoding step's single row
# streams them two panels at a time, from 2 MB pages beyond a page's size. 1040 columns end in a
# panel of its own after the pairs (32 or 16 columns a panel); 3.2 MB of weights, the last 1.2 MB
# on small pages.
@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("transposed", [False, True])
def test_steps_over_large_weights_match_onnxruntime(rows, transposed):
    model = dense_model(None, 768, 1040, transposed)
    x = RNG.standard_normal((rows, 768)).astype(np.float32)
    ox.check_against_onnxruntime(model, {"x": x}, rtol=1e-4, atol=1e-4)


# Filters laid out only for the path the compiled size runs: the direct kernel (narrow inputs,
# wide rows), the product over im2col tiles (many input channels), positions as the product's
# rows (small images), depthwise filters (none laid out), a strided 1x1 window.
@pytest.mark.parametrize(("channels", "out_channels", "size", "kernel", "stride", "group"), [
    (16, 32, 40, 3, 1, 1),
    (256, 64, 24, 3, 1, 1),
    (128, 96, 7, 3, 1, 1),
    (32, 32, 17, 3, 2, 32),
    (64, 48, 14, 1, 2, 1),
])
def test_fused_convolutions_match_onnxruntime(channels, out_channels, size, kernel, stride, group):
    w = RNG.standard_normal((out_channels, channels // group, kernel, kernel)).astype(np.float32) / 8
    b = RNG.standard_normal(out_channels).astype(np.float32)
    conv = helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[kernel // 2] * 4, strides=[stride] * 2,
                            group=group)
    relu = helper.make_node("Relu", ["c"], ["y"])
    model = ox.model([conv, relu], [ox.value("x", [1, channels, size, size])], [ox.value("y")],
                     [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    x = RNG.standard_normal((1, channels, size, size)).astype(np.float32)
    ox.check_against_onnxruntime(model, {"x": x}, rtol=1e-4, atol=1e-4)


def test_an_input_model_converts_twice_with_its_weights():
    """The initializers' bytes leave the parsed file once; every conversion shares them."""
    model = dense_model(2, 16, 8, True)
    front_end = FrontEndManager().load_by_framework("onnx")
    input_model = front_end.load(io.BytesIO(model.SerializeToString()))
    x = RNG.standard_normal((2, 16)).astype(np.float32)
    expected = ox.run_onnxruntime(model, {"x": x})
    for _ in range(2):
        ox.assert_close(ox.run(front_end.convert(input_model), {0: x}), expected, rtol=1e-5, atol=1e-5)


CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import quorvix as qx

    def status():
        figures = {}
        for line in open("/proc/self/status"):
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) * 1024
        return figures

    path, shape, mmap = sys.argv[1], [int(d) for d in sys.argv[2].split(",")], sys.argv[3] == "mmap"
    x = np.ones(shape, np.dtype(sys.argv[4]))
    core = qx.Core()
    start = status()
    model = core.read_model(path, config={"ENABLE_MMAP": mmap})
    compiled = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": 1})
    if sys.argv[5] == "drop":
        del model
    request = compiled.create_infer_request()
    request.infer({0: x})
    end = status()
    print(end["VmRSS"] - start["VmRSS"], end["VmHWM"] - start["VmRSS"])
""")


def chain_model(layers, width, rng):
    """`layers` products of width x width by constants (stored transposed), a Relu after each."""
    nodes, initializers, x = [], [], "x"
    for i in range(layers):
        w = (rng.standard_normal((width, width)) / np.sqrt(width)).astype(np.float32)
        initializers.append(numpy_helper.from_array(w, f"w{i}"))
        nodes += [helper.make_node("Gemm", [x, f"w{i}"], [f"g{i}"], transB=1),
                  helper.make_node("Relu", [f"g{i}"], [f"y{i}"])]
        x = f"y{i}"
    return ox.model(nodes, [ox.value("x", [1, width])], [ox.value(x, [1, width])], initializers)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine and adds its own")
# (where, peak bound): the bytes read from the file go back to the system as the first run lays
# each tensor out (the largest tensor, a quarter of the weights, was held twice at the peak
# before); a mapped file's pages are the system's to drop.
@pytest.mark.parametrize(("where", "peak_bound"), [("inline", 1.15), ("external read", 1.15), ("external mapped", 1.5)])
def test_a_compiled_model_holds_its_weights_once(tmp_path, where, peak_bound):
    """190 MB of weights (four tensors of 48 MB) in the file or beside it, read, compiled and run
    once on a single row, with the source model dropped: the process grows by about the weights,
    at the end and at its peak, not by a multiple (a copy of the file's bytes while reading, a
    transposed copy beside the constant, a layout the product never reads, the constant and its
    layout whole at once)."""
    layers, width = 4, 3464
    weights = layers * 4 * width * width
    path = tmp_path / "chain.onnx"
    external = where != "inline"
    onnx.save(chain_model(layers, width, np.random.default_rng(0)), path, save_as_external_data=external,
              location="chain.bin")
    mmap = "mmap" if where == "external mapped" else "read"
    resident, peak = grown_by(path, [1, width], mmap)
    assert resident < 1.25 * weights, f"{resident / 2**20:.0f} MiB resident for {weights / 2**20:.0f} MiB of weights"
    assert peak < peak_bound * weights, f"{peak / 2**20:.0f} MiB at the peak for {weights / 2**20:.0f} MiB of weights"


def conv_fan_model(branches, channels, out_channels, size, kernel, rng):
    """`branches` convolutions of one input (the direct kernel's shape: few input channels, rows of
    `size`), each followed by a Relu and a mean over everything it wrote."""
    nodes, initializers, outputs = [], [], []
    for i in range(branches):
        w = (rng.standard_normal((out_channels, channels, kernel, kernel)) / kernel).astype(np.float32)
        initializers.append(numpy_helper.from_array(w, f"w{i}"))
        nodes += [helper.make_node("Conv", ["x", f"w{i}"], [f"c{i}"], pads=[kernel // 2] * 4),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"]),
                  helper.make_node("ReduceMean", [f"r{i}"], [f"y{i}"], keepdims=0)]
        outputs.append(ox.value(f"y{i}", []))
    return ox.model(nodes, [ox.value("x", [1, channels, size, size])], outputs, initializers)


# (branches, channels, out_channels, size, kernel, resident bound): 48 MB of filters laid out for
# the direct kernel (a reordering of them: the constants' 2x beside them before), and 151 MB
# transformed for minimal filtering (16/9 of them, with the 5/9 the transform rounds kept beside:
# 25/9 with the constants before).
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine and adds its own")
@pytest.mark.parametrize(("branches", "channels", "out_channels", "size", "kernel", "bound"), [
    (4, 31, 2048, 16, 7, 1.4),
    (16, 512, 512, 14, 3, 2.7),
])
def test_a_compiled_model_holds_its_filters_once(tmp_path, branches, channels, out_channels, size, kernel, bound):
    """Filters compiled and run once with the source model dropped: the process keeps about their
    laid-out form, not the constants beside it. At the peak the caller's model and the layout
    were both alive."""
    weights = branches * 4 * out_channels * channels * kernel * kernel
    path = tmp_path / "fan.onnx"
    onnx.save(conv_fan_model(branches, channels, out_channels, size, kernel, np.random.default_rng(0)), path)
    resident, peak = grown_by(path, [1, channels, size, size], "read")
    assert resident < bound * weights, f"{resident / 2**20:.0f} MiB resident for {weights / 2**20:.0f} MiB of filters"
    assert peak < (bound + 1.2) * weights, f"{peak / 2**20:.0f} MiB at the peak for {weights / 2**20:.0f} MiB of filters"


def grown_by(path, shape, mmap, dtype="float32", source="drop", env=None):
    """(resident, peak) bytes a child process grows by reading `path`, compiling it, dropping the
    source model (or keeping it) and running it once on ones of `shape`."""
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), ",".join(map(str, shape)), mmap, dtype, source],
                         check=True, capture_output=True, text=True, env=env or os.environ).stdout
    resident, peak = (int(figure) for figure in out.split())
    return resident, peak


# One row, a few, and rows counted on each run (here more than a static product lays out for):
# the product kernel lays the weights out and the compiled model lets the constant's bytes go
# once the source model is dropped.
@pytest.mark.parametrize(("rows", "run_rows"), [(1, 1), (5, 5), ("batch", 1100)])
def test_a_compiled_model_gives_its_weights_back_exactly(rows, run_rows):
    """The runtime model and an export of a compiled model whose source was dropped still hold
    the weights bit for bit (rebuilt from the kernel's layout), and the imported model computes
    what the compiled one does."""
    model = dense_model(rows, 96, 80, True)
    w = numpy_helper.to_array(model.graph.initializer[0])
    core = qx.Core()
    compiled = core.compile_model(ox.read_model(model), "CPU")
    x = RNG.standard_normal((run_rows, 96)).astype(np.float32)
    y = compiled(x)[0]
    ox.assert_close([y], ox.run_onnxruntime(model, {"x": x}), rtol=1e-4, atol=1e-4)
    # The front end may store the weights in either order.
    weights = [op.data for op in compiled.get_runtime_model().get_ordered_ops()
               if op.get_type_name() == "Constant" and op.data.size == w.size]
    assert len(weights) == 1
    np.testing.assert_array_equal(weights[0], w if weights[0].shape == w.shape else w.T)
    imported = core.import_model(compiled.export_model(), "CPU", {})
    np.testing.assert_array_equal(imported(x)[0], y)


def test_weights_shared_with_an_array_are_left_as_they_were():
    """A constant over the caller's array (shared memory), compiled with the source model dropped
    before the first run: the kernel lays the weights out without handing the array's pages back,
    whoever holds the constant's last reference."""
    w = RNG.standard_normal((4096, 512)).astype(np.float32)
    kept = w.copy()
    x = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, 4096]))
    product = qx.NodeFactory("opset1").create(
        "MatMul", [x.output(0), qx.op.Constant(w, shared_memory=True).output(0)],
        {"transpose_a": False, "transpose_b": False})
    compiled = qx.Core().compile_model(qx.Model([qx.op.Result(product.output(0))], [x], "product"), "CPU")
    data = RNG.standard_normal((1, 4096)).astype(np.float32)
    np.testing.assert_allclose(compiled(data)[0], data @ kept, rtol=1e-4, atol=1e-3)
    np.testing.assert_array_equal(w, kept)


# Filters whose layout holds them whole: the direct kernel's (here also under a fused max pooling
# that the minimal filtering algorithm does not take), the transformed form, which keeps the taps
# its transform rounds, and the product's (too many terms per output for the direct kernel).
@pytest.mark.parametrize(("channels", "out_channels", "size", "pool"), [
    (16, 32, 40, False),
    (64, 64, 32, True),
    (64, 64, 32, False),
    (192, 64, 16, True),
    (192, 40, 6, False),
])
def test_a_compiled_model_gives_its_filters_back_exactly(channels, out_channels, size, pool):
    """The runtime model and an export of a compiled convolution whose source was dropped hold the
    filters bit for bit after a run, and the imported model computes what the compiled one does."""
    w = RNG.standard_normal((out_channels, channels, 3, 3)).astype(np.float32)
    b = RNG.standard_normal(out_channels).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1] * 4),
             helper.make_node("Relu", ["c"], ["r" if pool else "y"])]
    if pool:
        nodes.append(helper.make_node("MaxPool", ["r"], ["y"], kernel_shape=[2, 2], strides=[2, 2]))
    model = ox.model(nodes, [ox.value("x", [1, channels, size, size])], [ox.value("y")],
                     [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    core = qx.Core()
    compiled = core.compile_model(ox.read_model(model), "CPU")
    x = RNG.standard_normal((1, channels, size, size)).astype(np.float32)
    y = compiled(x)[0]
    ox.assert_close([y], ox.run_onnxruntime(model, {"x": x}), rtol=1e-4, atol=1e-4)
    filters = [op.data for op in compiled.get_runtime_model().get_ordered_ops()
               if op.get_type_name() == "Constant" and op.data.size == w.size]
    assert len(filters) == 1
    np.testing.assert_array_equal(filters[0].reshape(w.shape), w)
    imported = core.import_model(compiled.export_model(), "CPU", {})
    np.testing.assert_array_equal(imported(x)[0], y)


def qdq_model(branches, channels, size, rng=RNG):
    """u8 data dequantized into `branches` 3x3 convolutions (s8 filters, a scale per output channel,
    zero point 0) and a depthwise one, each with a Relu and quantized to u8, and a product of the
    first branch's pooled rows by K x N s8 weights: the chains the int8 steps run."""
    constants = {"xs": np.float32(0.02), "xz": np.uint8(7), "ys": np.float32(0.05), "yz": np.uint8(3),
                 "ws": np.full(channels, 0.004, np.float32), "wz": np.zeros(channels, np.int8),
                 "dw": rng.integers(-128, 128, (channels, 1, 3, 3), dtype=np.int8),
                 "mw": rng.integers(-128, 128, (channels, 10), dtype=np.int8), "ms": np.full(10, 0.004, np.float32)}
    nodes = [helper.make_node("DequantizeLinear", ["x", "xs", "xz"], ["xf"]),
             helper.make_node("DequantizeLinear", ["dw", "ws", "wz"], ["dwf"], axis=0),
             helper.make_node("Conv", ["xf", "dwf"], ["dc"], pads=[1] * 4, group=channels),
             helper.make_node("Relu", ["dc"], ["dr"]),
             helper.make_node("QuantizeLinear", ["dr", "ys", "yz"], ["depthwise"])]
    outputs = ["depthwise"]
    for i in range(branches):
        constants[f"w{i}"] = rng.integers(-128, 128, (channels, channels, 3, 3), dtype=np.int8)
        nodes += [helper.make_node("DequantizeLinear", [f"w{i}", "ws", "wz"], [f"wf{i}"], axis=0),
                  helper.make_node("Conv", ["xf", f"wf{i}"], [f"c{i}"], pads=[1] * 4),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"]),
                  helper.make_node("QuantizeLinear", [f"r{i}", "ys", "yz"], [f"y{i}"])]
        outputs.append(f"y{i}")
    nodes += [helper.make_node("DequantizeLinear", ["y0", "ys", "yz"], ["yf"]),
              helper.make_node("GlobalAveragePool", ["yf"], ["pooled"]),
              helper.make_node("Flatten", ["pooled"], ["flat"]),
              helper.make_node("QuantizeLinear", ["flat", "ys", "yz"], ["rows"]),
              helper.make_node("DequantizeLinear", ["rows", "ys", "yz"], ["rf"]),
              helper.make_node("DequantizeLinear", ["mw", "ms"], ["mwf"], axis=1),
              helper.make_node("MatMul", ["rf", "mwf"], ["m"]),
              helper.make_node("QuantizeLinear", ["m", "ys", "yz"], ["product"])]
    outputs.append("product")
    return ox.model(nodes, [ox.value("x", [1, channels, size, size], TensorProto.UINT8)],
                    [ox.value(name, None, TensorProto.UINT8) for name in outputs],
                    [numpy_helper.from_array(a, n) for n, a in constants.items()], opset=13)


def test_a_compiled_int8_model_gives_its_filters_back():
    """An export of a compiled quantized model whose source was dropped writes the filters of its
    int8 steps (rebuilt from their prepared form), and the imported model runs the same steps with
    the same results."""
    model = qdq_model(2, 24, 7)
    core = qx.Core()
    compiled = core.compile_model(ox.read_model(model), "CPU")
    assert runtime_steps(compiled).count("QuantizedConvolution") == 4
    x = RNG.integers(0, 256, (1, 24, 7, 7), dtype=np.uint8)
    expected = compiled(x)
    imported = core.import_model(compiled.export_model(), "CPU", {})
    assert runtime_steps(imported) == runtime_steps(compiled)
    for got, want in zip(imported(x).values(), expected.values()):
        np.testing.assert_array_equal(got, want)


def runtime_steps(compiled):
    return [op.get_rt_info()["layerType"].astype(str) for op in compiled.get_runtime_model().get_ordered_ops()]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine and adds its own")
@pytest.mark.parametrize("isa", [None, "baseline"])
def test_a_compiled_int8_model_holds_its_filters_once(tmp_path, isa):
    """38 MB of s8 filters, compiled for the int8 steps on the widest path and on the plain one:
    dropping the source model frees the filters' bytes, which the prepared form holds in its own
    way (the process kept them for the model an export writes before)."""
    branches, channels = 16, 512
    filters = branches * channels * channels * 9
    path = tmp_path / "qdq.onnx"
    onnx.save(qdq_model(branches, channels, 4, np.random.default_rng(0)), path)
    env = dict(os.environ, **({"QUORVIX_CPU_ISA": isa} if isa else {}))
    shape = [1, channels, 4, 4]
    kept, _ = grown_by(path, shape, "read", "uint8", "keep", env)
    dropped, _ = grown_by(path, shape, "read", "uint8", "drop", env)
    assert kept - dropped > 0.8 * filters, f"{(kept - dropped) / 2**20:.0f} MiB freed of {filters / 2**20:.0f} MiB"
