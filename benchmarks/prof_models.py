"""Per-node-type profile of a torchvision model read from ONNX (random weights, batch 1).

    python benchmarks/prof_models.py resnet50 [threads] [onnx directory]

Prints the node kinds that take most CPU time (PERF_COUNT), averaged over ten inferences.
"""
import collections
import os
import sys
import warnings

import numpy as np
import torch
import torchvision

import quorvix as qx

name = sys.argv[1]
threads = int(sys.argv[2]) if len(sys.argv) > 2 else 1
folder = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.expanduser("~"), ".cache", "quorvix-prof")
os.makedirs(folder, exist_ok=True)
path = os.path.join(folder, f"{name}.onnx")
x = np.random.default_rng(0).standard_normal((1, 3, 224, 224)).astype(np.float32)
if not os.path.exists(path):
    torch.manual_seed(0)
    m = getattr(torchvision.models, name)(weights=None).eval()
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(m, (torch.from_numpy(x),), path, dynamo=False)
core = qx.Core()
config = {"INFERENCE_NUM_THREADS": threads, "PERF_COUNT": True}
c = core.compile_model(core.read_model(path), "CPU", config)
r = c.create_infer_request()
for _ in range(3):
    r.infer({0: x})
agg = collections.defaultdict(float)
cnt = collections.Counter()
# A ResNet's convolutions in execution order by stage: the stem, then its four stages.
stage_sizes = {"resnet50": [1, 10, 13, 19, 10]}.get(name)
stages = collections.defaultdict(float)
for _ in range(10):
    r.infer({0: x})
    conv = 0
    for p in r.profiling_info:
        key = (p.node_type, p.exec_type)
        ms = p.cpu_time.total_seconds() * 1e3 / 10
        agg[key] += ms
        cnt[key] += 1
        if stage_sizes and p.node_type == "Convolution" and ms > 0:
            stage = int(np.searchsorted(np.cumsum(stage_sizes), conv, side="right"))
            stages[stage] += ms
            conv += 1
for stage, ms in sorted(stages.items()):
    print(f"convolutions of stage {stage}: {ms:.2f} ms")
tot = sum(agg.values())
for k, v in sorted(agg.items(), key=lambda kv: -kv[1])[:15]:
    print(f"{k[0]:<20} {k[1]:<12} {v:8.2f} ms {100 * v / tot:5.1f}%  n={cnt[k] // 10}")
print("total", round(tot, 2))
