import copy
import gc
import sys
import warnings
import weakref

import numpy as np
import pytest

from quorvix import Coordinate, Shape, Tensor, Type

NUMERIC_DTYPES = [
    ("float16", Type.f16), ("float32", Type.f32), ("float64", Type.f64),
    ("int8", Type.i8), ("int16", Type.i16), ("int32", Type.i32), ("int64", Type.i64),
    ("uint8", Type.u8), ("uint16", Type.u16), ("uint32", Type.u32), ("uint64", Type.u64),
    ("bool", Type.boolean),
]
NUMERIC_NAMES = [name for name, _ in NUMERIC_DTYPES]

STRING_WARNING = (
    "Data of string type will be copied! Please use dedicated properties `str_data` and "
    "`bytes_data` to avoid confusion while accessing Tensor's contents."
)
NOT_SHAREABLE = "SHARED MEMORY MODE FOR THIS TENSOR IS NOT APPLICABLE! "


def sample(dtype, shape=(2, 3)):
    return (np.arange(int(np.prod(shape))) % 7 - 3).astype(dtype).reshape(shape)


def alive_after_gc(ref):
    gc.collect()
    return ref() is not None


# --- construction from arrays -------------------------------------------------------------------

@pytest.mark.parametrize(("dtype", "qx_type"), NUMERIC_DTYPES, ids=NUMERIC_NAMES)
def test_copied_and_shared_arrays_of_every_dtype(dtype, qx_type):
    arr = sample(dtype)
    copied = Tensor(arr)
    shared = Tensor(arr, shared_memory=True)
    for t in (copied, shared):
        assert t.element_type == qx_type
        assert t.shape == [2, 3]
        assert t.data.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(t.data, arr)
    assert not np.shares_memory(copied.data, arr)
    assert np.shares_memory(shared.data, arr)
    arr[1, 2] = 1 if dtype != "bool" else False
    shared.data[0, 0] = 2 if dtype != "bool" else True
    assert arr[0, 0] == shared.data[0, 0]
    np.testing.assert_array_equal(copied.data, sample(dtype))


@pytest.mark.parametrize(
    ("values", "dtype"),
    [([b"a", b"bcd", b""], "S3"), (["a", "h\u00e9llo", ""], "U10"), (["x", "\U0001F600"], "U1")],
)
def test_string_arrays_are_copied_into_string_tensors(values, dtype):
    arr = np.array(values, dtype=dtype)
    t = Tensor(arr)
    assert t.element_type == Type.string
    assert t.shape == [len(values)]
    texts = [v.decode() if isinstance(v, bytes) else v for v in values]
    assert t.str_data.tolist() == texts
    assert t.bytes_data.tolist() == [s.encode() for s in texts]
    with pytest.raises(RuntimeError, match="String types can be only copied."):
        Tensor(arr, shared_memory=True)


def test_scalar_and_empty_arrays():
    scalar = Tensor(np.array(2.5, dtype=np.float32))
    assert scalar.shape == [] and scalar.size == 1 and scalar.data == 2.5
    empty = Tensor(np.zeros((2, 0, 3), dtype=np.int32))
    assert empty.shape == [2, 0, 3] and empty.size == 0 and empty.byte_size == 0
    assert empty.data.shape == (2, 0, 3)


@pytest.mark.parametrize("dtype", NUMERIC_NAMES + ["S4", "U4"])
@pytest.mark.parametrize(
    "make_view",
    [lambda a: a.T, lambda a: a[:, ::2], lambda a: np.asfortranarray(a), lambda a: a[::-1]],
    ids=["transposed", "sliced", "fortran", "reversed"],
)
def test_strided_arrays_are_copied_in_row_major_order(dtype, make_view):
    base = sample("int64", (4, 6)).astype(dtype)
    view = make_view(base)
    t = Tensor(view)
    if t.element_type == Type.string:
        np.testing.assert_array_equal(t.bytes_data, np.char.encode(view.astype("U")))
    else:
        np.testing.assert_array_equal(t.data, view)
        assert t.data.flags.c_contiguous
    with pytest.raises(RuntimeError, match=NOT_SHAREABLE):
        Tensor(view, shared_memory=True)


