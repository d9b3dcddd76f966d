import gc
import re
import sys
import weakref

import ml_dtypes
import numpy as np
import pytest

from quorvix import PartialShape, Shape, Strides, Tensor, Type
from quorvix.op import Constant

NUMERIC_DTYPES = [
    ("float16", Type.f16), ("float32", Type.f32), ("float64", Type.f64),
    ("int8", Type.i8), ("int16", Type.i16), ("int32", Type.i32), ("int64", Type.i64),
    ("uint8", Type.u8), ("uint16", Type.u16), ("uint32", Type.u32), ("uint64", Type.u64),
    ("bool", Type.boolean),
]
NUMERIC_NAMES = [name for name, _ in NUMERIC_DTYPES]
NOT_SHAREABLE = "SHARED MEMORY MODE FOR THIS CONSTANT IS NOT APPLICABLE! "


def sample(dtype):
    """Values every dtype holds exactly (fractions only in floating ones), shape (2, 3)."""
    values = np.array([[0, 1, 2.5], [3, 6.75, 5]])
    return (values if np.dtype(dtype).kind == "f" else np.trunc(values)).astype(dtype)


def from_bits(bits, qx_type, count):
    """A copied constant of `qx_type` and shape [count] over raw storage bytes."""
    return Constant(Tensor(bits, Shape([count]), qx_type), shared_memory=False)


# --- construction from arrays -------------------------------------------------------------------

@pytest.mark.parametrize(("dtype", "qx_type"), NUMERIC_DTYPES, ids=NUMERIC_NAMES)
def test_copied_and_shared_constants_of_every_dtype(dtype, qx_type):
    arr = sample(dtype)
    copied = Constant(arr)
    shared = Constant(arr, shared_memory=True)
    for c in (copied, shared):
        assert c.get_element_type() == qx_type
        assert c.get_output_shape(0) == Shape([2, 3])
        assert c.data.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(c.data, arr)
    assert not np.shares_memory(copied.data, arr)
    assert np.shares_memory(shared.data, arr)
    arr[1, 2] = not arr[1, 2] if dtype == "bool" else 4
    assert shared.data[1, 2] == arr[1, 2]
    np.testing.assert_array_equal(copied.data, sample(dtype))


def test_shared_array_lives_as_long_as_the_constant_data():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    array_ref = weakref.ref(arr)
    c = Constant(arr, shared_memory=True)
    view = c.data
    del arr
    gc.collect()
    assert array_ref() is not None
    np.testing.assert_array_equal(c.data, np.arange(6).reshape(2, 3))
    constant_ref = weakref.ref(c)
    del c
    gc.collect()
    assert constant_ref() is None
    # The view's base is another constant sharing the same buffer.
    assert isinstance(view.base, Constant)
    np.testing.assert_array_equal(view, np.arange(6).reshape(2, 3))
    del view
    gc.collect()
    assert array_ref() is None


def test_sharing_refuses_what_it_cannot_share_and_copying_takes_it():
    base = np.arange(6, dtype=np.float32).reshape(2, 3)
    transposed = base.T
    with pytest.raises(RuntimeError, match=NOT_SHAREABLE + "Passed numpy array must be C contiguous."):
        Constant(transposed, shared_memory=True)
    np.testing.assert_array_equal(Constant(transposed).data, transposed)

    read_only = base.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        Constant(read_only, shared_memory=True)
    np.testing.assert_array_equal(Constant(read_only).data, base)

    # Bytes of another byte order would be read as native numbers.
    swapped = base.astype(base.dtype.newbyteorder())
    with pytest.raises(RuntimeError, match=NOT_SHAREABLE + "Passed numpy array must be in native byte order."):
        Constant(swapped, shared_memory=True)
    np.testing.assert_array_equal(Constant(swapped).data, base)


@pytest.mark.parametrize("shared", [False, True])
def test_empty_and_scalar_arrays(shared):
    empty = Constant(np.zeros((2, 0, 3), dtype=np.int32), shared_memory=shared)
    assert empty.get_output_shape(0) == Shape([2, 0, 3])
    assert empty.get_byte_size() == 0
    assert empty.data.shape == (2, 0, 3)
    scalar = Constant(np.array(2.5, dtype=np.float64), shared_memory=shared)
    assert scalar.get_output_shape(0) == Shape([])
    assert scalar.get_byte_size() == 8
    assert scalar.data == 2.5


