import gc
import io
import os
import pathlib
import re

import numpy as np
import pytest

import quorvix as qx
from quorvix import _pyquorvix as native

import runtime_models as rm

CAST_ERROR = "Unable to cast Python instance of type"


@pytest.fixture(scope="module")
def ir(tmp_path_factory, mlp):
    """The MLP as IR files: (xml path, bin path, xml bytes, bin bytes)."""
    folder = tmp_path_factory.mktemp("ir")
    xml, weights = folder / "mlp.xml", folder / "mlp.bin"
    qx.serialize(mlp.model, xml, weights)
    return xml, weights, xml.read_bytes(), weights.read_bytes()


def assert_computes_mlp(core, model, mlp):
    x = np.random.default_rng(3).standard_normal(mlp.input_shape).astype(np.float32)
    result = core.compile_model(model, "CPU", {})(x)[0]
    np.testing.assert_allclose(result, mlp.reference(x), rtol=1e-5, atol=1e-5)


def test_class_repr_and_devices(core):
    assert native.Core.__doc__.startswith("quorvix.Core class represents Quorvix runtime Core entity.")
    assert core.available_devices == core.get_available_devices() == ["CPU"]
    assert repr(core) == repr(native.Core()) == "<Core: available plugins[CPU]>"

    class MyCore(native.Core):
        pass

    assert repr(MyCore()) == "<MyCore: available plugins[CPU]>"
    versions = core.get_versions("CPU")
    assert list(versions) == ["CPU"] and isinstance(versions["CPU"], qx.Version)


READ_FORMS = {
    "str path": lambda xml, bin_, xml_b, bin_b: (str(xml),),
    "pathlib path": lambda xml, bin_, xml_b, bin_b: (xml,),
    "paths of both": lambda xml, bin_, xml_b, bin_b: (str(xml), bin_),
    "bytes": lambda xml, bin_, xml_b, bin_b: (xml_b, bin_b),
    "str and Tensor": lambda xml, bin_, xml_b, bin_b: (xml_b.decode(), qx.Tensor(np.frombuffer(bin_b, np.uint8).copy())),
    "bytes and Tensor": lambda xml, bin_, xml_b, bin_b: (xml_b, qx.Tensor(np.frombuffer(bin_b, np.uint8).copy())),
    "BytesIO": lambda xml, bin_, xml_b, bin_b: (io.BytesIO(xml_b), io.BytesIO(bin_b)),
}


@pytest.mark.parametrize("form", READ_FORMS)
def test_read_model_forms(core, ir, mlp, form):
    model = core.read_model(*READ_FORMS[form](*ir))
    assert isinstance(model, qx.Model)
    assert_computes_mlp(core, model, mlp)


def test_read_model_streams(core, ir, mlp, tmp_path):
    _, _, xml_b, bin_b = ir
    model_stream, weights = io.BytesIO(xml_b), io.BytesIO(bin_b)
    model_stream.seek(0, io.SEEK_END)
    weights.seek(5)
    model = core.read_model(model_stream, weights, {"ignored": 1})  # the whole content, whatever the position
    assert model_stream.tell() == 0 and weights.tell() == 5
    assert_computes_mlp(core, model, mlp)
    # A model without weights reads from its text alone.
    qx.serialize(rm.two_in_two_out().model, tmp_path / "p.xml", tmp_path / "p.bin")
    text = (tmp_path / "p.xml").read_bytes()
    for args in [(text,), (io.BytesIO(text),), (io.BytesIO(text), None)]:
        assert [o.get_names() for o in core.read_model(*args).outputs] == [{"sum"}, {"product"}]


def test_read_model_errors(core, ir):
    xml, _, xml_b, _ = ir
    cases = [
        ((xml_b, None), TypeError, "Provided python object type <class 'bytes'> isn't supported as 'model' argument."),
        ((42,), TypeError, "Provided python object type <class 'int'> isn't supported as 'model' argument."),
        ((xml, io.BytesIO(b"")), RuntimeError, "does not exist"),
        ((io.BytesIO(b"not a model"),), RuntimeError, None),
        ((str(xml) + ".missing",), RuntimeError, None),
    ]
    for args, error, message in cases:
        with pytest.raises(error, match=None if message is None else re.escape(message)):
            core.read_model(*args)


