"""String and ai.onnx.ml operators through the ONNX front end, beyond the onnx package's node
cases: splitting, matching and case changes against Python's own string functions, mappings and
tree ensembles against onnxruntime, and refused attributes that name the node."""

import re

import numpy as np
import pytest
from onnx import TensorProto, helper

from quorvix.frontend import OpConversionFailure, OpValidationFailure

import onnx_runner as ox

ML = "ai.onnx.ml"


def one_node(op, x, outputs=1, domain="", opset=20, **attrs):
    """A model of one node named "the_node" over an input x of the array's type and shape."""
    node = helper.make_node(op, ["x"], [f"y{i}" for i in range(outputs)], name="the_node", domain=domain, **attrs)
    opsets = [helper.make_opsetid("", opset)] + ([helper.make_opsetid(ML, 5 if op == "TreeEnsemble" else 4)]
                                                  if domain else [])
    graph = helper.make_graph([node], "g", [ox.value_of("x", x)], [helper.make_empty_tensor_value_info(f"y{i}")
                                                                   for i in range(outputs)])
    return helper.make_model(graph, opset_imports=opsets)


TEXTS = np.array(["  a  b c ", "", "one", "x,,y,", ",", "a, b ,c", "\tlead\nmid  trail\t"])


@pytest.mark.parametrize("delimiter, maxsplit", [
    (None, None), (None, 1), (None, 0), (",", None), (",", 1), (", ", None), (",,", 2),
])
def test_string_split_is_pythons_split(delimiter, maxsplit):
    attrs = {k: v for k, v in (("delimiter", delimiter), ("maxsplit", maxsplit)) if v is not None}
    parts, counts = ox.run(one_node("StringSplit", TEXTS, outputs=2, **attrs), [TEXTS])
    want = [t.split(delimiter, -1 if maxsplit is None else maxsplit) for t in TEXTS]
    assert counts.tolist() == [len(w) for w in want]
    assert parts.shape == (len(TEXTS), max(len(w) for w in want))
    assert [list(row[:n]) for row, n in zip(parts, counts)] == want
    assert all(not cell for row, n in zip(parts, counts) for cell in row[n:])


WORDS = np.array(["", "abc", "a.b@ex.org", "ÄÖü", "123-45", "aaaa!"])


@pytest.mark.parametrize("pattern", [
    r"a*", r"(a+)+!", r"[a-z.]+@[a-z]+\.(org|com)", r"\d{3}-\d+", r"[^!]+", r".{3}", r"(?i)AB?C",
])
def test_regex_full_match_is_pythons_fullmatch(pattern):
    (got,) = ox.run(one_node("RegexFullMatch", WORDS, pattern=pattern), [WORDS])
    assert got.tolist() == [re.fullmatch(pattern, w) is not None for w in WORDS]


def test_regex_full_match_runs_in_linear_time():
    # Nested repetition over a long run of "a" that fails at the end: a backtracking engine (Python's
    # own among them, so no oracle here) tries every way of splitting the run.
    texts = np.array(["a" * 5000 + "!", "a" * 5000])
    for pattern, want in [(r"(a+)+", [False, True]), (r"(a|aa)+b", [False, False]), (r"(a*)*!", [True, False])]:
        (got,) = ox.run(one_node("RegexFullMatch", texts, pattern=pattern), [texts])
        assert got.tolist() == want


@pytest.mark.parametrize("pattern", [r"(a", r"(\w)\1", "a{2,1}"])
def test_regex_full_match_refuses_patterns_it_cannot_run(pattern):
    # Back-references have no linear-time automaton.
    with pytest.raises(OpValidationFailure, match="the_node"):
        ox.read_model(one_node("RegexFullMatch", WORDS, pattern=pattern))


@pytest.mark.parametrize("words, attrs, want", [
    (["Äpfel", "und", "BIRNEN", "UND"], {"stopwords": ["und"]}, ["Äpfel", "BIRNEN"]),
    (["Äpfel", "und", "BIRNEN", "UND"], {"stopwords": ["und"], "is_case_sensitive": 1}, ["Äpfel", "BIRNEN", "UND"]),
    (["Äpfel", "Über", "straße"], {"case_change_action": "UPPER"}, ["ÄPFEL", "ÜBER", "STRAßE"]),
    (["Äpfel", "ÜBER"], {"case_change_action": "LOWER", "stopwords": ["über"]}, ["äpfel"]),
    (["a", "A"], {"stopwords": ["a"]}, [""]),
])
@pytest.mark.parametrize("leading", [False, True])
def test_string_normalizer(words, attrs, want, leading):
    # Case changes map each character to one (the Unicode simple mapping): ß stays ß.
    x = np.array([words] if leading else words)
    (got,) = ox.run(one_node("StringNormalizer", x, opset=17, **attrs), [x])
    assert got.tolist() == ([want] if leading else want)


