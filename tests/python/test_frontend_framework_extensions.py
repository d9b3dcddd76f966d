"""The framework modules' conversion and operation extensions: ONNX ones replace built-in
translations of real models (checked against onnxruntime on the model with the replacement
operator); the PyTorch, TensorFlow and PaddlePaddle classes, whose front ends do not translate yet,
are driven through a fixed node context. Python converters are called with the GIL taken on any
thread and released safely by whichever thread drops the extension."""

import gc
import io
import threading
import weakref

import numpy as np
import pytest
from onnx import helper

import quorvix as qx
from quorvix import _pyquorvix, _testing
from quorvix.frontend import FrontEndManager, GeneralFailure, OpConversionFailure
from quorvix.frontend.onnx import pybridge_onnx
from quorvix.frontend.paddle import pybridge_paddle
from quorvix.frontend.pytorch import pybridge_torch
from quorvix.frontend.tensorflow import pybridge_tf
from quorvix.op import Constant, Parameter

import onnx_runner as ox

ConversionExtensionONNX = pybridge_onnx.ConversionExtensionONNX
OpExtensionONNX = pybridge_onnx.OpExtensionONNX
OpExtensionPytorch = pybridge_torch.OpExtensionPytorch

X = np.array([[-2.0, -0.5, 0.0], [0.5, 1.0, 3.0]], np.float32)

# module, base class, conversion-extension class, operation-extension class
FRAMEWORKS = [
    (pybridge_torch, "_ConversionExtensionPytorch", "ConversionExtensionPytorch", "OpExtensionPytorch"),
    (pybridge_tf, "_ConversionExtensionTensorflow", "ConversionExtensionTensorflow", "OpExtensionTensorflow"),
    (pybridge_onnx, "_ConversionExtensionONNX", "ConversionExtensionONNX", "OpExtensionONNX"),
    (pybridge_paddle, "_ConversionExtensionPaddle", "ConversionExtensionPaddle", "OpExtensionPaddle"),
]


def one_node_model(op_type, domain="", **attributes):
    """x[2,3] -> op_type (node "n") -> y."""
    node = helper.make_node(op_type, ["x"], ["y"], name="n", domain=domain, **attributes)
    model = ox.model([node], [ox.value("x", [2, 3])], [ox.value("y", [2, 3])],
                     domains=[domain] if domain else [], name="m")
    return model


def convert(model, *extensions):
    front_end = FrontEndManager().load_by_framework("onnx")
    for extension in extensions:
        front_end.add_extension(extension)
    return front_end.convert(front_end.load(io.BytesIO(model.SerializeToString())))


def run(model):
    return ox.run(model, {0: X})[0]


def onnxruntime_of(op_type, **attributes):
    """What onnxruntime computes for X through one standard `op_type` node."""
    return ox.run_onnxruntime(one_node_model(op_type, **attributes), {"x": X})[0]


def negate(ctx):
    return [qx.NodeFactory("opset13").create("Negative", [ctx.get_input(0)], {}).output(0)]


@pytest.mark.parametrize("module, base, name, op_name", FRAMEWORKS)
def test_class_hierarchy_and_constructors(module, base, name, op_name):
    base_class, cls, op_cls = (getattr(module, n) for n in (base, name, op_name))
    assert issubclass(base_class, _pyquorvix.ConversionExtensionBase)
    assert issubclass(cls, base_class) and issubclass(op_cls, base_class)
    with pytest.raises(TypeError):
        base_class()
    extension = cls("Op", negate)
    assert isinstance(extension, (base_class, _pyquorvix.ConversionExtensionBase, qx.Extension))
    extension.note = "instances take attributes"
    for converter in (5, None):  # a converter must be callable
        with pytest.raises(TypeError):
            cls("Op", converter)
    assert cls.__doc__ is None and op_cls.__doc__ is None


@pytest.mark.parametrize("model, extension, op_type, attributes", [
    (one_node_model("Relu"), ConversionExtensionONNX("Relu", negate), "Neg", {}),
    (one_node_model("Relu"), ConversionExtensionONNX("Relu", "ai.onnx", negate), "Neg", {}),
    (one_node_model("MyNeg", "com.example"), ConversionExtensionONNX("MyNeg", "com.example", negate), "Neg", {}),
    (one_node_model("Relu"), ConversionExtensionONNX("Relu", "com.example", negate), "Relu", {}),  # not its domain
    (one_node_model("Elu", alpha=0.3), OpExtensionONNX("Elu", {}, {"alpha": 0.7}), "Elu", {"alpha": 0.7}),
    (one_node_model("Relu"), OpExtensionONNX("Negative", "Relu"), "Neg", {}),
    (one_node_model("Relu"), OpExtensionONNX("Negative", "Relu", {}, {}), "Neg", {}),
    (one_node_model("MyNeg", "com.example"), OpExtensionONNX("Negative", "MyNeg", "com.example"), "Neg", {}),
    (one_node_model("MyElu", "com.example", a=0.5), OpExtensionONNX("Elu", "MyElu", "com.example", {"alpha": "a"}),
     "Elu", {"alpha": 0.5}),
    (one_node_model("MyElu", "com.example", a=0.5),
     OpExtensionONNX(qx_type_name="opset8::Elu", fw_type_name="MyElu", fw_domain="com.example",
                     attr_values_map={"alpha": 0.25}), "Elu", {"alpha": 0.25}),
])
def test_onnx_extensions_replace_translations(model, extension, op_type, attributes):
    np.testing.assert_allclose(run(convert(model, extension)), onnxruntime_of(op_type, **attributes), rtol=1e-6)