@pytest.mark.parametrize(
    ("values", "dtype"),
    [([b"a", b"bcd", b""], "S3"), (["a", "h\u00e9llo", ""], "U10")],
)
def test_string_arrays_are_copied_into_string_constants(values, dtype):
    arr = np.array(values, dtype=dtype)
    c = Constant(arr)
    texts = [v.decode() if isinstance(v, bytes) else v for v in values]
    assert c.get_element_type() == Type.string
    assert c.get_value_strings() == texts
    # The texts cross as new arrays, never as the memory of the constant's string objects.
    for data in (c.data, c.get_data(), c.get_data(copy=True), c.get_data(dtype=np.bytes_)):
        assert data.tolist() == [t.encode() for t in texts]
    assert not c.data.flags.writeable
    assert c.get_data(dtype=np.str_).tolist() == texts
    with pytest.raises(RuntimeError, match="String types can be only copied."):
        Constant(arr, shared_memory=True)
    with pytest.raises(RuntimeError, match="Unsupported data type!"):
        c.get_vector()
    with pytest.raises(BufferError):
        memoryview(c)
    with pytest.raises(RuntimeError):
        c.get_data(dtype=np.int32)


def test_value_strings_are_decoded_strictly():
    c = Constant(np.array([b"\xff"]))
    with pytest.raises(UnicodeDecodeError):
        c.get_value_strings()
    assert c.data.tolist() == [b"\xff"]
    assert c.get_data(dtype=np.str_).tolist() == ["\ufffd"]


# --- construction from tensors -----------------------------------------------------------------

def test_tensor_constructor_shares_by_default():
    arr = np.arange(6, dtype=np.int32).reshape(2, 3)
    t = Tensor(arr)
    shared = Constant(t)
    copied = Constant(t, shared_memory=False)
    assert np.shares_memory(shared.data, t.data)
    assert not np.shares_memory(copied.data, t.data)
    t.data[0, 0] = 42
    assert shared.data[0, 0] == 42 and copied.data[0, 0] == 0
    del t
    gc.collect()
    np.testing.assert_array_equal(shared.data[1], [3, 4, 5])


@pytest.mark.parametrize("shared", [False, True])
def test_string_tensors_become_string_constants(shared):
    t = Tensor(np.array([["a", "bc"], ["", "d\u00e9"]]))
    c = Constant(t, shared_memory=shared)
    assert c.get_element_type() == Type.string
    assert c.get_value_strings() == ["a", "bc", "", "d\u00e9"]
    assert c.get_data(dtype=np.str_).tolist() == [["a", "bc"], ["", "d\u00e9"]]


@pytest.mark.parametrize("shared", [False, True])
def test_tensor_regions_become_dense_constants(shared):
    arr = np.arange(24, dtype=np.float32).reshape(4, 6)
    region = Tensor(Tensor(arr), [1, 2], [3, 5])
    c = Constant(region, shared_memory=shared)
    assert c.get_output_shape(0) == Shape([2, 3])
    np.testing.assert_array_equal(c.data, arr[1:3, 2:5])


# --- typed values --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("qx_type", "shape", "values", "expected"),
    [
        (Type.f32, [2, 2], [1.5], np.full((2, 2), 1.5, dtype=np.float32)),
        (Type.i32, [3], [1, 2, 3], np.array([1, 2, 3], dtype=np.int32)),
        (Type.f32, [2], [1, 2.5], np.array([1, 2.5], dtype=np.float32)),
        (Type.u8, [2], ["a", "b"], np.array([97, 98], dtype=np.uint8)),
        (Type.boolean, [3], [True, False, 2], np.array([True, False, True])),
        (Type.i64, [0], [], np.zeros(0, dtype=np.int64)),
        (Type.i64, [0], [7], np.zeros(0, dtype=np.int64)),
        # Integers keep every bit on their way in, beyond what a double holds.
        (Type.i64, [2], [2**62 + 1, -(2**62) - 1], np.array([2**62 + 1, -(2**62) - 1], dtype=np.int64)),
        (Type.u64, [1], [2**64 - 1], np.array([2**64 - 1], dtype=np.uint64)),
        # Python floats keep 64-bit precision in an f64 constant.
        (Type.f64, [2], [0.1, 1e300], np.array([0.1, 1e300])),
        (Type.f16, [2], [0.1, 70000.0], np.array([0.1, np.inf], dtype=np.float16)),
    ],
)
def test_typed_values(qx_type, shape, values, expected):
    c = Constant(qx_type, Shape(shape), values)
    assert c.get_element_type() == qx_type
    np.testing.assert_array_equal(c.data, expected)
    assert c.data.dtype == expected.dtype


