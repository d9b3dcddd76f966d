"""Side-by-side benchmarks of the CPU device against onnxruntime on the same models.

    .venv/bin/python benchmarks/run.py [--threads N] [--write docs/performance.md]

Every model is built twice with the same weights (benchmarks/models.py) or read by both runtimes
from the same ONNX file (benchmarks/onnx_models.py); outputs are checked equal before timing.
Without --threads the rows run at 1, 2 and all cores, each count in a child process pinned (taskset) to
that many cores (the last ones), both runtimes given the same threads; then the single-thread
product benchmark (build/dev/benchmarks/quorvix_gemm_bench) runs pinned to one core. Times are
medians of samples that alternate the two runtimes, each begun once the other runtime's threads
have gone idle and after untimed settling calls. The run prints ratios and never fails on a missed
target.
"""

import argparse
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import memory

# Before either runtime maps its libraries, so that the memory rows see their code as read from disk.
memory.drop_cached_libraries()

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402

import quorvix as qx  # noqa: E402
from models import mlp, resnet_stack, small_cnn, tiny_add  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ONNX_FILES = ("resnet50", "mobilenet_v3_large", "bert_base", "resnet50_bn", "mobilenet_v2_bn", "resnet50_converted",
              "bert_dynamic", "bert_opset23", "bert_opset14", "resnet18_qdq", "mobilenet_v2_qdq", "resnet18_qop", "mobilenet_v2_qop",
              "resnet18_torch_qdq", "resnet18_compressed", "squeezenet", "shufflenet")
# The quantized files, timed once more with AMX tiles left out where the processor has them.
INT8_FILES = ("resnet18_qdq", "mobilenet_v2_qdq", "resnet18_qop", "mobilenet_v2_qop", "resnet18_torch_qdq",
              "resnet18_compressed")
WITHOUT_AMX = ", AMX left out"
# The files whose resident memory is measured: the timed ones and a model of large weights.
MEMORY_FILES = ONNX_FILES + ("vgg19",)
# Files of several inputs (feeds by name), timed only.
DECODER_FILES = ("llama_prefill", "llama_decode", "gpt2_prefill", "gpt2_decode")

REPEATS = 7


def calls_lasting(fn, seconds: float) -> int:
    """How many calls of fn take about `seconds` (at least one), after a first call that warms it."""
    fn()
    number, start = 1, time.perf_counter()
    while True:
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= seconds / 4:
            break
        number *= 2
        start = time.perf_counter()
    return max(1, int(number * seconds / elapsed))


def seconds_per_call(fn, number: int) -> float:
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def per_call_seconds(fn, min_seconds: float = 0.2) -> float:
    """Median over REPEATS of the mean time of one call, each repeat lasting about min_seconds."""
    number = calls_lasting(fn, min_seconds)
    return statistics.median(seconds_per_call(fn, number) for _ in range(REPEATS))


# Untimed calls before each sample of alternating_seconds, once the other runtime's threads are idle.
SETTLE_SECONDS = 0.05


def wait_until_quiet(window: float = 0.01, busy_share: float = 0.05, limit: float = 2.0) -> None:
    """Sleeps until the process's threads used less than `busy_share` of one core over `window`
    seconds (at most `limit` seconds). A runtime's worker threads spin on after its own calls,
    onnxruntime's for about 60 ms at six threads, longer than a pause: while they spin they take the
    cores from the other runtime's next call, which a service running one runtime never sees."""
    end = time.perf_counter() + limit
    while time.perf_counter() < end:
        before = time.process_time()
        time.sleep(window)
        if time.process_time() - before < busy_share * window:
            return


def settled(fn, seconds: float = SETTLE_SECONDS) -> None:
    """Waits for the other runtime's threads to go idle, then calls fn, untimed, for about
    `seconds` (at least once)."""
    wait_until_quiet()
    end = time.perf_counter() + seconds
    fn()
    while time.perf_counter() < end:
        fn()


