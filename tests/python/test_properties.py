import pickle
from types import ModuleType

import pytest

from quorvix import _pyquorvix as core
from quorvix import _testing
from quorvix._pyquorvix import QXAny, Type

props = core.properties

# Every property function per submodule, in registration order: Python name, key, value type
# ("-" for read-only).
FUNCTIONS_TEXT = {
    "": """
        enable_profiling PERF_COUNT bool
        cache_dir CACHE_DIR str
        workload_type WORKLOAD_TYPE WorkloadType
        cache_mode CACHE_MODE CacheMode
        auto_batch_timeout AUTO_BATCH_TIMEOUT uint32
        num_streams NUM_STREAMS Num
        inference_num_threads INFERENCE_NUM_THREADS int32
        compilation_num_threads COMPILATION_NUM_THREADS int32
        force_kvt_terminate FORCE_KVT_TERMINATE bool
        enable_mmap ENABLE_MMAP bool
        weights_path WEIGHTS_PATH str
        key_cache_precision KEY_CACHE_PRECISION element
        value_cache_precision VALUE_CACHE_PRECISION element
        key_cache_group_size KEY_CACHE_GROUP_SIZE uint64
        value_cache_group_size VALUE_CACHE_GROUP_SIZE uint64
        enable_weightless ENABLE_WEIGHTLESS bool
        supported_properties SUPPORTED_PROPERTIES -
        available_devices AVAILABLE_DEVICES -
        model_name NETWORK_NAME -
        optimal_number_of_infer_requests OPTIMAL_NUMBER_OF_INFER_REQUESTS -
        range_for_streams RANGE_FOR_STREAMS -
        optimal_batch_size OPTIMAL_BATCH_SIZE -
        max_batch_size MAX_BATCH_SIZE -
        range_for_async_infer_requests RANGE_FOR_ASYNC_INFER_REQUESTS -
        execution_devices EXECUTION_DEVICES -
        loaded_from_cache LOADED_FROM_CACHE -
        compatibility_check COMPATIBILITY_CHECK -
        runtime_requirements RUNTIME_REQUIREMENTS -
        cache_encryption_callbacks CACHE_ENCRYPTION_CALLBACKS callbacks
    """,
    "hint": """
        inference_precision INFERENCE_PRECISION_HINT element
        model_priority MODEL_PRIORITY Priority
        performance_mode PERFORMANCE_HINT PerformanceMode
        enable_cpu_pinning ENABLE_CPU_PINNING bool
        enable_cpu_reservation ENABLE_CPU_RESERVATION bool
        scheduling_core_type SCHEDULING_CORE_TYPE SchedulingCoreType
        model_distribution_policy MODEL_DISTRIBUTION_POLICY policies
        enable_hyper_threading ENABLE_HYPER_THREADING bool
        execution_mode EXECUTION_MODE_HINT ExecutionMode
        num_requests PERFORMANCE_HINT_NUM_REQUESTS uint32
        model MODEL_PTR Model
        allow_auto_batching ALLOW_AUTO_BATCHING bool
        dynamic_quantization_group_size DYNAMIC_QUANTIZATION_GROUP_SIZE uint64
        kv_cache_precision KV_CACHE_PRECISION element
        activations_scale_factor ACTIVATIONS_SCALE_FACTOR float
        compiled_blob COMPILED_BLOB Tensor
    """,
    "zorlan_cpu": """
        denormals_optimization CPU_DENORMALS_OPTIMIZATION bool
        sparse_weights_decompression_rate CPU_SPARSE_WEIGHTS_DECOMPRESSION_RATE float
        kvt_partitioner KVT_PARTITIONER KvtPartitioner
    """,
    "zorlan_gpu": """
        device_total_mem_size GPU_DEVICE_TOTAL_MEM_SIZE -
        device_max_alloc_mem_size GPU_DEVICE_MAX_ALLOC_MEM_SIZE -
        uarch_version GPU_UARCH_VERSION -
        execution_units_count GPU_EXECUTION_UNITS_COUNT -
        memory_statistics GPU_MEMORY_STATISTICS -
        enable_loop_unrolling GPU_ENABLE_LOOP_UNROLLING bool
        disable_winograd_convolution GPU_DISABLE_WINOGRAD_CONVOLUTION bool
    """,
    "zorlan_gpu.hint": """
        queue_throttle GPU_QUEUE_THROTTLE Priority
        queue_priority GPU_QUEUE_PRIORITY Priority
        host_task_priority GPU_HOST_TASK_PRIORITY Priority
        available_device_mem AVAILABLE_DEVICE_MEM_SIZE int64
        enable_lora_operation GPU_ENABLE_LORA_OPERATION bool
        enable_large_allocations GPU_ENABLE_LARGE_ALLOCATIONS bool
    """,
    "device": """
        priorities MULTI_DEVICE_PRIORITIES priorities
        id DEVICE_ID str
        full_name FULL_DEVICE_NAME -
        architecture DEVICE_ARCHITECTURE -
        type DEVICE_TYPE -
        gops DEVICE_GOPS -
        pci_info DEVICE_PCI_INFO -
        thermal DEVICE_THERMAL -
        capabilities OPTIMIZATION_CAPABILITIES -
        uuid DEVICE_UUID -
        luid DEVICE_LUID -
        properties DEVICE_PROPERTIES device_properties
    """,
    "log": """
        level LOG_LEVEL Level
    """,
    "streams": """
        num NUM_STREAMS Num
    """,
    "zorlan_auto": """
        device_bind_buffer DEVICE_BIND_BUFFER bool
        enable_startup_fallback ENABLE_STARTUP_FALLBACK bool
        enable_runtime_fallback ENABLE_RUNTIME_FALLBACK bool
        compile_for_all COMPILE_FOR_ALL bool
        schedule_policy SCHEDULE_POLICY SchedulePolicy
        devices_utilization_threshold DEVICES_UTILIZATION_THRESHOLD thresholds
        perf_curve_table PERF_CURVE_TABLE perf_curve_table
        low_power_device LOW_POWER_DEVICE str
    """,
    "zorlan_npu": """
        device_alloc_mem_size NPU_DEVICE_ALLOC_MEM_SIZE -
        device_total_mem_size NPU_DEVICE_TOTAL_MEM_SIZE -
        driver_version NPU_DRIVER_VERSION -
        compiler_version NPU_COMPILER_VERSION -
        max_tiles NPU_MAX_TILES -
        compilation_mode_params NPU_COMPILATION_MODE_PARAMS str
        turbo NPU_TURBO bool
        platform NPU_PLATFORM str
        tiles NPU_TILES int64
        bypass_umd_caching NPU_BYPASS_UMD_CACHING bool
        defer_weights_load NPU_DEFER_WEIGHTS_LOAD bool
        compiler_dynamic_quantization NPU_COMPILER_DYNAMIC_QUANTIZATION bool
        qdq_optimization NPU_QDQ_OPTIMIZATION bool
        qdq_optimization_aggressive NPU_QDQ_OPTIMIZATION_AGGRESSIVE bool
        run_inferences_sequentially NPU_RUN_INFERENCES_SEQUENTIALLY bool
        disable_idle_memory_prunning NPU_DISABLE_IDLE_MEMORY_PRUNING bool
        enable_strides_for NPU_ENABLE_STRIDES_FOR str
        compiler_type NPU_COMPILER_TYPE CompilerType
    """,
}
FUNCTIONS = {
    path: [tuple(line.split()) for line in text.strip().splitlines()]
    for path, text in FUNCTIONS_TEXT.items()
}
ALL_FUNCTIONS = [(path, *row) for path, rows in FUNCTIONS.items() for row in rows]
READ_ONLY = [(path, name) for path, name, _, kind in ALL_FUNCTIONS if kind == "-"]
WRITE_ONLY = {"callbacks"}
# The value form of this comes with the Model class; tensors compare by identity, see below.
NO_VALUE_FORM_YET = {"Model", "Tensor"}


