"""Resident memory of a model read from an ONNX file, compiled and run once, against onnxruntime.

    .venv/bin/python benchmarks/memory.py DIRECTORY NAME [--threads N] [--stages]
    .venv/bin/python benchmarks/memory.py --release-memory

DIRECTORY holds NAME.onnx and its input NAME.npy (benchmarks/onnx_models.py --export-to writes
them). Each runtime runs in a child process of its own that imports only what it needs, so
neither sees the other's memory; the child reports VmRSS after the run and VmHWM (the peak) from
/proc/self/status, in MiB. The baseline of an interpreter with numpy and the runtime imported is
subtracted from neither figure: both runtimes pay their own.

Both runtimes' shared libraries are first dropped from the page cache (drop_cached_libraries), so
that their code maps as when read from disk, whatever the age of the files.

--release-memory measures, in a fresh child too, what a compiled model holds after a run before
and after CompiledModel.release_memory: in a process that ran other models first, the allocator
reuses their freed pages and the growth reads as zero.
"""

import argparse
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def status_mib() -> dict:
    """VmRSS and VmHWM of this process, in MiB."""
    figures = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) / 1024
    return figures


def drop_cached_libraries(packages=("quorvix", "onnxruntime")) -> None:
    """Drops the packages' shared libraries from the page cache, but for pages some process maps.

    A library the linker or pip has just written stays cached in the large blocks it was written
    in, and a fault maps much of the block around the address: a freshly installed libquorvix is
    about 5 MiB more resident after import than the same file read back from disk. Call this before
    this process imports either package, whose mapped pages would stay cached as they are."""
    for package in packages:
        found = importlib.util.find_spec(package)
        for directory in (found and found.submodule_search_locations) or ():
            for library in Path(directory).rglob("*.so*"):
                descriptor = os.open(library, os.O_RDONLY)
                try:
                    os.fsync(descriptor)  # dirty pages are never dropped
                    os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(descriptor)


# Each runner returns what the caller holds after the run, so that it is measured alive.
def run_ours(path: Path, x, threads: int, stages: dict) -> None:
    import quorvix as qx

    core = qx.Core()
    config = {"INFERENCE_NUM_THREADS": threads, "NUM_STREAMS": 1, "PERFORMANCE_HINT": "LATENCY"}
    stages["imported"] = status_mib()
    model = core.read_model(path)
    stages["read"] = status_mib()
    compiled = core.compile_model(model, "CPU", config)
    del model  # the caller keeps only the compiled model
    stages["compiled"] = status_mib()
    request = compiled.create_infer_request()
    request.infer({0: x})
    return compiled, request


def run_onnxruntime(path: Path, x, threads: int, stages: dict) -> None:
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    stages["imported"] = status_mib()
    session = ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
    stages["compiled"] = status_mib()
    session.run(None, {"x": x})
    return session


RUNNERS = {"quorvix": run_ours, "onnxruntime": run_onnxruntime}


def release_memory_child() -> None:
    """Prints the MiB a compiled model holds after a run, before and after release_memory, on a
    model whose intermediates are large (x [1, 1024] broadcast to [32768, 1024], 128 MiB each)."""
    import numpy as np
    import quorvix as qx

    factory = qx.NodeFactory("opset3")
    p = qx.op.Parameter(qx.Type.f32, qx.PartialShape([1, 1024]))
    wide = factory.create("Broadcast", [p.output(0), qx.op.Constant(np.array([32768, 1024], np.int64)).output(0)],
                          {"mode": "numpy"})
    relu = factory.create("Relu", [wide.output(0)], {})
    added = factory.create("Add", [relu.output(0), wide.output(0)], {})
    total = factory.create("ReduceSum", [added.output(0), qx.op.Constant(np.array([0], np.int64)).output(0)],
                           {"keep_dims": False})
    model = qx.Model([qx.op.Result(total.output(0))], [p], "wide")
    core = qx.Core()
    start = status_mib()["VmRSS"]
    compiled = core.compile_model(model, "CPU", {"NUM_STREAMS": 1})
    request = compiled.create_infer_request()  # kept: release_memory frees the memory of idle requests
    request.infer({0: np.ones((1, 1024), np.float32)})
    held = status_mib()["VmRSS"] - start
    compiled.release_memory()
    print(json.dumps({"held": held, "released": status_mib()["VmRSS"] - start}))


def release_memory_figures() -> tuple:
    """(MiB held after release_memory, MiB held before it), measured in a fresh child process."""
    out = subprocess.run([sys.executable, str(HERE / "memory.py"), "--release-memory"], check=True,
                         capture_output=True, text=True).stdout
    figures = json.loads(out.splitlines()[-1])
    return figures["released"], figures["held"]


def child(runtime: str, directory: Path, name: str, threads: int) -> None:
    import numpy as np

    stages = {}
    held = RUNNERS[runtime](directory / f"{name}.onnx", np.load(directory / f"{name}.npy"), threads, stages)
    stages["run"] = status_mib()
    del held
    print(json.dumps(stages))


def measure(runtime: str, directory: Path, name: str, threads: int) -> dict:
    """{stage: {"VmRSS": MiB, "VmHWM": MiB}} of one runtime in a fresh child process."""
    out = subprocess.run([sys.executable, str(HERE / "memory.py"), str(directory), name, "--threads", str(threads),
                          "--child", runtime], check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def resident(directory: Path, name: str, threads: int):
    """(ours, onnxruntime's) resident MiB after compiling and one run, and the same for the peaks."""
    ours, theirs = (measure(runtime, directory, name, threads)["run"] for runtime in RUNNERS)
    return (ours["VmRSS"], theirs["VmRSS"]), (ours["VmHWM"], theirs["VmHWM"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", type=Path, nargs="?")
    parser.add_argument("name", nargs="?")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--stages", action="store_true", help="print the figures after each stage")
    parser.add_argument("--release-memory", action="store_true",
                        help="what a compiled model holds before and after release_memory, in MiB")
    parser.add_argument("--child", choices=RUNNERS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.release_memory:
        release_memory_child()
        return
    if args.directory is None or args.name is None:
        parser.error("DIRECTORY and NAME are required")
    if args.child:
        child(args.child, args.directory, args.name, args.threads)
        return
    drop_cached_libraries()
    for runtime in RUNNERS:
        stages = measure(runtime, args.directory, args.name, args.threads)
        shown = stages.items() if args.stages else [("run", stages["run"])]
        for stage, figures in shown:
            print(f"{args.name:<20} {runtime:<12} {stage:<9} VmRSS {figures['VmRSS']:8.1f} MiB  "
                  f"VmHWM {figures['VmHWM']:8.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