def alternating_seconds(ours, theirs, seconds: float = 1.5, samples: int = 9) -> tuple[float, float]:
    """Per-call seconds of two callables timed in alternate samples (ours, theirs, ours, ...), each
    sample about seconds / samples long and begun after settling calls: load that comes and goes on
    a shared machine falls on both alike, and neither runtime's threads still busy from its own
    sample fall on the other's. The median of each one's samples."""
    counts = [calls_lasting(fn, seconds / samples) for fn in (ours, theirs)]
    mine, other = [], []
    for _ in range(samples):
        settled(ours)
        mine.append(seconds_per_call(ours, counts[0]))
        settled(theirs)
        other.append(seconds_per_call(theirs, counts[1]))
    return statistics.median(mine), statistics.median(other)


# The idle time before each call of the pause mode, as requests arrive at a service.
PAUSE_SECONDS = 0.05


def paused_seconds(ours, theirs, seconds: float = 3.0, pause: float = PAUSE_SECONDS) -> tuple[float, float]:
    """Per-call seconds of two callables, each call timed alone after `pause` idle seconds, in
    turns (ours, theirs, ours, ...) for about `seconds` of calls and pauses: the first request
    after a pause, which finds the workers asleep. The pause begins once the other runtime's
    threads have gone idle. The median of each one's calls, after an untimed call of each."""
    ours()
    theirs()
    mine, other = [], []
    end = time.perf_counter() + seconds
    while len(mine) < 5 or time.perf_counter() < end:
        for fn, times in ((ours, mine), (theirs, other)):
            wait_until_quiet()
            time.sleep(pause)
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return statistics.median(mine), statistics.median(other)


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
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-4 * max(float(np.abs(expected).max()), 1.0),
                               err_msg=bench.name)


class Table:
    def __init__(self, rows=()):
        self.rows = [tuple(row) for row in rows]

    def add(self, what, ours, theirs, unit, target=None):
        ratio = ours / theirs if theirs else float("nan")
        self.rows.append((what, ours, theirs, unit, ratio, target))
        verdict = "" if target is None else ("  ok" if ratio <= target else f"  MISSED (target <= {target:g})")
        print(f"{what:<52} {ours:>12.4g} {theirs:>12.4g} {unit:<8} ratio {ratio:6.3f}{verdict}", flush=True)

    def summary(self) -> str:
        met = [ratio <= target for *_, ratio, target in self.rows if target is not None]
        return f"{sum(met)} of {len(met)} targets met"

    def markdown(self) -> str:
        lines = ["| benchmark | Quorvix | reference | unit | ratio | target | met |",
                 "|---|---:|---:|---|---:|---:|---|"]
        for what, ours, theirs, unit, ratio, target in self.rows:
            goal, met = ("", "") if target is None else (f"<= {target:g}", "yes" if ratio <= target else "**no**")
            lines.append(f"| {what} | {ours:.4g} | {theirs:.4g} | {unit} | {ratio:.3f} | {goal} | {met} |")
        return "\n".join(lines)


def bench_overhead(core, table, threads):
    bench = tiny_add()
    x = np.random.default_rng(1).standard_normal(bench.input_shape).astype(np.float32)
    session = ort_session(bench, threads)
    request = qx_compiled(core, bench, threads).create_infer_request()
    check_equal(bench, session, request, x)
    ours, theirs = (seconds * 1e6 for seconds in
                    alternating_seconds(lambda: request.infer({0: x}), lambda: session.run(None, {"x": x})))
    table.add("per-call overhead, Add [1,100] (vs onnxruntime)", ours, theirs, "us/call", 0.3)


def bench_model(core, table, threads, bench, target=1.0):
    batch = bench.input_shape[0]
    x = np.random.default_rng(2).standard_normal(bench.input_shape).astype(np.float32)
    session = ort_session(bench, threads)
    request = qx_compiled(core, bench, threads).create_infer_request()
    check_equal(bench, session, request, x)
    ours, theirs = (seconds * 1e3 for seconds in
                    alternating_seconds(lambda: request.infer({0: x}), lambda: session.run(None, {"x": x}), 3.0))
    table.add(f"{bench.name} batch {batch} latency (vs onnxruntime)", ours, theirs, "ms", target)
    table.add(f"{bench.name} batch {batch} throughput (vs onnxruntime)", batch / ours * 1e3, batch / theirs * 1e3,
              "items/s")


