"""Tables of call arguments with a stand-in for the input array, filled in per test, and their
refusals compared with a reference's."""

import pytest

X = "x"  # stands for the input array in a table's arguments


def with_input(values, x):
    """`values` (a tuple, list or dict of arguments, nested) with every X replaced by `x`."""
    if isinstance(values, dict):
        return {key: with_input(value, x) for key, value in values.items()}
    if isinstance(values, (tuple, list)):
        return type(values)(with_input(value, x) for value in values)
    return x if values is X else values


def assert_same_type_error(reference, call):
    """`call()` raises the TypeError `reference()` raises, with the same text."""
    with pytest.raises(TypeError) as expected:
        reference()
    with pytest.raises(TypeError) as got:
        call()
    assert str(got.value) == str(expected.value)