def test_non_contiguous_array_is_refused_for_sharing():
    with pytest.raises(RuntimeError, match="Passed numpy array must be C contiguous."):
        Tensor(sample("float32").T, shared_memory=True)
    with pytest.raises(RuntimeError, match="Passed numpy array must be C contiguous."):
        Tensor(sample("float32").T, [6])


def test_string_check_comes_before_contiguity():
    with pytest.raises(RuntimeError, match="String types can be only copied."):
        Tensor(np.array([["a", "b"], ["c", "d"]]).T, shared_memory=True)


@pytest.mark.parametrize("dtype", [">f4", ">i8", ">u2", ">U3"])
def test_non_native_byte_order_is_converted_when_copied_and_refused_when_shared(dtype):
    arr = np.array([1, 2, 300] if "U" not in dtype else ["a", "b\u00e9", "c"], dtype=dtype)
    t = Tensor(arr)
    if "U" in dtype:
        assert t.str_data.tolist() == arr.tolist()
    else:
        np.testing.assert_array_equal(t.data, arr)
        with pytest.raises(RuntimeError, match="native byte order"):
            Tensor(arr, shared_memory=True)


def test_list_constructor_copies_with_numpys_dtype():
    for values in ([1, 2, 3], [1.5, 2.0], [True, False], ["ab", "c"], [b"ab", b"c"]):
        expected = np.array(values)
        t = Tensor(values)
        assert t.shape == list(expected.shape)
        if expected.dtype.kind in "SU":
            assert t.str_data.tolist() == [v.decode() if isinstance(v, bytes) else v for v in values]
        else:
            assert t.data.dtype == expected.dtype
            np.testing.assert_array_equal(t.data, expected)


@pytest.mark.parametrize("arg", [(1, 2, 3), 5, "text", object()])
def test_single_argument_that_is_no_image(arg):
    with pytest.raises(TypeError, match=r"^Input argument must be a PIL.Image.Image/numpy.array/"
                                        r"list\[int, float, str\] object$"):
        Tensor(arg)


@pytest.mark.parametrize(
    ("type_arg", "shape_arg", "expected"),
    [(Type.f32, Shape([2, 3]), Type.f32), (Type.i8, [4], Type.i8), (Type.u4, (5,), Type.u4),
     (np.dtype("float64"), [2], Type.f64), (np.dtype("int16"), Shape([3]), Type.i16),
     (np.float32, (2, 3), Type.f32), ("uint16", [2], Type.u16), (bool, Shape([1]), Type.boolean),
     (np.str_, [2], Type.string)],
)
def test_allocating_constructors(type_arg, shape_arg, expected):
    t = Tensor(type_arg, shape_arg)
    assert t.element_type == expected
    assert t.shape == list(shape_arg)


def test_allocating_constructor_errors():
    with pytest.raises(TypeError):  # numpy's own error for a name it does not know
        Tensor("no-such-type", [2])
    with pytest.raises(RuntimeError, match="Unsupported data type: "):
        Tensor(np.complex64, [2])
    with pytest.raises(RuntimeError, match="Unsupported data type: "):
        Tensor(np.zeros(2, dtype=np.complex64))
    with pytest.raises(TypeError):
        Tensor(Type.f32, [-1])


# --- sharing, flags and lifetime ----------------------------------------------------------------

@pytest.mark.parametrize("flag", [np.True_, 1, None, np.False_, 0])
def test_shared_memory_flag_must_be_a_python_bool(flag):
    with pytest.raises(RuntimeError, match="^Could not activate conditional_keep_alive!$"):
        Tensor(sample("float32"), flag)


