import pytest

import quorvix as qx
from quorvix._pyquorvix import op

BASES = ["ArithmeticReduction", "BinaryElementwiseArithmetic", "BinaryElementwiseComparison",
         "BinaryElementwiseLogical", "UnaryElementwiseArithmetic", "IndexReduction"]


def test_submodule():
    assert op.util.__doc__ == "module quorvix.op.util"
    public = [name for name in vars(op.util) if not name.startswith("_")]
    assert public[: len(BASES)] == BASES


@pytest.mark.parametrize("name", BASES)
def test_bases_are_not_nodes_and_cannot_be_made(name):
    cls = getattr(op.util, name)
    assert not issubclass(cls, qx.Node)
    with pytest.raises(TypeError):
        cls()


def test_members():
    def members(cls):
        return sorted(name for name in vars(cls) if not name.startswith("_") or name == "__repr__")

    assert members(op.util.ArithmeticReduction) == [
        "__repr__", "get_reduction_axes", "reduction_axes", "set_reduction_axes"]
    assert members(op.util.IndexReduction) == [
        "__repr__", "get_index_element_type", "get_reduction_axis", "index_element_type",
        "reduction_axis", "set_index_element_type", "set_reduction_axis"]
    assert members(op.util.BinaryElementwiseLogical) == ["__repr__"]