@pytest.mark.parametrize("x, attrs", [
    (np.array([1.5, np.nan, -0.0, 7.0, 2.0], np.float32),
     {"keys_floats": [np.nan, 0.0, 1.5], "values_strings": ["nan", "zero", "one and a half"], "default_string": "?"}),
    (np.array([[3, -1], [4, 3]], np.int64), {"keys_int64s": [3, 4], "values_floats": [0.5, 0.25]}),
    (np.array(["b", "z", "a"]), {"keys_strings": ["a", "b"], "values_int64s": [10, 20]}),
])
def test_label_encoder_matches_onnxruntime(x, attrs):
    model = one_node("LabelEncoder", x, domain=ML, **attrs)
    (got,), (want,) = ox.run(model, [x]), ox.run_onnxruntime(model, [x])
    assert got.tolist() == want.tolist()


@pytest.mark.parametrize("attrs, text", [
    ({"keys_int64s": [1, 2], "values_int64s": [1]}, "2 keys and 1 values"),
    ({"keys_int64s": [1], "keys_floats": [1.0], "values_int64s": [1]}, "exactly one of keys_"),
    ({"keys_strings": ["a"], "values_int64s": [1]}, "element type"),
])
def test_label_encoder_refuses_inconsistent_mappings(attrs, text):
    with pytest.raises((OpConversionFailure, OpValidationFailure), match=f"the_node[^$]*{text}"):
        ox.read_model(one_node("LabelEncoder", np.zeros(3, np.int64), domain=ML, **attrs))


def test_binarizer_and_feature_extractor_match_onnxruntime():
    x = np.array([[0.5, 1.0, 1.5], [-2.0, 3.0, 0.9]], np.float32)
    ox.check_against_onnxruntime(one_node("Binarizer", x, domain=ML, threshold=0.9), [x])
    for data in (x, x[0]):  # a 1-D input gives [1, n]
        model = ox.model([helper.make_node("ArrayFeatureExtractor", ["x", "i"], ["y"], domain=ML)],
                         [ox.value_of("x", data)], [ox.value("y")],
                         [helper.make_tensor("i", TensorProto.INT64, [2], [2, 0])], domains=[ML])
        ox.check_against_onnxruntime(model, [data])


@pytest.mark.parametrize("index", [3, -1])
def test_feature_extractor_refuses_indices_outside_the_features(index):
    # A negative index does not count from the end: onnxruntime refuses both.
    x = np.ones((2, 3), np.float32)
    model = ox.model([helper.make_node("ArrayFeatureExtractor", ["x", "i"], ["y"], name="the_node", domain=ML)],
                     [ox.value_of("x", x), ox.value("i", [2], TensorProto.INT64)], [ox.value("y")], domains=[ML])
    with pytest.raises(RuntimeError, match=f"the_node[^$]*index {index} is out of range"):
        ox.run(model, [x, np.array([0, index])])


def tree_attrs(**changes):
    """Two trees over three features: tree 0 tests x0 <= 0.5 (NaN goes right) then x1 in {1, 3};
    tree 1 tests x2 <= 0 for leaf 3, else leaf 2."""
    attrs = dict(
        n_targets=2, tree_roots=[0, 2], aggregate_function=1,
        nodes_featureids=[0, 1, 2], nodes_truenodeids=[0, 1, 3], nodes_falsenodeids=[1, 2, 2],
        nodes_trueleafs=[1, 1, 1], nodes_falseleafs=[0, 1, 1], nodes_missing_value_tracks_true=[0, 1, 0],
        nodes_modes=helper.make_tensor("m", TensorProto.UINT8, [3], [0, 6, 0]),
        nodes_splits=helper.make_tensor("s", TensorProto.FLOAT, [3], [0.5, 0.0, 0.0]),
        membership_values=helper.make_tensor("v", TensorProto.FLOAT, [3], [1.0, 3.0, np.nan]),
        leaf_targetids=[0, 1, 0, 1], leaf_weights=helper.make_tensor("w", TensorProto.FLOAT, [4], [1.0, 2.0, 4.0, 8.0]),
    )
    attrs.update(changes)
    return attrs


X_TREES = np.array([[0.0, 5.0, 0.0], [1.0, 3.0, 0.0], [1.0, 2.0, 0.0], [np.nan, np.nan, 0.0], [1.0, 0.0, 0.0]],
                   np.float32)


@pytest.mark.parametrize("aggregate", [0, 1, 2, 3])
def test_tree_ensemble_matches_onnxruntime(aggregate):
    model = one_node("TreeEnsemble", X_TREES, domain=ML, **tree_attrs(aggregate_function=aggregate))
    ox.check_against_onnxruntime(model, [X_TREES])