@pytest.mark.parametrize(
    "make",
    [lambda a: Tensor(a, shared_memory=True), lambda a: Tensor(a, Shape([6])),
     lambda a: Tensor(a, [3, 2], Type.i32), lambda a: Tensor(a, [24], Type.u8)],
    ids=["shared_memory", "shape", "list-type", "as-bytes"],
)
def test_shared_tensor_keeps_the_array_alive(make):
    arr = sample("float32")
    ref = weakref.ref(arr)
    t = make(arr)
    data = t.data
    assert np.shares_memory(data, arr)
    expected = data.copy()
    del arr
    assert alive_after_gc(ref)
    # The view of the data holds the memory even once the Tensor object is gone.
    del t
    assert alive_after_gc(ref)
    np.testing.assert_array_equal(data, expected)
    del data
    assert not alive_after_gc(ref)


def test_copied_tensor_does_not_keep_the_array():
    arr = sample("float32")
    ref = weakref.ref(arr)
    t = Tensor(arr, shared_memory=False)
    del arr
    assert not alive_after_gc(ref)
    np.testing.assert_array_equal(t.data, sample("float32"))


def test_read_only_arrays_are_copied_but_never_shared():
    arr = sample("int32")
    arr.flags.writeable = False
    np.testing.assert_array_equal(Tensor(arr).data, arr)
    for make in (lambda: Tensor(arr, shared_memory=True), lambda: Tensor(arr, [6]),
                 lambda: Tensor(arr, Shape([2, 3]), Type.f32)):
        with pytest.raises(ValueError, match="^array is not writeable$"):
            make()


@pytest.mark.parametrize(
    ("dtype", "count", "shape", "qx_type", "fits"),
    [("uint8", 100, [100, 8], Type.u1, True), ("uint8", 100, [101, 8], Type.u1, False),
     ("uint8", 100, [25], Type.f32, True), ("uint8", 100, [26], Type.f32, False),
     ("float32", 6, [2, 3], Type.f64, False), ("float32", 6, [3], Type.f64, True),
     ("int8", 3, [5], Type.i4, True), ("int8", 3, [7], Type.i4, False),
     ("uint8", 3, [8], Type.u3, True), ("uint8", 3, [9], Type.u3, False),
     ("int32", 4, [2, 2], Type.dynamic, True), ("int32", 4, [5], Type.dynamic, False)],
)
def test_wrapped_array_must_cover_shape_and_type(dtype, count, shape, qx_type, fits):
    arr = np.zeros(count, dtype=dtype)
    if fits:
        t = Tensor(arr, shape, qx_type)
        assert t.element_type == (qx_type if qx_type != Type.dynamic else Type(arr.dtype))
        assert t.byte_size <= arr.nbytes
        assert np.shares_memory(t.data, arr)
    else:
        with pytest.raises(RuntimeError, match="bytes, fewer than the"):
            Tensor(arr, shape, qx_type)


def test_data_is_a_new_writeable_view_each_time():
    t = Tensor(Type.f32, [2, 3])
    first, second = t.data, t.data
    assert isinstance(first.base, Tensor) and first.base is not second.base
    assert first.flags.writeable and np.shares_memory(first, second)
    first[...] = 7
    np.testing.assert_array_equal(t.data, np.full((2, 3), 7, np.float32))
    ref = weakref.ref(t)
    del t
    assert not alive_after_gc(ref)  # the base holds the memory, not the Tensor object
    np.testing.assert_array_equal(first, np.full((2, 3), 7, np.float32))


# --- element layouts ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("qx_type", "count", "dtype", "nbytes"),
    [(Type.u1, 8, "uint8", 1), (Type.u1, 16, "uint8", 2), (Type.u1, 9, "uint8", 2),
     (Type.u2, 5, "uint8", 2), (Type.u3, 8, "uint8", 3), (Type.u4, 5, "uint8", 3),
     (Type.u6, 4, "uint8", 3), (Type.i4, 5, "int8", 3), (Type.nf4, 4, "uint8", 2),
     (Type.f4e2m1, 3, "uint8", 2)],
)
def test_packed_types_show_their_bytes_as_a_flat_array(qx_type, count, dtype, nbytes):
    t = Tensor(qx_type, [count])
    assert t.byte_size == nbytes and t.size == count
    assert t.data.shape == (nbytes,) and t.data.dtype == np.dtype(dtype)
    with pytest.raises(RuntimeError, match="Could not get strides"):
        t.get_strides()
    packed = np.arange(nbytes, dtype=dtype)
    wrapped = Tensor(packed, [count], qx_type)
    assert np.shares_memory(wrapped.data, packed)
    np.testing.assert_array_equal(wrapped.data, packed)


