"""Where the time to convert a PyTorch module goes: torch.export's capture, our decoder and the
front end's conversion, for ResNet-50 at 224x224 (the model the conversion-time target names).

    cd benchmarks && ../.venv/bin/python pytorch_capture.py [--repeats 3]

The first capture in a process pays torch's one-time start-up (lazy imports, the fake-tensor and
symbolic-shape machinery), measured on a two-layer MLP before anything else. Then, for each way
of calling torch.export, the best of --repeats captures of ResNet-50. The decoder's own walk and
the conversion are measured once with the capture TorchModuleDecoder uses.
"""

import argparse
import time
import warnings

import torch
import torchvision

from quorvix.frontend import FrontEndManager
from quorvix.frontend.pytorch import TorchModuleDecoder


def seconds(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best(fn, repeats):
    return min(seconds(fn)[0] for _ in range(repeats))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    torch.manual_seed(0)
    auto = torch.export.Dim.AUTO
    mlp = torch.nn.Sequential(torch.nn.Linear(8, 8), torch.nn.ReLU(), torch.nn.Linear(8, 2)).eval()
    first, _ = seconds(lambda: torch.export.export(mlp, (torch.randn(2, 8),), dynamic_shapes=({0: auto},)))
    print(f"first capture in the process (a 2-layer MLP): {first:.2f} s")

    module = torchvision.models.resnet50().eval()
    x = torch.randn(2, 3, 224, 224)
    ways = {
        "every dimension dynamic (ours)": dict(dynamic_shapes=({0: auto, 2: auto, 3: auto},)),
        "batch dynamic only": dict(dynamic_shapes=({0: auto},)),
        "static shapes": {},
        "every dimension dynamic, runtime asserts deferred":
            dict(dynamic_shapes=({0: auto, 2: auto, 3: auto},), prefer_deferred_runtime_asserts_over_guards=True),
    }
    for name, options in ways.items():
        print(f"torch.export, {name}: {best(lambda: torch.export.export(module, (x,), **options), args.repeats):.2f} s")

    fe = FrontEndManager().load_by_framework("pytorch")
    for name, options in {"every size dynamic": {}, "batch dynamic only": {"input_shapes": [[-1, 3, 224, 224]]}}.items():
        total, decoder = seconds(lambda: TorchModuleDecoder(module, example_input=x, **options))
        converted, _ = seconds(lambda: fe.convert(fe.load(decoder)))
        print(f"TorchModuleDecoder, {name} (capture and walk): {total:.2f} s; convert: {converted:.2f} s")


if __name__ == "__main__":
    main()
