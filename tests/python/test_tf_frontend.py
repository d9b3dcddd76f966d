"""The TensorFlow front end end to end: tf.functions, tf.Modules and Keras models converted through
FunctionGraphIterator, compiled for the CPU and compared with TensorFlow's own output, at the
signature's shape and, where the batch is None, at another batch size."""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")  # before TensorFlow's first import: no start-up logs

import numpy as np
import pytest

tf = pytest.importorskip("tensorflow")
keras = pytest.importorskip("keras")

import quorvix as qx  # noqa: E402
from quorvix.frontend import FrontEndManager, OpConversionFailure  # noqa: E402
from quorvix.frontend.tensorflow import FunctionGraphIterator, pybridge_tf  # noqa: E402

from framework_outputs import assert_outputs_close  # noqa: E402


@pytest.fixture(scope="module")
def fe():
    return FrontEndManager().load_by_framework("tf")


def spec(*shape, dtype=tf.float32):
    return tf.TensorSpec(list(shape), dtype)


def convert(fe, obj, *signature):
    return fe.convert(fe.load(FunctionGraphIterator(obj, input_signature=list(signature))))


def assert_like_tf(model, fn, *input_sets, rtol=1e-4):
    compiled = qx.Core().compile_model(model, "CPU")
    for inputs in input_sets:
        assert_outputs_close(compiled(list(inputs)), tf.nest.flatten(fn(*inputs)), rtol)


def random(*shape):
    return np.random.default_rng(sum(shape)).standard_normal(shape).astype(np.float32)


def keras_call(model):
    return lambda *x: model(list(x) if len(x) > 1 else x[0], training=False)


class Mlp(tf.Module):
    def __init__(self):
        super().__init__()
        rng = np.random.default_rng(0)
        self.w1 = tf.Variable(rng.standard_normal((8, 16)).astype(np.float32))
        self.b1 = tf.Variable(rng.standard_normal(16).astype(np.float32))
        self.w2 = tf.Variable(rng.standard_normal((16, 4)).astype(np.float32))

    def __call__(self, x):
        h = tf.nn.gelu(tf.matmul(x, self.w1) + self.b1)
        return tf.nn.softmax(tf.matmul(h, self.w2) / 3.0), tf.reduce_mean(h, axis=1, keepdims=True)


@pytest.mark.parametrize("wrap", [lambda m: m, lambda m: tf.function(m.__call__)], ids=["module", "tf.function"])
def test_an_mlp_with_captured_variables_equals_tf(fe, wrap):
    module = Mlp()
    model = convert(fe, wrap(module), spec(None, 8))
    assert model.get_parameters()[0].get_partial_shape().is_dynamic
    assert_like_tf(model, module, (random(2, 8),), (random(5, 8),))
    static = convert(fe, wrap(module), spec(3, 8))
    assert str(static.get_parameters()[0].get_partial_shape()) == "[3,8]"


def small_cnn():
    keras.utils.set_random_seed(0)
    layers = keras.layers
    return keras.Sequential([
        keras.Input((16, 16, 3)),
        layers.Conv2D(8, 3, padding="same", activation="relu"),
        layers.Conv2D(8, 3, padding="same", groups=4),
        layers.DepthwiseConv2D(3, strides=2, padding="valid", depth_multiplier=2),
        layers.BatchNormalization(),
        layers.ReLU(6.0),
        layers.ZeroPadding2D(((0, 1), (1, 0))),
        layers.AveragePooling2D(2, padding="same"),
        layers.Conv2D(6, 2, dilation_rate=2, activation="swish"),
        layers.MaxPooling2D(2, strides=1),
        layers.Flatten(),
        layers.Dropout(0.5),
        layers.Dense(5, activation="softmax"),
    ])


def test_a_small_cnn_keeps_nhwc_and_equals_tf(fe):
    model_tf = small_cnn()
    model = convert(fe, model_tf, spec(None, 16, 16, 3))
    assert str(model.get_parameters()[0].get_partial_shape()) == "[?,16,16,3]"
    assert_like_tf(model, keras_call(model_tf), (random(2, 16, 16, 3),), (random(3, 16, 16, 3),))


