"""Runtime properties end to end: every key the CPU device supports, set through the typed
property functions and read back; refusals; what compiled models report; and the effects the
settings have on streams, requests, profiling and device routing."""

import os
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import quorvix as qx
import quorvix.properties as props
from quorvix.properties import device, hint, log, streams, zorlan_auto, zorlan_cpu

import fixture_libraries as fl

MODES = hint.PerformanceMode

# Every writable key of the CPU device through its property function, with a value other than
# the default and what get_property answers after it was set. The device answers the threads it
# runs, at most the cores the process may use (taskset), hence one thread.
WRITABLE = [
    (props.enable_profiling, True, True),
    (props.num_streams, streams.Num(3), 3),
    (props.inference_num_threads, 1, 1),
    (props.compilation_num_threads, 2, 2),
    (hint.performance_mode, MODES.THROUGHPUT, MODES.THROUGHPUT),
    (hint.num_requests, 5, 5),
    (hint.inference_precision, qx.Type.bf16, qx.Type.bf16),
    (hint.execution_mode, hint.ExecutionMode.ACCURACY, hint.ExecutionMode.ACCURACY),
    (hint.model_priority, hint.Priority.HIGH, hint.Priority.HIGH),
    (hint.enable_cpu_pinning, True, True),
    (hint.enable_cpu_reservation, True, True),
    (hint.enable_hyper_threading, False, False),
    (hint.scheduling_core_type, hint.SchedulingCoreType.PCORE_ONLY, hint.SchedulingCoreType.PCORE_ONLY),
    (hint.model_distribution_policy, {hint.ModelDistributionPolicy.PIPELINE_PARALLEL},
     {hint.ModelDistributionPolicy.PIPELINE_PARALLEL}),
    (hint.dynamic_quantization_group_size, 64, 64),
    (hint.kv_cache_precision, qx.Type.u8, qx.Type.u8),
    (props.key_cache_precision, qx.Type.u8, qx.Type.u8),
    (props.value_cache_precision, qx.Type.u4, qx.Type.u4),
    (props.key_cache_group_size, 16, 16),
    (props.value_cache_group_size, 8, 8),
    (log.level, log.Level.DEBUG, log.Level.DEBUG),
    (zorlan_cpu.denormals_optimization, True, True),
    (zorlan_cpu.sparse_weights_decompression_rate, 0.5, 0.5),
    (zorlan_cpu.kvt_partitioner, zorlan_cpu.KvtPartitioner.STATIC, zorlan_cpu.KvtPartitioner.STATIC),
]

# Values given as plain Python values or their text, in a dictionary.
PLAIN = [
    ("PERF_COUNT", "YES", True),
    ("NUM_STREAMS", 2, 2),
    ("NUM_STREAMS", "4", 4),
    ("PERFORMANCE_HINT", "CUMULATIVE_THROUGHPUT", MODES.CUMULATIVE_THROUGHPUT),
    ("PERFORMANCE_HINT", MODES.THROUGHPUT, MODES.THROUGHPUT),
    ("INFERENCE_PRECISION_HINT", "bf16", qx.Type.bf16),
    ("INFERENCE_PRECISION_HINT", qx.Type.f16, qx.Type.f16),
    ("MODEL_DISTRIBUTION_POLICY", "TENSOR_PARALLEL", {hint.ModelDistributionPolicy.TENSOR_PARALLEL}),
    ("MODEL_DISTRIBUTION_POLICY", ["PIPELINE_PARALLEL"], {hint.ModelDistributionPolicy.PIPELINE_PARALLEL}),
    ("MODEL_DISTRIBUTION_POLICY", set(), set()),
    ("MODEL_DISTRIBUTION_POLICY", [], set()),
    ("LOG_LEVEL", "LOG_INFO", log.Level.INFO),
    ("KVT_PARTITIONER", "STATIC", zorlan_cpu.KvtPartitioner.STATIC),
]

