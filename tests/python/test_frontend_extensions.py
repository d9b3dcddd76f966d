"""Front-end extensions: Python conversion functions and operation mappings for ONNX operators
(custom domains included) give numpy's numbers; the node context a converter receives; progress,
telemetry and decoder transformations during a conversion; bad extensions give clear errors;
extensions are released with the front end."""

import gc
import io
import weakref

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvix as qx
from quorvix import _pyquorvix, _testing
from quorvix.frontend import (ConversionExtension, DecoderTransformationExtension, FrontEndManager, GeneralFailure,
                              NodeContext, OpConversionFailure, OpExtension, ProgressReporterExtension,
                              TelemetryExtension)
from quorvix.op import Constant, Parameter

import onnx_runner as ox

X = np.array([[-2.0, -0.5, 0.0], [0.5, 1.0, 3.0]], np.float32)


def custom_model(extra_nodes=(), **attributes):
    """x[2,3] -> com.example.MyOp (node "mine", given attributes) -> y, after `extra_nodes`."""
    nodes = list(extra_nodes) + [helper.make_node("MyOp", ["x1" if extra_nodes else "x"], ["y"], name="mine",
                                                  domain="com.example", **attributes)]
    model = ox.model(nodes, [ox.value("x", [2, 3])], [ox.value("y", [2, 3])], domains=["com.example"], name="custom")
    return io.BytesIO(model.SerializeToString())


def convert(model_bytes, *extensions):
    front_end = FrontEndManager().load_by_framework("onnx")
    for extension in extensions:
        front_end.add_extension(extension)
    return front_end.convert(front_end.load(model_bytes))


def infer(model, x=X):
    return ox.run(model, {0: x})[0]


def scale_by_attribute(ctx):
    factor = Constant(np.array(ctx.get_attribute("scale"), np.float32))
    return [qx.NodeFactory("opset13").create("Multiply", [ctx.get_input(0), factor.output(0)], {}).output(0)]


def test_python_converter_of_custom_domain_operator():
    kept = []

    def converter(ctx):
        kept.append(ctx)
        assert (ctx.get_op_type("ignored"), ctx.get_input_size(), ctx.has_attribute("scale")) == ("MyOp", 1, True)
        assert ctx.get_attribute("to", dtype=_pyquorvix.Type) == qx.Type.f16  # the ONNX type code 10
        return scale_by_attribute(ctx)

    model = convert(custom_model(scale=1.5, to=TensorProto.FLOAT16), ConversionExtension("MyOp", converter))
    np.testing.assert_allclose(infer(model), X * 1.5)
    [ctx] = kept
    with pytest.raises(GeneralFailure, match="valid only during the call"):
        ctx.get_input(0)


@pytest.mark.parametrize("target", ["Elu", "opset8::Elu", "opset8.Elu", "latest.Elu", "::Elu"])
@pytest.mark.parametrize("names, values, alpha", [
    ({"alpha": "a"}, {}, 0.5),          # the node's attribute under another name
    ({"alpha": "a"}, {"alpha": 0.25}, 0.25),  # a fixed value wins over the name map
])
def test_op_extension_maps_custom_operator(target, names, values, alpha):
    model = convert(custom_model(a=0.5), OpExtension(target, "MyOp", names, values))
    expected = np.where(X > 0, X, alpha * np.expm1(X))
    np.testing.assert_allclose(infer(model), expected, rtol=1e-6)


def test_extension_overrides_built_in_translator_and_last_added_wins():
    relu = helper.make_node("Relu", ["x"], ["x1"], name="relu")
    model = convert(custom_model([relu], scale=2.0), ConversionExtension("MyOp", scale_by_attribute),
                    OpExtension("Abs", "Relu"), OpExtension("Negative", "Relu"))
    np.testing.assert_allclose(infer(model), -X * 2.0)


def raises(ctx):
    raise ValueError("converter broke")