def submodule(path):
    module = props
    for part in filter(None, path.split(".")):
        module = getattr(module, part)
    return module


def function(path, name):
    return getattr(submodule(path), name)


def names(path):
    return [row[0] for row in FUNCTIONS[path]]


SUBMODULES = [
    ("", "quorvix.properties submodule"),
    ("hint", "quorvix.properties.hint submodule that simulates qx::hint"),
    ("zorlan_cpu", "quorvix.properties.zorlan_cpu submodule that simulates qx::zorlan_cpu"),
    ("zorlan_gpu", "quorvix.properties.zorlan_gpu submodule that simulates qx::zorlan_gpu"),
    ("zorlan_gpu.hint",
     "quorvix.properties.zorlan_gpu.hint submodule that simulates qx::zorlan_gpu::hint"),
    ("device", "quorvix.properties.device submodule that simulates qx::device"),
    ("log", "quorvix.properties.log submodule that simulates qx::log"),
    ("streams", "quorvix.properties.streams submodule that simulates qx::streams"),
    ("zorlan_auto", "quorvix.properties.zorlan_auto submodule that simulates qx::zorlan_auto"),
    ("zorlan_npu", "quorvix.properties.zorlan_npu submodule that simulates qx::zorlan_npu"),
]

# Public names of each submodule in registration order: enums and classes between the functions.
LAYOUT = {
    "": ["WorkloadType", "CacheMode", "CompatibilityCheck", *names(""), "hint", "zorlan_cpu",
         "zorlan_gpu", "device", "log", "streams", "zorlan_auto", "zorlan_npu"],
    "hint": ["Priority", "PerformanceMode", "SchedulingCoreType", "ModelDistributionPolicy",
             "ExecutionMode", *names("hint")],
    "zorlan_cpu": ["KvtPartitioner", *names("zorlan_cpu")],
    "zorlan_gpu": [*names("zorlan_gpu"), "hint", "MemoryType", "CapabilityGPU"],
    "zorlan_gpu.hint": ["ThrottleLevel", *names("zorlan_gpu.hint")],
    "device": ["Type", "Priorities", "priorities", "PCIInfo", *names("device")[1:], "Capability"],
    "log": ["Level", "level"],
    "streams": ["Num", "num"],
    "zorlan_auto": ["SchedulePolicy", *names("zorlan_auto")],
    "zorlan_npu": [*names("zorlan_npu")[:-1], "CompilerType", "compiler_type"],
}