@pytest.mark.parametrize("changes, text", [
    ({"nodes_truenodeids": [0, 1, 9]}, "goes on to the leaf 9"),
    ({"nodes_falsenodeids": [7, 2, 2]}, "goes on to the node 7"),
    ({"leaf_targetids": [0, 1, 0, 2]}, "leaf target 2"),
    ({"tree_roots": [5]}, "tree root 5"),
    ({"nodes_featureids": [0, 1, 3]}, "feature id 3"),
    ({"membership_values": helper.make_tensor("v", TensorProto.FLOAT, [0], [])}, "no set for every member"),
    ({"post_transform": 4}, "post_transform"),
])
def test_tree_ensemble_refuses_inconsistent_trees(changes, text):
    with pytest.raises(OpValidationFailure, match=f"the_node[^$]*{text}"):
        ox.read_model(one_node("TreeEnsemble", X_TREES, domain=ML, **tree_attrs(**changes)))


def random_forest(trees, features, targets, depth, rng, every_target=False):
    """TreeEnsembleRegressor attributes of full trees of `depth` over `features` with every branch
    mode; each leaf weighs every target, or one or two of them (so some leaves leave one out)."""
    modes = ["BRANCH_LEQ", "BRANCH_LT", "BRANCH_GTE", "BRANCH_GT", "BRANCH_EQ", "BRANCH_NEQ"]
    attrs = {key: [] for key in ("nodes_treeids", "nodes_nodeids", "nodes_featureids", "nodes_modes",
                                 "nodes_values", "nodes_truenodeids", "nodes_falsenodeids",
                                 "nodes_missing_value_tracks_true", "target_treeids", "target_nodeids",
                                 "target_ids", "target_weights")}
    interior = 2 ** depth - 1
    for tree in range(trees):
        for node in range(2 ** (depth + 1) - 1):
            leaf = node >= interior
            attrs["nodes_treeids"].append(tree)
            attrs["nodes_nodeids"].append(node)
            attrs["nodes_featureids"].append(0 if leaf else int(rng.integers(features)))
            attrs["nodes_modes"].append("LEAF" if leaf else modes[rng.integers(len(modes))])
            attrs["nodes_values"].append(0.0 if leaf else float(rng.integers(-2, 3)) / 2)
            attrs["nodes_truenodeids"].append(0 if leaf else 2 * node + 1)
            attrs["nodes_falsenodeids"].append(0 if leaf else 2 * node + 2)
            attrs["nodes_missing_value_tracks_true"].append(int(rng.integers(2)))
            weighed = targets if every_target else int(rng.integers(1, min(targets, 2) + 1))
            for target in rng.choice(targets, weighed, replace=False) if leaf else []:
                attrs["target_treeids"].append(tree)
                attrs["target_nodeids"].append(node)
                attrs["target_ids"].append(int(target))
                attrs["target_weights"].append(float(rng.standard_normal()))
    return attrs


@pytest.mark.parametrize("trees, targets, aggregate, transform, base", [
    (1, 1, "SUM", "NONE", None),
    (5, 1, "AVERAGE", "NONE", [0.5]),
    (4, 3, "SUM", "LOGISTIC", [0.1, -0.2, 0.3]),
    (3, 2, "AVERAGE", "SOFTMAX", None),
])
def test_tree_ensemble_regressor_matches_onnxruntime(trees, targets, aggregate, transform, base):
    rng = np.random.default_rng(trees * 10 + targets)
    # onnxruntime leaves base values out of a target that no tree reaches (the onnx reference adds
    # them everywhere, as we do): with base values every leaf weighs every target.
    attrs = random_forest(trees, 4, targets, 3, rng, every_target=base is not None)
    if base is not None:
        attrs["base_values"] = base
    model = one_node("TreeEnsembleRegressor", X_FOREST, domain=ML, n_targets=targets, aggregate_function=aggregate,
                     post_transform=transform, **attrs)
    ox.check_against_onnxruntime(model, [X_FOREST], rtol=1e-5, atol=1e-6)


# Values on the splits (which the modes treat apart), between them, and missing ones.
X_FOREST = np.array([[-1.0, 0.0, 0.5, 1.0], [0.25, -0.5, np.nan, 2.0], [np.nan, 1.0, -1.0, 0.0],
                     [0.5, 0.5, 0.5, 0.5], [3.0, -3.0, 0.0, np.nan], [0.0, 0.0, 0.0, 0.0]], np.float32)


