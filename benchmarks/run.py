"""Side-by-side benchmarks of the CPU device against onnxruntime on the same models.

    .venv/bin/python benchmarks/run.py [--threads N] [--write docs/performance.md]

Every model is built twice with the same weights (benchmarks/models.py); outputs are checked
equal before timing. Times are medians over several repeats. The run prints ratios and never
fails on a missed target.
"""

import argparse
import os
import pathlib
import platform
import statistics
import subprocess
import time

import numpy as np
import onnxruntime as ort

import quorvix as qx
from models import mlp, small_cnn, tiny_add

REPEATS = 7


def per_call_seconds(fn, min_seconds: float = 0.2) -> float:
    """Median over REPEATS of the mean time of one call, each repeat lasting about min_seconds."""
    fn()
    number, start = 1, time.perf_counter()
    while True:
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds / 4:
            break
        number *= 2
        start = time.perf_counter()
    number = max(1, int(number * (min_seconds / 4) / elapsed * 4))
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def ort_session(bench, threads: int) -> ort.InferenceSession:
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    return ort.InferenceSession(bench.onnx_model.SerializeToString(), options, providers=["CPUExecutionProvider"])


def qx_compiled(core: qx.Core, bench, threads: int, streams: int = 1) -> qx.CompiledModel:
    return core.compile_model(bench.qx_model, "CPU",
                              {"INFERENCE_NUM_THREADS": threads, "NUM_STREAMS": streams,
                               "PERFORMANCE_HINT": "LATENCY" if streams == 1 else "THROUGHPUT"})


def check_equal(bench, session, request, x) -> None:
    expected = session.run(None, {"x": x})[0]
    got = request.infer({0: x})[0]
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-4, err_msg=bench.name)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, ours, theirs, unit, target=None):
        ratio = ours / theirs if theirs else float("nan")
        self.rows.append((what, ours, theirs, unit, ratio, target))
        verdict = "" if target is None else ("  ok" if ratio <= target else f"  MISSED (target <= {target:g})")
        print(f"{what:<44} {ours:>12.4g} {theirs:>12.4g} {unit:<8} ratio {ratio:6.3f}{verdict}", flush=True)

    def markdown(self) -> str:
        lines = ["| benchmark | Quorvix | reference | unit | ratio | target |", "|---|---:|---:|---|---:|---:|"]
        for what, ours, theirs, unit, ratio, target in self.rows:
            lines.append(f"| {what} | {ours:.4g} | {theirs:.4g} | {unit} | {ratio:.3f} | "
                         f"{'' if target is None else f'<= {target:g}'} |")
        return "\n".join(lines)


def bench_overhead(core, table, threads):
    bench = tiny_add()
    x = np.random.default_rng(1).standard_normal(bench.input_shape).astype(np.float32)
    session = ort_session(bench, threads)
    request = qx_compiled(core, bench, threads).create_infer_request()
    check_equal(bench, session, request, x)
    ours = per_call_seconds(lambda: request.infer({0: x})) * 1e6
    theirs = per_call_seconds(lambda: session.run(None, {"x": x})) * 1e6
    table.add("per-call overhead, Add [1,100] (vs onnxruntime)", ours, theirs, "us/call", 0.5)


def bench_model(core, table, threads, bench, target):
    batch = bench.input_shape[0]
    x = np.random.default_rng(2).standard_normal(bench.input_shape).astype(np.float32)
    session = ort_session(bench, threads)
    request = qx_compiled(core, bench, threads).create_infer_request()
    check_equal(bench, session, request, x)
    ours = per_call_seconds(lambda: request.infer({0: x}), 0.5) * 1e3
    theirs = per_call_seconds(lambda: session.run(None, {"x": x}), 0.5) * 1e3
    table.add(f"{bench.name} batch {batch} latency (vs onnxruntime)", ours, theirs, "ms", target)
    table.add(f"{bench.name} batch {batch} throughput (vs onnxruntime)", batch / ours * 1e3, batch / theirs * 1e3,
              "items/s")


def bench_sharing(core, table):
    """Tensor creation over an array and access to a shared result must not grow with the size."""
    small, large = 1_000, 10_000_000
    times = {}
    for size in (small, large):
        array = np.ones((1, size), np.float32)
        times[("tensor", size)] = per_call_seconds(lambda: qx.Tensor(array, shared_memory=True)) * 1e6
        factory = qx.NodeFactory("opset13")
        p = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, size]))
        relu = factory.create("Relu", [p.output(0)], {})
        request = core.compile_model(qx.Model([qx.op.Result(relu.output(0))], [p], "relu"), "CPU",
                                     {}).create_infer_request()
        request.infer({0: array}, share_outputs=True)
        times[("results", size)] = per_call_seconds(lambda: request.get_output_tensor(0).data) * 1e6
    table.add("Tensor(shared_memory=True): 1e7 vs 1e3 elements", times[("tensor", large)], times[("tensor", small)],
              "us", 2.0)
    table.add("shared results access: 1e7 vs 1e3 elements", times[("results", large)], times[("results", small)],
              "us", 2.0)