def test_values_of_numpy_scalars_and_iterables_keep_their_value():
    np.testing.assert_array_equal(Constant(Type.f32, Shape([2]), [np.float32(1.5), np.float32(-2.25)]).data,
                                  [1.5, -2.25])
    np.testing.assert_array_equal(Constant(Type.i64, Shape([2]), [np.int64(2**62 + 1), np.int8(-3)]).data,
                                  [2**62 + 1, -3])
    np.testing.assert_array_equal(Constant(Type.f64, Shape([2]), (0.1, 0.2)).data, [0.1, 0.2])
    np.testing.assert_array_equal(Constant(Type.f64, Shape([2]), {0.1}).data, [0.1, 0.1])


@pytest.mark.parametrize(
    ("shape", "values", "counts"),
    [([3], [1, 2], "(got 2, expected 1 or 3)."), ([1], [1, 2], "(got 2, expected 1)."),
     ([2], [], "(got 0, expected 1 or 2).")],
)
def test_typed_values_must_match_the_shape(shape, values, counts):
    with pytest.raises(RuntimeError, match="Did not get the expected number of literals for a constant of "
                       "shape .*" + re.escape(counts)):
        Constant(Type.i32, Shape(shape), values)


@pytest.mark.parametrize(
    ("values", "message"),
    [(["ab"], "Expected a character, but multi-character string found"),
     ([""], "Cannot convert empty string to a character"),
     (["\u0394"], r"Character code point not in range\(0x100\)"),
     ([None], "Cannot convert None to a character")],
)
def test_character_values_end_the_call(values, message):
    with pytest.raises(ValueError, match=message):
        Constant(Type.i32, Shape([1]), values)


@pytest.mark.parametrize(
    "args",
    [(Type.f32, [2], [1.0]), (np.float32, Shape([2]), [1.0]), ([1, 2],), (Type.f32, Shape([1]), "a"),
     (Type.f32, Shape([1]), [object()])],
)
def test_arguments_that_fit_no_constructor(args):
    with pytest.raises(TypeError):
        Constant(*args)


# --- reading values ------------------------------------------------------------------------------

def test_data_is_a_read_only_view_and_copies_are_independent():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    c = Constant(arr, shared_memory=True)
    for view in (c.data, c.get_data(), c.get_data(dtype=np.float32), c.get_data(dtype="float32")):
        assert not view.flags.writeable
        assert np.shares_memory(view, arr)
        with pytest.raises(ValueError, match="read-only"):
            view[0, 0] = 1
    copy = c.get_data(copy=True)
    assert copy.flags.writeable and not np.shares_memory(copy, arr)
    copy[0, 0] = 9
    assert c.data[0, 0] == 0
    arr[0, 0] = 7
    assert c.data[0, 0] == 7


@pytest.mark.parametrize("source", NUMERIC_NAMES)
def test_converted_data_agrees_with_numpy(source):
    arr = sample(source)
    c = Constant(arr)
    for target in NUMERIC_NAMES:
        if target == source:
            continue
        converted = c.get_data(dtype=np.dtype(target))
        assert converted.dtype == np.dtype(target) and converted.shape == (2, 3)
        assert converted.flags.writeable
        np.testing.assert_array_equal(converted, arr.astype(target), err_msg=f"{source} -> {target}")


