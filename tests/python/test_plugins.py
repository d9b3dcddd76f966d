"""Device plugins and extension libraries loaded from shared libraries: the test device registered
under names of the tests' choosing (one by one or from an XML file), used, and unloaded; the test
extension library added so that its operations can be made and run."""

import os
import pathlib

import numpy as np
import pytest

import quorvix as qx

import fixture_libraries as fl

DEVICE_DESCRIPTION = "Quorvix test GPU (host memory)"


def sample():
    return np.random.default_rng(3).standard_normal((4, 8)).astype(np.float32)


def runs_right(compiled, mlp):
    x = sample()
    np.testing.assert_allclose(compiled(x)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)


def plugins_xml(path, *plugins):
    """Writes a plugins file listing (name, location, properties) entries."""
    entries = []
    for name, location, properties in plugins:
        items = "".join(f'<property key="{key}" value="{value}"/>' for key, value in properties.items())
        entries.append(f'<plugin name="{name}" location="{location}"><properties>{items}</properties></plugin>')
    path.write_text(f"<quorvix><plugins>{''.join(entries)}</plugins></quorvix>")
    return path


# --- registering and using a device ---------------------------------------------------------

@pytest.mark.parametrize("plugin", [str(fl.TEST_DEVICE), fl.TEST_DEVICE, os.fsencode(fl.TEST_DEVICE),
                                    "quorvix_test_device"], ids=["str", "Path", "bytes", "bare name"])
def test_a_registered_device_compiles_and_runs(mlp, plugin):
    core = qx.Core()
    assert core.available_devices == ["CPU"]
    core.register_plugin(plugin, "MYDEV")
    assert core.available_devices == ["CPU", "MYDEV.0", "MYDEV.1"]  # the test device offers two
    assert repr(core) == "<Core: available plugins[CPU, MYDEV.0, MYDEV.1]>"
    versions = core.get_versions("MYDEV")
    assert list(versions) == ["MYDEV"] and versions["MYDEV"].description == DEVICE_DESCRIPTION
    assert core.get_versions("MYDEV.0")["MYDEV"].build_number == "2026.1.0-test"
    assert core.get_property("MYDEV", "FULL_DEVICE_NAME") == DEVICE_DESCRIPTION
    compiled = core.compile_model(mlp.model, "MYDEV")
    assert compiled.get_property("EXECUTION_DEVICES") == ["MYDEV.0"]
    runs_right(compiled, mlp)
    request = compiled.create_infer_request()
    request.start_async({0: sample()})
    assert request.wait_for(fl.TIMEOUT_S * 1000)
    np.testing.assert_allclose(request.get_output_tensor().data, mlp.reference(sample()), rtol=1e-5, atol=1e-5)
    assert set(core.query_model(mlp.model, "MYDEV").values()) == {"MYDEV"}
    assert qx.Core().available_devices == ["CPU"]  # registered in that Core only


def test_registration_config_is_the_devices_settings(mlp):
    core = qx.Core()
    core.register_plugin(fl.TEST_DEVICE, "MYDEV", {"PERF_COUNT": True})
    assert core.get_property("MYDEV", "PERF_COUNT") is True
    assert core.compile_model(mlp.model, "MYDEV").get_property("PERF_COUNT") is True
    core.set_property("MYDEV", {"PERF_COUNT": False})
    assert core.compile_model(mlp.model, "MYDEV").get_property("PERF_COUNT") is False


@pytest.mark.parametrize("name, message", [
    ("", "A device name must not be empty nor contain '.' or ':'"),
    ("MY.DEV", "A device name must not be empty nor contain '.' or ':'"),
    ("MY:DEV", "A device name must not be empty nor contain '.' or ':'"),
    ("CPU", "Device 'CPU' is built in"),
    ("AUTO", "Device 'AUTO' is built in"),
    ("MYDEV", "Device 'MYDEV' is already registered"),
])
def test_device_names_that_cannot_be_registered(name, message):
    core = qx.Core()
    core.register_plugin(fl.TEST_DEVICE, "MYDEV")
    with pytest.raises(RuntimeError, match=message):
        core.register_plugin(fl.TEST_DEVICE, name)