# Values the device cannot read, with a part of its explanation.
BAD_VALUES = [
    ("PERFORMANCE_HINT", "FAST", "Unsupported performance mode: FAST"),
    ("NUM_STREAMS", -3, "expected a number of streams (-1 AUTO, -2 NUMA) in the range [-2, 2147483647], got -3"),
    ("NUM_STREAMS", 2**31, "in the range [-2, 2147483647], got 2147483648"),
    ("NUM_STREAMS", "many", "Could not read number of streams from str: many"),
    ("INFERENCE_NUM_THREADS", -1, "expected a count in the range [0, 2147483647], got -1"),
    # Values past the property's type are refused, never wrapped around.
    ("INFERENCE_NUM_THREADS", 2**32 + 1, "expected a count in the range [0, 2147483647], got 4294967297"),
    ("INFERENCE_NUM_THREADS", 2**40, "in the range [0, 2147483647], got 1099511627776"),
    ("PERFORMANCE_HINT_NUM_REQUESTS", 2**32, "expected a count in the range [0, 4294967295], got 4294967296"),
    ("PERF_COUNT", "maybe", "Could not convert to bool"),
    ("DEVICE_ID", "1", "the CPU device has the one id 0, not 1"),
    ("INFERENCE_PRECISION_HINT", "f77", "Unrecognized element type name: 'f77'"),
]

# The submodules whose keys belong to one other device.
FOREIGN_SUBMODULES = {"zorlan_gpu": "GPU", "zorlan_npu": "NPU", "zorlan_auto": "AUTO"}


def property_keys(module=props.__dict__, path=""):
    """(dotted path, key) of every property function of the submodule and its submodules."""
    keys = []
    for name, item in sorted(module.items()):
        if name.startswith("_"):
            continue
        if isinstance(item, types.ModuleType) and item.__name__.startswith("quorvix"):
            keys += property_keys(vars(item), f"{path}{name}.")
        elif callable(item) and not isinstance(item, type):
            try:
                key = item()
            except TypeError:
                continue  # takes arguments only (cache_encryption_callbacks)
            keys.append((path + name, key))
    return keys


def supported(core, mode):
    return sorted(k for k, m in core.get_property("CPU", "SUPPORTED_PROPERTIES").items() if m == mode)