def test_conversion_rules_of_the_core():
    c = Constant(np.array([1.7, -1.7, np.nan, 0.0, 0.5], dtype=np.float32))
    np.testing.assert_array_equal(c.get_data(dtype=np.int32), [1, -1, 0, 0, 0])
    np.testing.assert_array_equal(c.get_data(dtype=bool), [True, True, True, False, True])
    np.testing.assert_array_equal(Constant(np.array([-5, 300], dtype=np.int32)).get_data(dtype=np.uint8), [0, 255])
    for dtype in (np.complex64, np.dtype(">f8"), "U3"):
        with pytest.raises(RuntimeError, match="Constant cannot be casted to specified dtype!"):
            c.get_data(dtype=dtype)
    with pytest.raises(TypeError):
        c.get_data(dtype="no such dtype")


# Narrow float types against ml_dtypes: raw bits in, values out.
NARROW_FLOATS = [
    (Type.bf16, ml_dtypes.bfloat16, np.uint16),
    (Type.f8e4m3, ml_dtypes.float8_e4m3fn, np.uint8),
    (Type.f8e5m2, ml_dtypes.float8_e5m2, np.uint8),
    (Type.f8e8m0, ml_dtypes.float8_e8m0fnu, np.uint8),
]


@pytest.mark.parametrize(("qx_type", "ml_type", "bits_type"), NARROW_FLOATS, ids=lambda v: str(v))
def test_narrow_floats_read_like_ml_dtypes(qx_type, ml_type, bits_type):
    values = np.array([0.5, -1.25, 3.0, 448.0, 1e-3, 2.0**-20], dtype=np.float32)
    if qx_type == Type.f8e8m0:
        values = np.abs(values)
    expected = values.astype(ml_type)
    bits = expected.view(bits_type)
    c = from_bits(bits.copy(), qx_type, len(values))
    # The data keep the stored bit patterns; a requested dtype converts the values.
    np.testing.assert_array_equal(c.data.view(bits_type), bits)
    for dtype in (np.float32, np.float64):
        np.testing.assert_array_equal(c.get_data(dtype=dtype), expected.astype(dtype))
    with pytest.raises(BufferError):
        memoryview(c)
    with pytest.raises(RuntimeError, match="Unsupported data type!"):
        c.get_vector()


PACKED = [
    (Type.u1, 1, ml_dtypes.uint4, [1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0]),
    (Type.u2, 2, ml_dtypes.uint4, [0, 1, 2, 3, 3, 2, 1]),
    (Type.u4, 4, ml_dtypes.uint4, [0, 15, 7, 8, 3]),
    (Type.i4, 4, ml_dtypes.int4, [-8, 7, -1, 0, 5]),
    (Type.f4e2m1, 4, ml_dtypes.float4_e2m1fn, [0.5, -6, 1.5, 3, 0]),
]


def pack_little(codes, width):
    bits = ((np.asarray(codes, dtype=np.int64)[:, None] >> np.arange(width)) & 1).astype(np.uint8)
    return np.packbits(bits.reshape(-1), bitorder="little")


@pytest.mark.parametrize(("qx_type", "width", "ml_type", "values"), PACKED, ids=lambda v: str(v))
def test_packed_types_show_their_bytes_and_unpack_on_conversion(qx_type, width, ml_type, values):
    codes = np.array(values).astype(ml_type).view(np.uint8) & ((1 << width) - 1) if width == 4 else values
    packed = pack_little(codes, width)
    c = from_bits(packed.copy(), qx_type, len(values))
    assert c.get_byte_size() == len(packed)
    assert c.data.shape == (len(packed),) and c.data.dtype == (np.int8 if qx_type == Type.i4 else np.uint8)
    np.testing.assert_array_equal(c.data.view(np.uint8), packed)
    np.testing.assert_array_equal(c.get_data(dtype=c.data.dtype), c.data)
    expected = np.array(values, dtype=np.float32)
    np.testing.assert_array_equal(c.get_data(dtype=np.float32), expected)
    assert c.get_data(dtype=np.int32).shape == (len(values),)
    if qx_type in (Type.i4, Type.f4e2m1):
        with pytest.raises(RuntimeError, match="Unsupported data type!"):
            c.get_vector()
        with pytest.raises(BufferError):
            memoryview(c)
    else:
        np.testing.assert_array_equal(c.get_vector(), values)
        assert memoryview(c).nbytes == len(packed)


