"""The three conversion modes of the TensorFlow, JAX and paddle front ends on one small model each
that holds an operator none of them translates: convert fails naming it, convert_partially keeps it
as a framework node among the translated operations, decode keeps every operation as one."""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")  # before TensorFlow's first import: no start-up logs

import numpy as np  # noqa: E402
import pytest  # noqa: E402

from quorvix.frontend import FrontEndManager, OpConversionFailure  # noqa: E402


def tf_case(tmp_path):
    """Split's two outputs both read, then Atan2 (untranslated) and Mul."""
    tf = pytest.importorskip("tensorflow")
    from quorvix.frontend.tensorflow import FunctionGraphIterator

    def fn(x):
        a, b = tf.split(x, 2, axis=1)
        return tf.math.atan2(a, b) * 2.0

    return "tf", FunctionGraphIterator(tf.function(fn), input_signature=[tf.TensorSpec([2, 4], tf.float32)])


def jax_case(tmp_path):
    """scatter (untranslated) between a multiplication and a tanh."""
    jax = pytest.importorskip("jax")
    from quorvix.frontend.jax import JaxprDecoder

    def fn(x, i):
        return jax.numpy.tanh((x * 2.0).at[i].set(0.0))

    return "jax", JaxprDecoder(fn, example_args=(np.ones(4, np.float32), np.array([1, 2], np.int32)))


def paddle_case(tmp_path):
    """A linear layer, then atan2 (untranslated) of its output and the input."""
    paddle = pytest.importorskip("paddle")

    class Atan2(paddle.nn.Layer):
        def __init__(self):
            super().__init__()
            self.fc = paddle.nn.Linear(3, 3)

        def forward(self, x):
            return paddle.atan2(self.fc(x), x)

    layer = Atan2()
    layer.eval()
    prefix = str(tmp_path / "model")
    paddle.jit.save(layer, prefix, input_spec=[paddle.static.InputSpec([None, 3], "float32", "x")])
    return "paddle", prefix


def framework_nodes(model):
    """The operation types of the model's framework nodes, with their output counts."""
    return sorted((op.get_attributes()["op_type"], op.get_output_size())
                  for op in model.get_ordered_ops() if op.get_type_name() == "FrameworkNode")


def type_names(model):
    return {op.get_type_name() for op in model.get_ordered_ops()}


@pytest.mark.parametrize("make, untranslated, translated, decoded", [
    (tf_case, "Atan2", {"Split", "Multiply"}, [("Atan2", 1), ("Mul", 1), ("Split", 2)]),
    (jax_case, "scatter", {"Multiply", "Tanh"}, [("mul", 1), ("scatter", 1), ("tanh", 1)]),
    (paddle_case, "atan2", {"MatMul", "Add"}, [("atan2", 1), ("matmul", 1)]),
], ids=["tf", "jax", "paddle"])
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