def test_layout_transposes_between_layers_cancel(fe):
    keras.utils.set_random_seed(0)
    model_tf = keras.Sequential([
        keras.Input((8, 8, 3)), keras.layers.Conv2D(4, 3, activation="relu"), keras.layers.BatchNormalization(),
        keras.layers.Conv2D(4, 3, padding="same"), keras.layers.ReLU(), keras.layers.GlobalAveragePooling2D(),
    ])
    model = convert(fe, model_tf, spec(None, 8, 8, 3))
    # Values of the batch's open size; the transposes of weights fold away.
    moving = [op for op in model.get_ordered_ops()
              if op.get_type_name() == "Transpose" and op.get_output_partial_shape(0)[0].is_dynamic]
    # Into channels-first at the input, back to channels-last before the pooling's mean.
    assert len(moving) == 2
    assert_like_tf(model, keras_call(model_tf), (random(2, 8, 8, 3),))


@pytest.mark.parametrize("op", [tf.raw_ops.ResizeBilinear, tf.raw_ops.ResizeNearestNeighbor],
                         ids=["bilinear", "nearest"])
@pytest.mark.parametrize("align_corners, half_pixel_centers", [(False, False), (True, False), (False, True)])
def test_resizing_equals_tf(fe, op, align_corners, half_pixel_centers):
    @tf.function
    def resize(x):
        up = op(images=x, size=[9, 11], align_corners=align_corners, half_pixel_centers=half_pixel_centers)
        down = op(images=x, size=[3, 4], align_corners=align_corners, half_pixel_centers=half_pixel_centers)
        return up, down

    model = convert(fe, resize, spec(None, 5, 7, 2))
    assert_like_tf(model, resize, (random(2, 5, 7, 2),), (random(1, 5, 7, 2),))


@pytest.mark.parametrize("name, size", [("MobileNetV2", 96), ("ResNet50", 64), ("EfficientNetB0", 64)])
def test_keras_applications_equal_tf_at_two_batch_sizes(fe, name, size):
    keras.utils.set_random_seed(0)
    # Logits, not probabilities: a softmax over 1000 classes from random weights is nearly flat.
    model_tf = getattr(keras.applications, name)(weights=None, input_shape=(size, size, 3),
                                                 classifier_activation=None)
    model = convert(fe, model_tf, spec(None, size, size, 3))
    assert_like_tf(model, keras_call(model_tf), (random(2, size, size, 3),), (random(3, size, size, 3),),
                   rtol=1e-3)


def attention_block():
    keras.utils.set_random_seed(0)
    x = keras.Input((6, 16))
    context = keras.Input((4, 16))
    attended = keras.layers.MultiHeadAttention(num_heads=2, key_dim=8)(x, context)
    y = keras.layers.LayerNormalization()(x + attended)
    y = keras.layers.Dense(16, activation="gelu")(y)
    return keras.Model([x, context], keras.layers.LayerNormalization()(y))


def test_an_attention_block_equals_tf(fe):
    model_tf = attention_block()
    model = convert(fe, model_tf, spec(None, 6, 16), spec(None, 4, 16))
    assert_like_tf(model, keras_call(model_tf), (random(2, 6, 16), random(2, 4, 16)),
                   (random(3, 6, 16), random(3, 4, 16)))


@pytest.mark.parametrize("layer", [
    lambda: keras.layers.LSTM(6), lambda: keras.layers.LSTM(6, return_sequences=True), lambda: keras.layers.GRU(6),
], ids=["lstm", "lstm sequences", "gru"])
def test_keras_recurrent_layers_equal_tf(fe, layer):
    keras.utils.set_random_seed(0)
    model_tf = keras.Sequential([keras.Input((None, 4)), layer()])
    model = convert(fe, model_tf, spec(None, 5, 4))
    assert_like_tf(model, keras_call(model_tf), (random(2, 5, 4),), (random(3, 5, 4),))
    # Steps of open number: the loop's count and the list of outputs follow the input.
    model = convert(fe, model_tf, spec(None, None, 4))
    assert_like_tf(model, keras_call(model_tf), (random(2, 5, 4),), (random(3, 7, 4),))


