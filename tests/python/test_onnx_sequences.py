"""Sequence and optional values through the ONNX front end: the onnx package's simple models built
on sequences (and on StringNormalizer) against their stored outputs, and positions and split lengths that are only known at
run time against onnxruntime (a sequence output compares as its elements stacked)."""

import pathlib

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from quorvix.frontend import OpConversionFailure

import onnx_runner as ox

SIMPLE = pathlib.Path(onnx.__file__).parent / "backend" / "test" / "data" / "simple"
RNG = np.random.default_rng(5)


@pytest.mark.parametrize("name", sorted(p.name for pattern in ("test_sequence_model*", "test_strnorm_model*")
                                         for p in SIMPLE.glob(pattern)))
def test_simple_models_give_their_stored_outputs(name):
    folder = SIMPLE / name
    model = onnx.load(folder / "model.onnx")
    for data in sorted(folder.glob("test_data_set_*")):
        def read(prefix):
            arrays = [numpy_helper.to_array(onnx.load_tensor(p)) for p in sorted(data.glob(f"{prefix}_*.pb"))]
            return [a.astype(str) if a.dtype == object else a for a in arrays]
        got = ox.run(model, read("input"))
        for ours, want in zip(got, read("output")):
            np.testing.assert_array_equal(np.asarray(ours).astype(want.dtype), want)


def untyped(*names):
    return [onnx.ValueInfoProto(name=name) for name in names]


X, Y, Z = (RNG.standard_normal((2, 3)).astype(np.float32) for _ in range(3))
XYZ = [ox.value("x", [2, 3]), ox.value("y", [2, 3]), ox.value("z", [2, 3])]
POSITION = [ox.value("p", [], TensorProto.INT64)]


@pytest.mark.parametrize("position", [-3, -1, 0, 2, 3])
def test_positions_known_at_run_time(position):
    build = helper.make_node("SequenceConstruct", ["x", "y", "z"], ["s"])
    nodes = [build,
             helper.make_node("SequenceInsert", ["s", "x", "p"], ["inserted"]),
             helper.make_node("SequenceErase", ["s", "p"], ["erased"]) if position < 3 else
             helper.make_node("SequenceErase", ["s"], ["erased"]),
             helper.make_node("SequenceLength", ["erased"], ["length"]),
             helper.make_node("ConcatFromSequence", ["inserted"], ["joined"], axis=1),
             helper.make_node("SequenceAt", ["inserted", "p"], ["at"])]
    model = ox.model(nodes, XYZ + POSITION, untyped("inserted", "erased", "length", "joined", "at"), opset=18)
    ox.check_against_onnxruntime(model, [X, Y, Z, np.array(position, np.int64)])


@pytest.mark.parametrize("split, keepdims", [(None, 0), (None, 1), (2, 1), (3, 1)])
def test_split_to_sequence_of_lengths_known_at_run_time(split, keepdims):
    # The axis length is unknown when converting, and so is the count of the parts.
    x = RNG.standard_normal((3, 6)).astype(np.float32)
    inputs = [ox.value("x", [3, None])] + ([ox.value("n", [], TensorProto.INT64)] if split else [])
    nodes = [helper.make_node("SplitToSequence", ["x"] + (["n"] if split else []), ["s"], axis=1, keepdims=keepdims),
             helper.make_node("SequenceLength", ["s"], ["count"]),
             helper.make_node("ConcatFromSequence", ["s"], ["back"], axis=1, new_axis=1 - keepdims),
             helper.make_node("ConcatFromSequence", ["s"], ["stacked"], axis=0, new_axis=1),
             helper.make_node("SequenceAt", ["s", "last"], ["tail"])]
    last = helper.make_tensor("last", TensorProto.INT64, [], [-1])
    model = ox.model(nodes, inputs, untyped("count", "back", "stacked", "tail"), [last], opset=18)
    feeds = [x] + ([np.array(split, np.int64)] if split else [])
    ours = ox.check_against_onnxruntime(model, feeds)
    np.testing.assert_array_equal(ours[1], x)