def test_packed_bytes_follow_numpys_little_endian_bit_order():
    bits = np.array([1, 0, 1, 1, 0, 0, 0, 1, 1, 1], dtype=np.uint8)
    packed = np.packbits(bits, bitorder="little")
    t = Tensor(Type.u1, [bits.size])
    t.data[:] = packed
    np.testing.assert_array_equal(np.unpackbits(t.data, bitorder="little")[:bits.size], bits)


@pytest.mark.parametrize(
    ("qx_type", "dtype"),
    [(Type.bf16, "float16"), (Type.f8e4m3, "uint8"), (Type.f8e5m2, "uint8"),
     (Type.f8e8m0, "uint8")],
)
def test_byte_wide_special_types_keep_their_shape(qx_type, dtype):
    t = Tensor(qx_type, [2, 3])
    assert t.data.shape == (2, 3) and t.data.dtype == np.dtype(dtype)
    assert list(t.strides) == [3 * qx_type.size, qx_type.size]


def test_bf16_data_are_the_bit_patterns():
    ml_dtypes = pytest.importorskip("ml_dtypes")
    values = np.array([1.0, -2.5, 3.140625], dtype=ml_dtypes.bfloat16)
    t = Tensor(values.view(np.uint16), [3], Type.bf16)
    assert t.element_type == Type.bf16
    np.testing.assert_array_equal(t.data.view(np.uint16), values.view(np.uint16))


def test_data_of_a_dynamic_tensor_is_an_index_error():
    with pytest.raises(IndexError, match="invalid map<K, T> key"):
        Tensor(Type.dynamic, [2]).data


# --- regions of interest ------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("begin", "end"),
    [([0, 1], [2, 3]), ([1, 0], [3, 4]), ([0, 0], [3, 4]), ([2, 3], [2, 4])],
)
def test_region_of_interest(begin, end):
    arr = sample("int32", (3, 4))
    parent = Tensor(arr, shared_memory=True)
    rois = [Tensor(parent, begin, end), Tensor(parent, Coordinate(begin), Coordinate(end))]
    expected = arr[begin[0]:end[0], begin[1]:end[1]]
    for roi in rois:
        assert roi.shape == list(expected.shape)
        assert list(roi.strides) == list(parent.strides)
        np.testing.assert_array_equal(roi.data, expected)
        np.testing.assert_array_equal(copy.deepcopy(roi).data, expected)
    assert rois[0].is_continuous() == (expected.flags.c_contiguous or expected.size == 0)
    if expected.size:
        rois[0].data[...] = 99
        assert (arr[begin[0]:end[0], begin[1]:end[1]] == 99).all()


def test_region_of_interest_does_not_keep_the_parent_object():
    parent = Tensor(sample("float32", (3, 4)))
    roi = Tensor(parent, [1, 1], [3, 3])
    ref = weakref.ref(parent)
    del parent
    assert not alive_after_gc(ref)
    np.testing.assert_array_equal(roi.data, sample("float32", (3, 4))[1:3, 1:3])


@pytest.mark.parametrize(("begin", "end"), [([0, 0], [4, 1]), ([2, 0], [1, 1]), ([0], [1])])
def test_invalid_region_of_interest(begin, end):
    with pytest.raises(RuntimeError, match="Region of interest"):
        Tensor(Tensor(Type.f32, [3, 4]), begin, end)