def bench_onnx_files(core, table, threads, directory: pathlib.Path, names=ONNX_FILES + DECODER_FILES, label=""):
    """Whole architectures read by both runtimes from the same exported file."""
    from onnx_models import compare, our_file

    for name in names:
        if our_file(directory, name).exists():
            for paused, (ours, theirs) in zip((False, True), compare(core, directory, name, threads, (False, True))):
                mode = " after a pause" if paused else ""
                table.add(f"{name} ONNX file latency{label}{mode} (vs onnxruntime)", ours, theirs, "ms", 1.0)


def bench_attention(core, table, threads):
    """One Attention node (prompt and decoding step) and one RotaryEmbedding, benchmarks/attention.py."""
    from attention import measure as attention_rows

    for name, ours, theirs in attention_rows(core, threads):
        table.add(f"ONNX {name} (vs onnxruntime)", ours, theirs, "ms", 1.0)


def bench_memory(table, threads, directory: pathlib.Path):
    """Resident memory after reading a file, compiling it and one run, each runtime in a fresh
    child process (benchmarks/memory.py); the peak on a row of its own."""
    for name in MEMORY_FILES:
        if (directory / f"{name}.onnx").exists():
            (ours, theirs), (our_peak, their_peak) = memory.resident(directory, name, threads)
            table.add(f"{name} ONNX file resident memory (vs onnxruntime)", ours, theirs, "MiB", 1.0)
            table.add(f"{name} ONNX file peak memory (vs onnxruntime)", our_peak, their_peak, "MiB")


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
    cores = len(os.sched_getaffinity(0))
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
    model = core.read_model(HERE.parent / "models" / "digits" / "digits.xml")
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

        ours, theirs = (seconds / len(images) * 1e6 for seconds in alternating_seconds(queued, loop, 3.0))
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
    ours, theirs = (seconds * 1e3 for seconds in alternating_seconds(lambda: built.infer({0: image}), by_hand, 3.0))
    table.add("preprocess 480x640 u8 BGR -> 224x224 (vs OpenCV)", ours, theirs, "ms", 1.0)


def bench_release_memory(table):
    """Resident memory a compiled model holds after a run, before and after release_memory, in a
    fresh child process (benchmarks/memory.py): in this one the allocator reuses the pages that
    earlier rows freed, so that the model seemed to hold nothing."""
    released, held = memory.release_memory_figures()
    table.add("release_memory: MiB held after vs before", released, held, "MiB", 0.5)


def load() -> str:
    """The machine's load averages: other work on a shared machine skews the ratios."""
    try:
        return "load averages " + ", ".join(f"{value:.1f}" for value in os.getloadavg()) + " (1, 5, 15 min)"
    except OSError:
        return "load unknown"


def busy() -> bool:
    """Whether other work kept more than one core busy over the last minute."""
    try:
        return os.getloadavg()[0] > 1.0
    except OSError:
        return False


def cpu_flags() -> set:
    try:
        return set(next(line.split(":", 1)[1].split() for line in open("/proc/cpuinfo") if line.startswith("flags")))
    except (OSError, StopIteration):
        return set()


def has_amx() -> bool:
    """Whether the int8 product may take AMX tiles here, so that rows without them differ."""
    return {"amx_tile", "amx_int8"} <= cpu_flags()


def machine() -> str:
    """The processor by the widest vector instructions it has (what the kernels choose by), not its
    marketing name."""
    flags = cpu_flags()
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


