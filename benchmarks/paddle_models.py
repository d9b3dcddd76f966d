"""Paddle models saved with paddle.jit.save, converted by the paddle front end, against paddle's own
dynamic-graph forward.

    cd benchmarks && ../.venv/bin/python paddle_models.py [--threads 1 8] [--write ../docs/paddle-frontend.md]

For each model (random weights): whether it converts (else the first line of the error), the
largest difference from paddle relative to paddle's largest output value, the time to load and
convert the saved files, and the latency of one forward on the CPU device and in paddle at each
thread count, with their ratio. Times are medians of rounds that alternate the two runs (run.py's
alternating_seconds). With --write, the table replaces the one between the "models table"
markers of the given page.
"""

import argparse
import os
import re
import tempfile
import time
import warnings

import numpy as np
import paddle
from paddle.static import InputSpec

import quorvix as qx
from quorvix.frontend import FrontEndManager
from run import alternating_seconds


class Lstm(paddle.nn.Layer):
    def __init__(self, **options):
        super().__init__()
        self.lstm = paddle.nn.LSTM(64, 128, **options)

    def forward(self, x):
        return self.lstm(x)[0]


class Gated(paddle.nn.Layer):
    """A branch on a tensor's value: control flow in the program."""

    def __init__(self):
        super().__init__()
        self.fc = paddle.nn.Linear(256, 256)

    def forward(self, x):
        y = self.fc(x)
        if y.mean() > 0:
            return y * 2.0
        return y - 1.0


def image(size=224):
    return np.random.default_rng(0).standard_normal((1, 3, size, size)).astype(np.float32)


def families():
    vision = paddle.vision.models
    for name in ("resnet18", "resnet50", "resnext50_32x4d", "alexnet", "mobilenet_v1", "mobilenet_v2", "mobilenet_v3_small",
                 "mobilenet_v3_large", "vgg11", "squeezenet1_1", "shufflenet_v2_x1_0", "densenet121",
                 "googlenet", "inception_v3"):
        size = 299 if name == "inception_v3" else 224
        yield name, lambda n=name: getattr(vision, n)(), [None, 3, size, size], image(size)
    tokens = np.random.default_rng(0).standard_normal((1, 64, 256)).astype(np.float32)
    yield "transformer encoder (4 layers, 256)", lambda: paddle.nn.TransformerEncoder(
        paddle.nn.TransformerEncoderLayer(256, 4, 1024, dropout=0.0), 4), [None, None, 256], tokens
    sequence = np.random.default_rng(0).standard_normal((1, 32, 64)).astype(np.float32)
    yield "lstm (2 layers, 128)", lambda: Lstm(num_layers=2), [None, None, 64], sequence
    yield "gru (1 layer, 128)", lambda: paddle.nn.GRU(64, 128), [None, None, 64], sequence
    yield "branch on a value (if)", Gated, [None, 256], tokens[0, :8]


def measure(name, make, spec, x, threads, folder):
    paddle.seed(0)
    layer = make()
    layer.eval()
    prefix = os.path.join(folder, re.sub(r"\W+", "_", name))
    paddle.jit.save(layer, prefix, input_spec=[InputSpec(spec, "float32", "x")])
    start = time.perf_counter()
    try:
        fe = FrontEndManager().load_by_framework("paddle")
        model = fe.convert(fe.load(prefix))
    except Exception as error:  # noqa: BLE001 - the table reports every failure
        return f"| {name} | no | {str(error).strip().splitlines()[-1][:120]} | |" + " |" * len(threads)
    converted = time.perf_counter() - start
    tensor = paddle.to_tensor(x)
    with paddle.no_grad():
        want = paddle.utils.flatten(layer(tensor))[0].numpy()
    cells = []
    error = 0.0
    for n in threads:
        paddle.base.core.set_num_threads(n)
        compiled = qx.Core().compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": n})
        request = compiled.create_infer_request()
        got = request.infer([x])[0]
        error = max(error, float(np.abs(got - want).max() / max(np.abs(want).max(), 1e-30)))
        with paddle.no_grad():
            ours, theirs = alternating_seconds(lambda: request.infer([x]), lambda: layer(tensor))
        cells.append(f"{ours * 1e3:.2f} / {theirs * 1e3:.2f} ({ours / theirs:.2f}x)")
    return f"| {name} | yes | {error:.1e} | {converted:.2f} | " + " | ".join(cells) + " |"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--write", help="the page whose models table is replaced")
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    lines = ["| model | converts | error (relative) | load + convert s | "
             + " | ".join(f"{n} thr ours / paddle ms" for n in options.threads) + " |",
             "|---|---|---|---|" + "---|" * len(options.threads)]
    with tempfile.TemporaryDirectory() as folder:
        for name, make, spec, x in families():
            lines.append(measure(name, make, spec, x, options.threads, folder))
            print(lines[-1], flush=True)
    if options.write:
        page = open(options.write).read()
        table = "<!-- models table -->\n" + "\n".join(lines) + "\n<!-- end of models table -->"
        page = re.sub(r"<!-- models table -->.*<!-- end of models table -->", lambda _: table, page, flags=re.S)
        open(options.write, "w").write(page)


if __name__ == "__main__":
    main()