def test_string_region_of_interest_reads_and_writes_its_own_elements():
    t = Tensor(np.array([["a", "b", "c"], ["d", "e", "f"]]))
    roi = Tensor(t, [0, 1], [2, 3])
    assert roi.str_data.tolist() == [["b", "c"], ["e", "f"]]
    roi.str_data = np.array([["1", "2"], ["3", "4"]])
    assert t.str_data.tolist() == [["a", "1", "2"], ["d", "3", "4"]]


# --- shape ----------------------------------------------------------------------------------------

def test_set_shape_forms():
    t = Tensor(Type.f32, [2, 3])
    t.set_shape(Shape([3, 2]))
    assert t.get_shape() == [3, 2]
    t.set_shape([6])
    assert t.shape == [6]
    t.shape = (1, 6)
    assert t.shape == [1, 6] and t.data.shape == (1, 6)
    assert list(t.get_strides()) == [24, 4]
    # The shape is positional only, in both forms.
    for shape in (Shape([6]), [6]):
        with pytest.raises(TypeError):
            t.set_shape(shape=shape)


def test_shape_is_a_copy_that_cannot_resize_the_tensor_behind_its_memory():
    t = Tensor(Type.f32, [2])
    shape = t.shape
    shape[0] = 1000
    assert t.shape == [2] and t.byte_size == 8


def test_set_shape_that_reallocates_leaves_earlier_data_views_valid():
    t = Tensor(Type.f32, [4])
    old = t.data
    old[:] = [1, 2, 3, 4]
    t.set_shape([512, 512])
    t.data[...] = 0
    np.testing.assert_array_equal(old, [1, 2, 3, 4])
    assert not np.shares_memory(old, t.data)
    # Shrinking stays in the same memory.
    small = t.data
    t.shape = [2]
    assert np.shares_memory(small, t.data)


def test_shared_tensor_cannot_change_shape():
    t = Tensor(sample("float32"), shared_memory=True)
    t.shape = [2, 3]  # the same shape is fine
    with pytest.raises(RuntimeError, match="Could not set new shape"):
        t.set_shape([6])


# --- copying ------------------------------------------------------------------------------------

def test_copy_between_tensors():
    src = Tensor(sample("float32"))
    dst = Tensor(Type.f32, [2, 3])
    src.copy_to(dst)
    np.testing.assert_array_equal(dst.data, sample("float32"))
    back = Tensor(Type.f32, [2, 3])
    back.copy_from(src)
    np.testing.assert_array_equal(back.data, sample("float32"))


@pytest.mark.parametrize(
    ("dst", "message"),
    [(lambda: Tensor(Type.i32, [2, 3]), "element types are not equal"),
     (lambda: Tensor(np.zeros(6, np.float32), shared_memory=True), "shapes are not equal"),
     (lambda: Tensor(Type.f32, [3, 2]), "shapes are not equal"),
     (lambda: Tensor(Type.f32, [2, 3, 1]), "shapes are not equal")],
)
def test_copy_to_mismatch(dst, message):
    target = dst()
    shape = list(target.shape)
    with pytest.raises(RuntimeError, match=message):
        Tensor(sample("float32")).copy_to(target)
    with pytest.raises(RuntimeError, match=message):
        target.copy_from(Tensor(sample("float32")))
    assert target.shape == shape


def test_copy_from_array_reshapes_after_checking_the_type():
    t = Tensor(Type.f32, [2, 3])
    t.copy_from(sample("float32", (3, 2)))
    assert t.shape == [3, 2]
    np.testing.assert_array_equal(t.data, sample("float32", (3, 2)))
    with pytest.raises(RuntimeError, match="element types are not equal"):
        t.copy_from(sample("float64", (6,)))
    assert t.shape == [3, 2]


def test_copy_from_list_and_strided_array():
    t = Tensor(Type.i64, [3])
    t.copy_from([4, 5, 6])
    np.testing.assert_array_equal(t.data, [4, 5, 6])
    t.copy_from(sample("int64", (4, 4))[::2, 1::2])
    np.testing.assert_array_equal(t.data, sample("int64", (4, 4))[::2, 1::2])
    with pytest.raises(TypeError):
        t.copy_from((1, 2, 3))
    with pytest.raises(RuntimeError, match="Unsupported data type: "):
        t.copy_from(np.zeros(2, np.complex128))


