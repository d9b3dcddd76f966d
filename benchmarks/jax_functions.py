"""JAX functions converted by the JAX front end, against JAX's own jit-compiled run.

    cd benchmarks && ../.venv/bin/python jax_functions.py [--threads 1 8] [--write ../docs/jax-frontend.md]

For each function (random weights): whether it converts (else the error), the time to trace and
convert it, the largest difference from JAX's output relative to the output's largest value,
and the latency of one call on the CPU device and in JAX at each thread count (JAX's CPU
client picks its own threads), with their ratio. Times are medians of rounds that alternate the
two runs (run.py's alternating_seconds). With --write the table replaces the one between the
markers of the given page.
"""

import argparse
import re
import time

import jax
import jax.numpy as jnp
import numpy as np
from jax import lax

import quorvix as qx
from quorvix.frontend import FrontEndManager
from quorvix.frontend.jax import JaxprDecoder
from run import alternating_seconds

_rng = np.random.default_rng(0)


def normal(*shape):
    return (_rng.standard_normal(shape) / np.sqrt(shape[0] if len(shape) > 1 else 1)).astype(np.float32)


def mlp():
    params = [(normal(256, 512), normal(512)), (normal(512, 10), normal(10))]

    def fn(x):
        for w, b in params[:-1]:
            x = jax.nn.relu(x @ w + b)
        return jax.nn.log_softmax(x @ params[-1][0] + params[-1][1])

    return fn, (normal(8, 256),)


def cnn():
    k1, k2, w = normal(3, 3, 3, 32), normal(3, 3, 32, 64), normal(64, 10)
    spec = ("NHWC", "HWIO", "NHWC")

    def fn(x):
        x = jax.nn.relu(lax.conv_general_dilated(x, k1, (1, 1), "SAME", dimension_numbers=spec))
        x = lax.reduce_window(x, -jnp.inf, lax.max, (1, 2, 2, 1), (1, 2, 2, 1), "VALID")
        x = jax.nn.relu(lax.conv_general_dilated(x, k2, (1, 1), "SAME", dimension_numbers=spec))
        return x.mean(axis=(1, 2)) @ w

    return fn, (normal(1, 64, 64, 3),)


def attention():
    dim, heads = 256, 4
    wq, wk, wv, wo, w1, w2 = (normal(dim, dim) for _ in range(6))

    def norm(x):
        mean = x.mean(-1, keepdims=True)
        return (x - mean) * lax.rsqrt(((x - mean) ** 2).mean(-1, keepdims=True) + 1e-5)

    def fn(x):
        b, t, _ = x.shape
        split = lambda y: y.reshape(b, t, heads, dim // heads).transpose(0, 2, 1, 3)  # noqa: E731
        q, k, v = split(x @ wq), split(x @ wk), split(x @ wv)
        scores = jax.nn.softmax(jnp.einsum("bhqd,bhkd->bhqk", q, k) / np.sqrt(dim // heads), axis=-1)
        x = norm(x + jnp.einsum("bhqk,bhkd->bhqd", scores, v).transpose(0, 2, 1, 3).reshape(b, t, dim) @ wo)
        return norm(x + jax.nn.gelu(x @ w1) @ w2)

    return fn, (normal(1, 128, dim),)


def scan_rnn():
    wx, wh = normal(64, 128), normal(128, 128)

    def fn(xs, h0):
        return lax.scan(lambda h, x: (jnp.tanh(x @ wx + h @ wh),) * 2, h0, xs)

    return fn, (normal(32, 4, 64), normal(4, 128))


def while_loop():
    def fn(x):
        return lax.while_loop(lambda c: c[0] < 10, lambda c: (c[0] + 1, jnp.sin(c[1]) + x), (0, x))[1]

    return fn, (normal(1024),)


def embedding():
    table = normal(1000, 64)
    return (lambda ids: jnp.take(table, ids, axis=0).sum(1)), (np.arange(32, dtype=np.int32).reshape(4, 8),)


def sort():
    return jnp.sort, (normal(16, 100),)


def scatter():
    """A primitive without a translator: the row shows how a failure reads."""
    return (lambda x, i: x.at[i].set(0.0)), (normal(16, 100), np.array([1, 5], np.int32))


FUNCTIONS = {"MLP 256-512-10": mlp, "CNN 2 conv + pool": cnn, "attention block 256": attention,
             "scan RNN 32 steps": scan_rnn, "while loop 10 steps": while_loop, "embedding lookup": embedding,
             "sort": sort, "scatter (x.at[i].set)": scatter}


def row(fe, core, name, make, threads):
    fn, args = make()
    start = time.perf_counter()
    try:
        model = fe.convert(fe.load(JaxprDecoder(fn, example_args=args)))
    except Exception as error:  # the table reports whatever fails
        message = str(error).strip().splitlines()[-1]
        return f"| {name} | no | {message} | | |" + " |" * len(threads)
    converted = time.perf_counter() - start
    jitted = jax.jit(fn)
    want = [np.asarray(v) for v in jax.tree_util.tree_leaves(jitted(*args))]
    cells, error = [], 0.0
    for n in threads:
        request = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": n}).create_infer_request()
        got = request.infer(list(args))
        error = max(float(np.abs(got[i] - w).max() / max(np.abs(w).max(), 1e-30)) for i, w in enumerate(want))
        ours, theirs = alternating_seconds(lambda: request.infer(list(args)),
                                           lambda: jax.block_until_ready(jitted(*args)))
        cells.append(f"{ours * 1e3:.3f} / {theirs * 1e3:.3f} ({ours / theirs:.2f}x)")
    return f"| {name} | yes | | {converted:.2f} | {error:.1e} | " + " | ".join(cells) + " |"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--write", help="the page whose table to replace")
    options = parser.parse_args()
    fe = FrontEndManager().load_by_framework("jax")
    core = qx.Core()
    lines = ["| function | converts | error | convert s | max rel. diff | " +
             " | ".join(f"{n} thr ours / jax ms" for n in options.threads) + " |",
             "|---|---|---|---|---|" + "---|" * len(options.threads)]
    for name, make in FUNCTIONS.items():
        lines.append(row(fe, core, name, make, options.threads))
        print(lines[-1], flush=True)
    if options.write:
        with open(options.write) as page:
            text = page.read()
        table = "<!-- table: benchmarks/jax_functions.py -->\n" + "\n".join(lines) + "\n<!-- end of table -->"
        text = re.sub(r"<!-- table: benchmarks/jax_functions.py -->.*?<!-- end of table -->", lambda _: table, text,
                      flags=re.S)
        with open(options.write, "w") as page:
            page.write(text)


if __name__ == "__main__":
    main()
