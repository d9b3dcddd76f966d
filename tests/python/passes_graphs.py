"""Small models for the pass tests, built from opset operations."""

import numpy as np

import quorvix as qx
from quorvix.op import Constant, Result

import op_runner
from op_runner import create as op


def parameter(shape=(2, 3), element_type="f32"):
    return op_runner.parameter(shape, element_type)


def model_of(outputs, params):
    return qx.Model([Result(o if isinstance(o, qx.Output) else o.output(0)) for o in outputs], params, "test")


def relu_add_model(bias=(0.5, -1.0, 2.0)):
    """x -> Add(x, c) -> Relu -> Result, x of shape [2, 3]."""
    x = parameter()
    add = op("Add", [x, Constant(np.array(bias, dtype=np.float32))])
    relu = op("Relu", [add])
    return model_of([relu], [x]), x, add, relu


def type_names(model):
    return [node.get_type_name() for node in model.get_ordered_ops()]