def measure(threads: int, onnx_dir, extras: bool, int8_only: bool = False) -> Table:
    """Every side-by-side row at one thread count; with extras also the rows of the runtime's own
    features (sharing, queues against single requests, preprocessing, memory). int8_only: the
    quantized files alone, labelled as run without AMX (the caller sets QUORVIX_CPU_ISA)."""
    core = qx.Core()
    table = Table()
    print(f"\nthreads: {threads}, cores {sorted(os.sched_getaffinity(0))}\n{load()}\n"
          f"{'benchmark':<52} {'Quorvix':>12} {'reference':>12}", flush=True)
    if int8_only:
        bench_onnx_files(core, table, threads, pathlib.Path(onnx_dir), INT8_FILES, WITHOUT_AMX)
        return table
    bench_overhead(core, table, threads)
    for make, batches in [(mlp, (1, 64)), (small_cnn, (1, 16)), (resnet_stack, (1, 16))]:
        for batch in batches:
            bench_model(core, table, threads, make(batch))
    if onnx_dir:
        bench_onnx_files(core, table, threads, pathlib.Path(onnx_dir))
    bench_attention(core, table, threads)
    bench_async_vs_loop(core, table, threads)
    if extras:
        bench_sharing(core, table)
        bench_async(core, table, small_cnn(1))
        bench_preprocess(core, table, threads)
        bench_release_memory(table)
        if onnx_dir:
            bench_memory(table, threads, pathlib.Path(onnx_dir))
    return table


def pinned_cores(threads: int):
    """The last `threads` cores this process may use, or None when it asks for all of them."""
    cores = sorted(os.sched_getaffinity(0))
    return None if threads >= len(cores) else cores[-threads:]


def run_pinned(command, cores, **kwargs) -> subprocess.CompletedProcess:
    """Runs command confined to cores (all when None) from its start, so that every thread either
    runtime creates inherits the set."""
    prefix = [] if cores is None else ["taskset", "-c", ",".join(map(str, cores))]
    return subprocess.run(prefix + command, check=True, **kwargs)


def measure_pinned(threads: int, onnx_dir, extras: bool, scratch: pathlib.Path) -> dict:
    """measure() in a child pinned to `threads` cores; its rows and the load around it. Where the
    processor has AMX, a second child runs the quantized files with QUORVIX_CPU_ISA=avx512 (tiles
    left out: the AVX512-VNNI product), their rows after the others."""
    rows = scratch / f"rows-{threads}.json"
    command = [sys.executable, str(HERE / "run.py"), "--threads", str(threads), "--rows-json", str(rows)]
    command += ["--onnx-dir", str(onnx_dir)] if onnx_dir else []
    before, was_busy = load(), busy()
    run_pinned(command + (["--extras"] if extras else []), pinned_cores(threads), cwd=HERE)
    table = json.loads(rows.read_text())
    if onnx_dir and has_amx():
        run_pinned(command + ["--int8-only"], pinned_cores(threads), cwd=HERE,
                   env={**os.environ, "QUORVIX_CPU_ISA": "avx512"})
        table += json.loads(rows.read_text())
    return {"threads": threads, "cores": pinned_cores(threads), "before": before, "after": load(),
            "busy": was_busy or busy(), "rows": table}


def gemm_figures(binary: pathlib.Path):
    """The single-thread product benchmark pinned to the last core: ({path: peak GFLOP/s},
    [(shape, path, GFLOP/s)]), or None when the binary is missing."""
    if not binary.exists():
        print(f"\nproduct section skipped: {binary} is missing (make install builds it)")
        return None
    shapes = [256, 256, 256, 512, 512, 512, 1024, 1024, 1024, 2048, 2048, 2048,
              64, 512, 784, 64, 512, 512, 1, 512, 784]
    print(f"\nsingle-thread products ({binary.name}, pinned to core {pinned_cores(1)})", flush=True)
    out = run_pinned([str(binary)] + [str(d) for d in shapes], pinned_cores(1), capture_output=True, text=True).stdout
    print(out, end="", flush=True)
    peaks, rows = {}, []
    for fields in (line.split() for line in out.splitlines()):
        if fields[:2] == ["peak", "fma"]:
            peaks[fields[2]] = float(fields[3])
        elif fields[:1] == ["gemm"]:
            rows.append((fields[1], fields[2], float(fields[3])))
    return peaks, rows


GEMM_GOAL = 70.0