def test_compile_model_forms(core, ir, mlp):
    xml, _, xml_b, bin_b = ir
    bound = mlp.model._Model__model
    x = np.random.default_rng(4).standard_normal(mlp.input_shape).astype(np.float32)
    expected = mlp.reference(x)
    forms = [
        lambda: native.Core.compile_model(core, bound, "CPU", {}),
        lambda: native.Core.compile_model(core, bound, {}),
        lambda: native.Core.compile_model(core, str(xml), "CPU", {}),
        lambda: native.Core.compile_model(core, xml, {}),
        lambda: native.Core.compile_model(core, xml_b.decode(), bin_b, "CPU", {}),
        lambda: native.Core.compile_model(core, xml_b, bin_b, "CPU", {}),
        lambda: core.compile_model(mlp.model),
        lambda: core.compile_model(xml_b.decode(), "CPU", weights=bin_b),
        lambda: qx.compile_model(mlp.model, "CPU"),
        lambda: qx.compile_model(str(xml)),
    ]
    for compile_ in forms:
        compiled = compile_()
        assert isinstance(compiled, native.CompiledModel)
        np.testing.assert_allclose(compiled.create_infer_request().infer({0: qx.Tensor(x)}, False, True)[
            compiled.output()], expected, rtol=1e-5, atol=1e-5)


