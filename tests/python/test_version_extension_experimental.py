import numpy as np
import pytest

import quorvix as qx
from quorvix import experimental

import runtime_models as rm


def test_extension():
    assert qx.Extension.__doc__ == "quorvix.Extension provides the base interface for Quorvix extensions."
    assert repr(qx.Extension()) == "<Extension>"

    class Mine(qx.Extension):
        pass

    assert repr(Mine()) == "<Mine>"


def test_versions():
    versions = qx.Core().get_versions("CPU")
    version = versions["CPU"]
    assert (version.major, version.minor, version.patch) == (2026, 5, 0)
    assert version.build_number == qx.get_version()
    assert version.description
    assert repr(version) == f"<Version: {version.build_number} {version.description}>"
    assert qx.Version.__doc__ == (
        "quorvix.Version represents version information that describes plugins and the Quorvix library.")
    assert ":return: Quorvix's major version." in qx.Version.major.__doc__
    with pytest.raises(TypeError, match="No constructor defined!"):
        qx.Version()


def test_experimental_bounds():
    assert experimental.__doc__ == "quorvix.experimental submodule"
    x = rm.parameter("[2,1..5]")
    shape_of = rm.op("ShapeOf", [x], output_type="i64")
    estimate = qx.PartialShape([])
    assert experimental.evaluate_as_partial_shape(shape_of.output(0), estimate) is True
    assert estimate == qx.PartialShape("[2,1..5]")
    lower, upper = experimental.evaluate_both_bounds(shape_of.output(0))
    assert isinstance(lower, qx.Tensor)
    np.testing.assert_array_equal(lower.data, [2, 1])
    np.testing.assert_array_equal(upper.data, [2, 5])
    unknown = qx.PartialShape([7])
    assert experimental.evaluate_as_partial_shape(x.output(0), unknown) is False
    assert unknown == qx.PartialShape([7])


def test_experimental_descriptor_types():
    x = rm.parameter([2, 3])
    descriptor = x.output(0).get_tensor()
    experimental.set_element_type(descriptor, qx.Type.i32)
    assert x.output(0).get_element_type() == qx.Type.i32
    experimental.set_tensor_type(descriptor, qx.Type.f16, qx.PartialShape("[?,4]"))
    assert x.output(0).get_element_type() == qx.Type.f16
    assert x.output(0).get_partial_shape() == qx.PartialShape("[?,4]")
    with pytest.raises(TypeError):
        experimental.set_element_type(x.output(0), qx.Type.f32)