@pytest.mark.parametrize("extension, message", [
    (ConversionExtension("MyOp", raises), r"Node 'mine'.*com\.example.*\n.*ValueError: converter broke"),
    (ConversionExtension("MyOp", lambda ctx: [ctx.get_input(0)] * 3), "returned 3 outputs; the node has 1"),
    (ConversionExtension("MyOp", lambda ctx: []), "returned 0 outputs; the node has 1"),
    (ConversionExtension("MyOp", lambda ctx: [1.5]), "Unable to cast"),
    (ConversionExtension("MyOp", lambda ctx: {"y": [ctx.get_input(0)]}), "Unable to cast"),
    (ConversionExtension("MyOp", None), "bad_function_call"),
    (_testing.named_conversion("MyOp"), "ONNX operators have no named ports"),
    (ConversionExtension("MyOp", lambda ctx: [ctx.get_input(1)]), "needs its input 1"),
    (OpExtension("opset8.NoSuchOp", "MyOp"), "doesn't contain operation with name NoSuchOp"),
    (OpExtension("Elu", "MyOp", {"alpha": "missing"}), 'Value for attribute "missing" is not set'),
    (OpExtension("Elu", "MyOp", {}, {"alpha": "text"}), 'Could not convert to double from string "text"'),
    (OpExtension("MyOp"), "Unsupported opset name: latest|doesn't contain operation with name MyOp"),
])
def test_bad_extensions_fail_conversion_naming_the_node(extension, message):
    with pytest.raises(OpConversionFailure, match=message) as error:
        convert(custom_model(), extension)
    assert "mine" in str(error.value)


def test_framework_nodes_convert_through_extensions_added_later():
    front_end = FrontEndManager().load_by_framework("onnx")
    input_model = front_end.load(custom_model(scale=3.0))
    partial = front_end.convert_partially(input_model)  # MyOp stays a framework node
    front_end.add_extension(ConversionExtension("MyOp", raises))
    with pytest.raises(OpConversionFailure, match="converter broke"):
        front_end.convert(input_model)
    reports = []
    front_end.add_extension([ConversionExtension("MyOp", scale_by_attribute),
                             ProgressReporterExtension(lambda *r: reports.append(r))])
    front_end.convert(partial)
    np.testing.assert_allclose(infer(partial), X * 3.0)
    assert reports == [(1.0, 1, 1)]


def test_core_reads_models_with_its_conversion_extensions(tmp_path):
    path = tmp_path / "custom.onnx"
    path.write_bytes(custom_model(scale=0.5).getvalue())
    core = qx.Core()
    core.add_extension(ConversionExtension("MyOp", scale_by_attribute))  # called without the caller's GIL
    np.testing.assert_allclose(infer(core.read_model(path)), X * 0.5)


def test_progress_reports_every_node_in_order():
    relu = helper.make_node("Relu", ["x"], ["x1"], name="relu")
    reports, converted = [], []

    def converter(ctx):
        converted.append(len(reports))  # the nodes reported before this one
        return scale_by_attribute(ctx)

    convert(custom_model([relu], scale=1.0), ProgressReporterExtension(lambda *r: reports.append(r)),
            ConversionExtension("MyOp", converter))
    assert reports == [(float(np.float32(0.5)), 2, 1), (1.0, 2, 2)]
    assert converted == [1]


def test_progress_reporter_calls():
    reports = []
    reporter = ProgressReporterExtension(lambda *r: reports.append(r))
    reporter.report_progress(0.1, 10, 1)
    assert reports == [(0.10000000149011612, 10, 1)] and type(reports[0][1]) is int
    with pytest.raises(TypeError):
        reporter.report_progress(0.5, -1, 0)
    ProgressReporterExtension().report_progress(0.5, 1, 1)  # no callback: nothing happens
    ProgressReporterExtension(None).report_progress(0.5, 1, 1)
    assert ProgressReporterExtension.__doc__ == "An extension class intented to use as progress reporting utility"


def test_telemetry_receives_conversion_events_and_errors():
    messages = []
    telemetry = TelemetryExtension("conversion", lambda *e: messages.append(("event",) + e),
                                   lambda *e: messages.append(("error",) + e), lambda *e: None)
    relu = helper.make_node("Relu", ["x"], ["x1"], name="relu")
    convert(custom_model([relu], scale=1.0), telemetry, ConversionExtension("MyOp", scale_by_attribute))
    assert messages == [("event", "conversion", "op_count", "onnx_Relu", 1),
                        ("event", "conversion", "op_count", "onnx_com.example.MyOp", 1)]
    messages.clear()
    with pytest.raises(OpConversionFailure):
        convert(custom_model(), telemetry)
    [(kind, category, text)] = messages
    assert (kind, category) == ("error", "conversion") and "com.example.MyOp" in text


