"""PyTorch models converted by the PyTorch front end, against torch's own eager forward.

    cd benchmarks && ../.venv/bin/python pytorch_models.py [--threads 1 8]

For each model family (random weights): the time to capture and convert the module, then the
latency of one forward on the CPU device and in torch at each thread count, with their ratio.
Outputs are checked equal before timing; times are run.py's medians.
"""

import argparse
import time

import numpy as np
import torch
import torchvision
import transformers

import quorvix as qx
from quorvix.frontend import FrontEndManager
from quorvix.frontend.pytorch import TorchModuleDecoder
from run import per_call_seconds


def _tokens(batch, length):
    return {"input_ids": torch.randint(0, 1000, (batch, length)),
            "attention_mask": torch.ones(batch, length, dtype=torch.int64)}


def families():
    small = dict(vocab_size=1000, bos_token_id=0, eos_token_id=0, pad_token_id=0)
    yield "mlp", torch.nn.Sequential(torch.nn.Linear(256, 512), torch.nn.ReLU(), torch.nn.Linear(512, 10)), \
        (torch.randn(8, 256),)
    for name in ("resnet18", "resnet50", "mobilenet_v2", "mobilenet_v3_large"):
        yield name, getattr(torchvision.models, name)(), (torch.randn(1, 3, 224, 224),)
    bert = transformers.BertConfig(hidden_size=256, num_hidden_layers=4, num_attention_heads=4,
                                   intermediate_size=1024, **small)
    yield "bert (4 layers, 256)", transformers.BertModel(bert), _tokens(1, 128)
    gpt2 = transformers.GPT2Config(n_embd=256, n_layer=4, n_head=4, use_cache=False, **small)
    yield "gpt2 (4 layers, 256)", transformers.GPT2Model(gpt2), _tokens(1, 128)


def first_output(result):
    return result[0] if isinstance(result, (tuple, list)) or hasattr(result, "to_tuple") else result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    threads = parser.parse_args().threads
    torch.manual_seed(0)
    fe = FrontEndManager().load_by_framework("pytorch")
    core = qx.Core()
    print(f"{'model':24} {'convert s':>9} " + " ".join(f"{f'{n} thr ours/torch ms':>26}" for n in threads))
    for name, module, example in families():
        module.eval()
        start = time.perf_counter()
        model = fe.convert(fe.load(TorchModuleDecoder(module, example_input=example)))
        converted = time.perf_counter() - start
        inputs = list(example.values()) if isinstance(example, dict) else list(example)
        arrays = [t.numpy() for t in inputs]
        cells = []
        for n in threads:
            torch.set_num_threads(n)
            compiled = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": n})
            request = compiled.create_infer_request()
            with torch.inference_mode():
                call = (lambda: module(**example)) if isinstance(example, dict) else (lambda: module(*example))
                want = first_output(call()).numpy()
                got = request.infer(arrays)[0]
                np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-3 * max(1.0, float(np.abs(want).max())))
                theirs = per_call_seconds(call)
            ours = per_call_seconds(lambda: request.infer(arrays))
            cells.append(f"{ours * 1e3:9.2f}/{theirs * 1e3:8.2f} ({ours / theirs:4.2f}x)")
        print(f"{name:24} {converted:9.2f} " + " ".join(f"{c:>26}" for c in cells))


if __name__ == "__main__":
    main()
