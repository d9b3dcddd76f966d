"""ONNX functions and sub-graphs: model-local functions and operators defined by a function body
are expanded at conversion; If, Loop and Scan bodies read values of the enclosing graph. Checked
against onnxruntime on the same models (the node cases of the onnx package cover the rest)."""

import numpy as np
import onnx
import pytest
from onnx import AttributeProto, TensorProto, helper

import quorvix as qx
from quorvix.frontend import FrontEndManager, OpConversionFailure

import onnx_runner as ox
from onnx_runner import value

RNG = np.random.default_rng(3)


def model(nodes, inputs, outputs, opset=17, functions=(), domains=()):
    return ox.model(nodes, inputs, outputs, opset=opset, domains=domains, functions=list(functions), ir_version=10)


def constant_of_attribute(output, attribute):
    node = helper.make_node("Constant", [], [output])
    ref = helper.make_attribute_ref("value_float", AttributeProto.FLOAT)
    ref.ref_attr_name = attribute
    node.attribute.append(ref)
    return node


# y = x * alpha + inner(x); alpha is an attribute reference with a default, inner another call.
SCALE_ADD = helper.make_function(
    "custom", "ScaleAdd", ["x"], ["y"],
    [constant_of_attribute("alpha", "alpha"),
     helper.make_node("Mul", ["x", "alpha"], ["scaled"]),
     helper.make_node("Inner", ["x"], ["t"], domain="custom"),
     helper.make_node("Add", ["scaled", "t"], ["y"])],
    [helper.make_opsetid("", 17), helper.make_opsetid("custom", 1)],
    attributes=[], attribute_protos=[helper.make_attribute("alpha", 2.0)])
INNER = helper.make_function("custom", "Inner", ["x"], ["y"], [helper.make_node("Tanh", ["x"], ["y"])],
                             [helper.make_opsetid("", 17)])
# Same name, another overload: the node's overload picks the body.
INNER_ABS = helper.make_function("custom", "Inner", ["x"], ["y"], [helper.make_node("Abs", ["x"], ["y"])],
                                 [helper.make_opsetid("", 17)], overload="abs")


@pytest.mark.parametrize("attrs, want", [({}, lambda x: 2 * x + np.tanh(x)),
                                         ({"alpha": -0.5}, lambda x: -0.5 * x + np.tanh(x))])
def test_local_functions_expand_with_attribute_references_and_nested_calls(attrs, want):
    x = RNG.standard_normal((2, 3)).astype(np.float32)
    nodes = [helper.make_node("ScaleAdd", ["x"], ["y"], domain="custom", **attrs)]
    proto = model(nodes, [value("x", [2, 3])], [value("y", [2, 3])], functions=[SCALE_ADD, INNER], domains=["custom"])
    (got,) = ox.check_against_onnxruntime(proto, {"x": x})
    np.testing.assert_allclose(got, want(x), rtol=1e-6)


def test_decoded_calls_expand_when_converted_later(tmp_path):
    x = RNG.standard_normal((2, 3)).astype(np.float32)
    nodes = [helper.make_node("ScaleAdd", ["x"], ["t"], domain="custom", alpha=3.0),
             helper.make_node("Shrink", ["t"], ["y"], lambd=0.5)]
    proto = model(nodes, [value("x", [2, 3])], [value("y", [2, 3])], functions=[SCALE_ADD, INNER], domains=["custom"])
    path = tmp_path / "calls.onnx"
    path.write_bytes(proto.SerializeToString())
    front_end = FrontEndManager().load_by_framework("onnx")
    decoded = front_end.decode(front_end.load(str(path)))
    front_end.convert(decoded)
    ox.assert_close(ox.run(decoded, {"x": x}), ox.run_onnxruntime(path, {"x": x}))