@pytest.mark.parametrize("condition", [False, True])
def test_if_chooses_between_sequences(condition):
    def branch(name, value):
        constant = helper.make_node("Constant", [], [f"{name}_c"], value=numpy_helper.from_array(value, f"{name}_v"))
        construct = helper.make_node("SequenceConstruct", [f"{name}_c", f"{name}_c"], [f"{name}_s"])
        return helper.make_graph([constant, construct], name, [], [helper.make_tensor_sequence_value_info(
            f"{name}_s", TensorProto.FLOAT, [3])])
    node = helper.make_node("If", ["c"], ["s"], then_branch=branch("then", np.ones(3, np.float32)),
                            else_branch=branch("else", np.arange(3, dtype=np.float32)))
    at = helper.make_node("SequenceAt", ["s", "i"], ["y"])
    model = ox.model([node, at], [ox.value("c", [], TensorProto.BOOL)], untyped("y"),
                     [helper.make_tensor("i", TensorProto.INT64, [], [1])], opset=18)
    ox.check_against_onnxruntime(model, [np.array(condition)])


def test_optional_values_are_resolved_when_converting():
    nodes = [helper.make_node("Optional", ["x"], ["present"]),
             helper.make_node("Optional", [], ["absent"], type=helper.make_tensor_type_proto(TensorProto.FLOAT, [2])),
             helper.make_node("OptionalHasElement", ["present"], ["has_present"]),
             helper.make_node("OptionalHasElement", ["absent"], ["has_absent"]),
             helper.make_node("OptionalGetElement", ["present"], ["value"])]
    model = ox.model(nodes, [ox.value("x", [2, 3])], untyped("has_present", "has_absent", "value"), opset=18)
    ox.check_against_onnxruntime(model, [X])


@pytest.mark.parametrize("nodes, text", [
    ([helper.make_node("SequenceConstruct", ["x", "y"], ["s"]),
      helper.make_node("SequenceAt", ["s", "two"], ["out"], name="the_node")], "position 2 is outside"),
    ([helper.make_node("SequenceEmpty", [], ["s"]),
      helper.make_node("SequenceErase", ["s"], ["out"], name="the_node")], "erases from an empty sequence"),
    ([helper.make_node("Optional", [], ["s"], type=helper.make_tensor_type_proto(TensorProto.FLOAT, [2])),
      helper.make_node("OptionalGetElement", ["s"], ["out"], name="the_node")], "absent"),
    ([helper.make_node("SequenceConstruct", ["x", "y"], ["s"]),
      helper.make_node("ConcatFromSequence", ["s"], ["out"], name="the_node", axis=2)], "axis 2 is out of range for rank 2"),
    ([helper.make_node("ReduceSum", ["y"], ["total"], keepdims=0),
      helper.make_node("ReduceMin", ["x"], ["least"], keepdims=0),
      helper.make_node("Cast", ["least"], ["p"], to=TensorProto.INT64),
      helper.make_node("SequenceConstruct", ["x", "total"], ["s"]),
      helper.make_node("SequenceAt", ["s", "p"], ["out"], name="the_node")], "needs elements of one rank"),
])
def test_bad_sequence_use_names_the_node(nodes, text):
    two = helper.make_tensor("two", TensorProto.INT64, [], [2])
    model = ox.model(nodes, XYZ[:2], [ox.value("out")], [two], opset=18)
    with pytest.raises(OpConversionFailure, match=f"the_node[^$]*{text}"):
        ox.read_model(model)