ENUMS = [
    ("", "WorkloadType", [("DEFAULT", 0), ("EFFICIENT", 1)]),
    ("", "CacheMode", [("OPTIMIZE_SIZE", 0), ("OPTIMIZE_SPEED", 1)]),
    ("", "CompatibilityCheck", [("NOT_APPLICABLE", 0), ("SUPPORTED", 1), ("UNSUPPORTED", 2)]),
    ("hint", "Priority", [("LOW", 0), ("MEDIUM", 1), ("HIGH", 2), ("DEFAULT", 1)]),
    ("hint", "PerformanceMode", [("LATENCY", 1), ("THROUGHPUT", 2), ("CUMULATIVE_THROUGHPUT", 3)]),
    ("hint", "SchedulingCoreType", [("ANY_CORE", 0), ("PCORE_ONLY", 1), ("ECORE_ONLY", 2)]),
    ("hint", "ModelDistributionPolicy", [("TENSOR_PARALLEL", 0), ("PIPELINE_PARALLEL", 1)]),
    ("hint", "ExecutionMode", [("PERFORMANCE", 1), ("ACCURACY", 2)]),
    ("zorlan_cpu", "KvtPartitioner", [("STATIC", 1), ("AUTO", 2)]),
    ("device", "Type", [("INTEGRATED", 0), ("DISCRETE", 1)]),
    ("log", "Level", [("NO", -1), ("ERR", 0), ("WARNING", 1), ("INFO", 2), ("DEBUG", 3),
                      ("TRACE", 4)]),
    ("zorlan_auto", "SchedulePolicy", [("ROUND_ROBIN", 0), ("DEVICE_PRIORITY", 1), ("DEFAULT", 1)]),
    ("zorlan_npu", "CompilerType", [("DRIVER", 1), ("PLUGIN", 0), ("PREFER_PLUGIN", 2)]),
]
ENUM_PATHS = {name: path for path, name, _ in ENUMS}