def gemm_markdown(peaks: dict, rows) -> str:
    """Each path against the peak of its instruction set; our paths on square products of 512
    and more against GEMM_GOAL per cent of it."""
    lines, met = ["| product M x N x K | path | GFLOP/s | % of peak | goal | met |", "|---|---|---:|---:|---:|---|"], []
    for isa, peak in peaks.items():
        lines.append(f"| FMA loop (peak) | {isa} | {peak:.1f} | 100 | | |")
    for shape, path, rate in rows:
        isa = "avx2" if path.startswith("avx2") else "avx512"
        share = 100.0 * rate / peaks[isa] if isa in peaks else float("nan")
        m, n, k = (int(d) for d in shape.split("x"))
        goal = ""
        if m == n == k >= 512 and path != "blas":
            met.append(share >= GEMM_GOAL)
            goal = f">= {GEMM_GOAL:g} %"
        verdict = ("yes" if met[-1] else "**no**") if goal else ""
        lines.append(f"| {shape} | {path} | {rate:.1f} | {share:.1f} | {goal} | {verdict} |")
    return f"Large products at {GEMM_GOAL:g} % of peak or more: {sum(met)} of {len(met)}.\n\n" + "\n".join(lines)


RATIOS = ("Ratios: for times, Quorvix / onnxruntime (lower is better); for the sharing rows, the time at "
          "1e7 elements / the time at 1e3 elements; for the queue rows, 0.7 x streams x single-request "
          "throughput / queue throughput (at most 1 meets the target), and queue time per image / plain loop "
          "time per image; for release_memory, the resident memory a compiled model holds after "
          "release_memory / before it; for the memory rows, VmRSS (resident) or VmHWM (peak) of a process that "
          "read the file, compiled it and ran it once / onnxruntime's (benchmarks/memory.py), at the last thread "
          "count, both runtimes' libraries dropped from the page cache first so that they load as from disk. "
          "The ONNX file rows are ResNet-50, MobileNetV3-large, BERT-base (sequence 128), SqueezeNet 1.0 and "
          "ShuffleNetV2 x1.0, and for memory VGG-19 as well, with random weights, exported by torch; the _bn rows (ResNet-50, MobileNetV2) "
          "keep BatchNormalization in the file, as other tools than torch's exporter write it, and "
          "resnet50_converted writes it as separate Mul and Add and each convolution's padding as a Pad node "
          "before it; bert_dynamic is a 4-layer BERT exported with dynamic batch and sequence axes, its time "
          "that of one request running six shapes in turn (1x16, 1x128, 4x32, 2x64, 1x7, 8x128); bert_opset23 "
          "and bert_opset14 are BERT-base written by torch's newer exporter at operator set 23 (Attention "
          "nodes) and at operator set 14 (layer normalization and Gelu written out element by element); "
          "resnet18_qdq and mobilenet_v2_qdq are torchvision's ResNet-18 and MobileNetV2 quantized by "
          "onnxruntime's static quantizer (QDQ format, u8 activations, s8 weights per channel, calibrated on "
          "five random inputs), and resnet18_qop and mobilenet_v2_qop the same models and calibration in its "
          "operator format (QLinearConv, and QLinearAdd, QLinearGlobalAveragePool and QGemm of its own domain), "
          "and resnet18_torch_qdq the same ResNet-18 fake-quantized in torch (BatchNorm folded, u8 data and "
          "results, s8 weights per channel, ranges from five random inputs) and written by torch's exporter; "
          "resnet18_compressed is resnet18_qdq as an offline compression tool leaves it (an IR file: FakeQuantize "
          "nodes for the quantize and dequantize pairs, weights compressed to s8; benchmarks/offline_form.py), "
          "onnxruntime running the QDQ file; "
          "the quantized files timed once more as \"AMX left out\" (QUORVIX_CPU_ISA=avx512: the AVX512-VNNI "
          "product) where the processor has AMX tiles; "
          "llama_prefill and llama_decode are two exports of one Llama-like decoder (4 layers of "
          "512, 8 query heads over 2 key/value heads, rotary positions) written by torch's newer exporter at "
          "operator set 23 with Attention and RotaryEmbedding nodes and its key/value cache as inputs, run on a "
          "prompt of 128 tokens and on one token over a "
          "key/value cache of 256; gpt2_prefill and gpt2_decode the same for a GPT-2-like decoder (4 layers of 768, 12 heads, "
          "learned positions); resnet_stack is one bottleneck block "
          "(1x1, strided 3x3, 1x1, projection and Add) per stage at 56x56, 28x28, 14x14 and 7x7. Our requests "
          "read the ONNX file rows' inputs in place (share_inputs=True), as onnxruntime reads the caller's "
          "arrays; both hand back new result arrays. Each sample starts once the other runtime's worker "
          "threads, which spin on after its own calls, have gone idle (the process using under 5 % of a core "
          "for 10 ms), and after 50 ms of untimed calls. The rows \"after a pause\" time each call alone "
          "after 50 ms idle, as requests arrive at a service, the two runtimes in turns, each pause begun once "
          "the other runtime's threads have gone idle: the first request after a pause finds the runtime's "
          "own workers asleep.")