@pytest.mark.parametrize("node, position", [
    (helper.make_node("SequenceAt", ["s", "p"], ["y"], name="the_node"), 3),
    (helper.make_node("SequenceAt", ["s", "p"], ["y"], name="the_node"), -4),
    (helper.make_node("SequenceErase", ["s", "p"], ["y"], name="the_node"), 3),
    (helper.make_node("SequenceErase", ["s", "p"], ["y"], name="the_node"), -4),
    (helper.make_node("SequenceInsert", ["s", "row", "p"], ["y"], name="the_node"), 4),
    (helper.make_node("SequenceInsert", ["s", "row", "p"], ["y"], name="the_node"), -4),
])
def test_position_outside_a_stack_fails_at_run_time(node, position):
    # Three elements, a count known only at run time; the same model takes positions just inside.
    split = helper.make_node("SplitToSequence", ["x"], ["s"], axis=0, keepdims=0)
    row = helper.make_tensor("row", TensorProto.FLOAT, [2], [7.0, 7.0])
    model = ox.model([split, node], [ox.value("x", [None, 2])] + POSITION, untyped("y"), [row], opset=18)
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    inside = position - 1 if position > 0 else position + 1
    ox.check_against_onnxruntime(model, [x, np.array(inside, np.int64)])
    with pytest.raises(RuntimeError, match="the_node"):
        ox.run(model, [x, np.array(position, np.int64)])


@pytest.mark.parametrize("position, inside", [(0, True), (1, True), (-1, True), (-2, True), (2, False), (-3, False)])
def test_run_time_position_among_parts_of_lengths_known_at_run_time(position, inside):
    # Two parts whose lengths the request gives: known elements, of shapes known only at run time.
    nodes = [helper.make_node("SplitToSequence", ["x", "lengths"], ["parts"], axis=0),
             helper.make_node("SequenceAt", ["parts", "p"], ["at"], name="the_node"),
             helper.make_node("ConcatFromSequence", ["parts"], ["back"], axis=0)]
    model = ox.model(nodes, [ox.value("x", [3, 6]), ox.value("lengths", [2], TensorProto.INT64)] + POSITION,
                     untyped("at", "back"), opset=18)
    feeds = [np.arange(18, dtype=np.float32).reshape(3, 6), np.array([1, 2], np.int64), np.array(position, np.int64)]
    if inside:
        ox.check_against_onnxruntime(model, feeds)
    else:
        with pytest.raises(RuntimeError, match="the_node/position_check"):
            ox.run(model, feeds)


def test_sequence_map_runs_the_body_on_each_element():
    """Two sequences (one split while converting, one a stacked model input) and a tensor given to
    every step, a body that also reads an outer value; against numpy."""
    body = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["s"]), helper.make_node("Mul", ["s", "t"], ["m"]),
         helper.make_node("Sub", ["m", "outer"], ["out"]), helper.make_node("ReduceSum", ["a"], ["total"])],
        "body", [ox.value("a", [3]), ox.value("b", [3]), ox.value("t", [3])],
        [ox.value("out", [3]), ox.value("total", [1])])
    nodes = [helper.make_node("SplitToSequence", ["x"], ["parts"], keepdims=0),
             helper.make_node("SequenceMap", ["parts", "stack", "t"], ["outs", "totals"], body=body),
             helper.make_node("Identity", ["outs"], ["joined"])]
    stack_type = helper.make_tensor_sequence_value_info("stack", TensorProto.FLOAT, [3])
    proto = ox.model(nodes, [ox.value("x", [4, 3]), stack_type, ox.value("t", [3]), ox.value("outer", [3])],
                     [ox.value("joined"), helper.make_tensor_sequence_value_info("totals", TensorProto.FLOAT, None)],
                     opset=17)
    x, stack = RNG.standard_normal((4, 3)).astype(np.float32), RNG.standard_normal((4, 3)).astype(np.float32)
    t, outer = RNG.standard_normal(3).astype(np.float32), RNG.standard_normal(3).astype(np.float32)
    joined, totals = ox.run(proto, {"x": x, "stack": stack, "t": t, "outer": outer})
    np.testing.assert_allclose(joined, (x + stack) * t - outer, rtol=1e-6)
    np.testing.assert_allclose(totals, x.sum(axis=1, keepdims=True), rtol=1e-5)