@pytest.mark.parametrize("plugin, message", [
    ("/nonexistent/libplugin.so", "Cannot load the library '/nonexistent/libplugin.so'"),
    ("no_such_plugin", "Cannot load the library 'libno_such_plugin.so'"),
    (str(fl.TEST_EXTENSION), "has no entry point 'create_plugin_engine'"),
])
def test_a_plugin_that_does_not_load_offers_no_device(mlp, plugin, message):
    core = qx.Core()
    core.register_plugin(plugin, "BROKEN")  # loaded on first use
    assert core.available_devices == ["CPU"]
    for use in (lambda: core.compile_model(mlp.model, "BROKEN"), lambda: core.get_versions("BROKEN")):
        with pytest.raises(RuntimeError, match=message):
            use()
    with pytest.raises(RuntimeError, match="Device 'NOPE' is not registered in this Core; the devices are: CPU, BROKEN"):
        core.compile_model(mlp.model, "NOPE")


def test_a_relative_path_is_fixed_when_registered(mlp, tmp_path, monkeypatch):
    (tmp_path / "plugins").mkdir()
    (tmp_path / "plugins" / "libmydev.so").symlink_to(fl.TEST_DEVICE)
    monkeypatch.chdir(tmp_path)
    core = qx.Core()
    core.register_plugin("plugins/libmydev.so", "MYDEV")
    core.register_plugin("libmydev.so", "SEARCHED")  # no directory, not here: for the loader to search
    monkeypatch.chdir(tmp_path / "plugins")
    runs_right(core.compile_model(mlp.model, "MYDEV"), mlp)
    with pytest.raises(RuntimeError, match="Cannot load the library 'libmydev.so'"):
        core.compile_model(mlp.model, "SEARCHED")


# --- plugins files --------------------------------------------------------------------------

def test_plugins_file_registers_its_devices(mlp, tmp_path, monkeypatch):
    (tmp_path / "libbeside.so").symlink_to(fl.TEST_DEVICE)
    xml = plugins_xml(tmp_path / "plugins.xml",
                      ("BESIDE", "libbeside.so", {"PERF_COUNT": "YES"}),  # relative to the file
                      ("BYNAME", "quorvix_test_device", {}),  # a name, beside the package's library
                      ("ABSOLUTE", fl.TEST_DEVICE, {}))
    monkeypatch.chdir(tmp_path)

    def registered_from_a_relative_path():
        core = qx.Core()
        core.register_plugins("plugins.xml")
        return core

    for make in (lambda: qx.Core(xml), lambda: qx.Core(str(xml)), registered_from_a_relative_path):
        core = make()
        assert core.available_devices == ["CPU"] + [f"{name}.{id}" for name in ("BESIDE", "BYNAME", "ABSOLUTE")
                                                     for id in "01"]
        assert core.get_property("BESIDE", "PERF_COUNT") is True
        assert core.get_property("BYNAME", "PERF_COUNT") is False
        compiled = core.compile_model(mlp.model, "BESIDE")
        assert compiled.get_property("PERF_COUNT") is True
        runs_right(compiled, mlp)


@pytest.mark.parametrize("text, message", [
    ("<quorvix><plugins><plugin name='X'", "Cannot read the plugins file"),
    ("<plugins><plugin name='X' location='x.so'/></plugins>", "has no <quorvix><plugins> element"),
    ("<quorvix><plugins><plugin name='X'/></plugins></quorvix>", "Each <plugin> of the plugins file"),
    ("<quorvix><plugins><plugin name='CPU' location='x.so'/></plugins></quorvix>", "Device 'CPU' is built in"),
])
def test_plugins_files_that_are_refused(tmp_path, text, message):
    xml = tmp_path / "plugins.xml"
    xml.write_text(text)
    with pytest.raises(RuntimeError, match=message):
        qx.Core().register_plugins(xml)