@tf.function
def scaled(x, k):
    return x * k + 1.0


@tf.function
def control_flow(x, n):
    # A nested tf.function (a call), a branch on a value, and a loop with a data-dependent count
    # and a value it reads and hands back unchanged.
    y = scaled(x, 2.0)
    y = tf.cond(tf.reduce_sum(y) > 0, lambda: tf.tanh(y), lambda: tf.square(y))
    i = tf.constant(0)
    i, y, w = tf.while_loop(lambda i, y, w: i < n, lambda i, y, w: (i + 1, y * 0.5 + w, w), (i, y, x - 1.0))
    return y, i, w


@tf.function
def reductions(x):
    # Ties pick the first index, as TensorFlow does.
    return (tf.argmax(x, axis=1), tf.argmin(x, axis=-1, output_type=tf.int32), tf.reduce_max(x, axis=[1, 2]),
            tf.reduce_sum(x, axis=0, keepdims=True), tf.reduce_prod(x, axis=-1))


def test_reductions_equal_tf(fe):
    x = np.round(random(2, 4, 5), 0)
    model = convert(fe, reductions, spec(None, 4, 5))
    assert_like_tf(model, reductions, (x,), (np.round(random(3, 4, 5), 0),))


@pytest.mark.parametrize("x, n", [(np.ones((2, 3), np.float32), 3), (-np.ones((2, 3), np.float32), 0)])
def test_calls_branches_and_loops_equal_tf(fe, x, n):
    model = convert(fe, control_flow, spec(None, 3), spec(dtype=tf.int32))
    assert_like_tf(model, control_flow, (x, np.array(n, np.int32)))


def relu_mlp():
    keras.utils.set_random_seed(0)
    return keras.Sequential([keras.Input((8,)), keras.layers.Dense(16, activation="relu"), keras.layers.Dense(3)])


def test_extensions_replace_the_built_in_translation(fe):
    model_tf, x = relu_mlp(), random(4, 8)
    calls = []

    def as_elu(ctx):
        calls.append(ctx.get_op_type("unused"))
        return [qx.NodeFactory("opset13").create("Elu", [ctx.get_input(0)], {"alpha": 1.0}).output(0)]

    def elu_mlp(x):
        dense1, dense2 = model_tf.layers
        return dense2(tf.nn.elu(tf.matmul(x, dense1.kernel) + dense1.bias))

    python_fe = FrontEndManager().load_by_framework("tf")
    python_fe.add_extension(pybridge_tf.ConversionExtensionTensorflow("Relu", as_elu))
    model = convert(python_fe, model_tf, spec(None, 8))
    assert calls == ["Relu"]
    assert_like_tf(model, elu_mlp, (x,))
    # Added later, the operation extension wins: Relu becomes the core's Sigmoid.
    python_fe.add_extension(pybridge_tf.OpExtensionTensorflow("Sigmoid", "Relu"))
    model = convert(python_fe, model_tf, spec(None, 8))
    assert calls == ["Relu"]
    dense1, dense2 = model_tf.layers
    assert_like_tf(model, lambda x: dense2(tf.sigmoid(tf.matmul(x, dense1.kernel) + dense1.bias)), (x,))


def test_an_operation_without_translator_names_it(fe):
    fn = tf.function(lambda x: tf.math.atan2(x, x + 1.0))
    with pytest.raises(OpConversionFailure, match="No translator found for Atan2 node"):
        convert(fe, fn, spec(2, 3))


def test_objects_that_cannot_be_traced_are_refused():
    with pytest.raises(TypeError, match="input_signature"):
        FunctionGraphIterator(tf.function(lambda x: x))
    with pytest.raises(TypeError, match="tf.function, a Keras model or a tf.Module"):
        FunctionGraphIterator(42, input_signature=[spec(2)])


def test_the_manager_finds_the_tf_front_end_by_the_iterator(fe):
    iterator = FunctionGraphIterator(Mlp(), input_signature=[spec(None, 8)])
    assert FrontEndManager().load_by_model(iterator).get_name() == "tf"