@pytest.mark.parametrize("split", [[1, 3], [2, 2]], ids=["differ", "alike"])
def test_sequence_map_over_known_elements_of_any_shape(split):
    """Parts a constant split makes and a sequence built from them, mapped by a body that reads a
    tensor given to every step and an outer value, and gives out a shape; the parts may differ in
    length since the converter knows each one."""
    body = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["s"]), helper.make_node("Mul", ["s", "t"], ["m"]),
         helper.make_node("Sub", ["m", "outer"], ["out"]), helper.make_node("Shape", ["a"], ["shape"])],
        "body", [ox.value("a", [None, 3]), ox.value("b", [None, 3]), ox.value("t", [3])],
        [ox.value("out", [None, 3]), ox.value("shape", [2], TensorProto.INT64)])
    nodes = [helper.make_node("SplitToSequence", ["x", "lengths"], ["parts"]),
             helper.make_node("SequenceAt", ["parts", "last"], ["tail"]),
             helper.make_node("SequenceAt", ["parts", "first"], ["head"]),
             helper.make_node("SequenceConstruct", ["tail", "head"], ["swapped"]),
             helper.make_node("SequenceMap", ["parts", "swapped", "t"], ["outs", "shapes"], body=body),
             helper.make_node("SequenceAt", ["outs", "last"], ["out_tail"]),
             helper.make_node("ConcatFromSequence", ["shapes"], ["all_shapes"], axis=0, new_axis=1)]
    consts = [helper.make_tensor("lengths", TensorProto.INT64, [2], split),
              helper.make_tensor("first", TensorProto.INT64, [], [0]), helper.make_tensor("last", TensorProto.INT64, [], [-1])]
    proto = ox.model(nodes, [ox.value("x", [4, 3]), ox.value("t", [3]), ox.value("outer", [3])],
                     untyped("out_tail", "all_shapes"), consts, opset=17)
    x, t, outer = RNG.standard_normal((4, 3)).astype(np.float32), X[0], Y[0]
    ox.check_against_onnxruntime(proto, [x, t, outer])


def test_sequence_map_of_an_empty_sequence_is_empty():
    body = helper.make_graph([helper.make_node("Neg", ["a"], ["out"])], "body", [ox.value("a", [3])],
                             [ox.value("out", [3])])
    nodes = [helper.make_node("SequenceEmpty", [], ["none"], dtype=TensorProto.FLOAT),
             helper.make_node("SequenceMap", ["none"], ["outs"], body=body),
             helper.make_node("SequenceInsert", ["outs", "x"], ["one"]),
             helper.make_node("SequenceLength", ["one"], ["length"]),
             helper.make_node("ConcatFromSequence", ["one"], ["joined"], axis=0)]
    model = ox.model(nodes, [ox.value("x", [3])], untyped("length", "joined"), opset=17)
    ox.check_against_onnxruntime(model, [X[0]])


def test_sequence_map_refuses_known_sequences_of_different_counts():
    body = helper.make_graph([helper.make_node("Add", ["a", "b"], ["out"])], "body",
                             [ox.value("a", [3]), ox.value("b", [3])], [ox.value("out", [3])])
    nodes = [helper.make_node("SequenceConstruct", ["x", "x"], ["two"]),
             helper.make_node("SequenceConstruct", ["x", "x", "x"], ["three"]),
             helper.make_node("SequenceMap", ["two", "three"], ["outs"], body=body, name="the_node"),
             helper.make_node("ConcatFromSequence", ["outs"], ["out"], axis=0)]
    model = ox.model(nodes, [ox.value("x", [3])], [ox.value("out")], opset=17)
    with pytest.raises(OpConversionFailure, match="the_node[^$]*input 1 holds 3 elements, the first one 2"):
        ox.read_model(model)