def document(command: str, runs, gemm) -> str:
    parts = [f"# Performance\n\nMeasured with `{command}` (medians of samples that alternate the two runtimes).\n\n"
             f"Machine: {machine()}.\n\n{RATIOS}\n"]
    for run in runs:
        threads = f"{run['threads']} thread{'s' if run['threads'] > 1 else ''}"
        cores = run["cores"]
        where = "all cores" if cores is None else f"pinned to core{'s' if len(cores) > 1 else ''} " + \
            ", ".join(map(str, cores))
        table = Table(run["rows"])
        parts.append(f"\n## {threads}\n\nBoth runtimes given {threads}, {where}; {table.summary()}. Other work "
                     f"on the machine: {run['before']} before these rows, {run['after']} after them"
                     f"{' (a busy machine: the ratios are rough)' if run['busy'] else ''}.\n\n"
                     + table.markdown() + "\n")
    if gemm:
        parts.append("\n## Single-thread products\n\n`build/dev/benchmarks/quorvix_gemm_bench` pinned to one "
                     "core: GFLOP/s of the product kernel per instruction-set path (\"prepared\": B laid out "
                     "once beforehand, as for a model's weights; \"blas\": the linked BLAS, for reference) "
                     "against the peak of a loop of independent FMAs measured in the same run; the process's "
                     "CPU time, medians of 7 repeats.\n\n" + gemm_markdown(*gemm) + "\n")
    return "".join(parts)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, help="one thread count instead of 1, 2 and all cores")
    parser.add_argument("--write", type=pathlib.Path, help="write the results tables to this markdown file")
    parser.add_argument("--no-onnx-files", action="store_true", help="leave out the models read from ONNX files")
    parser.add_argument("--gemm-bench", type=pathlib.Path,
                        default=HERE.parent / "build" / "dev" / "benchmarks" / "quorvix_gemm_bench")
    # Used by the run for each of its child processes.
    parser.add_argument("--rows-json", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--onnx-dir", help=argparse.SUPPRESS)
    parser.add_argument("--extras", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--int8-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.rows_json:
        table = measure(args.threads, args.onnx_dir, args.extras, args.int8_only)
        args.rows_json.write_text(json.dumps(table.rows))
        return

    cores = len(os.sched_getaffinity(0))
    counts = [args.threads] if args.threads else sorted({1, 2, cores})
    print(f"machine: {machine()}\nthread counts: {counts}", flush=True)
    with tempfile.TemporaryDirectory() as scratch:
        onnx_dir = None
        if not args.no_onnx_files:
            # In a child of its own: torch stays out of this process.
            exported = MEMORY_FILES + DECODER_FILES
            print("exporting " + ", ".join(exported), flush=True)
            onnx_dir = pathlib.Path(scratch)
            subprocess.run([sys.executable, str(HERE / "onnx_models.py"), "--models", ",".join(exported),
                            "--export-to", str(onnx_dir)], check=True)
        runs = [measure_pinned(n, onnx_dir, n == counts[-1], pathlib.Path(scratch)) for n in counts]
    gemm = None if args.threads else gemm_figures(args.gemm_bench)

    if args.write:
        command = "make bench" if not args.threads else f"benchmarks/run.py --threads {args.threads}"
        args.write.write_text(document(command, runs, gemm) + kept_notes(args.write))
        print(f"\nwritten to {args.write}")


if __name__ == "__main__":
    main()
