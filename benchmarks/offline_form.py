"""A quantized ONNX file as an offline compression tool leaves it: every quantize and dequantize
pair a FakeQuantize of 256 levels, the weights' FakeQuantize over f32 weights, and then the weights
compressed back to s8 constants by compress_quantize_weights_transformation, saved as an IR file
with save_model's defaults (f32 constants stored as f16).

    .venv/bin/python benchmarks/offline_form.py QDQ_FILE IR_FILE

The rewrite reads the quantized form as the ONNX reader writes it (quantize: Convert(Clamp(Add(
Round(Divide(v, scale)), zero point))); dequantize: Multiply(Subtract(Convert(q), zero point),
scale)). Each FakeQuantize spans the levels of the integer type, (level - zero point) * scale, so
it rounds to the same levels (a tie may go the other way: FakeQuantize rounds (v - low) / step).
"""

import sys
from pathlib import Path

import numpy as np

import quorvix as qx
from quorvix._offline_transformations import compress_quantize_weights_transformation

FACTORY = qx.NodeFactory("opset13")
SHAPE_ONLY = ("Reshape", "Unsqueeze", "Squeeze", "Convert")
LEVELS = {"u8": (0, 255), "i8": (-128, 127)}


def node_of(output):
    return output.get_node()


def constant_value(output):
    """The value of an operand that is a Constant behind shape-only steps, shaped as the operand."""
    node = node_of(output)
    while node.get_type_name() in SHAPE_ONLY:
        node = node_of(node.input_value(0))
    if node.get_type_name() != "Constant":
        return None
    return np.asarray(node.data, dtype=np.float64).reshape(list(output.get_shape()))


def split_product(multiply):
    """(value, scale) of a Multiply whose other operand is constant."""
    for value_at, scale_at in ((0, 1), (1, 0)):
        scale = constant_value(multiply.input_value(scale_at))
        if scale is not None:
            return multiply.input_value(value_at), scale
    return None, None


def dequantized(multiply):
    """(integers, zero point, scale) of a dequantize ending in `multiply`, or None."""
    value, scale = split_product(multiply)
    if value is None:
        return None
    zero_point = 0.0
    if node_of(value).get_type_name() == "Subtract":
        zero_point = constant_value(node_of(value).input_value(1))
        value = node_of(value).input_value(0)
    if zero_point is None or node_of(value).get_type_name() != "Convert":
        return None
    integers = node_of(value).input_value(0)
    if integers.get_element_type().get_type_name() not in LEVELS:
        return None
    return integers, zero_point, scale


def quantized_value(integers):
    """The real value a quantize divides (Convert(Clamp(Add(Round(Divide(v, scale)), zp)))), or None."""
    node = node_of(integers)
    for step in ("Convert", "Clamp"):
        if node.get_type_name() != step:
            return None
        node = node_of(node.input_value(0))
    if node.get_type_name() == "Add":
        node = node_of(node.input_value(0))
    if node.get_type_name() != "Round" or node_of(node.input_value(0)).get_type_name() != "Divide":
        return None
    return node_of(node.input_value(0)).input_value(0)


def fake_quantize(value, low, high):
    bounds = [qx.op.Constant(np.ascontiguousarray(b, dtype=np.float32)).output(0) for b in (low, high, low, high)]
    return FACTORY.create("FakeQuantize", [value, *bounds], {"levels": 256})


def as_fake_quantize(multiply):
    """The FakeQuantize that stands for the dequantize ending in `multiply` (with its quantize, or
    its s8 weights written back as f32), or None when the Multiply is no dequantize."""
    parts = dequantized(multiply)
    if parts is None:
        return None
    integers, zero_point, scale = parts
    lowest, highest = LEVELS[integers.get_element_type().get_type_name()]
    low, high = (lowest - zero_point) * scale, (highest - zero_point) * scale
    weights = constant_value(integers)
    if weights is not None:
        value = qx.op.Constant(((weights - zero_point) * scale).astype(np.float32)).output(0)
    else:
        value = quantized_value(integers)
        if value is None:
            return None
    return fake_quantize(value, low, high)


def offline_form(model):
    """The model with its quantized form rewritten as FakeQuantize nodes and its weights compressed."""
    for node in model.get_ordered_ops():
        if node.get_type_name() == "Multiply":
            replacement = as_fake_quantize(node)
            if replacement is not None:
                node.output(0).replace(replacement.output(0))
    model.validate_nodes_and_infer_types()
    compress_quantize_weights_transformation(model)
    return model


def write(qdq_file: Path, ir_file: Path):
    qx.save_model(offline_form(qx.Core().read_model(qdq_file)), ir_file)


if __name__ == "__main__":
    write(Path(sys.argv[1]), Path(sys.argv[2]))
