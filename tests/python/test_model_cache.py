"""The model cache: with CACHE_DIR, a compiled model is exported into the directory and the next
compilation of the same model imports it; encryption callbacks written in Python transform the
blob on its way into and out of the directory."""

import io
import threading

import numpy as np
import pytest

import quorvix as qx
import quorvix.properties as props

import fixture_libraries as fl
import runtime_models as rm


def sample(seed=0):
    return np.random.default_rng(seed).standard_normal((4, 8)).astype(np.float32)


def cached_files(directory):
    return sorted(path.name for path in directory.iterdir())


def exported(compiled):
    stream = io.BytesIO()
    compiled.export_model(stream)
    return stream.getvalue()


def compile_twice(compile_once):
    """Compiles twice; returns both and checks that the second came from the cache."""
    first, second = compile_once(), compile_once()
    assert first.get_property("LOADED_FROM_CACHE") is False
    assert second.get_property("LOADED_FROM_CACHE") is True
    return first, second


class Recorder:
    """Encryption callbacks that reverse the bytes and record what they see and the thread."""

    def __init__(self):
        self.seen = {"encrypt": [], "decrypt": []}
        self.threads = set()

    def transform(self, name):
        def callback(blob):
            self.seen[name].append(blob)
            self.threads.add(threading.get_ident())
            return blob[::-1]
        return callback

    @property
    def callbacks(self):
        return [self.transform("encrypt"), self.transform("decrypt")]


# --- caching --------------------------------------------------------------------------------

@pytest.mark.parametrize("route", ["compile", "core", "core typed"])
def test_second_compilation_comes_from_the_cache(mlp, tmp_path, route):
    core = qx.Core()
    config = {"CACHE_DIR": str(tmp_path)}
    if route == "core":
        core.set_property(config)
        config = {}
    elif route == "core typed":
        core.set_property(props.cache_dir(str(tmp_path)))
        config = {}
    first, second = compile_twice(lambda: core.compile_model(mlp.model, "CPU", config))
    files = cached_files(tmp_path)
    assert len(files) == 1 and files[0].endswith(".blob")
    assert (tmp_path / files[0]).read_bytes() == exported(first)  # the export, stored as it is
    x = sample()
    np.testing.assert_array_equal(second(x)[0], first(x)[0])
    np.testing.assert_allclose(second(x)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)
    # A new Core finds it too, also through AUTO.
    on_auto = qx.Core().compile_model(mlp.model, "AUTO", {"CACHE_DIR": str(tmp_path)})
    assert on_auto.get_property("LOADED_FROM_CACHE") is True
    assert on_auto.get_property("EXECUTION_DEVICES") == ["CPU"]


def test_settings_and_models_have_their_own_entries(mlp, tmp_path):
    core = qx.Core()
    configs = [{}, {"PERF_COUNT": True}, {"PERFORMANCE_HINT": "THROUGHPUT", "NUM_STREAMS": 2}]
    for config in configs:
        compile_twice(lambda: core.compile_model(mlp.model, "CPU", {"CACHE_DIR": str(tmp_path), **config}))
    assert len(cached_files(tmp_path)) == len(configs)
    other = rm.mlp(seed=1)  # other weights: another entry, its own numbers
    _, second = compile_twice(lambda: core.compile_model(other.model, "CPU", {"CACHE_DIR": str(tmp_path)}))
    assert len(cached_files(tmp_path)) == len(configs) + 1
    x = sample()
    np.testing.assert_allclose(second(x)[0], other.reference(x), rtol=1e-5, atol=1e-5)


def test_a_cached_model_keeps_its_settings(mlp, tmp_path):
    core = qx.Core()
    config = {"CACHE_DIR": str(tmp_path / "nested" / "dir"), "PERF_COUNT": True,
              "PERFORMANCE_HINT": "THROUGHPUT", "NUM_STREAMS": 2}
    _, cached = compile_twice(lambda: core.compile_model(mlp.model, "CPU", config))
    assert cached.get_property("PERF_COUNT") is True
    assert cached.get_property("PERFORMANCE_HINT") == props.hint.PerformanceMode.THROUGHPUT
    assert cached.get_property("OPTIMAL_NUMBER_OF_INFER_REQUESTS") == 2
    request = cached.create_infer_request()
    request.infer({0: sample()})
    assert request.get_profiling_info()


