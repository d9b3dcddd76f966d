"""Models with sub-graph operations (tensor_iterator, loop, if_op), each with a numpy reference."""

from types import SimpleNamespace

import numpy as np

import quorvix as qx
from quorvix import op

from runtime_models import const, parameter, op as make

I64, BOOL = qx.Type.i64, qx.Type.boolean


def running_sum(length=5, width=3):
    """tensor_iterator over the rows of x[length, width]: acc += row; outputs every acc and the last."""
    x, init = parameter([length, width], name="x"), parameter([1, width], name="init")
    row, acc = parameter([1, width]), parameter([1, width])
    total = op.Result(make("Add", [row, acc], auto_broadcast="numpy").output(0))
    ti = op.tensor_iterator()
    ti.set_body(qx.Model([total], [row, acc], "running_sum_body"))
    ti.set_sliced_input(row, x.output(0), 0, 1, 1, -1, 0)
    ti.set_merged_input(acc, init.output(0), total.output(0))
    every = ti.get_concatenated_slices(total.output(0), 0, 1, 1, -1, 0)
    last = ti.get_iter_value(total.output(0))
    return SimpleNamespace(
        model=qx.Model([every, last], [x, init], "running_sum"), node=ti,
        inputs=[np.arange(length * width, dtype=np.float32).reshape(length, width), np.zeros((1, width), np.float32)],
        reference=lambda x, init: (np.cumsum(x, 0) + init, (np.cumsum(x, 0) + init)[-1:]))


def doubling_loop():
    """loop(trip, cond): acc = acc * 2 + i while acc < limit; outputs the last acc and every acc."""
    trip, cond = parameter([], I64, "trip"), parameter([], BOOL, "cond")
    init, limit = parameter([1], I64, "init"), parameter([1], I64, "limit")
    i, acc, bound = parameter([], I64), parameter([1], I64), parameter([1], I64)
    new_acc = make("Add", [make("Multiply", [acc, const(np.array([2], np.int64))], auto_broadcast="numpy"), i],
                   auto_broadcast="numpy")
    acc_result = op.Result(new_acc.output(0))
    again = op.Result(make("Less", [new_acc, bound], auto_broadcast="numpy").output(0))
    loop = op.loop(trip, cond)
    loop.set_function(qx.Model([acc_result, again], [i, acc, bound], "doubling_body"))
    loop.set_special_body_ports([0, 1])
    loop.set_merged_input(acc, init.output(0), acc_result.output(0))
    loop.set_invariant_input(bound, limit.output(0))
    last = loop.get_iter_value(acc_result.output(0))
    every = loop.get_concatenated_slices(acc_result.output(0), 0, 1, 1, -1, 0)

    def reference(trip, cond, init, limit):
        acc, values, i = init.copy(), [], 0
        while (trip < 0 or i < trip) and cond:
            acc = acc * 2 + i
            values.append(acc)
            cond = bool(acc[0] < limit[0])
            i += 1
        return acc, np.concatenate(values) if values else np.zeros(0, np.int64)

    return SimpleNamespace(model=qx.Model([last, every], [trip, cond, init, limit], "doubling"), node=loop,
                           reference=reference)


def scanning_loop():
    """loop(trip, cond) over the values of x: acc += x[i] while acc < limit; outputs every acc."""
    trip, cond = parameter([], I64, "trip"), parameter([], BOOL, "cond")
    x, init, limit = parameter([6], name="x"), parameter([1], name="init"), parameter([1], name="limit")
    value, acc, bound = parameter([1]), parameter([1]), parameter([1])
    total = op.Result(make("Add", [value, acc], auto_broadcast="numpy").output(0))
    again = op.Result(make("Less", [total.input_value(0), bound], auto_broadcast="numpy").output(0))
    loop = op.loop(trip, cond)
    loop.set_function(qx.Model([total, again], [value, acc, bound], "scanning_body"))
    loop.set_special_body_ports([-1, 1])
    loop.set_sliced_input(value, x.output(0), 0, 1, 1, -1, 0)
    loop.set_merged_input(acc, init.output(0), total.output(0))
    loop.set_invariant_input(bound, limit.output(0))
    every = loop.get_concatenated_slices(total.output(0), 0, 1, 1, -1, 0)

    def reference(trip, cond, x, init, limit):
        acc, values = init.copy(), []
        for i in range(len(x) if trip < 0 else min(trip, len(x))):
            if not cond:
                break
            acc = acc + x[i]
            values.append(acc)
            cond = bool(acc[0] < limit[0])
        return (np.concatenate(values) if values else np.zeros(0, np.float32),)

    return SimpleNamespace(model=qx.Model([every], [trip, cond, x, init, limit], "scanning"), reference=reference)


def loop_inputs(trip, cond, init, limit):
    return [np.array(trip, np.int64), np.array(cond), np.array([init], np.int64), np.array([limit], np.int64)]


def branch():
    """if_op(cond): x * 2 in the then body, x + 10 in the else body."""
    cond, x = parameter([], BOOL, "cond"), parameter([3], name="x")
    then_x, else_x = parameter([3]), parameter([3])
    then_result = op.Result(make("Multiply", [then_x, const(np.float32([2]))], auto_broadcast="numpy").output(0))
    else_result = op.Result(make("Add", [else_x, const(np.float32([10]))], auto_broadcast="numpy").output(0))
    node = op.if_op(cond.output(0))
    node.set_then_body(qx.Model([then_result], [then_x], "then"))
    node.set_else_body(qx.Model([else_result], [else_x], "else"))
    node.set_input(x.output(0), then_x, else_x)
    out = node.set_output(then_result, else_result)
    return SimpleNamespace(model=qx.Model([out], [cond, x], "branch"), node=node,
                           reference=lambda cond, x: (x * 2 if cond else x + 10,))


def rnn_model(hidden, inputs, weights):
    """A tensor_iterator RNN cell over x[steps, 1, inputs]: h = tanh(x W^T + b_ih + h U^T + b_hh);
    returns the last h."""
    w_ih, w_hh, b_ih, b_hh = weights
    x, h0 = parameter([1, 1, inputs], name="x"), parameter([1, hidden], name="h0")
    x_t, h = parameter([1, 1, inputs]), parameter([1, hidden])
    flat = make("Reshape", [x_t, const(np.array([1, inputs], np.int64))], special_zero=False)
    pre = make("Add", [make("MatMul", [flat, const(w_ih)], transpose_a=False, transpose_b=True),
                       make("MatMul", [h, const(w_hh)], transpose_a=False, transpose_b=True)], auto_broadcast="numpy")
    new_h = op.Result(make("Tanh", [make("Add", [pre, const(b_ih + b_hh)], auto_broadcast="numpy")]).output(0))
    ti = op.tensor_iterator()
    ti.set_body(qx.Model([new_h], [x_t, h], "rnn_body"))
    ti.set_sliced_input(x_t, x.output(0), 0, 1, 1, -1, 0)
    ti.set_merged_input(h, h0.output(0), new_h.output(0))
    return qx.Model([ti.get_iter_value(new_h.output(0))], [x, h0], "rnn")