def test_compile_model_errors(core, ir, mlp, tmp_path):
    _, _, xml_b, bin_b = ir
    qx.serialize(rm.two_in_two_out().model, tmp_path / "w.xml", tmp_path / "w.bin")
    # Weights None: an empty weights tensor, enough for a model without constants.
    native.Core.compile_model(core, (tmp_path / "w.xml").read_text(), None, "CPU", {})
    cases = [
        (lambda: native.Core.compile_model(core, xml_b, bytearray(bin_b), "CPU", {}), TypeError,
         "Object of type 'bytearray' is not an instance of 'bytes'"),
        (lambda: native.Core.compile_model(core, 42, bin_b, "CPU", {}), RuntimeError, CAST_ERROR),
        (lambda: native.Core.compile_model(core, mlp.model._Model__model, "CPU"), TypeError, "incompatible function"),
        (lambda: native.Core.compile_model(core, 3.5, "CPU", {}), RuntimeError, "does not exist"),
        (lambda: core.compile_model(mlp.model, "NOPE", {}), RuntimeError, None),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


def test_import_model_forms(core, mlp):
    compiled = core.compile_model(mlp.model, "CPU", {})
    x = np.random.default_rng(5).standard_normal(mlp.input_shape).astype(np.float32)
    expected = compiled(x)[0]
    blob = compiled.export_model().getvalue()
    stream = io.BytesIO(blob)
    stream.seek(7)
    for source in (blob, stream, qx.Tensor(np.frombuffer(blob, np.uint8).copy())):
        imported = core.import_model(source, "CPU", {})
        assert isinstance(imported, qx.CompiledModel)
        np.testing.assert_array_equal(imported(x)[0], expected)
    assert stream.tell() == 0
    with pytest.raises(TypeError, match="`model_stream` must be an io.BytesIO object or bytes but 42` provided"):
        native.Core.import_model(core, 42, "CPU", {})
    with pytest.raises(RuntimeError):
        core.import_model(b"", "CPU", {})
    with pytest.raises(RuntimeError):
        core.import_model(blob, "NOPE", {})


def test_query_model(core, mlp):
    supported = core.query_model(mlp.model, "CPU")
    ops = {node.get_friendly_name() for node in mlp.model.get_ordered_ops()}
    assert supported and set(supported) <= ops and set(supported.values()) == {"CPU"}
    assert native.Core.query_model(core, mlp.model._Model__model, "CPU") == supported


def test_properties(core):
    local = qx.Core()
    for set_ in (lambda: local.set_property("CPU", ("PERF_COUNT", True)),
                 lambda: local.set_property("CPU", ["PERF_COUNT", True]),
                 lambda: local.set_property("CPU", {"PERF_COUNT": True})):
        local.set_property("CPU", {"PERF_COUNT": False})
        set_()
        assert local.get_property("CPU", "PERF_COUNT") is True
        assert local.get_property("CPU", "PERF_COUNT", {}) is True
    local.set_property({"CACHE_DIR": ""})
    local.set_property(("CACHE_DIR", ""))
    assert local.get_property("CACHE_DIR") == ""
    assert "PERF_COUNT" in local.get_property("CPU", "SUPPORTED_PROPERTIES")
    with pytest.raises(TypeError):
        local.set_property("CPU", ("PERF_COUNT", True, 1))
    with pytest.raises(RuntimeError):
        local.get_property("CPU", "NO_SUCH_PROPERTY")


def test_extensions_and_plugins(core, tmp_path):
    local = qx.Core()
    local.add_extension(qx.Extension())
    local.add_extension([qx.Extension(), qx.Extension()])
    local.add_extension([])
    for path in ("/nonexistent/libext.so", pathlib.Path("/nonexistent/libext.so")):
        with pytest.raises(RuntimeError):
            local.add_extension(path)
    with pytest.raises(TypeError):
        local.add_extension(42)
    with pytest.raises(RuntimeError):
        local.unload_plugin("NOPE")
    with pytest.raises(RuntimeError):
        local.register_plugins(tmp_path / "missing.xml")


def test_compiled_model_does_not_depend_on_the_weight_bytes(core, ir, mlp):
    _, _, xml_b, bin_b = ir
    weights = bytes(bytearray(bin_b))
    compiled = native.Core.compile_model(core, xml_b, weights, "CPU", {})
    del weights
    gc.collect()
    clobber = [bytes(len(bin_b)) for _ in range(8)]  # likely to reuse the freed block
    x = np.random.default_rng(6).standard_normal(mlp.input_shape).astype(np.float32)
    result = compiled.create_infer_request().infer({0: qx.Tensor(x)}, False, True)[compiled.output()]
    np.testing.assert_allclose(result, mlp.reference(x), rtol=1e-5, atol=1e-5)
    del clobber


@pytest.mark.parametrize("key", ["NUM_STREAMS", "CACHE_DIR", "no such key"])
def test_read_model_refuses_keys_the_reader_does_not_take(tmp_path, key):
    qx.save_model(rm.mlp().model, tmp_path / "m.xml")
    with pytest.raises(RuntimeError, match=f"read_model does not support the property '{key}'; it takes: ENABLE_MMAP"):
        qx.Core().read_model(tmp_path / "m.xml", None, {key: "1"})


@pytest.mark.parametrize(("setting", "mapped"), [(None, True), (True, True), (False, False)])
def test_read_model_maps_the_weights_file_unless_told_not_to(tmp_path, setting, mapped):
    source = rm.mlp()
    qx.save_model(source.model, tmp_path / "mapped.xml", compress_to_fp16=False)
    local = qx.Core()
    config = {} if setting is None else {"ENABLE_MMAP": setting}
    model = local.read_model(tmp_path / "mapped.xml", None, config)
    maps = pathlib.Path("/proc/self/maps").read_text()
    assert (str(tmp_path / "mapped.bin") in maps) == mapped
    x = np.random.default_rng(0).standard_normal(source.input_shape).astype(np.float32)
    np.testing.assert_allclose(local.compile_model(model, "CPU", {}).infer_new_request({0: x})[0],
                               source.reference(x), rtol=1e-5, atol=1e-5)


def test_error_text_with_bytes_that_are_not_utf8_reaches_python_replaced():
    path = pathlib.Path(os.fsdecode(b"/nonexistent/\xff\xfe.xml"))
    with pytest.raises(RuntimeError, match="Cannot read the model: the file '/nonexistent/\ufffd\ufffd.xml' does not exist"):
        qx.Core().read_model(path)
