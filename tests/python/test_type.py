import numpy as np
import pytest

from quorvix import Type

# (attribute, code, short name, c type, bit width, size, real, integral, integral_number,
#  signed, quantized), in the order the class publishes its attributes.
TYPES = [
    ("dynamic", 0, "dynamic", "dynamic", 0, 0, False, False, False, False, False),
    ("boolean", 1, "boolean", "char", 8, 1, False, True, False, False, False),
    ("f16", 3, "f16", "float16", 16, 2, True, False, False, True, False),
    ("f32", 4, "f32", "float", 32, 4, True, False, False, True, False),
    ("f64", 5, "f64", "double", 64, 8, True, False, False, True, False),
    ("i4", 6, "i4", "int4_t", 4, 1, False, True, True, True, True),
    ("i8", 7, "i8", "int8_t", 8, 1, False, True, True, True, True),
    ("i16", 8, "i16", "int16_t", 16, 2, False, True, True, True, False),
    ("i32", 9, "i32", "int32_t", 32, 4, False, True, True, True, False),
    ("i64", 10, "i64", "int64_t", 64, 8, False, True, True, True, False),
    ("u1", 11, "u1", "uint1_t", 1, 1, False, True, True, False, True),
    ("u2", 12, "u2", "uint2_t", 2, 1, False, True, True, False, True),
    ("u3", 13, "u3", "uint3_t", 3, 1, False, True, True, False, True),
    ("u4", 14, "u4", "uint4_t", 4, 1, False, True, True, False, True),
    ("u6", 15, "u6", "uint6_t", 6, 1, False, True, True, False, True),
    ("u8", 16, "u8", "uint8_t", 8, 1, False, True, True, False, True),
    ("u16", 17, "u16", "uint16_t", 16, 2, False, True, True, False, False),
    ("u32", 18, "u32", "uint32_t", 32, 4, False, True, True, False, False),
    ("u64", 19, "u64", "uint64_t", 64, 8, False, True, True, False, False),
    ("bf16", 2, "bf16", "bfloat16", 16, 2, True, False, False, True, False),
    ("nf4", 20, "nf4", "nfloat4", 4, 1, True, False, False, True, True),
    ("f8e4m3", 21, "f8e4m3", "float8_e4m3", 8, 1, True, False, False, True, False),
    ("f8e5m2", 22, "f8e5m2", "float8_e5m2", 8, 1, True, False, False, True, False),
    ("string", 23, "string", "std::string", 256, 32, False, False, False, False, False),
    ("f4e2m1", 24, "f4e2m1", "float4_e2m1", 4, 1, True, False, False, True, False),
    ("f8e8m0", 25, "f8e8m0", "float8_e8m0", 8, 1, True, False, False, False, False),
]


def test_class_attributes_in_order():
    names = [name for name, value in vars(Type).items() if isinstance(value, Type)]
    assert names == [row[0] for row in TYPES]
    assert Type.__doc__ == "quorvix.Type wraps qx::element::Type"
    assert Type.f32 is Type.f32  # one object per attribute


@pytest.mark.parametrize("row", TYPES, ids=[row[0] for row in TYPES])
def test_attribute_members(row):
    attr, code, name, c_type, bits, size, real, integral, integral_number, signed, quantized = row
    t = getattr(Type, attr)
    assert hash(t) == code  # the core hash is the code
    assert t.to_string() == t.get_type_name() == t.type_name == name
    assert (t.bitwidth, t.get_bitwidth(), t.size, t.get_size()) == (bits, bits, size, size)
    assert (t.real, t.integral, t.integral_number, t.signed, t.quantized) == (
        real, integral, integral_number, signed, quantized)
    assert (t.is_real(), t.is_integral(), t.is_integral_number(), t.is_signed(),
            t.is_quantized()) == (real, integral, integral_number, signed, quantized)
    assert t.is_dynamic() == (code == 0)
    assert t.is_static() == (code != 0)
    width = str(bits) if attr in ("f32", "f64") else ""
    assert repr(t) == f"<Type: '{c_type}{width}'>"
    assert all(isinstance(v, bool) for v in (t.real, t.signed, t.is_static()))


def test_properties_are_not_callable():
    for prop in ("real", "integral", "integral_number", "signed", "quantized", "size",
                 "bitwidth", "type_name"):
        with pytest.raises(TypeError):
            getattr(Type.f32, prop)()


def test_equality_and_hashing():
    assert Type(np.float32) == Type.f32
    assert Type(np.float32) is not Type.f32
    assert Type.f32 != Type.f64
    assert not (Type.f32 == "f32")
    assert Type.f32 != "f32"
    assert Type.f32 != None  # noqa: E711
    with pytest.raises(TypeError):
        Type.f32 < Type.f64  # noqa: B015
    table = {Type.f32: "a", Type.i8: "b"}
    assert table[Type(np.float32)] == "a"
    assert {Type.f32, Type(np.float32), Type.f64} == {Type.f32, Type.f64}


def test_subclass_repr_uses_its_own_name():
    class MyType(Type):
        pass

    assert repr(MyType(np.float64)) == "<MyType: 'double64'>"
    assert MyType(np.float64) == Type.f64


@pytest.mark.parametrize(
    ("a", "b", "merged"),
    [
        (Type.i32, Type.f32, None),
        (Type.f16, Type.bf16, None),
        (Type.f32, Type.f32, Type.f32),
        (Type.dynamic, Type.i8, Type.i8),
        (Type.u4, Type.dynamic, Type.u4),
        (Type.dynamic, Type.dynamic, Type.dynamic),
    ],
)
def test_merge_and_compatible(a, b, merged):
    before = (hash(a), hash(b))
    assert a.compatible(b) == (merged is not None)
    result = a.merge(b)
    assert (hash(a), hash(b)) == before
    if merged is None:
        assert result is None
    else:
        assert result == merged
        assert result is not a and result is not b  # a new object


def test_operands_that_are_not_types():
    for call in (lambda: Type.f32.merge("f32"), lambda: Type.f32.compatible(np.float32),
                 lambda: Type()):
        with pytest.raises(TypeError):
            call()


def test_constructor_reads_what_numpy_reads():
    assert Type("float32") == Type.f32
    assert Type(np.dtype("int16")) == Type.i16
    assert Type(bool) == Type.boolean
    assert Type(float) == Type.f64
    assert Type(int) == Type(np.dtype(int))
    with pytest.raises(TypeError, match="not understood"):
        Type("f32")  # numpy's dtype reading, not an element type name
    with pytest.raises(TypeError):
        Type("no such dtype")


def test_to_dtype():
    assert Type.f32.to_dtype() == np.dtype(np.float32)
    assert isinstance(Type.i8.to_dtype(), np.dtype)
    with pytest.raises(IndexError, match=r"invalid map<K, T> key"):
        Type.dynamic.to_dtype()


def test_doc_strings_name_parameters_and_results():
    assert "dtype" in Type.__init__.__doc__
    assert "other" in Type.__eq__.__doc__
    for method in (Type.compatible, Type.merge):
        assert "other" in method.__doc__ and ":return:" in method.__doc__
    assert "None" in Type.merge.__doc__
    assert "numpy.dtype" in Type.to_dtype.__doc__