def test_telemetry_calls():
    messages = []
    telemetry = TelemetryExtension("cat", lambda *e: messages.append(e), None, lambda *e: messages.append(e))
    telemetry.send_event("action", "label", 7)
    telemetry.send_error("lost")  # no error callback: nothing happens
    telemetry.send_stack_trace("trace")
    assert messages == [("cat", "action", "label", 7), ("cat", "trace")]


def test_decoder_transformations_run_when_a_model_is_normalized():
    seen = []

    def rename(name):
        seen.append(name)
        return "renamed"

    front_end = FrontEndManager().load_by_framework("onnx")
    front_end.add_extension(_testing.decoder_transformation(rename))
    front_end.add_extension(ConversionExtension("MyOp", scale_by_attribute))
    input_model = front_end.load(custom_model(scale=1.0))
    assert front_end.convert(input_model).get_friendly_name() == "renamed"
    partial = front_end.convert_partially(input_model)
    front_end.normalize(partial)
    assert seen == ["custom", "custom"]


def test_extensions_are_released_with_the_front_end():
    class Converter:
        def __call__(self, ctx):
            return scale_by_attribute(ctx)

    class Callback:
        def __call__(self, *args):
            pass

    converter, progress, event = Converter(), Callback(), Callback()
    refs = [weakref.ref(converter), weakref.ref(progress), weakref.ref(event)]
    front_end = FrontEndManager().load_by_framework("onnx")
    front_end.add_extension([ConversionExtension("MyOp", converter), ProgressReporterExtension(progress),
                             TelemetryExtension("c", event, event, event)])
    front_end.convert(front_end.load(custom_model(scale=1.0)))
    del converter, progress, event
    gc.collect()
    assert all(ref() is not None for ref in refs)
    del front_end
    gc.collect()
    assert all(ref() is None for ref in refs)


def test_constant_inputs_of_the_context():
    weights = numpy_helper.from_array(np.array([1.0, 2.0, 3.0], np.float32), "w")
    model = ox.node_model("MyOp", [ox.value("x", [2, 3])], [ox.value("y", [2, 3])], [weights], opset=None,
                          name="mine", domain="com.example")
    seen = {}

    def converter(ctx):
        seen["w"] = ctx.get_values_from_const_input(1)
        seen["w as int"] = ctx.get_values_from_const_input(1, dtype=int)
        seen["x"] = ctx.get_values_from_const_input(0, 7)
        return [ctx.get_input(0)]

    convert(io.BytesIO(model.SerializeToString()), ConversionExtension("MyOp", converter))
    assert seen == {"w": [1.0, 2.0, 3.0], "w as int": [1, 2, 3], "x": None}


class TypeSubclass(_pyquorvix.Type):
    pass


def attribute(name, values=None, samples=None, **kwargs):
    """get_attribute over a fixed context holding `values` (Python values) and `samples`."""
    out = {}
    extension = ConversionExtension("Op", lambda ctx: out.update(v=ctx.get_attribute(name, **kwargs)) or [])
    _testing.run_conversion(extension, "Op", {}, values or {}, samples or {})
    return out["v"]


@pytest.mark.parametrize("name, values, samples, kwargs, expected", [
    ("a", {"a": 3}, {}, {}, 3),
    ("a", {"a": 3}, {}, {"dtype": float}, 3.0),
    ("a", {"a": [1, 2]}, {}, {"dtype": str}, ["1", "2"]),
    ("a", {"a": 0.5}, {}, {}, 0.5),
    ("a", {"a": "float32"}, {}, {"dtype": _pyquorvix.Type}, qx.Type.f32),  # a text is handed to Type
    ("a", {"a": qx.Type.i8}, {}, {}, qx.Type.i8),
    ("a", {"a": [qx.PartialShape([1, 2])]}, {}, {}, [qx.PartialShape([1, 2])]),
    ("a", {"a": ["x", "y"]}, {}, {}, ["x", "y"]),
    ("a", {"a": [True, False]}, {}, {}, [True, False]),
    ("a", {}, {"a": "int32_3"}, {}, 3),
    ("a", {}, {"a": "uint64_2_63"}, {"default_value": 5}, 5),  # outside the table
    ("a", {"a": 3}, {}, {"dtype": lambda v: None, "default_value": 5}, 5),
    ("nope", {}, {}, {"default_value": 5}, 5),
])
def test_node_context_get_attribute(name, values, samples, kwargs, expected):
    assert attribute(name, values, samples, **kwargs) == expected