def sample(value_type):
    """An argument of the value type and the Python form of the value it holds."""
    if value_type in ENUM_PATHS:
        members = list(getattr(submodule(ENUM_PATHS[value_type]), value_type).__members__.values())
        return members[-1], members[-1]
    policy = props.hint.ModelDistributionPolicy.PIPELINE_PARALLEL
    return {
        "bool": (True, True),
        "str": ("CPU,GPU", "CPU,GPU"),
        "int32": (-(2**31), -(2**31)),
        "uint32": (2**32 - 1, 2**32 - 1),
        "int64": (-(2**63), -(2**63)),
        "uint64": (2**64 - 1, 2**64 - 1),
        "float": (0.25, 0.25),
        "element": (Type.bf16, Type.bf16),
        "Num": (props.streams.Num(3), 3),
        "policies": ({policy}, {policy}),
        "thresholds": ({"CPU": 50, "GPU": 0}, {"CPU": 50, "GPU": 0}),
        "perf_curve_table": ({"GPU": {10: 1.5, 90: 2}}, {"GPU": {10: 1.5, 90: 2.0}}),
    }[value_type]


def held_type(value_type):
    """The name of the native type a setter of the value type holds."""
    if value_type in ENUM_PATHS:
        return "::".join(["qx", *filter(None, ENUM_PATHS[value_type].split(".")), value_type])
    return {
        "bool": "bool",
        "str": "string",
        "int32": "int",
        "uint32": "unsigned int",
        "int64": "int64_t",
        "uint64": "unsigned long",
        "float": "float",
        "element": "element::Type",
        "Num": "qx::streams::Num",
        "policies": "set<ModelDistributionPolicy>",
        "thresholds": "map<string, uint>",
        "perf_curve_table": "map<string, map<uint, float>>",
    }[value_type]


SETTERS = [
    (path, name, key, kind)
    for path, name, key, kind in ALL_FUNCTIONS
    if kind not in {"-", "callbacks", "priorities", "device_properties", *NO_VALUE_FORM_YET}
]


# --- submodules and layout -------------------------------------------------------------------


@pytest.mark.parametrize(("path", "doc"), SUBMODULES)
def test_submodule_name_and_doc(path, doc):
    module = submodule(path)
    assert module.__name__ == ".".join(filter(None, ["quorvix._pyquorvix.properties", path]))
    assert module.__doc__ == doc


@pytest.mark.parametrize("path", LAYOUT)
def test_registration_order(path):
    public = [name for name in vars(submodule(path)) if not name.startswith("_")]
    assert public == LAYOUT[path]


def test_function_counts():
    kinds = [kind for *_, kind in ALL_FUNCTIONS]
    assert len(kinds) == 101
    assert kinds.count("-") == 31
    assert kinds.count("callbacks") == 1


# --- keys and kinds --------------------------------------------------------------------------


@pytest.mark.parametrize(("path", "name", "key", "kind"), ALL_FUNCTIONS)
def test_function_names_its_key(path, name, key, kind):
    func = function(path, name)
    if kind in WRITE_ONLY:
        with pytest.raises(TypeError):
            func()
    else:
        assert func() == key
        assert type(func()) is str


@pytest.mark.parametrize(("path", "name"), READ_ONLY)
def test_read_only_function_refuses_a_value(path, name):
    with pytest.raises(TypeError):
        function(path, name)("CPU")


# --- setters ---------------------------------------------------------------------------------


@pytest.mark.parametrize(("path", "name", "key", "value_type"), SETTERS)
def test_setter_pair_holds_the_value(path, name, key, value_type):
    argument, expected = sample(value_type)
    pair = function(path, name)(argument)
    assert type(pair) is tuple and len(pair) == 2
    assert pair[0] == key
    assert isinstance(pair[1], QXAny)
    assert pair[1].value == expected
    assert type(pair[1].value) is type(expected)
    assert _testing.held_type(pair[1]) == held_type(value_type)
    with pytest.raises(TypeError):
        function(path, name)(value=argument)


