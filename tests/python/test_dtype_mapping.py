import numpy as np
import pytest

from quorvix import Type

# numpy dtype name -> element type.
NUMPY_TO_TYPE = [
    ("float16", Type.f16),
    ("float32", Type.f32),
    ("float64", Type.f64),
    ("int8", Type.i8),
    ("int16", Type.i16),
    ("int32", Type.i32),
    ("int64", Type.i64),
    ("uint8", Type.u8),
    ("uint16", Type.u16),
    ("uint32", Type.u32),
    ("uint64", Type.u64),
    ("bool", Type.boolean),
    ("bytes_", Type.string),
    ("str_", Type.string),
    ("bytes", Type.string),
    ("str", Type.string),
]

# element type -> (numpy dtype name, element type of that dtype read back).
TYPE_TO_NUMPY = [
    (Type.boolean, "bool", Type.boolean),
    (Type.bf16, "float16", Type.f16),
    (Type.f16, "float16", Type.f16),
    (Type.f32, "float32", Type.f32),
    (Type.f64, "float64", Type.f64),
    (Type.i4, "int8", Type.i8),
    (Type.i8, "int8", Type.i8),
    (Type.i16, "int16", Type.i16),
    (Type.i32, "int32", Type.i32),
    (Type.i64, "int64", Type.i64),
    (Type.u1, "uint8", Type.u8),
    (Type.u2, "uint8", Type.u8),
    (Type.u3, "uint8", Type.u8),
    (Type.u4, "uint8", Type.u8),
    (Type.u6, "uint8", Type.u8),
    (Type.u8, "uint8", Type.u8),
    (Type.u16, "uint16", Type.u16),
    (Type.u32, "uint32", Type.u32),
    (Type.u64, "uint64", Type.u64),
    (Type.nf4, "uint8", Type.u8),
    (Type.f8e4m3, "uint8", Type.u8),
    (Type.f8e5m2, "uint8", Type.u8),
    (Type.string, "bytes_", Type.string),
    (Type.f4e2m1, "uint8", Type.u8),
    (Type.f8e8m0, "uint8", Type.u8),
]


@pytest.mark.parametrize(("name", "expected"), NUMPY_TO_TYPE, ids=[r[0] for r in NUMPY_TO_TYPE])
def test_numpy_names_map_to_element_types(name, expected):
    assert Type(np.dtype(name)) == expected
    assert Type(np.zeros(2, dtype=name).dtype) == expected


@pytest.mark.parametrize(("t", "name", "back"), TYPE_TO_NUMPY, ids=[r[1] + "-" + r[0].to_string()
                                                                     for r in TYPE_TO_NUMPY])
def test_element_types_map_to_numpy_and_back(t, name, back):
    dtype = t.to_dtype()
    assert dtype == np.dtype(name)
    assert Type(dtype) == back


def test_every_static_type_has_a_dtype():
    static = [v for v in vars(Type).values() if isinstance(v, Type) and v.is_static()]
    assert len(static) == len(TYPE_TO_NUMPY) == 25
    assert np.dtype("bytes_").itemsize == Type.string.to_dtype().itemsize == 0  # unsized S


@pytest.mark.parametrize("dtype", ["S7", "S1", "U3", "<U100", ">U2", "S0"])
def test_string_dtypes_of_any_width(dtype):
    assert Type(np.dtype(dtype)) == Type.string


def test_byte_order_is_ignored():
    assert Type(np.dtype(">f4")) == Type.f32
    assert Type(np.dtype(">i8")) == Type.i64
    assert Type(np.array([1.0], dtype=">f4").dtype) == Type.f32


@pytest.mark.parametrize("dtype", ["complex64", "complex128", "datetime64[s]", "timedelta64",
                                   "object", "float128" if hasattr(np, "float128") else "V4"])
def test_dtypes_without_element_type_are_refused(dtype):
    d = np.dtype(dtype)
    with pytest.raises(RuntimeError, match="Unsupported data type: " + str(d).replace("[", r"\[")):
        Type(d)


def test_refusal_names_the_failed_check():
    with pytest.raises(RuntimeError, match=r"qx_type_it != dtype_map.end\(\)"):
        Type(np.complex64)


@pytest.mark.parametrize(("alias", "same_width"), [("longlong", "int64"), ("ulonglong", "uint64")])
def test_integer_alias_with_its_own_type_number_is_refused(alias, same_width):
    # numpy keeps some C integer types of one width as distinct type numbers (on LP64 Linux,
    # long long next to long, which int64 names); only the number the table's name resolves
    # to is accepted, although numpy prints both with the same name.
    d = np.dtype(alias)
    if d.num == np.dtype(same_width).num:
        pytest.skip("numpy gives both names one type number on this platform")
    assert str(d) == same_width
    with pytest.raises(RuntimeError, match=f"Unsupported data type: {same_width}"):
        Type(d)
    with pytest.raises(RuntimeError, match="Unsupported data type"):
        Type(np.zeros(1, dtype=alias).dtype)


@pytest.mark.parametrize(("alias", "expected"), [("intc", Type.i32), ("long", Type.i64),
                                                 ("short", Type.i16), ("ubyte", Type.u8)])
def test_integer_aliases_sharing_the_type_number(alias, expected):
    assert np.dtype(alias).num == expected.to_dtype().num
    assert Type(np.dtype(alias)) == expected