def test_compiling_from_a_path_and_from_buffers_uses_the_cache(mlp, tmp_path):
    xml, weights = tmp_path / "model.xml", tmp_path / "model.bin"
    qx.serialize(mlp.model, str(xml), str(weights))
    cache = tmp_path / "cache"
    core = qx.Core()
    config = {"CACHE_DIR": str(cache)}
    _, from_path = compile_twice(lambda: core.compile_model(xml, "CPU", config))
    from_text = core.compile_model(xml.read_bytes(), "CPU", config, weights=weights.read_bytes())
    assert from_text.get_property("LOADED_FROM_CACHE") is True  # the same model, read from memory
    from_object = core.compile_model(core.read_model(xml), "CPU", config)
    assert from_object.get_property("LOADED_FROM_CACHE") is True
    assert len(cached_files(cache)) == 1
    x = sample()
    for compiled in (from_path, from_text, from_object):
        np.testing.assert_allclose(compiled(x)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("damage", [lambda blob: blob[:40], lambda blob: b"not a blob", lambda blob: b""])
def test_a_damaged_entry_is_compiled_again_and_replaced(mlp, tmp_path, damage):
    core = qx.Core()
    config = {"CACHE_DIR": str(tmp_path)}
    compile_twice(lambda: core.compile_model(mlp.model, "CPU", config))
    (entry,) = tmp_path.iterdir()
    entry.write_bytes(damage(entry.read_bytes()))
    compile_twice(lambda: core.compile_model(mlp.model, "CPU", config))
    x = sample()
    np.testing.assert_allclose(core.compile_model(mlp.model, "CPU", config)(x)[0], mlp.reference(x),
                               rtol=1e-5, atol=1e-5)


def test_a_cache_that_cannot_be_written_is_left_alone(mlp, tmp_path):
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("x")
    core = qx.Core()
    for _ in range(2):
        compiled = core.compile_model(mlp.model, "CPU", {"CACHE_DIR": str(not_a_directory)})
        assert compiled.get_property("LOADED_FROM_CACHE") is False
    assert not_a_directory.read_text() == "x"


def test_devices_that_do_not_export_compile_without_the_cache(mlp, tmp_path):
    core = fl.gpu_core()
    for _ in range(2):
        compiled = core.compile_model(mlp.model, "GPU", {"CACHE_DIR": str(tmp_path)})
        x = sample()
        np.testing.assert_allclose(compiled(x)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)
    assert cached_files(tmp_path) == []


def test_threads_compiling_at_once_share_one_entry(mlp, tmp_path):
    config = {"CACHE_DIR": str(tmp_path), "CACHE_ENCRYPTION_CALLBACKS": Recorder().callbacks}
    barrier = threading.Barrier(4, timeout=fl.TIMEOUT_S)
    results, errors = [], []

    def compile_and_run():
        try:
            barrier.wait()
            results.append(qx.Core().compile_model(mlp.model, "CPU", config)(sample())[0])
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=compile_and_run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(fl.TIMEOUT_S)
    assert not any(thread.is_alive() for thread in threads) and not errors
    for result in results:
        np.testing.assert_allclose(result, mlp.reference(sample()), rtol=1e-5, atol=1e-5)
    assert len(cached_files(tmp_path)) == 1  # no partial files left behind
    assert qx.Core().compile_model(mlp.model, "CPU", config).get_property("LOADED_FROM_CACHE") is True


# --- encryption callbacks -------------------------------------------------------------------

@pytest.mark.parametrize("route", ["compile", "core", "core typed"])
def test_encryption_callbacks_see_the_blob(mlp, tmp_path, route):
    recorder = Recorder()
    core = qx.Core()
    config = {"CACHE_DIR": str(tmp_path), "CACHE_ENCRYPTION_CALLBACKS": recorder.callbacks}
    if route == "core":
        core.set_property(config)
        config = {}
    elif route == "core typed":
        core.set_property(props.cache_dir(str(tmp_path)))
        core.set_property(props.cache_encryption_callbacks(tuple(recorder.callbacks)))
        config = {}
    first, second = compile_twice(lambda: core.compile_model(mlp.model, "CPU", config))
    blob = exported(first)
    assert recorder.seen["encrypt"] == [blob]  # written once, as the model's export
    (entry,) = tmp_path.iterdir()
    assert entry.read_bytes() == blob[::-1]  # what encrypt gave is what the directory holds
    assert recorder.seen["decrypt"] == [blob[::-1]]
    assert recorder.threads == {threading.get_ident()}  # the compiling thread, holding the GIL
    x = sample()
    np.testing.assert_array_equal(second(x)[0], first(x)[0])


def test_callbacks_may_return_bytearray(mlp, tmp_path):
    config = {"CACHE_DIR": str(tmp_path), "CACHE_ENCRYPTION_CALLBACKS": [bytearray, bytes]}
    compile_twice(lambda: qx.Core().compile_model(mlp.model, "CPU", config))


def test_a_decryption_that_does_not_restore_the_blob_means_compiling_again(mlp, tmp_path):
    core = qx.Core()
    encrypt = lambda blob: bytes(b ^ 0x5A for b in blob)  # noqa: E731
    config = {"CACHE_DIR": str(tmp_path), "CACHE_ENCRYPTION_CALLBACKS": [encrypt, encrypt]}
    compile_twice(lambda: core.compile_model(mlp.model, "CPU", config))
    config["CACHE_ENCRYPTION_CALLBACKS"] = [encrypt, bytes]  # reads the encrypted bytes as they are
    compiled = core.compile_model(mlp.model, "CPU", config)
    assert compiled.get_property("LOADED_FROM_CACHE") is False
    plain = {"CACHE_DIR": str(tmp_path)}  # and without callbacks, the same
    assert core.compile_model(mlp.model, "CPU", plain).get_property("LOADED_FROM_CACHE") is False
    assert core.compile_model(mlp.model, "CPU", plain).get_property("LOADED_FROM_CACHE") is True


class Refused(Exception):
    pass


def refuse(blob):
    raise Refused(f"refused {len(blob)} bytes")


@pytest.mark.parametrize("which", ["encrypt", "decrypt"])
def test_a_callback_that_raises_fails_the_compilation(mlp, tmp_path, which):
    core = qx.Core()
    if which == "decrypt":  # an entry to read
        compile_twice(lambda: core.compile_model(mlp.model, "CPU", {"CACHE_DIR": str(tmp_path)}))
    before = cached_files(tmp_path)
    callbacks = [refuse, bytes] if which == "encrypt" else [bytes, refuse]
    with pytest.raises(Refused, match=r"refused \d+ bytes"):
        core.compile_model(mlp.model, "CPU", {"CACHE_DIR": str(tmp_path), "CACHE_ENCRYPTION_CALLBACKS": callbacks})
    assert cached_files(tmp_path) == before


@pytest.mark.parametrize("result", [None, 5])
def test_a_callback_must_return_bytes_or_text(mlp, tmp_path, result):
    config = {"CACHE_DIR": str(tmp_path), "CACHE_ENCRYPTION_CALLBACKS": [lambda blob: result, bytes]}
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        qx.Core().compile_model(mlp.model, "CPU", config)


def test_encryption_callbacks_cannot_be_read_back():
    core = qx.Core()
    core.set_property({"CACHE_ENCRYPTION_CALLBACKS": [bytes, bytes]})
    with pytest.raises(RuntimeError, match="can be set but not read"):
        core.get_property("CACHE_ENCRYPTION_CALLBACKS")
    # The (name, value) form converts the list as any list, which callables cannot be.
    with pytest.raises(RuntimeError, match="Unsupported attribute type"):
        core.set_property(("CACHE_ENCRYPTION_CALLBACKS", [bytes, bytes]))


def folded_model():
    """x [4, 8] @ (A * 2) + b: the device folds A * 2 into a constant of its own."""
    rng = np.random.default_rng(7)
    a, b = rng.standard_normal((8, 64)).astype(np.float32), rng.standard_normal(64).astype(np.float32)
    x = rm.parameter((4, 8))
    doubled = rm.op("Multiply", [rm.const(a), rm.const(np.float32([2]))])
    y = rm.op("Add", [rm.op("MatMul", [x, doubled]), rm.const(b)])
    return rm.model([y], [x]), lambda v: v @ (a * 2) + b


def weights_bytes(model, tmp_path):
    qx.serialize(model, tmp_path / "w.xml", tmp_path / "w.bin")
    return (tmp_path / "w.bin").stat().st_size


@pytest.mark.parametrize("where", ["compile", "core"])
def test_cache_mode_decides_whether_the_weights_are_stored(mlp, tmp_path, where):
    sizes = {}
    for name, (model, reference) in {"mlp": (mlp.model, mlp.reference), "folded": folded_model()}.items():
        for mode in (props.CacheMode.OPTIMIZE_SPEED, props.CacheMode.OPTIMIZE_SIZE):
            directory = tmp_path / f"{name}-{mode.name}"
            core = qx.Core()
            config = {"CACHE_DIR": str(directory)}
            if where == "core":
                core.set_property(dict([props.cache_mode(mode)]))
            else:
                config["CACHE_MODE"] = mode.name
            _, second = compile_twice(lambda: core.compile_model(model, "CPU", config))
            x = sample()
            np.testing.assert_allclose(second(x)[0], reference(x), rtol=1e-5, atol=1e-5)
            [entry] = cached_files(directory)
            sizes[name, mode] = (directory / entry).stat().st_size
    # The weights the model holds are left out (a reference of 24 bytes each stands for them);
    # what the device made of them, A * 2, is kept.
    speed, size = props.CacheMode.OPTIMIZE_SPEED, props.CacheMode.OPTIMIZE_SIZE
    assert sizes["mlp", speed] - sizes["mlp", size] >= 0.75 * weights_bytes(mlp.model, tmp_path)
    assert sizes["folded", speed] - sizes["folded", size] >= 64 * 4 - 24 - 16  # one reference, two counts
    assert sizes["folded", size] >= 8 * 64 * 4