def test_copy_and_deepcopy():
    t = Tensor(sample("float32"))
    shallow, deep = copy.copy(t), copy.deepcopy(t)
    assert shallow is not t
    t.data[0, 0] = 42
    assert shallow.data[0, 0] == 42 and deep.data[0, 0] != 42
    with pytest.raises(TypeError):
        t.__deepcopy__([])


def test_deepcopy_copies_strings():
    t = Tensor(np.array(["one", "two", "three"]))
    deep = copy.deepcopy(t)
    t.str_data = ["x", "y", "z"]
    assert deep.str_data.tolist() == ["one", "two", "three"]


# --- strings ------------------------------------------------------------------------------------

def test_string_data_arrays():
    t = Tensor(np.array([b"a", b"bcd", b""]))
    assert t.bytes_data.dtype == np.dtype("S3")
    assert t.bytes_data.tolist() == [b"a", b"bcd", b""]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t.bytes_data, t.str_data  # no warning
    with pytest.warns(RuntimeWarning) as record:
        data = t.data
    assert [str(w.message) for w in record] == [STRING_WARNING]
    np.testing.assert_array_equal(data, t.bytes_data)


@pytest.mark.parametrize("shape", [[2, 0], [0]])
def test_empty_string_tensor(shape):
    t = Tensor(Type.string, shape)
    assert t.bytes_data.dtype == np.dtype("S1") and t.bytes_data.shape == tuple(shape)
    assert t.str_data.dtype == np.dtype("U1") and t.str_data.shape == tuple(shape)


def test_string_setters():
    t = Tensor(Type.string, [2, 2])
    assert t.bytes_data.dtype == np.dtype("S1")  # empty strings
    t.str_data = ["a", "\u00e9", "ccc", "\U0001F600"]
    assert t.shape == [2, 2]
    assert t.str_data.tolist() == [["a", "\u00e9"], ["ccc", "\U0001F600"]]
    t.bytes_data = np.array([b"a\0b", b"ab", b"\0\0", b"\xff"], dtype="S4")
    assert t.bytes_data.tolist() == [[b"a\0b", b"ab"], [b"", b"\xff"]]
    assert t.str_data.tolist() == [["a\0b", "ab"], ["", "\ufffd"]]
    t.str_data = np.array([["p", "q"], ["r", "s"]]).T  # non-contiguous, read row-major
    assert t.str_data.tolist() == [["p", "r"], ["q", "s"]]


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [(["a", "b", "c"], RuntimeError,
      "Passed array must have the same size \\(number of elements\\) as the Tensor!"),
     (("a", "b"), RuntimeError, "Invalid data to fill String Tensor!"),
     ("ab", RuntimeError, "Invalid data to fill String Tensor!"),
     (np.array([1, 2]), RuntimeError, "Unknown string kind passed to fill the Tensor's data!"),
     (np.array(["ok", "\ud800"]), UnicodeEncodeError, "surrogates")],
)
def test_string_setter_errors_leave_the_tensor_unchanged(value, error, message):
    for prop in ("str_data", "bytes_data"):
        t = Tensor(np.array(["old", "text"]))
        with pytest.raises(error, match=message):
            setattr(t, prop, value)
        assert t.str_data.tolist() == ["old", "text"]


@pytest.mark.parametrize("prop", ["str_data", "bytes_data"])
def test_string_properties_need_a_string_tensor(prop):
    with pytest.raises(RuntimeError, match="Tensor's type must be a string!"):
        getattr(Tensor(Type.f32, [2]), prop)


# --- images and text ----------------------------------------------------------------------------

@pytest.mark.parametrize(("mode", "shape"), [("RGB", (5, 7, 3)), ("L", (5, 7)), ("F", (5, 7))])
def test_pillow_images(mode, shape):
    image_module = pytest.importorskip("PIL.Image")
    pixels = (np.arange(np.prod(shape)) % 251).astype(np.uint8).reshape(shape)
    img = image_module.fromarray(pixels.astype(np.float32) if mode == "F" else pixels, mode=mode)
    t = Tensor(img)
    expected = np.asarray(img)
    assert t.shape == list(expected.shape)
    assert t.data.dtype == expected.dtype
    np.testing.assert_array_equal(t.data, expected)