def bench_async(core, table, bench):
    if not hasattr(qx, "AsyncInferQueue"):
        print("AsyncInferQueue rows skipped: this build has no AsyncInferQueue")
        return
    x = np.random.default_rng(3).standard_normal(bench.input_shape).astype(np.float32)
    single = core.compile_model(bench.qx_model, "CPU", {"INFERENCE_NUM_THREADS": 1, "NUM_STREAMS": 1})
    request = single.create_infer_request()
    sync_rate = 1.0 / per_call_seconds(lambda: request.infer({0: x}), 0.5)
    cores = os.cpu_count() or 1
    for streams in sorted({1, 2, 4, cores}):
        if streams > cores:
            continue
        compiled = core.compile_model(bench.qx_model, "CPU", {"INFERENCE_NUM_THREADS": streams, "NUM_STREAMS": streams,
                                                              "PERFORMANCE_HINT": "THROUGHPUT"})
        queue = qx.AsyncInferQueue(compiled, streams)
        jobs = 64 * streams

        def run():
            for _ in range(jobs):
                queue.start_async({0: x})
            queue.wait_all()

        rate = jobs / per_call_seconds(run, 1.0)
        table.add(f"AsyncInferQueue {streams} streams vs 0.7 x {streams} x sync", 0.7 * streams * sync_rate, rate,
                  "req/s", 1.0)


def bench_async_vs_loop(core, table, threads):
    """The queue against a plain loop of infer + argmax, one image per request, on the digits
    model (a few microseconds of work per image, so the per-job overhead decides): the callback
    does the loop's argmax. Same compiled model, same cores; time per image, both wall time."""
    model = core.read_model(pathlib.Path(__file__).resolve().parent.parent / "models" / "digits" / "digits.xml")
    images = np.random.default_rng(5).standard_normal((256, 1, 1, 8, 8)).astype(np.float32)
    for hint in ("LATENCY", "THROUGHPUT"):
        compiled = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": threads, "PERFORMANCE_HINT": hint})
        request = compiled.create_infer_request()
        queue = qx.AsyncInferQueue(compiled, 0)
        predictions = np.zeros(len(images), int)

        def done(done_request, index):
            predictions[index] = int(np.argmax(done_request.get_output_tensor(0).data))

        queue.set_callback(done)

        def loop():
            for index, image in enumerate(images):
                predictions[index] = int(np.argmax(request.infer({0: image})[0]))

        def queued():
            for index, image in enumerate(images):
                queue.start_async({0: image}, index)
            queue.wait_all()

        ours = per_call_seconds(queued, 0.5) / len(images) * 1e6
        theirs = per_call_seconds(loop, 0.5) / len(images) * 1e6
        table.add(f"AsyncInferQueue {hint} {len(queue)} jobs vs loop, digits", ours, theirs, "us/image", 1.0)


def bench_preprocess(core, table, threads):
    """An NHWC u8 BGR 480x640 image to NCHW f32 RGB 224x224 (bilinear, normalised) in front of a
    model: built into the model by PrePostProcessor vs written with OpenCV and numpy before it."""
    import cv2

    from quorvix.preprocess import ColorFormat, PrePostProcessor, ResizeAlgorithm

    mean, std = [123.675, 116.28, 103.53], [58.395, 57.12, 57.375]

    def model():
        p = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, 3, 224, 224]))
        p.set_layout(qx.Layout("NCHW"))
        relu = qx.NodeFactory("opset13").create("Relu", [p.output(0)], {})
        return qx.Model([qx.op.Result(relu.output(0))], [p], "relu")

    config = {"INFERENCE_NUM_THREADS": threads, "NUM_STREAMS": 1, "PERFORMANCE_HINT": "LATENCY"}
    plain = core.compile_model(model(), "CPU", config).create_infer_request()
    ppp = PrePostProcessor(model())
    ppp.input().tensor().set_element_type(qx.Type.u8).set_layout("NHWC").set_color_format(ColorFormat.BGR) \
        .set_spatial_static_shape(480, 640)
    ppp.input().preprocess().resize(ResizeAlgorithm.RESIZE_LINEAR).convert_color(ColorFormat.RGB) \
        .convert_element_type(qx.Type.f32).mean(mean).scale(std)
    built = core.compile_model(ppp.build(), "CPU", config).create_infer_request()

    image = np.random.default_rng(4).integers(0, 256, (1, 480, 640, 3)).astype(np.uint8)
    mean_array, std_array = np.float32(mean), np.float32(std)

    def by_hand():
        rgb = cv2.cvtColor(cv2.resize(image[0], (224, 224), interpolation=cv2.INTER_LINEAR), cv2.COLOR_BGR2RGB)
        x = ((rgb.astype(np.float32) - mean_array) / std_array).transpose(2, 0, 1)[None]
        return plain.infer({0: np.ascontiguousarray(x)})[0]

    np.testing.assert_allclose(built.infer({0: image})[0], by_hand(), atol=1.5 / 57.0, err_msg="preprocess")
    ours = per_call_seconds(lambda: built.infer({0: image}), 0.5) * 1e3
    theirs = per_call_seconds(by_hand, 0.5) * 1e3
    table.add("preprocess 480x640 u8 BGR -> 224x224 (vs OpenCV)", ours, theirs, "ms", 1.0)


