import gc

import pytest

from quorvix import DiscreteTypeInfo, _testing


def test_fields_and_repr():
    info = DiscreteTypeInfo("Add", "opset1")
    assert info.name == "Add"
    assert info.version_id == "opset1"
    assert info.parent is None
    assert repr(info) == "<DiscreteTypeInfo: Add opset1>"
    assert repr(DiscreteTypeInfo(name="", version_id="")) == "<DiscreteTypeInfo:  >"

    class OpInfo(DiscreteTypeInfo):
        pass

    assert repr(OpInfo("Relu", "extension")) == "<OpInfo: Relu extension>"


def test_records_built_by_the_core():
    leaf = _testing.type_info_record("leaf")
    # Only the direct parent shows.
    assert repr(leaf) == "<DiscreteTypeInfo: FusedAdd ext Parent(Add vopset3)>"
    parent = leaf.parent
    assert isinstance(parent, DiscreteTypeInfo)
    assert (parent.name, parent.version_id) == ("Add", "opset3")
    assert repr(parent.parent) == "<DiscreteTypeInfo: Op opset1>"
    assert parent.parent.parent is None
    del leaf
    gc.collect()
    assert parent.name == "Add"

    textless = _testing.type_info_record("textless")
    assert textless.name is None and textless.version_id is None
    assert repr(textless) == "<DiscreteTypeInfo:  >"


def test_fields_are_read_only():
    info = DiscreteTypeInfo("Add", "opset1")
    with pytest.raises(AttributeError):
        info.name = "Sub"


def test_text_arguments():
    assert DiscreteTypeInfo(b"Add", bytearray(b"v1")).version_id == "v1"
    assert DiscreteTypeInfo("Ünïcode", "v").name == "Ünïcode"
    with pytest.raises(TypeError):
        DiscreteTypeInfo("Add", 1)
    with pytest.raises(TypeError):
        DiscreteTypeInfo("Add")
    # Raw bytes that are not UTF-8 are kept; reading them back as text fails cleanly.
    broken = DiscreteTypeInfo(b"\xff", "v")
    with pytest.raises(UnicodeDecodeError):
        broken.name


def test_equality_and_hash_follow_the_texts():
    a = DiscreteTypeInfo("Add", "opset1")
    same = DiscreteTypeInfo("Add", "opset1")
    other = DiscreteTypeInfo("Add", "opset2")
    assert a == same and not a != same
    assert a != other and not a == other
    assert isinstance(a.hash(), int)
    assert a.hash() == same.hash()
    assert a.hash() != other.hash()
    with pytest.raises(TypeError):
        hash(a)


def test_ordering():
    records = [DiscreteTypeInfo(n, v) for n, v in [("B", "1"), ("A", "2"), ("A", "1")]]
    ordered = sorted(records)
    assert [(r.name, r.version_id) for r in ordered] == [("A", "1"), ("A", "2"), ("B", "1")]
    low, high = ordered[0], ordered[2]
    assert low < high and low <= high and high > low and high >= low
    assert not (low > high or low >= high or high < low or high <= low)
    assert low <= DiscreteTypeInfo("A", "1") and low >= DiscreteTypeInfo("A", "1")


def test_foreign_operands():
    info = DiscreteTypeInfo("Add", "opset1")
    assert (info == 5) is False
    assert (info != 5) is True
    assert info != "Add"
    for compare in (lambda: info < 5, lambda: info <= 5, lambda: info > 5, lambda: info >= 5):
        with pytest.raises(TypeError):
            compare()
