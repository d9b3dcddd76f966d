"""Where the time to convert a PyTorch module goes: torch.export's capture, the check of the open
sizes, our decoder and the front end's conversion, for ResNet-50, Swin-T and MaxViT-T at 224x224
from an example of batch 1 (the models the conversion-time targets name), on one core.

    cd benchmarks && ../.venv/bin/python pytorch_capture.py [--repeats 3] [--models resnet50]

The first capture in a process pays torch's one-time start-up (lazy imports, the fake-tensor and
symbolic-shape machinery), measured on a two-layer MLP before anything else. Then, per model, the
best of --repeats for each way of calling torch.export, and for TorchModuleDecoder's default call
split into capture, check and walk (all three inside TorchModuleDecoder) and conversion.
"""

import argparse
import time
import warnings

import torch
import torchvision
from torch.fx.experimental import _config as fx_config

from quorvix.frontend import FrontEndManager
from quorvix.frontend.pytorch import TorchModuleDecoder, capture


def seconds(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best(fn, repeats):
    return min(seconds(fn)[0] for _ in range(repeats))


def oblivious_export(module, x, dims):
    with fx_config.patch(backed_size_oblivious=True):
        return torch.export.export(module, (x,), dynamic_shapes=({d: torch.export.Dim.AUTO for d in dims},))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--models", nargs="+", default=["resnet50", "swin_t", "maxvit_t"])
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    torch.set_num_threads(1)
    torch.manual_seed(0)
    mlp = torch.nn.Sequential(torch.nn.Linear(8, 8), torch.nn.ReLU(), torch.nn.Linear(8, 2)).eval()
    first, _ = seconds(lambda: oblivious_export(mlp, torch.randn(1, 8), [0]))
    print(f"first capture in the process (a 2-layer MLP): {first:.2f} s")

    fe = FrontEndManager().load_by_framework("pytorch")
    checks = []
    original = capture._Capture._same_as_module

    def timed_check(self, *arguments):
        spent, same = seconds(lambda: original(self, *arguments))
        checks.append(spent)
        return same

    capture._Capture._same_as_module = timed_check
    for name in args.models:
        module = getattr(torchvision.models, name)().eval()
        x = torch.randn(1, 3, 224, 224)
        ways = {
            "size-oblivious, batch open (the default)": lambda: oblivious_export(module, x, [0]),
            "size-oblivious, every size open": lambda: oblivious_export(module, x, [0, 2, 3]),
            "standard, static shapes": lambda: torch.export.export(module, (x,)),
        }
        for way, fn in ways.items():
            print(f"{name}: torch.export, {way}: {best(fn, args.repeats):.2f} s")
        checks.clear()
        total, decoder = seconds(lambda: TorchModuleDecoder(module, example_input=x))
        converted, model = seconds(lambda: fe.convert(fe.load(decoder)))
        print(f"{name}: TorchModuleDecoder {total:.2f} s (check of the open sizes {sum(checks):.2f} s), "
              f"convert {converted:.2f} s, input {model.inputs[0].get_partial_shape()}")
    capture._Capture._same_as_module = original


if __name__ == "__main__":
    main()
