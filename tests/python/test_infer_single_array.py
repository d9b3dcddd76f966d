"""One numpy array for a model's only input: the package hands it to the request in one call.
Every layout and sharing mode must give what the Tensor form gives, and the same errors."""

import numpy as np
import pytest

import quorvix as qx
from quorvix import _pyquorvix as native


@pytest.fixture(scope="module")
def request_(compiled_mlp):
    return compiled_mlp.create_infer_request()


def sample(shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def layouts(x):
    """The same values in arrays numpy lays out differently, by name."""
    big_endian = x.astype(">f4")
    wide = np.zeros((x.shape[0], x.shape[1] * 2), np.float32)
    wide[:, ::2] = x
    fortran = np.asfortranarray(x)
    read_only = x.copy()
    read_only.flags.writeable = False
    return {
        "dense": x,
        "big endian": big_endian,
        "strided": wide[:, ::2],
        "fortran": fortran,
        "read-only": read_only,
        "float64": x.astype(np.float64),
        "longdouble": x.astype(np.longdouble),
        "float16": x.astype(np.float16).astype(np.float32).astype(np.float16),
    }


@pytest.mark.parametrize("share_inputs", [False, True])
@pytest.mark.parametrize("form", ["array", "index", "name"])
def test_every_layout_gives_the_tensor_forms_results(mlp, request_, share_inputs, form):
    x = sample(mlp.input_shape)
    x = x.astype(np.float16).astype(np.float32)  # values every layout holds exactly
    expected = list(native.InferRequest.infer(request_, qx.Tensor(x), False, True).values())[0]
    for name, array in layouts(x).items():
        inputs = {"array": array, "index": {0: array}, "name": {"x": array}}[form]
        results = request_.infer(inputs, share_inputs=share_inputs)
        assert isinstance(results, qx.QXDict)
        np.testing.assert_array_equal(results["y"], expected, err_msg=name)
        tensor_data = request_.get_input_tensor().data
        # Only a dense, writeable array of the input's own type in native order is lent.
        lent = share_inputs and name == "dense"
        assert np.shares_memory(tensor_data, array) == lent, name
        np.testing.assert_array_equal(tensor_data, x, err_msg=name)


def test_errors_are_those_of_the_tensor_form(request_, mlp):
    wrong = np.zeros((3, 8), np.float32)
    with pytest.raises(RuntimeError) as fast:
        request_.infer(wrong)
    with pytest.raises(RuntimeError) as tensor_form:
        request_.infer(qx.Tensor(wrong))
    assert str(fast.value) == str(tensor_form.value)
    # A key that names no input of a one-input model is not taken for the input.
    with pytest.raises(RuntimeError):
        request_.infer({1: sample(mlp.input_shape)})
    with pytest.raises(TypeError, match="Incompatible key type for tensor named: 0.0"):
        request_.infer({0.0: sample(mlp.input_shape)})
    # The request still runs afterwards.
    x = sample(mlp.input_shape)
    np.testing.assert_allclose(request_.infer(x)["y"], mlp.reference(x), rtol=1e-5, atol=1e-5)


def test_results_list_their_ports_lazily(request_, mlp):
    x = sample(mlp.input_shape)
    results = request_.infer(x, share_outputs=True)
    assert "_ports" not in vars(results)
    assert len(results) == 1 and list(results) == list(results.to_dict())
    assert results[0] is results["y"] is results[list(results)[0]]
    assert np.shares_memory(results[0], request_.get_output_tensor().data)
    with pytest.raises(AttributeError, match="'QXDict' object has no attribute 'missing'"):
        results.missing