def test_onnx_conversion_extension_without_domain_leaves_other_domains_alone():
    with pytest.raises(OpConversionFailure, match="MyNeg"):
        convert(one_node_model("MyNeg", "com.example"), ConversionExtensionONNX("MyNeg", negate))


def test_m_converter_runs_the_stored_converter():
    calls = []

    def absolute(ctx):
        calls.append(ctx.get_op_type(""))
        return [qx.NodeFactory("opset13").create("Abs", [ctx.get_input(0)], {}).output(0)]

    inner = ConversionExtensionONNX("Unused", absolute)
    first, second = inner.m_converter, inner.m_converter
    assert first is not second
    outer = ConversionExtensionONNX("Relu", lambda ctx: first(ctx) and second(ctx))
    np.testing.assert_allclose(run(convert(one_node_model("Relu"), outer)), onnxruntime_of("Abs"))
    assert calls == ["Relu", "Relu"]


class Converter:
    """A converter whose release a weak reference shows."""

    def __call__(self, ctx):
        return []


def port(name, shape=(2, 3)):
    parameter = Parameter(qx.Type.f32, qx.PartialShape(list(shape)))
    parameter.set_friendly_name(name)
    return parameter.output(0)


def names(outputs):
    return [o.get_node().get_friendly_name() for o in outputs]


@pytest.mark.parametrize("on_thread", [False, True])
@pytest.mark.parametrize("cls, returns, ports", [
    (pybridge_torch.ConversionExtensionPytorch, lambda ctx: [ctx.get_input(1), ctx.get_input(0)], {"": ["a", "b"]}),
    (pybridge_tf.ConversionExtensionTensorflow, lambda ctx: [ctx.get_input(1), ctx.get_input(0)], {"": ["a", "b"]}),
    (ConversionExtensionONNX, lambda ctx: (ctx.get_input(1), ctx.get_input(0)), {"": ["a", "b"]}),
    (pybridge_paddle.ConversionExtensionPaddle, lambda ctx: {"Out": [ctx.get_input("Y", 0), ctx.get_input("X", 0)]},
     {"X": ["a"], "Y": ["b"]}),
])
def test_python_converters_of_every_framework(cls, returns, ports, on_thread):
    threads, contexts = [], []

    def converter(ctx):
        threads.append(threading.get_ident())
        contexts.append(ctx)
        assert ctx.get_op_type("") == "Op"
        return returns(ctx)

    result = _testing.run_conversion(cls("Op", converter), "Op",
                                     {k: [port(n) for n in v] for k, v in ports.items()}, {}, {}, on_thread)
    assert (names(result["Out"]) if isinstance(result, dict) else names(result)) == ["b", "a"]
    assert (threads[0] != threading.get_ident()) == on_thread
    with pytest.raises(GeneralFailure, match="valid only during the call"):
        contexts[0].get_input_size()


@pytest.mark.parametrize("cls, returns, error", [
    (pybridge_paddle.ConversionExtensionPaddle, lambda ctx: [ctx.get_input("X", 0)], "Unable to cast"),
    (pybridge_torch.ConversionExtensionPytorch, lambda ctx: {"Out": [ctx.get_input(0)]}, "Unable to cast"),
    (pybridge_tf.ConversionExtensionTensorflow, lambda ctx: [1.5], "Unable to cast"),
])
def test_converter_results_of_the_wrong_form_are_refused(cls, returns, error):
    with pytest.raises(RuntimeError, match=error):
        _testing.run_conversion(cls("Op", returns), "Op", {"": [port("a")], "X": [port("a")]}, {}, {}, True)


def test_converter_errors_reach_the_caller():
    def broken(ctx):
        raise ValueError("converter broke")

    with pytest.raises(ValueError, match="converter broke"):
        _testing.run_conversion(pybridge_tf.ConversionExtensionTensorflow("Op", broken), "Op", {}, {}, {}, True)


@pytest.mark.parametrize("module, base, name, op_name", FRAMEWORKS)
def test_extensions_release_their_converters_on_any_thread(module, base, name, op_name):
    converter = Converter()
    ref = weakref.ref(converter)
    _testing.keep_extension(getattr(module, name)("Op", converter))
    del converter
    gc.collect()
    assert ref() is not None
    _testing.drop_kept_extension_on_foreign_thread()
    gc.collect()
    assert ref() is None