def test_an_empty_plugins_file_registers_nothing(tmp_path):
    core = qx.Core()
    core.register_plugins(plugins_xml(tmp_path / "plugins.xml"))
    assert core.available_devices == ["CPU"]


# --- unloading ------------------------------------------------------------------------------

def test_unload_plugin(mlp):
    core = qx.Core()
    core.register_plugin(fl.TEST_DEVICE, "MYDEV")
    for device in ("MYDEV", "CPU", "NOPE"):  # none of them used by this Core yet
        with pytest.raises(RuntimeError, match=f"Cannot unload device '{device}': this Core has not loaded its plugin"):
            core.unload_plugin(device)
    compiled = core.compile_model(mlp.model, "MYDEV")
    core.unload_plugin("MYDEV")
    with pytest.raises(RuntimeError, match="Cannot unload device 'MYDEV'"):
        core.unload_plugin("MYDEV")
    runs_right(compiled, mlp)  # what was compiled keeps its device
    assert core.available_devices == ["CPU", "MYDEV.0", "MYDEV.1"]  # still registered: loaded again on use
    runs_right(core.compile_model(mlp.model, "MYDEV"), mlp)
    core.unload_plugin("MYDEV.0")
    core.compile_model(mlp.model, "CPU")
    core.unload_plugin("CPU")
    runs_right(core.compile_model(mlp.model, "CPU"), mlp)


# --- extension libraries --------------------------------------------------------------------

def sleeping_and_failing_ir(tmp_path):
    """IR files of x -> Sleep -> Abs and of x -> Fail, built with the library's extensions."""
    factory = qx.NodeFactory()
    factory.add_extension(str(fl.TEST_EXTENSION))
    x = qx.op.Parameter(qx.Type.f32, qx.PartialShape([3]))
    sleep = factory.create("Sleep", [x.output(0)], {"milliseconds": 1})
    absolute = factory.create("Abs", [sleep.output(0)], {})
    fail = factory.create("Fail", [x.output(0)], {"message": "stops here"})
    paths = []
    for name, output in (("sleep", absolute.output(0)), ("fail", fail.output(0))):
        paths.append(tmp_path / f"{name}.xml")
        qx.serialize(qx.Model([output], [x], name), paths[-1], tmp_path / f"{name}.bin")
    return paths


@pytest.mark.parametrize("form", [str, pathlib.Path, lambda path: str(path).encode()])
def test_add_extension_makes_the_librarys_operations_readable(tmp_path, form):
    sleep_xml, fail_xml = sleeping_and_failing_ir(tmp_path)
    core = qx.Core()
    with pytest.raises(RuntimeError, match="no operation of type 'Sleep' in version 'testing'"):
        core.read_model(sleep_xml)
    core.add_extension(form(fl.TEST_EXTENSION))
    model = core.read_model(sleep_xml)
    sleep = [node for node in model.get_ordered_ops() if node.get_type_name() == "Sleep"][0]
    assert sleep.get_attributes() == {"milliseconds": 1}
    result = core.compile_model(model, "CPU")(np.array([1, -2, 3], np.float32))[0]
    assert result.tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(RuntimeError, match="stops here"):
        core.compile_model(core.read_model(fail_xml), "CPU")(np.zeros(3, np.float32))


@pytest.mark.parametrize("library, message", [
    (fl.TEST_DEVICE, "GetProcAddress cannot locate method 'create_extensions': "),
    ("/nonexistent/libextension.so", 'Cannot load library "/nonexistent/libextension.so": '),
])
def test_add_extension_refuses_libraries_without_extensions(library, message):
    with pytest.raises(RuntimeError, match=message):
        qx.Core().add_extension(library)
