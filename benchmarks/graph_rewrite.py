"""Graph rewrite over long chains: five matchers offered every node of the chain.

    .venv/bin/python benchmarks/graph_rewrite.py [--sizes 2500 5000 10000]

The chain alternates Relu and Abs. Two matchers match at every node (Abs over Relu, Relu over
Abs) and call a Python callback that declines; three match nothing. The run prints the time of
one GraphRewrite run per chain length and the time per node, which stays flat when the walk
grows linearly. A last run rewrites every Relu into Sigmoid through a Python callback.
"""

import argparse
import statistics
import time

import quorvix as qx
from quorvix import NodeFactory, PartialShape, Type
from quorvix.op import Parameter, Result
from quorvix.passes import AnyInput, GraphRewrite, Manager, Matcher, MatcherPass, WrapType
from quorvix.utils import replace_node

OPSET = NodeFactory("opset13")


def chain(length):
    x = Parameter(Type.f32, PartialShape([1, 16]))
    node = x
    for i in range(length):
        node = OPSET.create("Relu" if i % 2 == 0 else "Abs", [node.output(0)], {})
    return qx.Model([Result(node.output(0))], [x], "chain")


def rewrite(callback_answer=False, rewriting=False):
    calls = [0]

    def decline(matcher):
        calls[0] += 1
        return callback_answer

    def to_sigmoid(matcher):
        root = matcher.get_match_root()
        replace_node(root, OPSET.create("Sigmoid", [root.input_value(0)], {}))
        return True

    rewrite_pass = GraphRewrite()
    patterns = [
        WrapType("opset1.Abs", WrapType("opset1.Relu")),
        WrapType("opset1.Relu", WrapType("opset1.Abs")),
        WrapType("opset1.Sigmoid", AnyInput()),
        WrapType("opset1.Exp", AnyInput()),
        WrapType("opset1.Tanh", AnyInput()),
    ]
    for index, pattern in enumerate(patterns):
        callback = to_sigmoid if rewriting and index == 1 else decline
        rewrite_pass.add_matcher(MatcherPass(Matcher(pattern, f"m{index}"), callback))
    manager = Manager()
    manager.set_per_pass_validation(False)
    manager.register_pass(rewrite_pass)
    return manager, calls


def seconds(run, repeats=5):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2500, 5000, 10000])
    args = parser.parse_args()
    print(f"{'nodes':>8} {'run ms':>9} {'us/node':>8} {'callbacks':>10}")
    for size in args.sizes:
        model = chain(size)
        manager, calls = rewrite()
        elapsed = seconds(lambda: manager.run_passes(model))
        print(f"{size:>8} {elapsed * 1e3:>9.1f} {elapsed / size * 1e6:>8.2f} {calls[0] // 5:>10}")
    model = chain(args.sizes[-1])
    manager, _ = rewrite(rewriting=True)
    start = time.perf_counter()
    manager.run_passes(model)
    elapsed = time.perf_counter() - start
    sigmoids = sum(node.get_type_name() == "Sigmoid" for node in model.get_ordered_ops())
    print(f"rewriting {args.sizes[-1]} nodes: {elapsed * 1e3:.1f} ms, {sigmoids} Relu nodes became Sigmoid")


if __name__ == "__main__":
    main()