@pytest.mark.parametrize("name, fn, signature, inputs", [
    # Ties (the rounded values) come in the order of their index, as TensorFlow gives them.
    ("top_k", tf.function(lambda x: tf.math.top_k(x, k=3)), [spec(None, 6)], [np.round(random(4, 6))]),
    ("top_k_int64_indices", tf.function(lambda x, k: tf.raw_ops.TopKV2(input=x, k=k, index_type=tf.int64)),
     [spec(2, 3, 5), spec(dtype=tf.int32)], [random(2, 3, 5), np.array(5, np.int32)]),
    ("gather_nd", tf.function(lambda x, i: tf.gather_nd(x, i)), [spec(4, 3, 2), spec(None, 2, dtype=tf.int32)],
     [random(4, 3, 2), np.array([[3, 2], [0, 0], [1, 2]], np.int32)]),
    ("gather_nd_full_tuples", tf.function(lambda x, i: tf.gather_nd(x, i)), [spec(4, 3), spec(2, 2, 2, dtype=tf.int64)],
     [random(4, 3), np.array([[[0, 1], [3, 2]], [[1, 0], [2, 2]]], np.int64)]),
    # Repeated tuples add up.
    ("scatter_nd", tf.function(lambda i, u: tf.scatter_nd(i, u, [5, 2])), [spec(4, 1, dtype=tf.int32), spec(4, 2)],
     [np.array([[4], [0], [4], [2]], np.int32), random(4, 2)]),
    ("scatter_nd_runtime_shape", tf.function(lambda i, u, s: tf.scatter_nd(i, u, s)),
     [spec(3, 2, dtype=tf.int32), spec(3), spec(2, dtype=tf.int32)],
     [np.array([[0, 1], [2, 0], [0, 1]], np.int32), random(3), np.array([3, 2], np.int32)]),
    ("cumsum", tf.function(lambda x: [tf.math.cumsum(x, axis=1, exclusive=e, reverse=r)
                                      for e in (False, True) for r in (False, True)]), [spec(None, 5, 2)],
     [random(3, 5, 2)]),
    ("cumsum_runtime_axis", tf.function(lambda x, a: tf.math.cumsum(x, axis=a, exclusive=True, reverse=True)),
     [spec(3, 4, dtype=tf.int32), spec(dtype=tf.int32)],
     [np.arange(12, dtype=np.int32).reshape(3, 4), np.array(-1, np.int32)]),
])
def test_indexing_operations_equal_tf(fe, name, fn, signature, inputs):
    assert_like_tf(convert(fe, fn, *signature), fn, tuple(inputs))


GATHER_ND = tf.function(lambda x, i: tf.gather_nd(x, i))
SCATTER_ND = tf.function(lambda i, u: tf.scatter_nd(i, u, [5]))
TOP_K = tf.function(lambda x, k: tf.math.top_k(x, k))


@pytest.mark.parametrize("fn, signature, inputs", [
    (GATHER_ND, [spec(4, 3), spec(1, 2, dtype=tf.int32)], [random(4, 3), np.array([[4, 0]], np.int32)]),
    (GATHER_ND, [spec(4, 3), spec(1, 2, dtype=tf.int64)], [random(4, 3), np.array([[0, -1]], np.int64)]),
    (SCATTER_ND, [spec(2, 1, dtype=tf.int32), spec(2)], [np.array([[1], [5]], np.int32), random(2)]),
    (SCATTER_ND, [spec(2, 1, dtype=tf.int32), spec(2)], [np.array([[1], [-1]], np.int32), random(2)]),
    # A k past the axis is refused, not cut to the axis length.
    (TOP_K, [spec(2, 4), spec(dtype=tf.int32)], [random(2, 4), np.array(5, np.int32)]),
    (TOP_K, [spec(2, 4), spec(dtype=tf.int32)], [random(2, 4), np.array(-1, np.int32)]),
])
def test_indices_outside_the_value_fail_the_request(fe, fn, signature, inputs):
    # Negative coordinates too: TensorFlow refuses them rather than counting from the end.
    with pytest.raises(tf.errors.InvalidArgumentError):
        fn(*inputs)
    compiled = qx.Core().compile_model(convert(fe, fn, *signature), "CPU")
    with pytest.raises(RuntimeError):
        compiled(inputs)
