"""The three conversion modes of the JAX front end on one small model each
that holds an operator none of them translates: convert fails naming it, convert_partially keeps it
as a framework node among the translated operations, decode keeps every operation as one."""

import numpy as np
import pytest

from quorvix.frontend import FrontEndManager, OpConversionFailure


def jax_case(tmp_path):
    """scatter (untranslated) between a multiplication and a tanh."""
    jax = pytest.importorskip("jax")
    from quorvix.frontend.jax import JaxprDecoder

    def fn(x, i):
        return jax.numpy.tanh((x * 2.0).at[i].set(0.0))

    return "jax", JaxprDecoder(fn, example_args=(np.ones(4, np.float32), np.array([1, 2], np.int32)))


def framework_nodes(model):
    """The operation types of the model's framework nodes, with their output counts."""
    return sorted((op.get_attributes()["op_type"], op.get_output_size())
                  for op in model.get_ordered_ops() if op.get_type_name() == "FrameworkNode")


def type_names(model):
    return {op.get_type_name() for op in model.get_ordered_ops()}


@pytest.mark.parametrize("make, untranslated, translated, decoded", [
    (jax_case, "scatter", {"Multiply", "Tanh"}, [("mul", 1), ("scatter", 1), ("tanh", 1)]),
], ids=["jax"])
def test_an_untranslated_operator_fails_convert_and_stays_a_framework_node_otherwise(
        tmp_path, make, untranslated, translated, decoded):
    framework, source = make(tmp_path)
    fe = FrontEndManager().load_by_framework(framework)
    input_model = fe.load(source)
    with pytest.raises(OpConversionFailure, match=f"No translator found for {untranslated} node."):
        fe.convert(input_model)

    partial = fe.convert_partially(input_model)
    assert framework_nodes(partial) == [(untranslated, 1)]
    assert translated <= type_names(partial)

    whole = fe.decode(input_model)
    assert type_names(whole) <= {"Parameter", "Constant", "FrameworkNode", "Result"}
    assert set(decoded) <= set(framework_nodes(whole))
