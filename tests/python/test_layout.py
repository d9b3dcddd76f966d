import pytest

from quorvix import Layout


@pytest.mark.parametrize(
    ("text", "canonical"),
    [
        ("NCHW", "NCHW"),
        ("nhwc", "NHWC"),
        ("[N,C,H,W]", "NCHW"),
        ("[ batch , channels ]", "[BATCH,CHANNELS]"),
        ("N?HW", "N?HW"),
        ("NC...", "NC..."),
        ("...C", "...C"),
        ("?", "?"),
        ("[]", "[]"),
        ("", ""),
        ("...", ""),
    ],
)
def test_text_forms_and_comparison_with_text(text, canonical):
    layout = Layout(text)
    assert layout.to_string() == canonical
    assert str(layout) == canonical
    assert repr(layout) == f"<Layout: {canonical}>"
    assert layout == text and not layout != text
    assert layout == Layout(canonical) and not layout != Layout(canonical)


def test_default_and_scalar():
    default = Layout()
    assert default.empty is True
    assert default == "" and default == Layout("...")
    scalar = Layout.scalar()
    assert isinstance(scalar, Layout)
    assert scalar.empty is False
    assert scalar == "[]" and scalar != default
    with pytest.raises(TypeError):
        Layout("NCHW").scalar()
    with pytest.raises(TypeError):
        default.empty()


def test_names_and_indices():
    layout = Layout(layout_str="N...HW")
    assert layout.has_name("N") and layout.has_name(dimension_name="h")
    assert not layout.has_name("C")
    assert [layout.get_index_by_name(n) for n in "NHW"] == [0, -2, -1]
    assert Layout("[batch,x]").get_index_by_name(dimension_name="X") == 1
    with pytest.raises(RuntimeError, match="has no dimension 'C'"):
        layout.get_index_by_name("C")


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("N C", "invalid character ' '"),
        ("[N,C", "no closing ']'"),
        ("[N,,C]", "empty dimension name"),
        ("NCHN", "names dimension 'N' more than once"),
        ("N...C...", "more than one '...'"),
    ],
)
def test_unparsable_text(text, message):
    with pytest.raises(RuntimeError, match=message):
        Layout(text)
    # Comparing with such a text raises rather than answering False.
    with pytest.raises(RuntimeError, match=message):
        Layout("NCHW") == text
    with pytest.raises(RuntimeError, match=message):
        Layout("NCHW") != text


def test_comparisons():
    layout = Layout("NCHW")
    assert layout != Layout("NHWC") and not layout == Layout("NHWC")
    assert layout == b"nchw"
    for other in (5, None, ["N"]):
        assert (layout == other) is False
        assert (layout != other) is True
    with pytest.raises(TypeError):
        layout < layout
    with pytest.raises(TypeError):
        hash(layout)


def test_subclass_repr_and_copies():
    class MyLayout(Layout):
        pass

    assert repr(MyLayout("NC")) == "<MyLayout: NC>"
    assert Layout.scalar() is not Layout.scalar()


def test_refused_arguments():
    for bad in (5, None, ["N"]):
        with pytest.raises(TypeError):
            Layout(bad)
    with pytest.raises(TypeError):
        Layout("NCHW").has_name(1)
