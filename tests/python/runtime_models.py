"""Small models for the runtime tests, built with NodeFactory, each with a numpy reference of
what it computes."""

from types import SimpleNamespace

import numpy as np

import quorvix as qx

FACTORY = qx.NodeFactory("opset13")


def parameter(shape, element_type=qx.Type.f32, name=None):
    shape = qx.PartialShape(shape if isinstance(shape, str) else list(shape))
    node = FACTORY.create("Parameter", [], {"shape": shape, "element_type": element_type})
    if name:
        node.output(0).set_names({name})
    return node


def op(name, inputs, **attributes):
    return FACTORY.create(name, [i if isinstance(i, qx.Output) else i.output(0) for i in inputs], attributes)


def const(array):
    return qx.op.Constant(np.ascontiguousarray(array))


def named(node, name):
    node.output(0).set_names({name})
    return node


def model(outputs, parameters, sinks=(), name="model"):
    outputs = [o if isinstance(o, qx.Output) else o.output(0) for o in outputs]
    if sinks:
        return qx.Model(outputs, list(sinks), parameters, name)
    return qx.Model(outputs, parameters, name)


def mlp(seed=0, batch=4):
    """x[batch, 8] -> relu(x @ w1 + b1) @ w2 + b2 -> y[batch, 3]."""
    rng = np.random.default_rng(seed)
    w1, b1 = rng.standard_normal((8, 16), np.float32), rng.standard_normal(16, np.float32)
    w2, b2 = rng.standard_normal((16, 3), np.float32), rng.standard_normal(3, np.float32)
    x = parameter([batch, 8], name="x")
    hidden = op("Relu", [op("Add", [op("MatMul", [x, const(w1)], transpose_a=False, transpose_b=False), const(b1)],
                            auto_broadcast="numpy")])
    y = named(op("Add", [op("MatMul", [hidden, const(w2)], transpose_a=False, transpose_b=False), const(b2)],
                 auto_broadcast="numpy"), "y")
    return SimpleNamespace(
        model=model([y], [x], name="mlp"),
        reference=lambda a: np.maximum(a @ w1 + b1, 0) @ w2 + b2,
        weights=(w1, b1, w2, b2),
        input_shape=(batch, 8),
    )


def cnn(seed=0):
    """x[2, 3, 8, 8] -> relu(conv3x3 stride 2, 4 channels + bias) -> flatten -> linear -> y[2, 5]."""
    rng = np.random.default_rng(seed)
    kernel, bias = rng.standard_normal((4, 3, 3, 3), np.float32), rng.standard_normal((1, 4, 1, 1), np.float32)
    dense, dense_bias = rng.standard_normal((64, 5), np.float32), rng.standard_normal(5, np.float32)
    x = parameter([2, 3, 8, 8], name="image")
    conv = op("Convolution", [x, const(kernel)], strides=[2, 2], pads_begin=[1, 1], pads_end=[0, 0],
              dilations=[1, 1], auto_pad="explicit")
    features = op("Relu", [op("Add", [conv, const(bias)], auto_broadcast="numpy")])
    flat = op("Reshape", [features, const(np.array([2, -1], np.int64))], special_zero=False)
    y = named(op("Add", [op("MatMul", [flat, const(dense)], transpose_a=False, transpose_b=False),
                         const(dense_bias)], auto_broadcast="numpy"), "logits")
    return SimpleNamespace(model=model([y], [x], name="cnn"), weights=(kernel, bias, dense, dense_bias))


def two_in_two_out(shape=(2, 3)):
    """a, b [2, 3] (or `shape`) -> sum = a + b, product = a * b."""
    a, b = parameter(list(shape), name="a"), parameter(list(shape), name="b")
    total = named(op("Add", [a, b], auto_broadcast="numpy"), "sum")
    product = named(op("Multiply", [a, b], auto_broadcast="numpy"), "product")
    return SimpleNamespace(model=model([total, product], [a, b], name="pair"),
                           reference=lambda x, y: (x + y, x * y))


def accumulator(size=2):
    """A stateful model: acc (a variable, zeros at first) += x; returns the new acc."""
    x = parameter([size], name="x")
    read = op("ReadValue", [const(np.zeros(size, np.float32))], variable_id="acc", variable_type=qx.Type.f32,
              variable_shape=qx.PartialShape([size]))
    total = named(op("Add", [read, x], auto_broadcast="numpy"), "acc_out")
    assign = op("Assign", [total], variable_id="acc")
    return model([total], [x], sinks=[assign], name="accumulator")


def dynamic_add():
    """a, b of any 1-D shape -> a + b; shapes that do not broadcast fail when the request runs."""
    a, b = parameter("[?]", name="a"), parameter("[?]", name="b")
    return model([named(op("Add", [a, b], auto_broadcast="numpy"), "sum")], [a, b], name="dynamic_add")


def strings_identity():
    """s[2] of strings -> s (as it is)."""
    s = parameter([2], qx.Type.string, name="s")
    return model([s], [s], name="strings")
