"""Matcher, MatcherPass, GraphRewrite and BackwardGraphRewrite with Python callbacks."""

import numpy as np
import pytest

import quorvix as qx
from quorvix.op import Constant
from quorvix.passes import (
    AnyInput,
    BackwardGraphRewrite,
    GraphRewrite,
    Manager,
    Matcher,
    MatcherPass,
    WrapType,
    shape_matches,
)
from quorvix.utils import replace_node

from passes_graphs import model_of, op, parameter, relu_add_model, type_names


def relu_add_pattern():
    x, c = AnyInput(), WrapType("opset1.Constant")
    add = WrapType("opset1.Add", [x, c])
    return x, c, add, WrapType("opset1.Relu", add)


def fuse_relu_add():
    """Relu(Add(x, c)) becomes Maximum(Add(x, c), 0) built anew."""
    x, c, add, relu = relu_add_pattern()
    matcher_ = Matcher(relu, "FuseReluAdd")

    def callback(m):
        values = m.get_pattern_value_map()
        new_add = op("Add", [values[x], values[c]])
        zero = Constant(np.zeros((), dtype=np.float32))
        fused = op("Maximum", [new_add, zero])
        replace_node(m.get_match_root(), fused)
        return True

    return matcher_, callback


def test_fusion_rewrites_a_model_that_computes_the_same_numbers():
    model = relu_add_model()[0]
    data = np.linspace(-3, 3, 6, dtype=np.float32).reshape(2, 3)
    core = qx.Core()
    before = core.compile_model(model, "CPU")({0: data})[0]
    manager = Manager()
    manager.register_pass(MatcherPass(*fuse_relu_add()))
    manager.run_passes(model)
    assert "Relu" not in type_names(model) and "Maximum" in type_names(model)
    after = core.compile_model(model, "CPU")({0: data})[0]
    np.testing.assert_array_equal(after, before)
    np.testing.assert_array_equal(after, np.maximum(data + np.float32([0.5, -1.0, 2.0]), 0))


def test_matcher_reports_the_match():
    model, x_node, add_node, relu_node = relu_add_model()
    x, c, add, relu = relu_add_pattern()
    matcher = Matcher(relu, "m")
    assert matcher.get_name() == "m"
    assert matcher.match(relu_node) and matcher.match(relu_node.output(0))
    assert matcher.get_match_root().get_instance_id() == relu_node.get_instance_id()
    assert matcher.get_match_value().get_node().get_instance_id() == relu_node.get_instance_id()
    values = matcher.get_pattern_value_map()
    assert {id(k) for k in values} == {id(x), id(c), id(add), id(relu)}
    assert values[x].get_node().get_instance_id() == x_node.get_instance_id()
    ids = [n.get_instance_id() for n in matcher.get_match_nodes()]
    assert ids[:2] == [relu_node.get_instance_id(), add_node.get_instance_id()]
    assert len(matcher.get_match_values()) == 3  # relu, add and the constant; the label is an input
    assert not matcher.match(add_node)
    assert matcher.get_pattern_value_map() == {}
    with pytest.raises(TypeError):
        matcher.match(output=relu_node.output(0))


def test_symbols_reach_python():
    symbol = qx.Symbol()
    dim = qx.Dimension()
    dim.set_symbol(symbol)
    x = qx.op.Parameter(qx.Type.f32, qx.PartialShape([dim, qx.Dimension(3)]))
    relu = op("Relu", [x])
    pattern = WrapType("opset1.Relu", AnyInput(shape_matches("[batch, channels]")))
    matcher = Matcher(pattern, "symbols")
    assert matcher.match(relu)
    symbols = matcher.get_symbols()
    assert list(symbols) == ["batch", "channels"]
    assert symbols["channels"] == 3
    assert isinstance(symbols["batch"], qx.Symbol)


@pytest.mark.parametrize("answer, expected", [(None, False), (1, True), (0, False), (True, True)])
def test_callback_answer_is_read_as_bool(answer, expected):
    _, _, _, relu_node = relu_add_model()
    matcher_pass = MatcherPass(Matcher(WrapType("opset1.Relu"), "r"), lambda m: answer)
    assert matcher_pass.apply(relu_node) is expected


def test_callback_failures_reach_the_caller_and_leave_a_valid_model():
    x = parameter()
    first = op("Relu", [x])
    second = op("Relu", [op("Abs", [first])])
    model = model_of([second], [x])
    calls = []

    def callback(m):
        calls.append(m.get_match_root())
        if len(calls) == 2:
            raise ValueError("second match")
        replace_node(m.get_match_root(), op("Sigmoid", [m.get_match_root().input_value(0)]))
        return True

    manager = Manager()
    manager.register_pass(MatcherPass(Matcher(WrapType("opset1.Relu"), "r"), callback))
    with pytest.raises(ValueError, match="second match"):
        manager.run_passes(model)
    model.validate_nodes_and_infer_types()
    assert type_names(model).count("Sigmoid") == 1 and type_names(model).count("Relu") == 1

    bad = MatcherPass(Matcher(WrapType("opset1.Relu"), "r"), lambda m: "yes")
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type "):
        bad.apply(second)


@pytest.mark.parametrize("first_answer, expected", [(True, ["first"]), (False, ["first", "second"])])
def test_first_true_callback_ends_the_walk_for_a_node(first_answer, expected):
    model = relu_add_model()[0]
    calls = []

    def matcher_pass(name, answer):
        def callback(m):
            calls.append(name)
            return answer

        return MatcherPass(Matcher(WrapType("opset1.Relu"), name), callback)

    rewrite = GraphRewrite(matcher_pass("first", first_answer))
    second = matcher_pass("second", True)
    assert rewrite.add_matcher(second) is second
    manager = Manager()
    manager.register_pass(rewrite)
    manager.run_passes(model)
    assert calls == expected


@pytest.mark.parametrize("register, relu_count", [(True, 1), (False, 2)])
def test_registered_new_nodes_are_matched_again(register, relu_count):
    x = parameter()
    model = model_of([op("Relu", [op("Relu", [op("Relu", [x])])])], [x])

    class Collapse(MatcherPass):
        def __init__(self):
            super().__init__()
            inner = WrapType("opset1.Relu", AnyInput())
            self.register_matcher(Matcher(WrapType("opset1.Relu", inner), "Collapse"), self.callback)

        def callback(self, m):
            root = m.get_match_root()
            replacement = op("Relu", [root.input_value(0).get_node().input_value(0)])
            replace_node(root, replacement)
            if register:
                assert self.register_new_node(replacement) is replacement
            return True

    manager = Manager()
    manager.register_pass(BackwardGraphRewrite(Collapse()))
    manager.run_passes(model)
    assert type_names(model).count("Relu") == relu_count


def test_subclasses_reprs_and_refused_arguments():
    class Custom(MatcherPass):
        pass

    with pytest.raises(TypeError, match="returned holder-wrapped instance is not an alias instance"):
        Custom(Matcher(WrapType("opset1.Relu"), "r"), lambda m: True)
    assert repr(Custom()) == "<Custom>"
    assert repr(GraphRewrite()) == "<GraphRewrite>"
    assert repr(BackwardGraphRewrite()) == "<BackwardGraphRewrite>"
    with pytest.raises(TypeError):
        MatcherPass(Matcher(WrapType("opset1.Relu"), "r"), None)
    with pytest.raises(TypeError):
        MatcherPass().register_matcher(Matcher(WrapType("opset1.Relu"), "r"), None)
    with pytest.raises(TypeError):
        GraphRewrite().add_matcher(None)
