"""The benchmark models, each built twice with the same weights: as an ONNX model (onnx.helper)
for onnxruntime and as a Quorvix model (NodeFactory). Shapes are static, one model per batch size."""

from dataclasses import dataclass

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx

OPSET = 17


@dataclass
class BenchModel:
    name: str
    onnx_model: onnx.ModelProto
    qx_model: qx.Model
    input_shape: tuple


class _Builder:
    """Adds each layer to both graphs at once."""

    def __init__(self, input_shape, seed: int = 0):
        self.rng = np.random.default_rng(seed)
        self.factory = qx.NodeFactory("opset13")
        self.nodes, self.initializers = [], []
        self.onnx_input = helper.make_tensor_value_info("x", TensorProto.FLOAT, list(input_shape))
        qx_shape = qx.PartialShape(list(input_shape))
        self.parameter = qx.op.Parameter(qx.Type.f32, qx_shape)
        self.parameter.output(0).get_tensor().set_names({"x"})
        self.onnx_value, self.qx_value = "x", self.parameter.output(0)
        self.count = 0
        self.input_shape = tuple(input_shape)

    def _name(self, kind):
        self.count += 1
        return f"{kind}{self.count}"

    def _weight(self, shape, scale):
        array = (self.rng.standard_normal(shape) * scale).astype(np.float32)
        name = self._name("w")
        self.initializers.append(numpy_helper.from_array(array, name))
        return name, qx.op.Constant(array).output(0)

    def _op(self, onnx_type, qx_type, onnx_inputs, qx_inputs, onnx_attrs=None, qx_attrs=None):
        out = self._name(onnx_type.lower())
        self.nodes.append(helper.make_node(onnx_type, [self.onnx_value] + onnx_inputs, [out], **(onnx_attrs or {})))
        self.onnx_value = out
        self.qx_value = self.factory.create(qx_type, [self.qx_value] + qx_inputs, qx_attrs or {}).output(0)

    def add_constant(self, shape):
        name, const = self._weight(shape, 1.0)
        self._op("Add", "Add", [name], [const])

    def dense(self, n_in, n_out, relu):
        w, w_const = self._weight((n_in, n_out), (2.0 / n_in) ** 0.5)
        b, b_const = self._weight((n_out,), 0.1)
        self._op("MatMul", "MatMul", [w], [w_const], {}, {"transpose_a": False, "transpose_b": False})
        self._op("Add", "Add", [b], [b_const])
        if relu:
            self._op("Relu", "Relu", [], [])

    def conv(self, c_in, c_out, kernel=3, stride=1, relu=True):
        """A convolution with bias ("same" padding for odd kernels), optionally followed by Relu."""
        w, w_const = self._weight((c_out, c_in, kernel, kernel), (2.0 / (kernel * kernel * c_in)) ** 0.5)
        b = self._name("b")
        bias = (self.rng.standard_normal(c_out) * 0.1).astype(np.float32)
        self.initializers.append(numpy_helper.from_array(bias, b))
        pad = kernel // 2
        out = self._name("conv")
        self.nodes.append(helper.make_node("Conv", [self.onnx_value, w, b], [out], pads=[pad] * 4,
                                           strides=[stride, stride]))
        self.onnx_value = out
        y = self.factory.create("Convolution", [self.qx_value, w_const],
                                {"strides": [stride, stride], "pads_begin": [pad, pad], "pads_end": [pad, pad],
                                 "dilations": [1, 1], "auto_pad": "explicit"}).output(0)
        self.qx_value = self.factory.create("Add", [y, qx.op.Constant(bias.reshape(1, -1, 1, 1)).output(0)],
                                            {}).output(0)
        if relu:
            self._op("Relu", "Relu", [], [])

    def bottleneck(self, c_in, c_mid, c_out, stride):
        """1x1 down to c_mid, 3x3 (carrying the stride), 1x1 up to c_out, plus a strided 1x1
        projection of the block's input, added and passed through Relu."""
        onnx_in, qx_in = self.onnx_value, self.qx_value
        self.conv(c_in, c_mid, kernel=1)
        self.conv(c_mid, c_mid, kernel=3, stride=stride)
        self.conv(c_mid, c_out, kernel=1, relu=False)
        onnx_main, qx_main = self.onnx_value, self.qx_value
        self.onnx_value, self.qx_value = onnx_in, qx_in
        self.conv(c_in, c_out, kernel=1, stride=stride, relu=False)
        out = self._name("add")
        self.nodes.append(helper.make_node("Add", [onnx_main, self.onnx_value], [out]))
        self.onnx_value = out
        self.qx_value = self.factory.create("Add", [qx_main, self.qx_value], {}).output(0)
        self._op("Relu", "Relu", [], [])

    def max_pool(self):
        self._op("MaxPool", "MaxPool", [], [], {"kernel_shape": [2, 2], "strides": [2, 2]},
                 {"strides": [2, 2], "pads_begin": [0, 0], "pads_end": [0, 0], "kernel": [2, 2],
                  "rounding_type": "floor", "auto_pad": "explicit"})

    def flatten(self):
        out = self._name("flat")
        self.nodes.append(helper.make_node("Flatten", [self.onnx_value], [out], axis=1))
        self.onnx_value = out
        shape = qx.op.Constant(np.array([0, -1], dtype=np.int64)).output(0)
        self.qx_value = self.factory.create("Reshape", [self.qx_value, shape], {"special_zero": True}).output(0)

    def finish(self, name) -> BenchModel:
        input_shape = self.input_shape
        output = helper.make_tensor_value_info(self.onnx_value, TensorProto.FLOAT, list(self.qx_value.get_shape()))
        graph = helper.make_graph(self.nodes, name, [self.onnx_input], [output], self.initializers)
        onnx_model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        onnx_model.ir_version = 8
        onnx.checker.check_model(onnx_model)
        qx_model = qx.Model([qx.op.Result(self.qx_value)], [self.parameter], name)
        return BenchModel(name, onnx_model, qx_model, input_shape)


def tiny_add() -> BenchModel:
    builder = _Builder((1, 100))
    builder.add_constant((1, 100))
    return builder.finish("tiny_add")


def mlp(batch: int) -> BenchModel:
    builder = _Builder((batch, 784))
    builder.dense(784, 512, relu=True)
    builder.dense(512, 512, relu=True)
    builder.dense(512, 10, relu=False)
    return builder.finish("mlp")


def small_cnn(batch: int) -> BenchModel:
    builder = _Builder((batch, 3, 64, 64))
    for c_in, c_out in [(3, 16), (16, 32), (32, 64)]:
        builder.conv(c_in, c_out)
        builder.max_pool()
    builder.flatten()
    builder.dense(64 * 8 * 8, 10, relu=False)
    return builder.finish("small_cnn")


def resnet_stack(batch: int) -> BenchModel:
    """One bottleneck block per stage of a ResNet-50-sized network, from 56x56 down to 7x7."""
    builder = _Builder((batch, 64, 56, 56))
    for c_in, c_mid, c_out, stride in [(64, 64, 256, 1), (256, 128, 512, 2), (512, 256, 1024, 2),
                                       (1024, 512, 2048, 2)]:
        builder.bottleneck(c_in, c_mid, c_out, stride)
    return builder.finish("resnet_stack")
