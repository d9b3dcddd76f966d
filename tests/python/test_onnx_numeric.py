"""BitCast and Det through the ONNX front end, beyond the onnx package's node cases: numpy's views
and determinants as the truth, batches, singular matrices and widths that differ."""

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import onnx_runner as ox

RNG = np.random.default_rng(3)


def one_node(op_type, x, opset, dynamic=False, **attrs):
    return ox.node_model(op_type, [ox.value_of("x", x, dynamic)], 1, opset=opset, name="the_node", **attrs)


@pytest.mark.parametrize("x, to, dtype", [
    (RNG.standard_normal((3, 5)).astype(np.float16), TensorProto.INT16, np.int16),
    (np.array([-1, 0, 2 ** 31 - 1], np.int32), TensorProto.UINT32, np.uint32),
    (np.array([[np.nan, -np.inf], [1e300, -0.0]]), TensorProto.UINT64, np.uint64),
    (np.array([0x7F, 0x80, 0xFF], np.uint8), TensorProto.INT8, np.int8),
])
@pytest.mark.parametrize("dynamic", [False, True])
def test_bit_cast_matches_numpy_views(x, to, dtype, dynamic):
    (y,) = ox.run(one_node("BitCast", x, 26, dynamic, to=to), [x])
    np.testing.assert_array_equal(y, x.view(dtype))


def test_bit_cast_refuses_another_width():
    with pytest.raises(Exception, match="the_node") as error:
        ox.read_model(one_node("BitCast", np.zeros(3, np.float32), 26, to=TensorProto.INT64))
    assert "keeps the width" in str(error.value)


@pytest.mark.parametrize("x", [
    RNG.standard_normal((4, 3, 6, 6)).astype(np.float32),
    RNG.standard_normal((2, 9, 9)),
    np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [0.0, 1.0, 5.0]], np.float32),  # singular
    np.array([[0.0, 1.0], [1.0, 0.0]], np.float32),  # needs a row exchange
    RNG.standard_normal((5, 3, 3)).astype(np.float16),
])
def test_det_matches_numpy(x):
    (y,) = ox.run(one_node("Det", x, 22, dynamic=True), [x])
    want = np.linalg.det(x.astype(np.float64))
    assert y.dtype == x.dtype and y.shape == want.shape
    np.testing.assert_allclose(y, want, rtol=2e-3 if x.dtype == np.float16 else 1e-5, atol=1e-5)


def test_det_refuses_matrices_that_are_not_square():
    x = np.zeros((2, 3, 4), np.float32)
    with pytest.raises(Exception, match="square"):
        ox.read_model(one_node("Det", x, 22))
    with pytest.raises(RuntimeError, match="square"):
        ox.run(one_node("Det", x, 22, dynamic=True), [x])


# Four unigrams, then three bigrams.
TFIDF_POOL = {"ngram_counts": [0, 4], "ngram_indexes": [0, 1, 2, 3, 4, 5, 6],
              "pool_int64s": [2, 3, 5, 4, 5, 6, 7, 8, 6, 7]}


@pytest.mark.parametrize("shape, attrs", [
    ((12,), {"mode": "TF", "min_gram_length": 1, "max_gram_length": 2, "max_skip_count": 3}),
    ((3, 12), {"mode": "IDF", "min_gram_length": 2, "max_gram_length": 2, "max_skip_count": 0,
               "weights": [0.5, 1, 1.5, 2, 2.5, 3, 3.5]}),
    ((3, 12), {"mode": "TFIDF", "min_gram_length": 1, "max_gram_length": 2, "max_skip_count": 5,
               "weights": [0.5, 1, 1.5, 2, 2.5, 3, 3.5]}),
    ((2, 12), {"mode": "TFIDF", "min_gram_length": 1, "max_gram_length": 1, "max_skip_count": 1}),
])
def test_tf_idf_vectorizer_matches_onnxruntime(shape, attrs):
    x = RNG.integers(2, 9, shape).astype(np.int64)
    model = one_node("TfIdfVectorizer", x, 9, dynamic=True, **(TFIDF_POOL | attrs))
    ox.check_against_onnxruntime(model, [x], rtol=0, atol=0)


@pytest.mark.parametrize("change, text", [
    ({"ngram_indexes": [0, 1, 2]}, "ngram_indexes has 3 columns for more n-grams"),
    ({"ngram_counts": [0, 5]}, "do not split the pool of 10 into n-grams"),
    ({"mode": "BM25"}, "mode 'BM25' is not TF, IDF or TFIDF"),
    ({"weights": [1.0, 2.0]}, "weights has 2 values for 7 columns"),
])
def test_tf_idf_vectorizer_refuses_pools_that_do_not_fit(change, text):
    attrs = TFIDF_POOL | {"mode": "TF", "min_gram_length": 1, "max_gram_length": 2, "max_skip_count": 0} | change
    with pytest.raises(Exception, match="the_node") as error:
        ox.read_model(one_node("TfIdfVectorizer", np.zeros(5, np.int64), 9, **attrs))
    assert text in str(error.value)


def mel_model(values, constant, output_datatype=TensorProto.FLOAT):
    """MelWeightMatrix over its five scalars, given as constants (initializers) or as graph inputs."""
    names = ["bins", "length", "rate", "lower", "upper"]
    arrays = [np.array(v, np.int64 if i < 3 else np.float32) for i, v in enumerate(values)]
    node = helper.make_node("MelWeightMatrix", names, ["y"], name="the_node", output_datatype=output_datatype)
    if constant:
        initializers = [numpy_helper.from_array(a, name) for name, a in zip(names, arrays)]
        return ox.model([node], [], [ox.value("y", None, output_datatype)], initializers, opset=17), []
    inputs = [ox.value_of(n, a) for n, a in zip(names, arrays)]
    return ox.model([node], inputs, [ox.value("y", None, output_datatype)], opset=17), arrays


@pytest.mark.parametrize("values, output_datatype", [
    ((8, 16, 8192, 0.0, 4096.0), TensorProto.FLOAT),
    ((40, 512, 16000, 20.0, 7600.0), TensorProto.FLOAT),
    ((20, 400, 22050, 300.0, 8000.0), TensorProto.DOUBLE),
])
@pytest.mark.parametrize("constant", [False, True])
def test_mel_weight_matrix_matches_onnxruntime(values, output_datatype, constant):
    ox.check_against_onnxruntime(*mel_model(values, constant, output_datatype), rtol=1e-6, atol=1e-6)


def test_mel_weight_matrix_refuses_edges_past_the_spectrum():
    model, feeds = mel_model((8, 16, 8000, 0.0, 6000.0), constant=False)
    with pytest.raises(RuntimeError, match="the_node") as error:
        ox.run(model, feeds)
    assert "lies past the 9 bins of the spectrum" in str(error.value)
