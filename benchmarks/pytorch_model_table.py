"""Writes docs/pytorch-models.md: the model families the PyTorch front end is tried on, each
converted with the default call from an example of batch 1: whether it converts and in how long,
whether its batch is open, its largest error against torch and its time against torch's eager forward.

    cd benchmarks && ../.venv/bin/python pytorch_model_table.py [--threads 1] [--out ../docs/pytorch-models.md]
    cd benchmarks && ../.venv/bin/python pytorch_model_table.py --only gpt-2 vit   # print those rows only

Random weights; torchvision models at their usual image sizes, transformers models from small
configurations with their default arguments (a key/value cache in the output where they return
one). The error is the largest absolute difference over all outputs relative to the largest value
torch gives, at the example and at a batch of 2 (and a longer sequence for token models). A model
that fails, or takes longer than --limit seconds to capture and convert, is listed with the reason.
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
import test_pytorch_capture as capture  # noqa: E402
import test_pytorch_frontend as ops  # noqa: E402
import test_pytorch_frontend_models as families  # noqa: E402


def images(size):
    return lambda batch: (torch.randn(batch, 3, size, size),)


def models():
    """(name, make, inputs of a batch size (and a length), the example's sizes, other sizes,
    the batch's axis) for every family."""
    tv = torchvision.models
    for name in ("resnet18", "resnet50", "resnext50_32x4d", "mobilenet_v2", "mobilenet_v3_large", "efficientnet_b0",
                 "efficientnet_v2_s", "densenet121", "shufflenet_v2_x1_0", "squeezenet1_1", "mnasnet1_0",
                 "regnet_y_400mf", "vgg11_bn", "convnext_tiny", "swin_t", "maxvit_t"):
        yield name, getattr(tv, name), images(224), (1,), [(2,)], 0
    yield "googlenet", families.googlenet, images(224), (1,), [(2,)], 0
    yield "inception_v3", lambda: tv.inception_v3(aux_logits=False, init_weights=True), images(299), (1,), [(2,)], 0
    yield "deeplabv3_resnet50", lambda: tv.segmentation.deeplabv3_resnet50(weights=None, weights_backbone=None), \
        images(224), (1,), [(2,)], 0
    yield "r3d_18", tv.video.r3d_18, lambda b: families.video(b, 8, 112), (1,), [(2,)], 0
    yield "u-net (small)", families.UNet, images(64), (1,), [(2,)], 0
    tokens = capture.padded_tokens
    for name, make in (("bert (small config)", capture.bert), ("gpt-2 (small config)", capture.gpt2),
                       ("llama (small config)", capture.llama), ("t5 encoder (small config)", families.t5_encoder)):
        yield name, make, tokens, (1, 7), [(2, 7), (3, 11)], 0
    yield "whisper encoder (small config)", families.whisper_encoder, lambda b: (torch.randn(b, 8, 32),), (1,), \
        [(2,)], 0
    for name, make in families.RECURRENT.items():
        first = "batch first" in name
        yield name, make, capture.batch_first if first else capture.time_first, (1,), [(2,), (3,)], 0 if first else 1


class TimedOut(Exception):
    pass


def _alarm(signum, frame):
    raise TimedOut()


def arrays(inputs):
    return [t.numpy() for t in (inputs.values() if isinstance(inputs, dict) else inputs)]


def row(fe, core, name, make, inputs, example, others, batch_axis, threads, limit):
    torch.manual_seed(0)
    module = make().eval()
    signal.alarm(limit)
    try:
        start = time.perf_counter()
        model = fe.convert(fe.load(TorchModuleDecoder(module, example_input=inputs(*example))))
        converted = time.perf_counter() - start
    except Exception as error:  # reported in the table
        if isinstance(error, TimedOut) or isinstance(error.__cause__, TimedOut):
            return f"| {name} | no: capture and conversion over {limit} s | | | | |"
        reason = (str(error).strip().splitlines() or [type(error).__name__])[-1][:120].replace("|", "/")
        return f"| {name} | no: {reason} | | | | |"
    finally:
        signal.alarm(0)
    batch_open = all(p.get_partial_shape()[batch_axis].is_dynamic for p in model.inputs)
    compiled = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": threads})
    error = 0.0
    for sizes in [example] + (others if batch_open else []):
        data = inputs(*sizes)
        got = compiled(arrays(data))
        want = ops.torch_outputs(module, data)
        for i, w in enumerate(want):
            scale = max(float(np.abs(w).max()), 1e-30) if w.size else 1.0
            error = max(error, float(np.abs(got[i].astype(np.float64) - w).max()) / scale if w.size else 0.0)
    request = compiled.create_infer_request()
    data = inputs(*example)
    with torch.inference_mode():
        ours, theirs = alternating_seconds(lambda: request.infer(arrays(data)), lambda: ops.torch_outputs(module, data))
    shape = "x".join(str(d) for d in next(iter(arrays(data))).shape)
    return (f"| {name} | {shape} | {converted:.1f} s | {'yes' if batch_open else 'no'} | {error:.1e} | "
            f"{ours * 1e3:.2f} / {theirs * 1e3:.2f} | {ours / theirs:.2f} |")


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
    for name, *family in models():
        if args.only and not any(text in name for text in args.only):
            continue
        rows.append(row(fe, core, name, *family, args.threads, args.limit))
        print(rows[-1], flush=True)
    if args.only:
        return
    page = [
        "# PyTorch models through the PyTorch front end",
        "",
        "Written by `benchmarks/pytorch_model_table.py`: random weights, each model converted with the default",
        "call `TorchModuleDecoder(module, example_input=x)` from an example of batch 1 (its first input's shape",
        f"below), {args.threads} thread(s) for both. *Converted* is the time to capture and convert; *batch open*",
        "whether the converted model takes any batch size. *Error* is the largest absolute difference over all",
        "outputs relative to torch's largest value, at the example, at a batch of 2 and, for token and",
        "recurrent models, at a batch of 3 (with a longer sequence for token models); *time* is one forward at",
        "the example, ours / torch's eager forward (ms), and the ratio below 1 where ours is faster.",
        "",
        "| model | example | converted | batch open | error | time ms (ours / torch) | ratio |",
        "|---|---|---|---|---|---|---|",
        *rows,
        "",
    ]
    Path(args.out).write_text("\n".join(page))


if __name__ == "__main__":
    main()
