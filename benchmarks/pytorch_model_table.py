"""Writes docs/pytorch-models.md: every model family the PyTorch front end is tried on, whether
it converts, its largest error against torch and its time against torch's eager forward.

    cd benchmarks && ../.venv/bin/python pytorch_model_table.py [--threads 1] [--out ../docs/pytorch-models.md]
    cd benchmarks && ../.venv/bin/python pytorch_model_table.py --only gpt-2 vit   # print those rows only

Random weights, small inputs (the shapes of tests/python/test_pytorch_frontend*.py); the error is
the largest absolute difference over all outputs relative to the largest value torch gives, at
the example's shape and at a second one. A model that fails, or takes longer than --limit seconds
to capture and convert, is listed with the reason.
"""

import argparse
import signal
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torchvision

import quorvix as qx
from quorvix.frontend import FrontEndManager
from quorvix.frontend.pytorch import TorchModuleDecoder
from run import alternating_seconds

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import test_pytorch_frontend as ops  # noqa: E402
import test_pytorch_frontend_models as families  # noqa: E402


def models():
    """(name, make, example, another input, decoder options) for every family."""
    tv = torchvision.models
    for name in ("resnet18", "resnet50", "mobilenet_v2", "mobilenet_v3_large", "efficientnet_b0", "densenet121",
                 "shufflenet_v2_x0_5", "squeezenet1_1", "regnet_y_400mf"):
        yield name, getattr(tv, name), ops.images(2, 64), ops.images(3, 96), {}
    for name, (make, example, other) in families.VISION.items():
        yield name, make, example, other, {}
    yield "inception_v3", lambda: tv.inception_v3(aux_logits=False, init_weights=True), ops.images(2, 96), \
        ops.images(3, 128), {}
    for name, (make, example, other) in families.WINDOWED.items():
        yield f"{name}, batch dynamic only", make, example, other, {"input_shapes": families.batch_open(example)}
    for name, (make, example, other) in families.TEXT.items():
        yield name, make, example, other, {}
    yield "bert (small config)", ops.bert, families.tokens(2, 7), families.tokens(3, 11, 4), {}
    yield "gpt-2 (small config)", ops.gpt2, families.tokens(2, 7), families.tokens(3, 11, 4), {}
    ids = lambda b, t: {"input_ids": torch.randint(0, 100, (b, t))}
    yield "gpt-2 (small config), no mask", ops.gpt2, ids(2, 7), ids(3, 11), {}
    for name, make in families.RECURRENT.items():
        seq = (lambda b, t: (torch.randn(b, t, 6),)) if "batch first" in name else (lambda b, t: (torch.randn(t, b, 6),))
        yield name, make, seq(2, 5), seq(3, 9), {}
    yield "u-net (small)", families.UNet, ops.images(2, 32), ops.images(3, 48), {}


class TimedOut(Exception):
    pass


def _alarm(signum, frame):
    raise TimedOut()


def arrays(inputs):
    return [t.numpy() for t in (inputs.values() if isinstance(inputs, dict) else inputs)]


def row(fe, core, name, make, example, other, options, threads, limit):
    torch.manual_seed(0)
    module = make().eval()
    signal.alarm(limit)
    try:
        start = time.perf_counter()
        model = fe.convert(fe.load(TorchModuleDecoder(module, example_input=example, **options)))
        converted = time.perf_counter() - start
    except Exception as error:  # reported in the table
        if isinstance(error, TimedOut) or isinstance(error.__cause__, TimedOut):
            return f"| {name} | no: capture and conversion over {limit} s | | | |"
        reason = (str(error).strip().splitlines() or [type(error).__name__])[-1][:120].replace("|", "/")
        return f"| {name} | no: {reason} | | | |"
    finally:
        signal.alarm(0)
    compiled = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": threads})
    error = 0.0
    for inputs in (example, other):
        got = compiled(arrays(inputs))
        want = ops.torch_outputs(module, inputs)
        for i, w in enumerate(want):
            scale = max(float(np.abs(w).max()), 1e-30) if w.size else 1.0
            error = max(error, float(np.abs(got[i].astype(np.float64) - w).max()) / scale if w.size else 0.0)
    request = compiled.create_infer_request()
    data = arrays(example)
    with torch.inference_mode():
        ours, theirs = alternating_seconds(lambda: request.infer(data), lambda: ops.torch_outputs(module, example))
    return (f"| {name} | yes ({converted:.1f} s) | {error:.1e} | {ours * 1e3:.2f} / {theirs * 1e3:.2f} | "
            f"{ours / theirs:.2f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--limit", type=int, default=240, help="seconds allowed for capture and conversion")
    parser.add_argument("--out", default=str(Path(__file__).resolve().parents[1] / "docs" / "pytorch-models.md"))
    parser.add_argument("--only", nargs="+", metavar="TEXT",
                        help="run the models whose name holds one of these texts and print their rows, "
                             "leaving the page as it is")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    signal.signal(signal.SIGALRM, _alarm)
    fe = FrontEndManager().load_by_framework("pytorch")
    core = qx.Core()
    rows = []
    for name, make, example, other, options in models():
        if args.only and not any(text in name for text in args.only):
            continue
        rows.append(row(fe, core, name, make, example, other, options, args.threads, args.limit))
        print(rows[-1], flush=True)
    if args.only:
        return
    page = [
        "# PyTorch models through the PyTorch front end",
        "",
        "Written by `benchmarks/pytorch_model_table.py`: random weights, the small inputs of the tests",
        f"(tests/python/test_pytorch_frontend*.py), {args.threads} thread(s) for both. *Error* is the largest",
        "absolute difference over all outputs relative to torch's largest value, at the example's shape and a",
        "second one; *time* is one forward at the example's shape, ours / torch's eager forward (ms), and the",
        "ratio below 1 where ours is faster. *Converted* gives the time to capture and convert.",
        "",
        "| model | converted | error | time ms (ours / torch) | ratio |",
        "|---|---|---|---|---|",
        *rows,
        "",
    ]
    Path(args.out).write_text("\n".join(page))


if __name__ == "__main__":
    main()
