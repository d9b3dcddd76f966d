"""Resident memory of a model read from an ONNX file, compiled and run once, against onnxruntime.

    .venv/bin/python benchmarks/memory.py DIRECTORY NAME [--threads N] [--stages]

DIRECTORY holds NAME.onnx and its input NAME.npy (benchmarks/onnx_models.py --export-to writes
them). Each runtime runs in a child process of its own that imports only what it needs, so
neither sees the other's memory; the child reports VmRSS after the run and VmHWM (the peak) from
/proc/self/status, in MiB. The baseline of an interpreter with numpy and the runtime imported is
subtracted from neither figure: both runtimes pay their own.
"""

import argparse
import json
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
    parser.add_argument("directory", type=Path)
    parser.add_argument("name")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--stages", action="store_true", help="print the figures after each stage")
    parser.add_argument("--child", choices=RUNNERS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.directory, args.name, args.threads)
        return
    for runtime in RUNNERS:
        stages = measure(runtime, args.directory, args.name, args.threads)
        shown = stages.items() if args.stages else [("run", stages["run"])]
        for stage, figures in shown:
            print(f"{args.name:<20} {runtime:<12} {stage:<9} VmRSS {figures['VmRSS']:8.1f} MiB  "
                  f"VmHWM {figures['VmHWM']:8.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