def test_torch_op_extension_reads_attributes_from_constant_inputs():
    # aten::cat(a, b, dim, extra): the inputs from the first mapped index on are not connected.
    ports = {"": [port("a"), port("b"), Constant(np.array(1, np.int64)).output(0),
                  Constant(np.array(7, np.int64)).output(0)]}
    [joined] = _testing.run_conversion(OpExtensionPytorch("opset1::Concat", "aten::cat", {"axis": 2}), "aten::cat",
                                       ports, {}, {})
    assert str(joined.get_partial_shape()) == "[2,6]"
    assert names(i.get_source_output() for i in joined.get_node().inputs()) == ["a", "b"]
    with pytest.raises(RuntimeError, match="For attribute axis both name mapping and value mapping are provided"):
        _testing.run_conversion(OpExtensionPytorch("Concat", "aten::cat", {"axis": 2}, {"axis": 0}), "aten::cat",
                                ports, {}, {})
    with pytest.raises(RuntimeError, match='Value for attribute "axis" is not set'):
        _testing.run_conversion(OpExtensionPytorch("Concat", "aten::cat"), "aten::cat", ports, {}, {})


@pytest.mark.parametrize("index, error", [
    (2**31, OverflowError),  # fits the map, not the context's input index: refused, never narrowed
    (2**64, TypeError),
    (-1, TypeError),
    ("2", TypeError),
])
def test_torch_op_extension_refuses_input_indices_that_do_not_fit(index, error):
    with pytest.raises(error):
        OpExtensionPytorch("Concat", "aten::cat", {"axis": index})


@pytest.mark.parametrize("extension, ports, op_type", [
    (OpExtensionPytorch("Relu"), {"": ["a"]}, "Relu"),
    (OpExtensionPytorch("Negative", "aten::neg"), {"": ["a"]}, "Negative"),
    (pybridge_tf.OpExtensionTensorflow("Relu"), {"": ["a"]}, "Relu"),
    (pybridge_tf.OpExtensionTensorflow("Negative", "Neg"), {"": ["a"]}, "Negative"),  # two strings: form 2
    (pybridge_tf.OpExtensionTensorflow(qx_type_name="Elu", fw_type_name="Elu", attr_values_map={"alpha": 0.5}),
     {"": ["a"]}, "Elu"),
    (pybridge_paddle.OpExtensionPaddle("Relu", ["X"], ["Out"]), {"X": ["a"]}, "Relu"),
    (pybridge_paddle.OpExtensionPaddle("Negative", "neg", ["X"], ["Out"]), {"X": ["a"]}, "Negative"),
])
def test_op_extension_forms(extension, ports, op_type):
    result = _testing.run_conversion(extension, "Op", {k: [port(n) for n in v] for k, v in ports.items()}, {}, {})
    [output] = result["Out"] if isinstance(result, dict) else result
    assert output.get_node().get_type_name() == op_type
    assert names(i.get_source_output() for i in output.get_node().inputs()) == ["a"]


@pytest.mark.parametrize("make", [
    lambda: pybridge_tf.OpExtensionTensorflow("Elu", "Elu", {"alpha": 1}),  # names map to names
    lambda: pybridge_onnx.OpExtensionONNX("Elu", "Elu", {"alpha": 1}),
    lambda: pybridge_paddle.OpExtensionPaddle("Relu"),  # the port names are required
    lambda: pybridge_paddle.OpExtensionPaddle("Relu", "Relu", {}, {}),
])
def test_op_extension_arguments_of_no_form(make):
    with pytest.raises(TypeError):
        make()


def test_op_extension_values_are_converted_at_construction():
    with pytest.raises(RuntimeError, match="Mixed types in the container are not allowed"):
        pybridge_tf.OpExtensionTensorflow("Elu", "Elu", {}, {"alpha": [1, "x"]})


@pytest.mark.parametrize("framework, cls, kept", [
    ("pytorch", pybridge_torch.ConversionExtensionPytorch, True),
    ("pytorch", _pyquorvix.ConversionExtension, True),
    ("jax", _pyquorvix.ConversionExtension, True),
    ("jax", pybridge_torch.ConversionExtensionPytorch, False),
    ("onnx", ConversionExtensionONNX, True),
    ("onnx", pybridge_tf.ConversionExtensionTensorflow, False),
])
def test_front_ends_keep_generic_extensions_and_those_of_their_framework(framework, cls, kept):
    converter = Converter()
    ref = weakref.ref(converter)
    front_end = FrontEndManager().load_by_framework(framework)
    front_end.add_extension(cls("Relu", converter))
    # Every framework's operation extensions are accepted alike.
    front_end.add_extension([OpExtensionPytorch("Relu", "aten::relu"), pybridge_tf.OpExtensionTensorflow("Relu"),
                             pybridge_paddle.OpExtensionPaddle("Relu", ["X"], ["Out"]), OpExtensionONNX("Relu")])
    del converter
    gc.collect()
    assert (ref() is not None) == kept
    del front_end
    gc.collect()
    assert ref() is None