def sample(shape=(4, 8), seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


# --- keys and values ------------------------------------------------------------------------

def test_the_table_covers_every_writable_key_of_the_cpu_device():
    # DEVICE_ID has one value only on this device (see the device id tests).
    assert sorted([function() for function, _, _ in WRITABLE] + ["DEVICE_ID"]) == supported(qx.Core(), "RW")


@pytest.mark.parametrize("function, value, expected", WRITABLE, ids=[f() for f, _, _ in WRITABLE])
@pytest.mark.parametrize("form", ["pair", "dict", "global"])
def test_typed_values_round_trip(function, value, expected, form):
    core = qx.Core()
    key = function()
    before = core.get_property("CPU", key)
    assert before != expected
    pair = function(value)
    assert pair[0] == key and isinstance(pair[1], qx.QXAny)
    {"pair": lambda: core.set_property("CPU", pair),
     "dict": lambda: core.set_property("CPU", dict([pair])),
     "global": lambda: core.set_property(pair)}[form]()
    got = core.get_property("CPU", key)
    assert got == expected and type(got) is type(expected)
    assert qx.Core().get_property("CPU", key) == before  # each Core keeps its own settings


@pytest.mark.parametrize("key, value, expected", PLAIN)
def test_plain_values_and_their_text(key, value, expected):
    core = qx.Core()
    core.set_property("CPU", {key: value})
    got = core.get_property("CPU", key)
    assert got == expected and type(got) is type(expected)


def test_every_value_read_can_be_written_back():
    core = qx.Core()
    for key in supported(core, "RW"):
        value = core.get_property("CPU", key)
        assert getattr(value, "name", key) != "???", key  # an enum answer is one of its members
        core.set_property("CPU", {key: value})
        assert core.get_property("CPU", key) == value, key


def test_the_streams_submodule_takes_a_plain_count():
    core = qx.Core()
    core.set_property("CPU", streams.num(2))
    assert core.get_property("CPU", streams.num()) == 2
    core.set_property("CPU", streams.num(streams.Num.AUTO))
    assert core.get_property("CPU", "NUM_STREAMS") == 1  # AUTO for latency: one stream


def test_read_only_keys_answer_and_refuse_writes():
    core = qx.Core()
    read_only = supported(core, "RO")
    assert {"SUPPORTED_PROPERTIES", "AVAILABLE_DEVICES", "FULL_DEVICE_NAME",
            "OPTIMAL_NUMBER_OF_INFER_REQUESTS", "RANGE_FOR_STREAMS"} <= set(read_only)
    for key in read_only:
        value = core.get_property("CPU", key)
        for write in (lambda: core.set_property("CPU", {key: value}), lambda: core.set_property((key, value))):
            with pytest.raises(RuntimeError, match=f"'{key}' of the CPU device is read-only"):
                write()
    assert core.get_property("CPU", device.capabilities()) == ["FP32", "EXPORT_IMPORT"]
    low, high = core.get_property("CPU", props.range_for_streams())
    assert low == 1 <= high


def test_core_keys_are_answered_by_the_core():
    core = qx.Core()
    keys = core.get_property("SUPPORTED_PROPERTIES")
    assert keys["CACHE_DIR"] == "RW" and keys["CACHE_ENCRYPTION_CALLBACKS"] == "WO"
    core.set_property("CPU", dict([props.cache_mode(props.CacheMode.OPTIMIZE_SIZE)]))
    core.set_property(props.enable_mmap(False))
    for key, mode in keys.items():
        if mode == "WO":
            with pytest.raises(RuntimeError, match="can be set but not read"):
                core.get_property(key)
        else:
            assert core.get_property(key) == core.get_property("CPU", key)
    assert core.get_property("CACHE_MODE") == props.CacheMode.OPTIMIZE_SIZE
    assert core.get_property("ENABLE_MMAP") is False
    with pytest.raises(RuntimeError, match="The Core does not support the property 'PERF_COUNT'"):
        core.get_property("PERF_COUNT")


def test_keys_the_cpu_device_does_not_take_are_refused_by_name():
    core = qx.Core()
    taken = set(core.get_property("CPU", "SUPPORTED_PROPERTIES")) | set(core.get_property("SUPPORTED_PROPERTIES"))
    taken.add(device.properties())  # routed by the Core to the devices it names
    refused = [(path, key) for path, key in property_keys() if key not in taken]
    assert len(refused) > 40
    for path, key in refused:
        owner = FOREIGN_SUBMODULES.get(path.split(".")[0])
        if key == device.priorities():
            owner = "AUTO"
        expected = (f"The property '{key}' belongs to the {owner} device; the CPU device does not take it"
                    if owner else f"The CPU device does not support the property '{key}'")
        for call in (lambda: core.get_property("CPU", key), lambda: core.set_property("CPU", (key, 1))):
            with pytest.raises(RuntimeError) as error:
                call()
            assert expected in str(error.value), path


@pytest.mark.parametrize("key, value, message", BAD_VALUES)
def test_values_the_device_cannot_read(key, value, message):
    core = qx.Core()
    with pytest.raises(RuntimeError) as error:
        core.set_property("CPU", {key: value})
    assert f"Cannot read the value of the property '{key}' for the CPU device" in str(error.value)
    assert message in str(error.value)


def test_a_refused_entry_leaves_the_others_unset():
    core = qx.Core()
    with pytest.raises(RuntimeError, match="NPU_TURBO"):
        core.set_property("CPU", {"NUM_STREAMS": 2, "PERF_COUNT": True, "NPU_TURBO": True})
    assert core.get_property("CPU", "NUM_STREAMS") == 1
    assert core.get_property("CPU", "PERF_COUNT") is False


# The AUTO device's keys, given to it through their property functions.
AUTO_KEYS = [
    (device.priorities("GPU", "CPU"), "GPU,CPU,"),
    (zorlan_auto.device_bind_buffer(True), True),
    (zorlan_auto.enable_startup_fallback(False), False),
    (zorlan_auto.enable_runtime_fallback(False), False),
    (zorlan_auto.compile_for_all(True), True),
    (zorlan_auto.schedule_policy(zorlan_auto.SchedulePolicy.ROUND_ROBIN), zorlan_auto.SchedulePolicy.ROUND_ROBIN),
    (zorlan_auto.devices_utilization_threshold({"CPU": 50}), {"CPU": 50}),
    (zorlan_auto.perf_curve_table({"CPU": {10: 1.5}}), {"CPU": {10: 1.5}}),
    (zorlan_auto.low_power_device("CPU"), "CPU"),
]


@pytest.mark.parametrize("pair, expected", AUTO_KEYS, ids=[pair[0] for pair, _ in AUTO_KEYS])
def test_the_auto_device_takes_its_own_keys(pair, expected):
    core = qx.Core()
    core.set_property("AUTO", pair)
    assert core.get_property("AUTO", pair[0]) == expected
    assert core.get_property("AUTO", "SUPPORTED_PROPERTIES")[pair[0]] == "RW"


# --- compiled models ------------------------------------------------------------------------

def test_compiled_model_reports_its_properties(mlp):
    config = dict([hint.performance_mode(MODES.THROUGHPUT), hint.inference_precision(qx.Type.f32),
                   props.enable_profiling(True)])
    compiled = qx.Core().compile_model(mlp.model, "CPU", config)
    reported = compiled.get_property("SUPPORTED_PROPERTIES")
    assert set(reported.values()) == {"RO"}
    for key in ("NETWORK_NAME", "OPTIMAL_NUMBER_OF_INFER_REQUESTS", "EXECUTION_DEVICES", "LOADED_FROM_CACHE",
                "PERF_COUNT", "NUM_STREAMS", "INFERENCE_NUM_THREADS", "PERFORMANCE_HINT"):
        assert key in reported
    values = {key: compiled.get_property(key) for key in reported}  # every listed key answers
    assert values["NETWORK_NAME"] == "mlp"
    assert values["EXECUTION_DEVICES"] == ["CPU"]
    assert values["LOADED_FROM_CACHE"] is False and values["PERF_COUNT"] is True
    assert values["PERFORMANCE_HINT"] == MODES.THROUGHPUT
    assert values["OPTIMAL_NUMBER_OF_INFER_REQUESTS"] == values["NUM_STREAMS"] >= 1
    for key in ("PERF_COUNT", "NETWORK_NAME"):
        with pytest.raises(RuntimeError, match=key):
            compiled.set_property({key: values[key]})
    with pytest.raises(RuntimeError, match="NO_SUCH_KEY"):
        compiled.get_property("NO_SUCH_KEY")


# Settings -> the number of requests worth running at once (and of streams). Eight inference
# threads make the throughput cases independent of the machine.
REQUESTS = [
    ({}, 1),
    ({"PERFORMANCE_HINT": "THROUGHPUT", "INFERENCE_NUM_THREADS": 8}, 2),
    ({"PERFORMANCE_HINT": "THROUGHPUT", "INFERENCE_NUM_THREADS": 8, "PERFORMANCE_HINT_NUM_REQUESTS": 1}, 1),
    ({"PERFORMANCE_HINT": "THROUGHPUT", "INFERENCE_NUM_THREADS": 16, "PERFORMANCE_HINT_NUM_REQUESTS": 3}, 3),
    ({"PERFORMANCE_HINT": "LATENCY", "INFERENCE_NUM_THREADS": 8, "PERFORMANCE_HINT_NUM_REQUESTS": 4}, 1),
    ({"NUM_STREAMS": 3}, 3),
    ({"NUM_STREAMS": 3, "PERFORMANCE_HINT": "THROUGHPUT", "PERFORMANCE_HINT_NUM_REQUESTS": 1}, 3),
]


@pytest.mark.parametrize("config, requests", REQUESTS)
def test_hints_and_streams_set_the_optimal_number_of_requests(mlp, config, requests):
    core = qx.Core()
    compiled = core.compile_model(mlp.model, "CPU", config)
    assert compiled.get_property("OPTIMAL_NUMBER_OF_INFER_REQUESTS") == requests
    assert compiled.get_property("NUM_STREAMS") == requests
    assert core.get_property("CPU", "OPTIMAL_NUMBER_OF_INFER_REQUESTS", config) == requests
    core.set_property("CPU", config)  # the same as the Core's settings of the device
    assert core.get_property("CPU", "OPTIMAL_NUMBER_OF_INFER_REQUESTS") == requests
    from_settings = core.compile_model(mlp.model, "CPU")
    assert from_settings.get_property("OPTIMAL_NUMBER_OF_INFER_REQUESTS") == requests
    assert len(qx.AsyncInferQueue(from_settings, 0)) == requests


def test_inference_threads_are_accepted_and_reported(mlp):
    core = qx.Core()
    compiled = core.compile_model(mlp.model, "CPU", dict([props.inference_num_threads(2)]))
    assert compiled.get_property("INFERENCE_NUM_THREADS") == 2
    x = sample()
    np.testing.assert_allclose(compiled(x)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)
    core.set_property("CPU", {"INFERENCE_NUM_THREADS": 1})
    assert core.get_property("CPU", "INFERENCE_NUM_THREADS") == 1


# A process allowed two cores (as taskset or a container's cpuset allows) that asks for eight
# threads runs on two: more would take turns on the cores, each loop waiting for the last turn.
TWO_CORES = """
import os, sys
import numpy as np
cores = sorted(os.sched_getaffinity(0))[:2]
os.sched_setaffinity(0, cores)
import quorvix as qx
sys.path.insert(0, sys.argv[1])
import runtime_models as rm
net = rm.mlp()
compiled = qx.Core().compile_model(net.model, "CPU", {"INFERENCE_NUM_THREADS": 8, "PERFORMANCE_HINT": "LATENCY"})
x = np.random.default_rng(0).standard_normal(net.input_shape).astype(np.float32)
np.testing.assert_allclose(compiled(x)[0], net.reference(x), rtol=1e-5, atol=1e-5)
print(compiled.get_property("INFERENCE_NUM_THREADS"))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores")
def test_threads_above_the_cores_allowed_are_taken_down_to_them():
    run = subprocess.run([sys.executable, "-c", TWO_CORES, str(Path(__file__).parent)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) == 2


@pytest.mark.parametrize("route", ["compile", "device settings", "global settings"])
def test_profiling_records_follow_perf_count(mlp, route):
    core = qx.Core()
    config = {"PERF_COUNT": True}
    if route == "device settings":
        core.set_property("CPU", config)
    elif route == "global settings":
        core.set_property(config)
    profiled = core.compile_model(mlp.model, "CPU", config if route == "compile" else {})
    plain = qx.Core().compile_model(mlp.model, "CPU")
    assert profiled.get_property("PERF_COUNT") is True and plain.get_property("PERF_COUNT") is False
    records = {}
    for name, compiled in (("profiled", profiled), ("plain", plain)):
        request = compiled.create_infer_request()
        request.infer({0: sample()})
        records[name] = request.get_profiling_info()
    assert records["plain"] == []
    assert records["profiled"]
    ops = {node.get_friendly_name() for node in mlp.model.get_ordered_ops()}
    assert {record.node_name for record in records["profiled"]} <= ops
    assert any(record.node_type == "MatMul" for record in records["profiled"])


@pytest.mark.parametrize("device_name", ["AUTO", "AUTO:CPU", None])
def test_auto_runs_on_the_cpu(mlp, device_name):
    compiled = qx.Core().compile_model(mlp.model, device_name)
    assert compiled.get_property("EXECUTION_DEVICES") == ["CPU"]
    x = sample()
    np.testing.assert_allclose(compiled(x)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("typed", [False, True])
def test_device_properties_route_settings_to_their_device(mlp, typed):
    per_device = {"CPU": {"PERF_COUNT": True, "NUM_STREAMS": 2}, "NPU": {"NPU_TURBO": True}}
    config = dict([device.properties(per_device)]) if typed else {"DEVICE_PROPERTIES": per_device}
    # A compilation takes the entry of its device and leaves the others.
    compiled = qx.Core().compile_model(mlp.model, "AUTO", config)
    assert compiled.get_property("PERF_COUNT") is True and compiled.get_property("NUM_STREAMS") == 2
    # Settings go to every device named, which must be known.
    core = qx.Core()
    with pytest.raises(RuntimeError, match="Device 'NPU' is not registered in this Core"):
        core.set_property(config)
    # All or nothing: the CPU entry, checked before the unknown device, was not kept either, nor
    # a Core setting given with them.
    for write in (lambda: core.set_property("CPU", config),
                  lambda: core.set_property({"CACHE_DIR": "elsewhere", **config})):
        with pytest.raises(RuntimeError, match="Device 'NPU' is not registered in this Core"):
            write()
    assert core.get_property("CPU", "PERF_COUNT") is False and core.get_property("CPU", "NUM_STREAMS") != 2
    assert core.get_property("CACHE_DIR") == ""
    del per_device["NPU"]
    core.set_property(dict([device.properties(per_device)]) if typed else {"DEVICE_PROPERTIES": per_device})
    assert core.get_property("CPU", "PERF_COUNT") is True and core.get_property("CPU", "NUM_STREAMS") == 2
    with pytest.raises(RuntimeError, match="must map device names to maps of their properties"):
        core.set_property({"DEVICE_PROPERTIES": {"CPU": 1}})


def test_device_properties_reach_each_registered_device(mlp):
    core = fl.gpu_core()
    core.set_property({"DEVICE_PROPERTIES": {"CPU": {"NUM_STREAMS": 2}, "GPU": {"PERF_COUNT": True}}})
    assert core.get_property("GPU", "PERF_COUNT") is True and core.get_property("CPU", "PERF_COUNT") is False
    assert core.get_property("CPU", "NUM_STREAMS") == 2
    with pytest.raises(RuntimeError, match="The GPU test device does not support the property NUM_STREAMS"):
        core.set_property({"DEVICE_PROPERTIES": {"GPU": {"NUM_STREAMS": 2}}})
    config = {"MULTI_DEVICE_PRIORITIES": "GPU,CPU",
              "DEVICE_PROPERTIES": {"GPU": {"PERF_COUNT": False}, "CPU": {"NUM_STREAMS": 3}}}
    on_gpu = core.compile_model(mlp.model, "AUTO", config)
    assert on_gpu.get_property("EXECUTION_DEVICES") == ["GPU.0"] and on_gpu.get_property("PERF_COUNT") is False
    on_cpu = core.compile_model(mlp.model, "AUTO:CPU", config)
    assert on_cpu.get_property("EXECUTION_DEVICES") == ["CPU"] and on_cpu.get_property("NUM_STREAMS") == 3


def test_global_settings_reach_each_device_that_takes_them():
    core = fl.gpu_core()
    core.set_property({"PERF_COUNT": True, "NUM_STREAMS": 2, "GPU_ENABLE_LOOP_UNROLLING": False})
    assert core.get_property("CPU", "PERF_COUNT") is True and core.get_property("GPU", "PERF_COUNT") is True
    assert core.get_property("CPU", "NUM_STREAMS") == 2
    assert core.get_property("GPU", "GPU_ENABLE_LOOP_UNROLLING") is False
    with pytest.raises(RuntimeError, match="'NPU_TURBO' belongs to the NPU device; the CPU device does not take it"):
        core.set_property({"PERF_COUNT": False, "NPU_TURBO": True})
    assert core.get_property("CPU", "PERF_COUNT") is True  # nothing set
    with pytest.raises(RuntimeError, match="'GPU_ENABLE_LOOP_UNROLLING' belongs to the GPU device"):
        qx.Core().set_property({"GPU_ENABLE_LOOP_UNROLLING": False})  # no GPU here


# --- device ids -----------------------------------------------------------------------------

def test_a_device_id_after_the_dot_reaches_its_device(mlp):
    core = fl.gpu_core()
    assert core.available_devices == ["CPU", "GPU.0", "GPU.1"]
    assert core.get_property("CPU.0", "DEVICE_ID") == "0"
    assert [core.get_property(name, "DEVICE_ID") for name in ("GPU", "GPU.0", "GPU.1")] == ["0", "0", "1"]
    for name in ("CPU.0", "GPU.1"):
        compiled = core.compile_model(mlp.model, name)
        assert compiled.get_property("EXECUTION_DEVICES") == [name.replace(".0", "")]
        x = sample()
        np.testing.assert_allclose(compiled(x)[0], mlp.reference(x), rtol=1e-5, atol=1e-5)
    assert core.get_default_context("GPU.1").get_device_name() == "GPU.1"
    assert core.create_context("GPU.1", {}).get_device_name() == "GPU.1"
    assert core.get_default_context("GPU").get_device_name() == "GPU.0"


@pytest.mark.parametrize("call", [
    lambda core, mlp, name: core.compile_model(mlp.model, name),
    lambda core, mlp, name: core.get_property(name, "PERF_COUNT"),
    lambda core, mlp, name: core.set_property(name, {"PERF_COUNT": True}),
    lambda core, mlp, name: core.query_model(mlp.model, name),
    lambda core, mlp, name: core.create_context(name, {}),
], ids=["compile_model", "get_property", "set_property", "query_model", "create_context"])
@pytest.mark.parametrize("name", ["GPU.2", "CPU.1"])
def test_an_id_the_device_does_not_have_is_refused_naming_the_devices(mlp, call, name):
    core = fl.gpu_core()
    with pytest.raises(RuntimeError, match=f"Device '{name}' does not exist; the devices are: CPU, GPU.0, GPU.1"):
        call(core, mlp, name)
    assert core.get_property("GPU", "PERF_COUNT") is False