def resident_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def bench_release_memory(core, table):
    """Resident memory a compiled model holds after a run, before and after release_memory, on a
    model whose intermediates are large (x [1, 1024] broadcast to [32768, 1024], 128 MiB each)."""
    factory = qx.NodeFactory("opset3")
    p = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, 1024]))
    wide = factory.create("Broadcast", [p.output(0), qx.op.Constant(np.array([32768, 1024], np.int64)).output(0)],
                          {"mode": "numpy"})
    relu = factory.create("Relu", [wide.output(0)], {})
    added = factory.create("Add", [relu.output(0), wide.output(0)], {})
    total = factory.create("ReduceSum", [added.output(0), qx.op.Constant(np.array([0], np.int64)).output(0)],
                           {"keep_dims": False})
    start = resident_mib()
    compiled = core.compile_model(qx.Model([qx.op.Result(total.output(0))], [p], "wide"), "CPU", {"NUM_STREAMS": 1})
    request = compiled.create_infer_request()
    request.infer({0: np.ones((1, 1024), np.float32)})
    held = resident_mib() - start
    compiled.release_memory()
    released = resident_mib() - start
    table.add("release_memory: MiB held after vs before", released, held, "MiB", 0.5)


def load() -> str:
    """The machine's load averages: other work on a shared machine skews the ratios."""
    try:
        return "load averages " + ", ".join(f"{value:.1f}" for value in os.getloadavg()) + " (1, 5, 15 min)"
    except OSError:
        return "load unknown"


def machine() -> str:
    """The processor by the widest vector instructions it has (what the kernels choose by), not its
    marketing name."""
    try:
        flags = next(line.split(":", 1)[1].split() for line in open("/proc/cpuinfo") if line.startswith("flags"))
    except (OSError, StopIteration):
        flags = []
    isa = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else "x86-64 baseline"
    return f"{platform.machine()} processor with {isa}, {os.cpu_count()} logical cores, " \
           f"{platform.system()} {platform.release()}, Python {platform.python_version()}, onnxruntime {ort.__version__}"


NOTES_MARK = "<!-- notes: kept by benchmarks/run.py -->"


def kept_notes(path: pathlib.Path) -> str:
    """The hand-written part of an earlier results file: everything from NOTES_MARK on."""
    try:
        text = path.read_text()
    except OSError:
        return ""
    at = text.find(NOTES_MARK)
    return "" if at < 0 else "\n" + text[at:]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--write", type=pathlib.Path, help="write the results table to this markdown file")
    args = parser.parse_args()

    core = qx.Core()
    table = Table()
    before = load()
    print(f"machine: {machine()}\nthreads: {args.threads}\n{before}\n")
    print(f"{'benchmark':<44} {'Quorvix':>12} {'reference':>12}")
    bench_overhead(core, table, args.threads)
    for make, batches, target in [(mlp, (1, 64), 1.0), (small_cnn, (1, 16), 1.5)]:
        for batch in batches:
            bench_model(core, table, args.threads, make(batch), target)
    bench_sharing(core, table)
    bench_async(core, table, small_cnn(1))
    bench_async_vs_loop(core, table, args.threads)
    bench_preprocess(core, table, args.threads)
    bench_release_memory(core, table)

    if args.write:
        command = "make bench" if args.threads == (os.cpu_count() or 1) else f"benchmarks/run.py --threads {args.threads}"
        text = (f"# Performance\n\nMeasured with `{command}` (medians of {REPEATS} repeats).\n\n"
                f"Machine: {machine()}; threads: {args.threads}.\n\n"
                f"Other work on the machine: {before} before the run, {load()} after it.\n\n"
                "Ratios: for times, Quorvix / onnxruntime (lower is better); for the sharing rows, the time at "
                "1e7 elements / the time at 1e3 elements; for the queue rows, 0.7 x streams x single-request "
                "throughput / queue throughput (at most 1 meets the target), and queue time per image / plain loop time per image; "
                "for release_memory, the resident memory "
                "a compiled model holds after release_memory / before it.\n\n" + table.markdown() + "\n")
        args.write.write_text(text + kept_notes(args.write))
        print(f"\nwritten to {args.write}")


if __name__ == "__main__":
    main()
