"""Python values to held core values and back."""

import enum
import pathlib

import numpy as np
import pytest

import quorvix as qx
from quorvix import _testing as t


class IntEnum(enum.IntEnum):
    A = 3


class StrEnum(str, enum.Enum):
    A = "word"


class PlainEnum(enum.Enum):
    INT = 3
    STR = "word"
    FLOAT = 1.5


class Opaque:
    pass


@pytest.mark.parametrize(
    ("value", "held", "back"),
    [
        (True, "bool", True),
        (1, "int64_t", 1),
        (2.5, "double", 2.5),
        (np.float64(2.5), "double", 2.5),
        (np.float32(0.5), "float", 0.5),
        ("text", "string", "text"),
        (b"raw", "string", "raw"),
        (pathlib.Path("a/b"), "string", "a/b"),
        (None, "empty", None),
        (IntEnum.A, "int64_t", 3),
        (StrEnum.A, "string", "word"),
        (PlainEnum.INT, "int64_t", 3),
        (PlainEnum.STR, "string", "word"),
        ([1, 2], "vector<int64_t>", [1, 2]),
        (["a", "b"], "vector<string>", ["a", "b"]),
        ([1.5, 2.0], "vector<double>", [1.5, 2.0]),
        ((1, 2), "tuple<uint, uint>", (1, 2)),
        ((1, 2, 4294967295), "tuple<uint, uint, uint>", (1, 2, 4294967295)),
        ({"a": 1, "b": {"c": "d"}}, "AnyMap", {"a": 1, "b": {"c": "d"}}),
        ({}, "AnyMap", {}),
        (qx.Type.f32, "element::Type", qx.Type.f32),
        (qx.QXAny(5), "int64_t", 5),
    ],
)
def test_values_round_trip(value, held, back):
    assert t.held_type(value) == held
    assert t.round_trip(value) == back


@pytest.mark.parametrize(
    ("value", "held"),
    [
        ([], "EmptyList"),
        (set(), "EmptyList"),
        ([True, False], "vector<bool>"),
        ({True}, "set<bool>"),
        ({"a"}, "set<string>"),
        ({1, 2}, "set<int64_t>"),
        ({1.5}, "set<double>"),
        ([qx.PartialShape([1, 2])], "vector<PartialShape>"),
        (qx.PartialShape([1, "?"]), "PartialShape"),
    ],
)
def test_values_without_a_way_back(value, held):
    assert t.held_type(value) == held
    with pytest.raises(TypeError, match="Failed to convert parameter to Python representation!"):
        t.round_trip(value)


@pytest.mark.parametrize(
    "value",
    [np.int64(3), np.bool_(True), pathlib.PurePosixPath("a"), frozenset({1}), {1: 2}, Opaque()],
)
def test_other_objects_are_held_as_themselves(value):
    assert t.held_type(value) == "object"
    assert t.round_trip(value) is value


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (2**63, OverflowError, "the value 9223372036854775808 is outside the range of a 64-bit signed integer"),
        (PlainEnum.FLOAT, RuntimeError, "Unsupported enum type."),
        ([1, True], RuntimeError, "Mixed types in the container are not allowed."),
        ([1, 2.0], RuntimeError, "Mixed types in the container are not allowed."),
        ({1, "a"}, RuntimeError, "Mixed types in the container are not allowed."),
        (["a", None], RuntimeError, "Unable to cast Python instance of type"),
        ([None], RuntimeError, "Unsupported attribute type."),
        ([[1]], RuntimeError, "Unsupported attribute type."),
        ((), RuntimeError, "Unsupported tuple size"),
        ((1,), RuntimeError, "Unsupported tuple size"),
        ((1, 2, 3, 4), RuntimeError, "Unsupported tuple size"),
        ((-1, 2), RuntimeError, "Unable to cast Python instance of type"),
        ((1.0, 2), RuntimeError, "Unable to cast Python instance of type"),
        ((2**32, 2), RuntimeError, "Unable to cast Python instance of type"),
    ],
)
def test_values_refused(value, error, message):
    with pytest.raises(error, match=message):
        t.held_type(value)


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("text_with_nul", "a\0b"),
        ("texts_with_nul", ["a\0b", "c"]),
        ("uint64_2_63", 2**63),
        ("null_pointer", 0),
        ("any_vector", [1, "x", [2.5]]),
        ("property_names", {"A": "WO", "B": "RW", "C": "WO"}),
        ("stream_count", 4),
        ("uuid", "00112233445566778899aabbccddeeff"),
        ("type_map", {qx.Type.f32: 1.5, qx.Type.i8: 2.0}),
        ("nested_map", {"x": {3: 0.5}}),
    ],
)
def test_held_values_to_python(name, expected):
    result = t.to_python(name)
    assert result == expected
    assert type(result) is type(expected)


def test_map_keys_come_in_ascending_order():
    assert list(t.round_trip({"b": 1, "a": 2, "B": 3})) == ["B", "a", "b"]


def test_unknown_mutability_is_refused():
    with pytest.raises(RuntimeError, match="Unknown mutability type"):
        t.to_python("bad_mutability")


def test_runtime_information_wraps_leaves():
    info = t.rt_info_to_python("rt_info")
    assert list(info) == ["a", "b"]
    assert isinstance(info["b"], qx.QXAny) and info["b"].value == 1
    assert isinstance(info["a"], dict)
    assert isinstance(info["a"]["c"], qx.QXAny) and info["a"]["c"].value == "d"


def test_property_enums_round_trip():
    from quorvix import properties as props

    members = [props.hint.Priority.HIGH, props.hint.PerformanceMode.THROUGHPUT,
               props.zorlan_auto.SchedulePolicy.ROUND_ROBIN, props.hint.SchedulingCoreType.ECORE_ONLY,
               props.hint.ExecutionMode.ACCURACY, props.log.Level.NO,
               props.zorlan_cpu.KvtPartitioner.AUTO, props.device.Type.DISCRETE,
               props.WorkloadType.EFFICIENT, props.zorlan_npu.CompilerType.PREFER_PLUGIN]
    for member in members:
        back = t.round_trip(member)
        assert back == member and type(back) is type(member)
    assert t.round_trip(props.streams.Num(3)) == 3


def test_distribution_policies_only_in_sets():
    from quorvix import properties as props

    policies = {props.hint.ModelDistributionPolicy.TENSOR_PARALLEL}
    assert t.held_type(policies) == "set<ModelDistributionPolicy>"
    assert t.round_trip(policies) == policies
    with pytest.raises(RuntimeError, match="Unsupported attribute type."):
        t.held_type(list(policies))


def test_tensors_are_held_as_handles_to_the_same_data():
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    tensor = qx.Tensor(data, shared_memory=True)
    assert t.held_type(tensor) == "qx::Tensor"
    back = t.round_trip(tensor)
    assert isinstance(back, qx.Tensor) and back is not tensor
    assert np.shares_memory(back.data, data)


def test_ports_are_held_natively():
    parameter = qx.op.Parameter(qx.Type.f32, qx.PartialShape([2]))
    assert t.held_type(parameter.output(0)) == "Output"
    assert t.held_type(t.as_const(parameter.output(0))) == "object"