def test_node_context_get_attribute_failures():
    with pytest.raises(GeneralFailure, match="Attribute nope can't be converted to defined types."):
        attribute("nope")
    with pytest.raises(GeneralFailure, match="Attribute a can't be converted"):
        attribute("a", {"a": 3}, dtype=lambda v: None)
    with pytest.raises(ZeroDivisionError):
        attribute("a", {"a": [1, 0]}, dtype=lambda v: 1 / v)
    # A subclass of Type is an ordinary callable, not the Type rule.
    with pytest.raises(TypeError):
        attribute("a", {"a": 3}, dtype=TypeSubclass)


def split_ports():
    return {"X": [Parameter(qx.Type.f32, qx.PartialShape([4])).output(0)],
            "Axis": [Constant(np.array(0, np.int64)).output(0)]}


def test_named_op_extension_groups_outputs_by_name():
    ports = split_ports()
    extension = OpExtension("opset1::Split", "MySplit", ["Missing", "X", "Axis"], ["a", "b"], {}, {"num_splits": 2})
    result = _testing.run_conversion(extension, "MySplit", ports, {}, {})
    assert sorted(result) == ["a", "b"]
    assert [str(result[k][0].get_partial_shape()) for k in "ab"] == ["[2]", "[2]"]
    same = _testing.run_conversion(OpExtension("opset1::Split", "MySplit", ["X", "Axis"], ["y", "y"], {},
                                               {"num_splits": 2}), "MySplit", ports, {}, {})
    assert [o.get_index() for o in same["y"]] == [0, 1]
    with pytest.raises(RuntimeError, match="each output should has a name, names number: 3, output size: 2"):
        _testing.run_conversion(OpExtension("opset1::Split", "MySplit", ["X", "Axis"], ["a", "b", "c"], {},
                                            {"num_splits": 2}), "MySplit", ports, {}, {})


@pytest.mark.parametrize("target, message", [
    ("opset8:Abs", "expected: \nopsetN::OpName"),
    ("opset8.Abs.x", "expected: \nopsetN::OpName"),
    ("opset8::Abs::x", "expected: \nopsetN::OpName"),
    ("opset8:Abs:", "expected:opsetN::OpName or opsetN.OpName or OpName. Provided operation format: opset8:Abs:"),
    ("opset99.Abs", "Unsupported opset name: opset99"),
    ("opset8.NoSuchOp", "doesn't contain operation with name NoSuchOp"),
    ("opset8::", "doesn't contain operation with name \n"),
])
def test_target_name_resolution_failures(target, message):
    ports = {"": [Parameter(qx.Type.f32, qx.PartialShape([4])).output(0)]}
    with pytest.raises(GeneralFailure, match=message.replace(".", r"\.")):
        _testing.run_conversion(OpExtension(target, "Op"), "Op", ports, {}, {})


def test_form_one_takes_the_opset_from_the_framework_type_name():
    with pytest.raises(GeneralFailure, match="Unsupported opset name: aten"):
        _testing.run_conversion(OpExtension("aten.relu"), "aten.relu", {}, {}, {})


def test_classes():
    extension = ConversionExtension("MyOp", lambda ctx: [])
    assert isinstance(extension, (_pyquorvix._ConversionExtension, _pyquorvix.ConversionExtensionBase, qx.Extension))
    assert issubclass(OpExtension, _pyquorvix._ConversionExtension)
    for cls in (ProgressReporterExtension, TelemetryExtension, DecoderTransformationExtension):
        assert issubclass(cls, qx.Extension)
    for cls in (_pyquorvix.ConversionExtensionBase, _pyquorvix._ConversionExtension, DecoderTransformationExtension,
                NodeContext, _pyquorvix._IDecoder):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        ConversionExtension("MyOp", 5)
    with pytest.raises(TypeError):
        OpExtension("Elu", "MyOp", {"alpha": 1})  # a name map of str to str only
    extension.note = "instances take attributes"


def test_decoders_are_held_as_decoders():
    decoder = _testing.native_decoder()
    assert isinstance(decoder, _pyquorvix._IDecoder)
    assert "qx::frontend::IDecoder" in _testing.held_type(decoder)