@pytest.mark.parametrize("changes, text", [
    ({"aggregate_function": "MIN"}, "aggregate_function 'MIN' is not supported"),
    ({"target_nodeids": [0]}, "target 0 names no leaf"),
    ({"target_ids": [3]}, "target id 3 is not below 1"),
    ({"nodes_falsenodeids": [5, 0, 0]}, "tree 0 has no node 5"),
])
def test_tree_ensemble_regressor_refuses_inconsistent_trees(changes, text):
    attrs = dict(nodes_treeids=[0, 0, 0], nodes_nodeids=[0, 1, 2], nodes_featureids=[0, 0, 0],
                 nodes_modes=["BRANCH_LEQ", "LEAF", "LEAF"], nodes_values=[0.0, 0.0, 0.0],
                 nodes_truenodeids=[1, 0, 0], nodes_falsenodeids=[2, 0, 0], target_treeids=[0], target_nodeids=[2],
                 target_ids=[0], target_weights=[1.0], n_targets=1)
    attrs.update(changes)
    with pytest.raises(OpConversionFailure, match=f"the_node[^$]*{text}"):
        ox.read_model(one_node("TreeEnsembleRegressor", X_FOREST, domain=ML, **attrs))


def as_classifier(attrs):
    """A regressor's forest with its leaf entries named as TreeEnsembleClassifier's."""
    return {key.replace("target_", "class_"): value for key, value in attrs.items()}


@pytest.mark.parametrize("labels, transform, base, every_class", [
    ({"classlabels_int64s": [3, 1, 7]}, "NONE", None, False),
    ({"classlabels_strings": ["cat", "dog", "owl", "yak"]}, "SOFTMAX", [0.1, 0.2, -0.3, 0.0], True),
    ({"classlabels_int64s": [0, 1]}, "LOGISTIC", None, True),
])
def test_tree_ensemble_classifier_matches_onnxruntime(labels, transform, base, every_class):
    classes = len(next(iter(labels.values())))
    rng = np.random.default_rng(classes)
    attrs = as_classifier(random_forest(3, 4, classes, 3, rng, every_target=every_class))
    if base is not None:
        attrs["base_values"] = base
    model = one_node("TreeEnsembleClassifier", X_FOREST, outputs=2, domain=ML, post_transform=transform, **labels,
                     **attrs)
    (label, scores), (want_label, want_scores) = ox.run(model, [X_FOREST]), ox.run_onnxruntime(model, [X_FOREST])
    assert label.tolist() == want_label.tolist()  # numpy strings here, Python objects there
    ox.assert_close([scores], [want_scores], rtol=1e-5, atol=1e-6)


def one_class_forest(weighed, signs, seed):
    """Classifier attributes of two classes whose trees weigh only class `weighed`, with weights
    all at least 0 ("positive", one of them 0) or of both signs ("mixed")."""
    attrs = as_classifier(random_forest(3, 4, 1, 3, np.random.default_rng(seed)))
    weights = np.abs(attrs["class_weights"]) / 2
    if signs == "positive":
        weights[0] = 0.0
    else:
        weights[::2] *= -1
    attrs.update(class_ids=[weighed] * len(weights), class_weights=weights.tolist())
    return attrs


@pytest.mark.parametrize("labels", [{"classlabels_int64s": [4, 6]}, {"classlabels_strings": ["no", "yes"]}])
@pytest.mark.parametrize("transform", ["NONE", "LOGISTIC", "SOFTMAX"])
@pytest.mark.parametrize("signs", ["positive", "mixed"])
@pytest.mark.parametrize("weighed", [0, 1])
def test_tree_ensemble_classifier_of_two_classes_one_weighed_matches_onnxruntime(weighed, signs, transform, labels):
    # The label's threshold on the weighed class's score depends on the weights' signs, and the
    # weighed class's score goes to the second column whichever class the trees name.
    x = np.concatenate([X_FOREST, np.random.default_rng(2).uniform(-2, 2, (40, 4)).astype(np.float32)])
    model = one_node("TreeEnsembleClassifier", x, outputs=2, domain=ML, post_transform=transform, **labels,
                     **one_class_forest(weighed, signs, seed=weighed * 2 + (signs == "mixed")))
    (label, scores), (want_label, want_scores) = ox.run(model, [x]), ox.run_onnxruntime(model, [x])
    assert label.tolist() == want_label.tolist()
    ox.assert_close([scores], [want_scores], rtol=1e-5, atol=1e-6)


def test_tree_ensemble_classifier_refuses_base_values_of_two_classes_one_weighed():
    # onnxruntime scores such ensembles without their trees; refused rather than guessed.
    attrs = one_class_forest(1, "positive", seed=0)
    with pytest.raises(OpConversionFailure, match="the_node[^$]*base_values are not supported for two classes"):
        ox.read_model(one_node("TreeEnsembleClassifier", X_FOREST, outputs=2, domain=ML, classlabels_int64s=[0, 1],
                               base_values=[0.3, -0.2], **attrs))