@pytest.mark.parametrize("reads_length", [False, True], ids=["appends", "reads_length"])
@pytest.mark.parametrize("initial", ["empty", "constructed", "model_input"])
@pytest.mark.parametrize("trips", [0, 3])
def test_loop_carries_a_growing_sequence(initial, reads_length, trips):
    """A loop appends one element per iteration to the sequence it carries, starting from an empty,
    a known or a stacked sequence; a body that only appends and one that also reads the length."""
    fi = "fi" if not reads_length else "fi_plus_length"
    nodes = [helper.make_node("Cast", ["i"], ["fi"], to=TensorProto.FLOAT),
             helper.make_node("SequenceLength", ["s_in"], ["length"]),
             helper.make_node("Cast", ["length"], ["f_length"], to=TensorProto.FLOAT),
             helper.make_node("Add", ["fi", "f_length"], ["fi_plus_length"]),
             helper.make_node("Mul", ["x", fi], ["e"]),
             helper.make_node("SequenceInsert", ["s_in", "e"], ["s_out"]),
             helper.make_node("Identity", ["c"], ["c_out"])]
    if not reads_length:
        nodes = [n for n in nodes if n.output[0] not in ("length", "f_length", "fi_plus_length")]
    element = [3]
    sequence = helper.make_tensor_sequence_value_info
    body = helper.make_graph(nodes, "body", [ox.value("i", [], TensorProto.INT64), ox.value("c", [], TensorProto.BOOL),
                                             sequence("s_in", TensorProto.FLOAT, element)],
                             [ox.value("c_out", [], TensorProto.BOOL), sequence("s_out", TensorProto.FLOAT, element)])
    first = {"empty": [helper.make_node("SequenceEmpty", [], ["s0"], dtype=TensorProto.FLOAT)],
             "constructed": [helper.make_node("SequenceConstruct", ["x", "x"], ["s0"])],
             "model_input": []}[initial]
    inputs = [ox.value("n", [], TensorProto.INT64), ox.value("x", element)]
    if initial == "model_input":
        inputs.append(sequence("s0", TensorProto.FLOAT, element))
    cond = helper.make_tensor("cond", TensorProto.BOOL, [], [True])
    proto = ox.model(first + [helper.make_node("Loop", ["n", "cond", "s0"], ["s"], body=body)], inputs,
                     [sequence("s", TensorProto.FLOAT, element)], [cond], opset=17)
    x = np.array([1, 2, 3], np.float32)
    feeds = [np.array(trips, np.int64), x]
    rows = [x * 5, x * 7] if initial == "model_input" else []
    [theirs] = ox.run_onnxruntime(proto, feeds + ([rows] if rows else []))
    [ours] = ox.run(proto, feeds + ([np.stack(rows)] if rows else []))
    want = np.stack(theirs) if theirs else np.zeros((0, 3), np.float32)
    np.testing.assert_allclose(ours, want, rtol=1e-6)


def test_loop_gives_out_the_sequence_it_appends_to():
    # The body also carries on the sequence as it was before the append (a body output that is
    # the body input itself): the last iteration's value, not an empty sequence.
    sequence = helper.make_tensor_sequence_value_info
    nodes = [helper.make_node("Cast", ["i"], ["fi"], to=TensorProto.FLOAT),
             helper.make_node("Mul", ["x", "fi"], ["e"]),
             helper.make_node("SequenceInsert", ["s_in", "e"], ["s_out"]),
             helper.make_node("Identity", ["c"], ["c_out"])]
    body = helper.make_graph(nodes, "body", [ox.value("i", [], TensorProto.INT64), ox.value("c", [], TensorProto.BOOL),
                                             sequence("s_in", TensorProto.FLOAT, [3]),
                                             sequence("before_in", TensorProto.FLOAT, [3])],
                             [ox.value("c_out", [], TensorProto.BOOL), sequence("s_out", TensorProto.FLOAT, [3]),
                              sequence("s_in", TensorProto.FLOAT, [3])])
    cond = helper.make_tensor("cond", TensorProto.BOOL, [], [True])
    proto = ox.model([helper.make_node("SequenceConstruct", ["x"], ["s0"]),
                      helper.make_node("Loop", ["n", "cond", "s0", "s0"], ["s", "before"], body=body)],
                     [ox.value("n", [], TensorProto.INT64), ox.value("x", [3])],
                     [sequence("s", TensorProto.FLOAT, [3]), sequence("before", TensorProto.FLOAT, [3])], [cond],
                     opset=17)
    feeds = [np.array(3, np.int64), np.array([1, 2, 3], np.float32)]
    ours, theirs = ox.run(proto, feeds), ox.run_onnxruntime(proto, feeds)
    for got, want in zip(ours, theirs):
        np.testing.assert_allclose(got, np.stack(want), rtol=1e-6)