def test_unsigned_packed_buffers_cover_the_stored_bytes_only():
    c = from_bits(np.array([0b10110101, 0b01], dtype=np.uint8), Type.u1, 10)
    view = memoryview(c)
    assert (view.format, view.itemsize, view.shape, view.nbytes) == ("B", 1, (2,), 2)
    assert bytes(view) == bytes([0b10110101, 0b01])
    np.testing.assert_array_equal(c.get_vector(), [1, 0, 1, 0, 1, 1, 0, 1, 1, 0])
    assert c.get_vector().dtype == np.uint8


@pytest.mark.parametrize(
    ("dtype", "vector_dtype"),
    [("bool", np.int8), ("float16", np.float16), ("float64", np.float64), ("int16", np.int16),
     ("uint32", np.uint32), ("uint64", np.uint64)],
)
def test_vector_is_a_flat_copy(dtype, vector_dtype):
    arr = sample(dtype)
    c = Constant(arr)
    vector = c.get_vector()
    assert vector.dtype == vector_dtype and vector.shape == (6,)
    np.testing.assert_array_equal(vector, arr.reshape(-1).astype(vector_dtype))
    assert not np.shares_memory(vector, c.data)


def test_buffer_protocol_describes_and_writes_the_constant_memory():
    half = np.array([[1.0, -2.5], [0.1, 65504]], dtype=np.float16)
    view = memoryview(Constant(half))
    assert (view.format, view.itemsize, view.shape, view.strides) == ("H", 2, (2, 2), (4, 2))
    np.testing.assert_array_equal(np.asarray(view), half.view(np.uint16))

    c = Constant(np.arange(6, dtype=np.int32).reshape(2, 3))
    view = memoryview(c)
    assert (view.format, view.readonly, view.strides) == ("i", False, (12, 4))
    view[1, 2] = 42
    assert c.data[1, 2] == 42

    for dtype, fmt in [("bool", "b"), ("int8", "b"), ("uint8", "B"), ("int64", "q"), ("float64", "d")]:
        assert memoryview(Constant(sample(dtype))).format == fmt


def test_strides_are_the_constant_own_and_stay_its_own():
    c = Constant(np.zeros((2, 3), dtype=np.float32))
    strides = c.strides
    assert strides == [12, 4] and c.get_strides() == Strides([12, 4])
    strides[0] = 4
    assert c.strides == [12, 4]
    assert c.data.strides == (12, 4)
    del c
    gc.collect()
    assert strides[1] == 4


def test_tensor_view_outlives_the_constant():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    c = Constant(arr, shared_memory=True)
    views = [c.tensor_view, c.get_tensor_view()]
    del c, arr
    gc.collect()
    for view in views:
        assert isinstance(view, Tensor)
        assert view.get_element_type() == Type.f32
        np.testing.assert_array_equal(view.data, np.arange(6).reshape(2, 3))


def test_repr_names_the_python_class():
    c = Constant(np.zeros((2, 3), dtype=np.float32))
    c.set_friendly_name("c1")
    assert repr(c) == f"<Constant: 'c1' ({PartialShape([2, 3])})>"

    class MyConstant(Constant):
        pass

    mine = MyConstant(Type.i32, Shape([1]), [1])
    assert repr(mine).startswith("<MyConstant: '")


def test_class_doc_and_module():
    assert Constant.__doc__ == "quorvix.op.Constant wraps qx::op::v0::Constant"
    assert sys.modules["quorvix._pyquorvix"].op.Constant is Constant


def test_dynamic_constants_have_no_dtype():
    c = Constant(Tensor(Type.dynamic, Shape([1])))
    for read in (lambda: c.data, lambda: c.get_data(copy=True), lambda: c.get_data(dtype=np.float32)):
        with pytest.raises(IndexError, match="invalid map<K, T> key"):
            read()
    with pytest.raises(BufferError):
        memoryview(c)