# Only the TorchScript exporter writes modules as functions; it warns that it is the older one.
@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::FutureWarning", "ignore::UserWarning")
def test_modules_exported_as_functions_match_onnxruntime():
    import io

    import torch

    class Block(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = torch.nn.Linear(8, 8)

        def forward(self, x):
            return torch.nn.functional.gelu(self.linear(x)) + x

    torch.manual_seed(0)
    net = torch.nn.Sequential(Block(), torch.nn.Softmax(-1), Block()).eval()
    buffer = io.BytesIO()
    torch.onnx.export(net, (torch.randn(2, 8),), buffer, opset_version=17, export_modules_as_functions={Block},
                      dynamo=False)
    proto = onnx.load_from_string(buffer.getvalue())
    assert [f.name for f in proto.functions] == ["Block"]
    ox.check_against_onnxruntime(proto, {proto.graph.input[0].name: RNG.standard_normal((2, 8)).astype(np.float32)})


def test_overloads_and_repeated_calls_keep_their_values_apart():
    x = RNG.standard_normal((4,)).astype(np.float32)
    call = helper.make_node("Inner", ["x"], ["a"], domain="custom")
    call_abs = helper.make_node("Inner", ["a"], ["b"], domain="custom", overload="abs")
    again = helper.make_node("Inner", ["b"], ["y"], domain="custom")
    proto = model([call, call_abs, again], [value("x", [4])], [value("y", [4])],
                  functions=[INNER, INNER_ABS], domains=["custom"])
    (got,) = ox.run(proto, {"x": x})
    np.testing.assert_allclose(got, np.tanh(np.abs(np.tanh(x))), rtol=1e-6)


def test_a_body_that_cannot_convert_leaves_the_call_unconverted(tmp_path):
    odd = helper.make_function("custom", "Odd", ["x"], ["y"],
                               [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Nope", ["r"], ["y"], domain="x")],
                               [helper.make_opsetid("", 17), helper.make_opsetid("x", 1)])
    nodes = [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Odd", ["a"], ["y"], domain="custom")]
    proto = model(nodes, [value("x", [2])], [value("y", [2])], functions=[odd], domains=["custom"])
    with pytest.raises(OpConversionFailure, match=r"-- custom.Odd with a message") as error:
        ox.read_model(proto)
    assert "-- x.Nope with a message" in str(error.value)
    path = tmp_path / "odd.onnx"
    path.write_bytes(proto.SerializeToString())
    front_end = FrontEndManager().load_by_framework("onnx")
    partial = front_end.convert_partially(front_end.load(str(path)))
    assert [op.get_type_name() for op in partial.get_ordered_ops()].count("ONNXFrameworkNode") == 1


def test_body_values_never_take_the_names_of_model_values():
    # The call is named "n" and the model has its own "n/scaled" and "n/t", read after the call.
    x = RNG.standard_normal((2,)).astype(np.float32)
    nodes = [helper.make_node("Neg", ["x"], ["n/scaled"]), helper.make_node("Exp", ["x"], ["n/t"]),
             helper.make_node("ScaleAdd", ["x"], ["s"], name="n", domain="custom"),
             helper.make_node("Sum", ["s", "n/scaled", "n/t"], ["y"])]
    proto = model(nodes, [value("x", [2])], [value("y", [2])], functions=[SCALE_ADD, INNER], domains=["custom"])
    (got,) = ox.check_against_onnxruntime(proto, {"x": x})
    np.testing.assert_allclose(got, 2 * x + np.tanh(x) - x + np.exp(x), rtol=1e-5)


def test_a_function_calling_itself_fails_cleanly():
    loop = helper.make_function("custom", "Again", ["x"], ["y"], [helper.make_node("Again", ["x"], ["y"], domain="custom")],
                                [helper.make_opsetid("custom", 1)])
    proto = model([helper.make_node("Again", ["x"], ["y"], domain="custom")], [value("x", [1])], [value("y", [1])],
                  functions=[loop], domains=["custom"])
    with pytest.raises(Exception, match="nests function calls deeper than"):
        ox.read_model(proto)


def op_types(proto):
    return {op.get_type_name() for op in ox.read_model(proto).get_ordered_ops()}


def test_schema_bodies_expand_operators_without_translator_and_translators_win():
    # MeanVarianceNormalization's body (written for operator set 18) serves a model of set 13.
    x = RNG.standard_normal((2, 3, 4)).astype(np.float32)
    mvn = model([helper.make_node("MeanVarianceNormalization", ["x"], ["y"], axes=[0, 2])], [value("x", [2, 3, 4])],
                [value("y", [2, 3, 4])], opset=13)
    ox.check_against_onnxruntime(mvn, {"x": x})
    # Elu has a body as well as a translator: the translator's single operation stays.
    elu = model([helper.make_node("Elu", ["x"], ["y"])], [value("x", [3, 4])], [value("y", [3, 4])])
    assert "Elu" in op_types(elu)


def test_functions_inside_bodies_and_bodies_inside_functions():
    # A local function whose If branches read the function's input, called inside a Loop body.
    then_graph = helper.make_graph([helper.make_node("Neg", ["x"], ["t"])], "then", [], [value("t")])
    else_graph = helper.make_graph([helper.make_node("Identity", ["x"], ["e"])], "else", [], [value("e")])
    flip = helper.make_function(
        "custom", "FlipIf", ["c", "x"], ["y"],
        [helper.make_node("If", ["c"], ["y"], then_branch=then_graph, else_branch=else_graph)],
        [helper.make_opsetid("", 17)])
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("FlipIf", ["flag", "v_in"], ["flipped"], domain="custom"),
         helper.make_node("Add", ["flipped", "step"], ["v_out"])],
        "body", [value("i", [], TensorProto.INT64), value("cond_in", [], TensorProto.BOOL), value("v_in")],
        [value("cond_out", [], TensorProto.BOOL), value("v_out")])
    nodes = [helper.make_node("Loop", ["n", "", "v"], ["v_final"], body=body)]
    proto = model(nodes, [value("n", [], TensorProto.INT64), value("flag", [], TensorProto.BOOL), value("v", [3]),
                          value("step", [3])], [value("v_final")], functions=[flip], domains=["custom"])
    for flag in (True, False):
        feeds = {"n": np.array(3, np.int64), "flag": np.array(flag), "v": RNG.standard_normal(3).astype(np.float32),
                 "step": RNG.standard_normal(3).astype(np.float32)}
        ox.check_against_onnxruntime(proto, feeds)


def loop_model(with_trip, with_cond):
    """Sums x into a carried value, stacks each partial sum, stops once the sum passes `limit`
    (an outer value the body reads)."""
    body = helper.make_graph(
        [helper.make_node("Add", ["acc_in", "x"], ["acc_out"]),
         helper.make_node("ReduceSum", ["acc_out"], ["total"], keepdims=0),
         helper.make_node("Less", ["total", "limit"], ["cond_out"]),
         helper.make_node("Identity", ["acc_out"], ["partial"])],
        "body", [value("i", [], TensorProto.INT64), value("cond_in", [], TensorProto.BOOL), value("acc_in")],
        [value("cond_out", [], TensorProto.BOOL), value("acc_out"), value("partial")])
    inputs = ["trip" if with_trip else "", "go" if with_cond else "", "acc"]
    nodes = [helper.make_node("Loop", inputs, ["acc_final", "partials"], body=body)]
    graph_inputs = [value("x", [2]), value("limit", []), value("acc", [2])]
    graph_inputs += [value("trip", [], TensorProto.INT64)] if with_trip else []
    graph_inputs += [value("go", [], TensorProto.BOOL)] if with_cond else []
    return model(nodes, graph_inputs, [value("acc_final"), value("partials")])


@pytest.mark.parametrize("with_trip, with_cond, trip, go, limit", [
    (True, True, 5, True, 100.0),     # the trip count ends it
    (True, True, 5, True, 3.0),       # the condition ends it early
    (True, True, 0, True, 100.0),     # no iteration: the first values, an empty stack
    (True, True, 5, False, 100.0),    # the first condition is false
    (False, False, None, None, 7.0),  # a while loop without either input
    (True, False, 2, None, 100.0),
])
def test_loop_matches_onnxruntime(with_trip, with_cond, trip, go, limit):
    feeds = {"x": np.array([1.0, 0.5], np.float32), "limit": np.array(limit, np.float32),
             "acc": np.array([0.0, 1.0], np.float32)}
    if with_trip:
        feeds["trip"] = np.array(trip, np.int64)
    if with_cond:
        feeds["go"] = np.array(go)
    if trip == 0 or go is False:
        # onnxruntime gives an empty stack a shape of (0,); ours keeps the known step shape.
        _, partials = ox.check_against_onnxruntime(loop_model(with_trip, with_cond), feeds, compared=[0])
        assert partials.shape == (0, 2)
    else:
        ox.check_against_onnxruntime(loop_model(with_trip, with_cond), feeds)


# state += slice * w (w an outer value); each step's state is a scan output.
SCAN_BODY = helper.make_graph(
    [helper.make_node("Mul", ["slice", "w"], ["weighted"]),
     helper.make_node("Add", ["state_in", "weighted"], ["state_out"]),
     helper.make_node("Identity", ["state_out"], ["step"])],
    "body", [value("state_in", [3]), value("slice", [3])], [value("state_out", [3]), value("step", [3])])


@pytest.mark.parametrize("in_axis, in_dir, out_axis, out_dir", [(0, 0, 0, 0), (1, 1, 0, 0), (0, 0, 1, 1),
                                                                 (-1, 0, -1, 1)])
def test_scan_axes_and_directions_match_onnxruntime(in_axis, in_dir, out_axis, out_dir):
    node = helper.make_node("Scan", ["s0", "xs"], ["s", "steps"], body=SCAN_BODY, num_scan_inputs=1,
                            scan_input_axes=[in_axis], scan_input_directions=[in_dir],
                            scan_output_axes=[out_axis], scan_output_directions=[out_dir])
    xs_shape = [4, 3] if in_axis == 0 else [3, 4]
    proto = model([node], [value("s0", [3]), value("xs", xs_shape), value("w", [3])], [value("s"), value("steps")])
    feeds = {"s0": RNG.standard_normal(3).astype(np.float32), "xs": RNG.standard_normal(xs_shape).astype(np.float32),
             "w": RNG.standard_normal(3).astype(np.float32)}
    ox.check_against_onnxruntime(proto, feeds)


@pytest.mark.parametrize("direction", [0, 1])
def test_batched_scan_runs_each_batch_item(direction):
    # Before operator set 9 every input leads with a batch axis the body does not see.
    node = helper.make_node("Scan", ["", "s0", "xs"], ["s", "steps"], body=SCAN_BODY, num_scan_inputs=1,
                            directions=[direction])
    proto = model([node], [value("s0", [2, 3]), value("xs", [2, 4, 3]), value("w", [3])], [value("s"), value("steps")],
                  opset=8)
    feeds = {"s0": RNG.standard_normal((2, 3)).astype(np.float32),
             "xs": RNG.standard_normal((2, 4, 3)).astype(np.float32), "w": RNG.standard_normal(3).astype(np.float32)}
    ox.check_against_onnxruntime(proto, feeds)


def test_if_branches_read_outer_values(tmp_path):
    then_graph = helper.make_graph([helper.make_node("Mul", ["a", "b"], ["t"])], "then", [], [value("t")])
    else_graph = helper.make_graph([helper.make_node("Sub", ["a", "b"], ["e"])], "else", [], [value("e")])
    nodes = [helper.make_node("If", ["c"], ["y"], then_branch=then_graph, else_branch=else_graph)]
    proto = model(nodes, [value("c", [], TensorProto.BOOL), value("a", [2, 2]), value("b", [2])], [value("y")])
    # The converted model also survives a trip through IR files.
    qx.save_model(ox.read_model(proto), tmp_path / "if.xml")
    compiled = qx.Core().compile_model(qx.Core().read_model(tmp_path / "if.xml"), "CPU")
    for c in (True, False):
        feeds = {"c": np.array(c), "a": RNG.standard_normal((2, 2)).astype(np.float32),
                 "b": RNG.standard_normal(2).astype(np.float32)}
        (want,) = ox.check_against_onnxruntime(proto, feeds)
        np.testing.assert_array_equal(ox.infer(compiled, feeds)[0], want)


@pytest.mark.parametrize("length", [4, 5])
def test_if_on_a_condition_known_at_conversion_becomes_its_branch(length):
    """The condition follows from an input's static shape: only the branch taken is converted (the
    other holds an operator nobody translates) and no If is left."""
    good = helper.make_graph([helper.make_node("Mul", ["a", "b"], ["t"])], "good", [], [value("t")])
    broken = helper.make_graph([helper.make_node("NoSuchOperator", ["a"], ["e"])], "broken", [], [value("e")])
    branches = {"then_branch": good, "else_branch": broken} if length == 4 else \
        {"then_branch": broken, "else_branch": good}
    nodes = [helper.make_node("Size", ["s"], ["n"]),
             helper.make_node("Constant", [], ["four"], value=helper.make_tensor("four", TensorProto.INT64, [], [4])),
             helper.make_node("Equal", ["n", "four"], ["c"]),
             helper.make_node("If", ["c"], ["y"], **branches)]
    proto = model(nodes, [value("s", [length]), value("a", [2, 2]), value("b", [2])], [value("y")])
    converted = ox.read_model(proto)
    assert "If" not in {node.get_type_name() for node in converted.get_ordered_ops()}
    a, b = RNG.standard_normal((2, 2)).astype(np.float32), RNG.standard_normal(2).astype(np.float32)
    [y] = ox.run(converted, {"s": np.zeros(length, np.float32), "a": a, "b": b})
    np.testing.assert_array_equal(y, a * b)


def test_bad_control_flow_is_reported_at_conversion():
    one = helper.make_graph([helper.make_node("Identity", ["a"], ["t"])], "one", [], [value("t")])
    two = helper.make_graph([helper.make_node("Identity", ["a"], ["e"]), helper.make_node("Identity", ["a"], ["f"])],
                            "two", [], [value("e"), value("f")])
    uneven = model([helper.make_node("If", ["c"], ["y"], name="branchy", then_branch=one, else_branch=two)],
                   [value("c", [], TensorProto.BOOL), value("a", [2])], [value("y")])
    with pytest.raises(OpConversionFailure, match="'branchy'.*the branches give 1 and 2 outputs"):
        ox.read_model(uneven)
    body = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "body", [value("x")], [value("y")])
    lengths = model([helper.make_node("Scan", ["lens", "xs"], ["ys"], name="old", body=body, num_scan_inputs=1)],
                    [value("lens", [1], TensorProto.INT32), value("xs", [1, 2, 3])], [value("ys")], opset=8)
    with pytest.raises(OpConversionFailure, match="'old'.*sequence_lens is not supported"):
        ox.read_model(lengths)
