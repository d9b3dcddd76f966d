"""NodeFactory.add_extension: extension objects, lists of them and extension libraries loaded
from a path, which stay loaded while anything made from them lives."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

import quorvix as qx

import fixture_libraries as fl


def parameter():
    return qx.op.Parameter(qx.Type.f32, qx.PartialShape([3]))


@pytest.mark.parametrize("form", [str, pathlib.Path, lambda path: str(path).encode()])
def test_library_operations_are_created_through_the_factory(form):
    factory = qx.NodeFactory()
    x = parameter()
    with pytest.raises(RuntimeError, match="Couldn't create operation: Sleep"):
        factory.create("Sleep", [x.output(0)], {})
    factory.add_extension(form(fl.TEST_EXTENSION))
    sleep = factory.create("Sleep", [x.output(0)], {"milliseconds": 3})
    assert (sleep.get_type_name(), sleep.get_attributes()) == ("Sleep", {"milliseconds": 3})
    assert sleep.get_output_partial_shape(0) == qx.PartialShape([3])
    with pytest.raises(RuntimeError, match="Couldn't create operation of type Sleep from an extension library as "
                                           "no inputs were provided. Currently NodeFactory doesn't support "
                                           "operations without inputs. Provide at least one input."):
        factory.create("Sleep")


def test_extensions_that_are_not_operation_extensions_are_skipped():
    factory = qx.NodeFactory()
    factory.add_extension(qx.Extension())
    factory.add_extension([qx.Extension(), qx.Extension()])
    assert factory.create("Relu", [parameter().output(0)], {}).get_type_name() == "Relu"


@pytest.mark.parametrize("path, message", [
    ("/nonexistent/libext.so", 'Cannot load library "/nonexistent/libext.so": '),
    (fl.TEST_DEVICE, "GetProcAddress cannot locate method 'create_extensions': "),
])
def test_libraries_that_give_no_extensions_are_refused(path, message):
    with pytest.raises(RuntimeError, match=message) as error:
        qx.NodeFactory().add_extension(str(path))
    if "Cannot load" in message:
        assert str(error.value).endswith(f" from cwd: {pathlib.Path.cwd()}")


def test_a_relative_path_is_loaded_through_its_absolute_form(monkeypatch):
    monkeypatch.chdir(fl.PACKAGE_DIR)
    factory = qx.NodeFactory()
    factory.add_extension(fl.TEST_EXTENSION.name)
    assert factory.create("Gate", [parameter().output(0)], {}).get_type_name() == "Gate"


def test_paths_of_other_types_are_refused():
    with pytest.raises(RuntimeError, match="Path: '42'"):
        qx.NodeFactory().add_extension(42)


# Runs where nothing else loaded the library, and reports whether it is mapped at each step.
LIFETIME_SCRIPT = textwrap.dedent("""
    import gc, sys
    import quorvix as qx

    library = sys.argv[1]

    def mapped():
        with open("/proc/self/maps") as maps:
            return library in maps.read()

    steps = [("start", mapped())]
    factory = qx.NodeFactory()
    factory.add_extension(library)
    steps.append(("added", mapped()))
    del factory
    gc.collect()
    steps.append(("factory dropped, no node made", mapped()))

    factory = qx.NodeFactory()
    factory.add_extension([])
    factory.add_extension(library)
    x = qx.op.Parameter(qx.Type.f32, qx.PartialShape([2]))
    node = factory.create("Sleep", [x.output(0)], {"milliseconds": 1})
    del factory
    gc.collect()
    steps.append(("factory dropped, node alive", mapped()))
    print(node.get_type_name(), node.get_output_partial_shape(0))
    for name, is_mapped in steps:
        print(name, is_mapped)
""")


def test_the_library_stays_loaded_while_its_nodes_live():
    run = subprocess.run([sys.executable, "-c", LIFETIME_SCRIPT, str(fl.TEST_EXTENSION.resolve())],
                         capture_output=True, text=True, timeout=fl.TIMEOUT_S * 4)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "Sleep [2]",
        "start False",
        "added True",
        "factory dropped, no node made False",
        "factory dropped, node alive True",
    ]