def test_without_pillow_an_object_is_still_no_image(monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL.Image", None)  # import fails with ImportError
    with pytest.raises(TypeError, match="^Input argument must be a PIL.Image.Image"):
        Tensor(object())


def test_repr_and_docs():
    assert repr(Tensor(Type.f32, [2, 3])) == "<Tensor: shape[2,3] type: f32>"
    assert repr(Tensor(Type.string, [])) == "<Tensor: shape[] type: string>"

    class MyTensor(Tensor):
        pass

    assert repr(MyTensor(Type.u1, [8])) == "<MyTensor: shape[8] type: u1>"
    assert Tensor.__doc__ == "quorvix.Tensor holding either copy of memory or shared host memory."
    assert "Gets Tensor's element type." in Tensor.get_element_type.__doc__


def test_sizes_and_strides():
    t = Tensor(Type.i16, [2, 3, 4])
    assert (t.size, t.get_size(), t.byte_size, t.get_byte_size()) == (24, 24, 48, 48)
    assert list(t.strides) == list(t.get_strides()) == [24, 8, 2]
    assert t.is_continuous()
    assert t.get_element_type() == Type.i16


# --- tensors from ports ----------------------------------------------------------------------


def _port(shape, element_type=None, const=False):
    import quorvix as qx
    from quorvix import _testing

    parameter = qx.op.Parameter(element_type or qx.Type.f32, qx.PartialShape(shape))
    output = parameter.output(0)
    return parameter, (_testing.as_const(output) if const else output)


@pytest.mark.parametrize("const", [False, True])
def test_tensor_from_port_takes_its_type_and_shape(const):
    parameter, port = _port([2, 3], const=const)
    tensor = Tensor(port)
    assert tensor.element_type == port.get_element_type()
    assert list(tensor.shape) == [2, 3]
    _, dynamic = _port([2, -1], const=const)
    assert list(Tensor(dynamic).shape) == [2, 0]


@pytest.mark.parametrize("const", [False, True])
def test_tensor_from_port_wraps_the_array(const):
    parameter, port = _port([2, 3], const=const)
    array = np.arange(6, dtype=np.float32)
    tensor = Tensor(port, array)
    assert np.shares_memory(tensor.data, array)
    np.testing.assert_array_equal(tensor.data, array.reshape(2, 3))
    del array
    np.testing.assert_array_equal(tensor.data.ravel(), np.arange(6, dtype=np.float32))


def test_tensor_from_port_checks_the_array():
    parameter, port = _port([2, 3])
    with pytest.warns(RuntimeWarning, match="Passed data will be cropped."):
        assert list(Tensor(port, np.zeros(8, np.float32)).shape) == [2, 3]
    with pytest.warns(RuntimeWarning, match="Data is going to be casted."):
        ints = np.arange(6, dtype=np.int32)
        assert Tensor(port, ints).data.view(np.int32).ravel().tolist() == list(range(6))
    with pytest.raises(RuntimeError, match="Shape of the port exceeds shape of the array."):
        Tensor(port, np.zeros(4, np.float32))
    with pytest.raises(RuntimeError), pytest.warns(RuntimeWarning):
        # Fewer bytes than the port's type needs, although the element counts match.
        Tensor(port, np.zeros(6, np.uint8))
    with pytest.raises(RuntimeError, match="String types can be only copied."):
        Tensor(port, np.array(["a"] * 6))


def test_element_type_copy_is_not_the_live_view():
    t = Tensor(Type.f32, [2, 3])
    view = t.element_type
    copied, shape = t.get_element_type(), t.get_shape()
    assert copied is not view and copied == view == Type.f32
    assert shape is not t.get_shape() and shape == [2, 3]