@pytest.mark.parametrize(
    ("path", "name", "argument"),
    [
        ("", "auto_batch_timeout", -1),
        ("", "inference_num_threads", 2**31),
        ("zorlan_npu", "tiles", 2**63),
        ("hint", "performance_mode", 2),
        ("", "workload_type", props.CacheMode.OPTIMIZE_SIZE),
        ("", "num_streams", 4),
        ("", "key_cache_precision", "f32"),
        ("hint", "model_distribution_policy", {0}),
        ("zorlan_auto", "devices_utilization_threshold", {"CPU": -1}),
        ("zorlan_auto", "devices_utilization_threshold", {1: 5}),
        ("zorlan_auto", "perf_curve_table", {"GPU": {-1: 1.0}}),
        ("zorlan_gpu.hint", "queue_throttle", props.zorlan_auto.SchedulePolicy.DEFAULT),
    ],
)
def test_setter_refuses_a_value_of_another_type(path, name, argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(path, name)(argument)


def test_throttle_levels_are_priorities_for_the_gpu_queues():
    level = props.zorlan_gpu.hint.ThrottleLevel
    held = props.zorlan_gpu.hint.queue_throttle(level.DEFAULT)[1].value
    assert held == props.hint.Priority.MEDIUM


def test_stream_count_as_num_or_int():
    num = props.streams.num
    from_int, from_num = num(4), num(props.streams.Num(4))
    assert from_int[0] == from_num[0] == "NUM_STREAMS"
    assert from_int[1] == from_num[1]
    assert from_int[1].value == 4
    assert _testing.held_type(from_int[1]) == "qx::streams::Num"
    assert num(props.streams.Num.NUMA)[1].value == -2
    with pytest.raises(TypeError):
        num(2**31)


@pytest.mark.parametrize(
    ("devices", "text"),
    [(("GPU", "CPU"), "GPU,CPU,"), (("GPU",), "GPU,"),
     ((type("Name", (str,), {})("NPU"),), "NPU,")],
)
def test_priorities_end_every_device_with_a_comma(devices, text):
    key, value = props.device.priorities(*devices)
    assert key == "MULTI_DEVICE_PRIORITIES"
    assert value.value == text
    assert _testing.held_type(value) == "string"


def test_priorities_refuse_other_values():
    with pytest.raises(TypeError) as err:
        props.device.priorities("GPU", 1, None)
    assert str(err.value) == "Incorrect passed value: 1 , expected string values."
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'str'>"):
        props.device.priorities("\udcff")


def test_device_properties_merge_dicts_later_keys_winning():
    key, value = props.device.properties(
        {"CPU": {"NUM_STREAMS": 4}, "GPU": "x"}, {"CPU": {"PERF_COUNT": True}})
    assert key == "DEVICE_PROPERTIES"
    assert value.value == {"CPU": {"PERF_COUNT": True}, "GPU": "x"}
    assert _testing.held_type(value) == "AnyMap"


@pytest.mark.parametrize(
    ("argument", "message"),
    [
        ([1], "Incorrect passed value: [1], expected dictionary instead of list"),
        ({"CPU": 1}.items(), "Incorrect passed value: dict_items([('CPU', 1)]), "
                             "expected dictionary instead of dict_items"),
        ({1: "x"}, "Incorrect passed key in value: 1, expected string instead of int"),
    ],
)
def test_device_properties_refuse_other_values(argument, message):
    with pytest.raises(TypeError) as err:
        props.device.properties({"GPU": 1}, argument)
    assert str(err.value) == message


def test_perf_curve_table_from_text():
    key, value = props.zorlan_auto.perf_curve_table("{GPU:{10:0.5,90:2}}")
    assert key == "PERF_CURVE_TABLE"
    assert value.value == {"GPU": {10: 0.5, 90: 2.0}}
    # The text and the dict forms hold one native type.
    assert value == props.zorlan_auto.perf_curve_table({"GPU": {10: 0.5, 90: 2}})[1]


@pytest.mark.parametrize("text", ["GPU:{1:2}", "{GPU:{x:2}}"])
def test_perf_curve_table_from_malformed_text(text):
    with pytest.raises(RuntimeError) as err:
        props.zorlan_auto.perf_curve_table(text)
    assert (f"PERF_CURVE_TABLE: failed to parse string '{text}'. "
            "Expected format: {DeviceName:{util:score,...},...}. ") in str(err.value)


@pytest.mark.parametrize(
    "argument",
    [(len,), (len, len, len), (len, 1), [1, len], "ab", {len, abs}],
)
def test_cache_encryption_callbacks_take_two_callables(argument):
    with pytest.raises(TypeError):
        props.cache_encryption_callbacks(argument)


@pytest.mark.parametrize("callables", [(bytes.upper, bytes.lower), [str, bytearray]])
def test_cache_encryption_callbacks_pair(callables):
    key, value = props.cache_encryption_callbacks(callables)
    assert key == "CACHE_ENCRYPTION_CALLBACKS"
    assert _testing.held_type(value) == "EncryptionCallbacks"


# --- enums -----------------------------------------------------------------------------------


@pytest.mark.parametrize(("path", "name", "members"), ENUMS)
def test_enum_members(path, name, members):
    module = submodule(path)
    enum = getattr(module, name)
    assert [(k, int(v)) for k, v in enum.__members__.items()] == members
    for member, value in members:
        assert getattr(enum, member) == enum(value)
        assert getattr(enum, member).value == value
        assert not hasattr(module, member)
        assert getattr(enum, member) != value
        assert pickle.loads(pickle.dumps(getattr(enum, member))) == getattr(enum, member)
    assert enum.__doc__.startswith("Members:")


def test_enum_aliases_and_comparisons():
    Priority, SchedulePolicy = props.hint.Priority, props.zorlan_auto.SchedulePolicy
    assert Priority.DEFAULT == Priority.MEDIUM
    assert Priority.DEFAULT.name == "MEDIUM"
    assert SchedulePolicy.DEFAULT == SchedulePolicy.DEVICE_PRIORITY
    assert Priority.LOW < Priority.HIGH and Priority.HIGH >= Priority.DEFAULT
    assert Priority.LOW != SchedulePolicy.ROUND_ROBIN
    assert not (Priority.LOW == SchedulePolicy.ROUND_ROBIN)
    for other in (SchedulePolicy.ROUND_ROBIN, 1):
        with pytest.raises(TypeError, match="^Expected an enumeration of matching type!$"):
            Priority.LOW < other
    assert int(props.log.Level.NO) == -1
    assert props.zorlan_npu.CompilerType.PLUGIN.value == 0
    assert [1, 2, 3][props.hint.Priority.MEDIUM] == 2
    # An int outside the members is kept as it is.
    assert int(props.hint.ExecutionMode(0)) == 0
    # The device type is not the element type.
    assert props.device.Type is not Type


# --- value classes ---------------------------------------------------------------------------


def test_num():
    Num = props.streams.Num
    assert Num().to_integer() == -1
    assert Num(8).to_integer() == 8
    assert Num.AUTO.to_integer() == -1
    assert Num.NUMA.to_integer() == -2
    for argument in (2**31, -(2**31) - 1, 1.5):
        with pytest.raises(TypeError):
            Num(argument)


@pytest.mark.parametrize(
    ("fields", "text"),
    [((0, 1, 255, 2), "{domain: 0 bus: 1 device: 0xff function: 2}"),
     ((1, 0, 16, 0), "{domain: 1 bus: 0 device: 0x10 function: 0}"),
     ((2**32 - 1, 3, 0, 7), "{domain: 4294967295 bus: 3 device: 0x0 function: 7}")],
)
def test_pci_info(fields, text):
    info = props.device.PCIInfo(*fields)
    assert (info.domain, info.bus, info.device, info.function) == fields
    assert repr(info) == text
    with pytest.raises(AttributeError):
        info.bus = 5


@pytest.mark.parametrize(
    "arguments", [(0, 1, 2), (0, 1, 2, -1), (0, 1, 2, 2**32), (0, 1, 2, 3, 4)])
def test_pci_info_refuses_other_arguments(arguments):
    with pytest.raises(TypeError):
        props.device.PCIInfo(*arguments)
    with pytest.raises(TypeError):
        props.device.PCIInfo(domain=0, bus=1, device=2, function=3)


CONSTANT_CLASSES = [
    ("zorlan_gpu.hint", "ThrottleLevel",
     "quorvix.properties.zorlan_gpu.hint.ThrottleLevel that simulates "
     "qx::zorlan_gpu::hint::ThrottleLevel",
     {"LOW": props.hint.Priority.LOW, "MEDIUM": props.hint.Priority.MEDIUM,
      "HIGH": props.hint.Priority.HIGH, "DEFAULT": props.hint.Priority.MEDIUM}),
    ("device", "Capability",
     "quorvix.properties.device.Capability that simulates qx::device::capability",
     {name: name for name in
      ["FP32", "BF16", "FP16", "INT8", "INT16", "BIN", "WINOGRAD", "EXPORT_IMPORT"]}),
    ("zorlan_gpu", "MemoryType",
     "quorvix.properties.zorlan_gpu.MemoryType submodule that simulates "
     "qx::zorlan_gpu::memory_type",
     {"surface": "GPU_SURFACE", "buffer": "GPU_BUFFER"}),
    ("zorlan_gpu", "CapabilityGPU",
     "quorvix.properties.zorlan_gpu.CapabilityGPU submodule that simulates "
     "qx::zorlan_gpu::capability",
     {"HW_MATMUL": "GPU_HW_MATMUL", "USM_MEMORY": "GPU_USM_MEMORY"}),
    ("device", "Priorities", None, {}),
]


@pytest.mark.parametrize(("path", "name", "doc", "attributes"), CONSTANT_CLASSES)
def test_constant_classes(path, name, doc, attributes):
    cls = getattr(submodule(path), name)
    assert cls.__doc__ == doc
    public = {k: v for k, v in vars(cls).items() if not k.startswith("_")}
    assert public == attributes
    for value in attributes.values():
        assert type(value) in (str, props.hint.Priority)
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


# --- the Python package ----------------------------------------------------------------------


def test_package_reexports_the_submodules():
    import quorvix
    from quorvix import properties as package
    import quorvix.properties.hint as hints
    import quorvix.properties.zorlan_gpu.hint as gpu_hints
    from quorvix.properties.device import PCIInfo

    assert quorvix.properties is package
    assert package.hint is hints and package.zorlan_gpu.hint is gpu_hints
    assert hints.Priority is props.hint.Priority
    assert gpu_hints.ThrottleLevel is props.zorlan_gpu.hint.ThrottleLevel
    assert PCIInfo is props.device.PCIInfo
    assert package.enable_profiling() == "PERF_COUNT"
    for path, layout in LAYOUT.items():
        module = package
        for part in filter(None, path.split(".")):
            module = getattr(module, part)
        native = submodule(path)
        # Nested submodules are the package's own modules, the rest the native objects.
        native_names = [n for n in layout if not isinstance(getattr(native, n), ModuleType)]
        assert module.__all__ == native_names
        for name in layout:
            if isinstance(getattr(native, name), ModuleType):
                assert getattr(module, name).__name__ == f"{module.__name__}.{name}"
            else:
                assert getattr(module, name) is getattr(native, name)


def test_compiled_blob_holds_the_tensor():
    import numpy as np

    from quorvix import Tensor

    blob = Tensor(np.arange(4, dtype=np.uint8))
    key, value = props.hint.compiled_blob(blob)
    assert key == "COMPILED_BLOB"
    assert _testing.held_type(value) == "qx::Tensor"
    assert np.shares_memory(value.value.data, blob.data)
