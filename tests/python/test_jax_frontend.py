"""The JAX front end end to end: JAX functions converted through JaxprDecoder, compiled for the
CPU and compared with JAX's own output."""

import numpy as np
import pytest

jax = pytest.importorskip("jax")
import jax.numpy as jnp  # noqa: E402
from jax import lax  # noqa: E402

import quorvix as qx  # noqa: E402
from quorvix.frontend import ConversionExtension, FrontEndManager, OpConversionFailure, OpExtension  # noqa: E402
from quorvix.frontend.jax import JaxprDecoder  # noqa: E402

from framework_outputs import assert_outputs_close  # noqa: E402


@pytest.fixture(scope="module")
def fe():
    return FrontEndManager().load_by_framework("jax")


def convert(fe, fn, *args):
    return fe.convert(fe.load(JaxprDecoder(fn, example_args=args)))


def assert_like_jax(fe, fn, *args, rtol=1e-5, model=None):
    model = model or convert(fe, fn, *args)
    leaves = jax.tree_util.tree_leaves(args)
    got = qx.Core().compile_model(model, "CPU")([np.asarray(leaf) for leaf in leaves])
    assert_outputs_close(got, jax.tree_util.tree_leaves(fn(*args)), rtol)
    return model


def normal(rng, *shape):
    return rng.standard_normal(shape).astype(np.float32)


def dense(params, x):
    return x @ params["w"] + params["b"]


def test_an_mlp_with_a_parameter_pytree_equals_jax(fe):
    rng = np.random.default_rng(0)
    params = [{"w": normal(rng, 8, 16), "b": normal(rng, 16)}, {"w": normal(rng, 16, 4), "b": normal(rng, 4)}]

    def mlp(params, x):
        h = jax.nn.gelu(dense(params[0], x))
        return jax.nn.softmax(dense(params[1], jnp.tanh(h) + jax.nn.sigmoid(h)), axis=-1), jnp.argmax(h, axis=1)

    model = assert_like_jax(fe, mlp, params, normal(rng, 3, 8))
    names = [p.get_friendly_name() for p in model.get_parameters()]
    assert names == ["params[0]['b']", "params[0]['w']", "params[1]['b']", "params[1]['w']", "x"]


def test_closed_over_arrays_become_constants(fe):
    rng = np.random.default_rng(1)
    w, scale = normal(rng, 5, 3), jnp.asarray(normal(rng, 3))
    model = assert_like_jax(fe, lambda x: jnp.exp(x @ w) * scale, normal(rng, 2, 5))
    assert len(model.get_parameters()) == 1


def avg_pool(x, window):
    summed = lax.reduce_window(x, 0.0, lax.add, (1, window, window, 1), (1, window, window, 1), "VALID")
    return summed / (window * window)


def test_a_cnn_with_pooling_equals_jax(fe):
    rng = np.random.default_rng(2)
    k1, k2, w = normal(rng, 3, 3, 3, 8), normal(rng, 3, 3, 2, 8), normal(rng, 8, 5)

    def cnn(x):
        y = jax.nn.relu(lax.conv_general_dilated(x, k1, (1, 1), "SAME", dimension_numbers=("NHWC", "HWIO", "NHWC")))
        y = lax.reduce_window(y, -jnp.inf, lax.max, (1, 2, 2, 1), (1, 2, 2, 1), "VALID")
        # Grouped, strided and dilated; padding on one side only.
        y = lax.conv_general_dilated(y, k2, (2, 1), ((0, 1), (1, 1)), rhs_dilation=(1, 2), feature_group_count=4,
                                     dimension_numbers=("NHWC", "HWIO", "NHWC"))
        y = avg_pool(jax.nn.relu(y), 2)
        return jnp.mean(y, axis=(1, 2)) @ w

    assert_like_jax(fe, cnn, normal(rng, 2, 16, 16, 3), rtol=1e-4)


@pytest.mark.parametrize("dimension_numbers, x_shape, k_shape", [
    (("NCHW", "OIHW", "NCHW"), (2, 3, 9, 9), (4, 3, 3, 3)),
    (("NHWC", "OIHW", "NCHW"), (2, 9, 9, 3), (4, 3, 2, 3)),
    (("NCH", "OIH", "NCH"), (2, 3, 9), (4, 3, 3)),
])
def test_convolution_layouts_equal_jax(fe, dimension_numbers, x_shape, k_shape):
    rng = np.random.default_rng(3)
    k = normal(rng, *k_shape)
    conv = lambda x: lax.conv_general_dilated(x, k, (1,) * (len(x_shape) - 2), "VALID",  # noqa: E731
                                              dimension_numbers=dimension_numbers)
    assert_like_jax(fe, conv, normal(rng, *x_shape), rtol=1e-4)


@pytest.mark.parametrize("strides, padding", [((2, 2), "SAME"), ((2, 3), "VALID"), ((1, 2), ((1, 0), (2, 1)))])
def test_transposed_convolutions_equal_jax(fe, strides, padding):
    rng = np.random.default_rng(8)
    k = normal(rng, 3, 3, 4, 2)
    up = lambda x: lax.conv_transpose(x, k, strides, padding, dimension_numbers=("NHWC", "HWIO", "NHWC"))  # noqa: E731
    assert_like_jax(fe, up, normal(rng, 2, 5, 6, 4), rtol=1e-4)


def test_an_attention_block_equals_jax(fe):
    rng = np.random.default_rng(4)
    heads, dim = 2, 8
    wq, wk, wv, wo = (normal(rng, dim, dim) for _ in range(4))
    gamma = normal(rng, dim)

    def attention(x):
        b, t, _ = x.shape
        split = lambda y: y.reshape(b, t, heads, dim // heads).transpose(0, 2, 1, 3)  # noqa: E731
        q, k, v = split(x @ wq), split(x @ wk), split(x @ wv)
        scores = jnp.einsum("bhqd,bhkd->bhqk", q, k) / np.sqrt(dim // heads)
        causal = jnp.arange(t)[:, None] >= jnp.arange(t)[None, :]
        scores = jnp.where(causal, scores, -1e9)
        out = jnp.einsum("bhqk,bhkd->bhqd", jax.nn.softmax(scores, axis=-1), v)
        y = x + out.transpose(0, 2, 1, 3).reshape(b, t, dim) @ wo
        mean = y.mean(-1, keepdims=True)
        return (y - mean) * lax.rsqrt(((y - mean) ** 2).mean(-1, keepdims=True) + 1e-5) * gamma

    assert_like_jax(fe, attention, normal(rng, 2, 5, dim), rtol=1e-4)


@pytest.mark.parametrize("reverse", [False, True])
def test_a_scan_rnn_equals_jax(fe, reverse):
    rng = np.random.default_rng(5)
    wx, wh, b = normal(rng, 3, 4), normal(rng, 4, 4), normal(rng, 4)

    def rnn(xs, h0):
        def step(h, x):
            h = jnp.tanh(x @ wx + h @ wh + b)
            return h, (h * 2, jnp.sum(h, axis=-1))

        return lax.scan(step, h0, xs, reverse=reverse)

    assert_like_jax(fe, rnn, normal(rng, 6, 2, 3), normal(rng, 2, 4), rtol=1e-4)


# The benchmark's scan at its own sizes: each step's two products, their Add and the activation
# run as one step in the loop's body, the Add's sum never stored apart.
@pytest.mark.parametrize("activation", [jnp.tanh, jax.nn.sigmoid, jax.nn.relu], ids=["tanh", "sigmoid", "relu"])
def test_a_scan_rnn_of_the_benchmark_sizes_equals_jax(fe, activation):
    rng = np.random.default_rng(7)
    wx, wh = normal(rng, 64, 128) / 8, normal(rng, 128, 128) / 16

    def rnn(xs, h0):
        return lax.scan(lambda h, x: (activation(x @ wx + h @ wh),) * 2, h0, xs)

    assert_like_jax(fe, rnn, normal(rng, 32, 4, 64), normal(rng, 4, 128), rtol=1e-4)


# Each iteration reads its slices and writes its stacked parts where they lie: in a scan over two
# sequences, with a part that is also the carried value, in reverse, and in a scan nested in another
# (the inner loop's sequence and parts inside the outer body's values).
@pytest.mark.parametrize("name, fn, shapes", [
    ("two sequences, parts of the carry", lambda c, xs, ys: lax.scan(
        lambda h, xy: (jnp.tanh(h + xy[0] * xy[1]),) * 2, c, (xs, ys)), [(3,), (5, 3), (5, 3)]),
    ("several parts, reversed", lambda c, xs, ys: lax.scan(
        lambda h, xy: (h * 0.5 + xy[0], (h - xy[1], jnp.sum(h) + xy[0])), c, (xs, ys), reverse=True),
        [(3,), (6, 3), (6, 3)]),
    ("nested", lambda c, xs, ys: lax.scan(
        lambda h, x: (lambda inner: (inner[0], inner[1] + x))(
            lax.scan(lambda g, y: (jnp.sin(g) + y, g * y), h, ys)), c, xs), [(2,), (4, 2), (3, 2)]),
])
def test_scans_write_each_part_in_place(fe, name, fn, shapes):
    rng = np.random.default_rng(11)
    assert_like_jax(fe, fn, *(normal(rng, *shape) for shape in shapes), rtol=1e-5)


def test_a_scan_without_inputs_to_slice_runs_its_length(fe):
    def powers(x):
        return lax.scan(lambda c, _: (c * x, c), jnp.ones_like(x), None, length=4)

    assert_like_jax(fe, powers, np.array([2.0, -0.5], np.float32))


@pytest.mark.parametrize("name, fn", [
    ("while", lambda x: lax.while_loop(lambda c: c[0] < 5, lambda c: (c[0] + 1, c[1] * 1.5 + x), (0, x))),
    ("while reading outer values", lambda x: lax.fori_loop(0, 3, lambda i, c: c + x * i, x)),
    ("cond", lambda x: lax.cond(x.sum() > 0, lambda a: a * 2, lambda a: a - 1, x)),
    ("switch", lambda x: [lax.switch(i, [jnp.sin, jnp.cos, lambda a: -a], x) for i in (-1, 0, 1, 2, 7)]),
])
def test_control_flow_equals_jax(fe, name, fn):
    for x in (np.array([0.5, -2.0, 1.0], np.float32), np.array([-0.5, -2.0, 1.0], np.float32)):
        assert_like_jax(fe, fn, x)


def test_control_flow_on_the_input_value_follows_the_data(fe):
    fn = lambda x: lax.cond(x.sum() > 0, lambda a: a * 2, lambda a: a - 1, x)  # noqa: E731
    compiled = qx.Core().compile_model(convert(fe, fn, np.ones(3, np.float32)), "CPU")
    for x in (np.ones(3, np.float32), -np.ones(3, np.float32)):
        np.testing.assert_allclose(compiled([x])[0], np.asarray(fn(x)))


@jax.custom_vjp
def clipped(x):
    return jnp.clip(x, -1.0, 1.0)


clipped.defvjp(lambda x: (clipped(x), None), lambda _, g: (g,))


@pytest.mark.parametrize("name, fn", [
    ("nested jit and custom_jvp", lambda x: jax.jit(lambda y: jax.nn.relu(y) + jax.nn.softplus(y))(x)),
    ("custom_vjp", lambda x: clipped(x * 3)),
    ("slices", lambda x: (x[1:3], x[::2], lax.dynamic_slice(x, (2,), (3,)), lax.dynamic_slice(x, (9,), (2,)))),
    ("shapes", lambda x: (jnp.concatenate([x, x[::-1]]), x.reshape(2, 3).T, jnp.expand_dims(x, 0).squeeze(0),
                          jnp.broadcast_to(x[:, None], (6, 2)), jnp.pad(x, (2, 1)), jnp.split(x, [2, 5]))),
    ("reductions", lambda x: (x.max(), x.min(), x.sum(), jnp.prod(x), jnp.argmin(x), jnp.cumsum(x),
                              jnp.any(x > 1), jnp.all(x > -5))),
    ("arithmetic", lambda x: (x ** 3, x ** -2, x ** 1, x ** 6, x ** -5, jnp.abs(x) ** x, jnp.sqrt(jnp.abs(x)), jnp.log1p(jnp.abs(x)),
                              jnp.expm1(x), lax.erf(x), jnp.maximum(x, 0.3), jnp.minimum(x, 0.3), x / 3,
                              jnp.clip(x, -1, 1), jnp.round(x), jnp.floor(x), jnp.sign(x), jnp.fmod(x, 0.7))),
    ("integers", lambda x: (x.astype(jnp.int32), x.astype(jnp.int32) // 2, x.astype(jnp.int32) % 3,
                            lax.div(x.astype(jnp.int32), 2), x.astype(jnp.int32) ** 3, x.astype(bool), jnp.arange(6) * 2,
                            jnp.where(x > 0, x, 0).astype(jnp.int8))),
])
def test_primitives_equal_jax(fe, name, fn):
    assert_like_jax(fe, fn, np.array([1.5, -2.7, 0.25, 3.2, -0.4, 2.0], np.float32))


def test_products_accumulate_in_the_preferred_type(fe):
    a, b = np.full((2, 3), 100, np.int8), np.full((3, 2), 90, np.int8)
    product = lambda a, b: lax.dot(a, b, preferred_element_type=jnp.int32)  # noqa: E731
    assert_like_jax(fe, product, a, b)


def test_updates_and_top_k_equal_jax(fe):
    rng = np.random.default_rng(7)
    x, update = normal(rng, 5, 4), normal(rng, 2, 3)

    def fn(x, u, i):
        # Starts past the end are clamped, as JAX does; equal values keep their index order.
        return (lax.dynamic_update_slice(x, u, (i, 1)), lax.dynamic_update_slice(x, u, (i + 9, -3)),
                lax.top_k(x, 3), lax.top_k(jnp.floor(x), 4))

    assert_like_jax(fe, fn, x, update, np.int32(2))


_SPECIALS = np.array([[0.0, -0.0, np.nan, 1.0, -np.inf, -0.0, 2.5, -np.nan],
                      [3.0, 3.0, -1.0, np.inf, 0.0, np.nan, -0.0, -1.0],
                      [1.0, 1.0, 1.0, -2.0, 1.0, 0.0, 2.0, 1.0]], np.float32)


@pytest.mark.parametrize("name, fn, args", [
    # NaNs of either sign last, -0.0 equal to 0.0: equal values keep their order, bit for bit.
    ("last axis", jnp.sort, (_SPECIALS,)),
    ("first axis", lambda x: jnp.sort(x, axis=0), (_SPECIALS,)),
    ("descending", lambda x: jnp.sort(x, descending=True), (_SPECIALS,)),
    ("argsort", lambda x: (jnp.argsort(x), jnp.argsort(x, axis=0)), (_SPECIALS,)),
    ("integers", lambda i: jnp.sort(i, axis=0), (np.array([[3, -7, 3], [0, 2, -1], [3, -7, 9]], np.int32),)),
    ("values carried by one key", lambda k, v: lax.sort((k, v), dimension=1, num_keys=1), (_SPECIALS, -_SPECIALS)),
    ("two keys", lambda a, b, c: lax.sort((a, b, c), dimension=1, num_keys=2),
     (np.floor(_SPECIALS / 2), _SPECIALS[::-1].copy(), np.arange(24, dtype=np.int32).reshape(3, 8))),
])
def test_sort_equals_jax_bit_for_bit(fe, name, fn, args):
    got = qx.Core().compile_model(convert(fe, fn, *args), "CPU")(list(args))
    expected = [np.asarray(v) for v in jax.tree_util.tree_leaves(fn(*args))]
    assert len(got) == len(expected)
    for i, want in enumerate(expected):
        assert got[i].dtype == want.dtype
        np.testing.assert_array_equal(got[i].view(np.uint8), want.view(np.uint8))


def test_an_integer_input_keeps_its_type(fe):
    assert_like_jax(fe, lambda i, x: x[i] * 2, np.int32(1), np.arange(4, dtype=np.float32))


def test_indexing_with_index_arrays_equals_jax(fe):
    rng = np.random.default_rng(6)
    table, ids = normal(rng, 6, 7), np.array([[0, 5, 2], [-1, 3, 3]], np.int32)
    assert_like_jax(fe, lambda t, i: (jnp.take(t, i, axis=0), jnp.take(t, i, axis=1), t[:, i[0]], t[i[1, 0]],
                                      t[i[0, 1], 1:3]), table, ids)


def test_conversion_extensions_replace_built_in_translations(fe):
    x = np.array([-1.0, 0.5, 2.0], np.float32)
    calls = []

    def tanh_as_relu(ctx):
        calls.append(ctx.get_op_type("unused"))
        return [qx.NodeFactory("opset13").create("Relu", [ctx.get_input(0)], {}).output(0)]

    def pow_as_multiply(ctx):
        y = ctx.get_attribute("y")
        calls.append(y)
        factor = qx.op.Constant(np.array(float(y), np.float32)).output(0)
        return [qx.NodeFactory("opset13").create("Multiply", [ctx.get_input(0), factor], {}).output(0)]

    manager = FrontEndManager()
    python_fe = manager.load_by_framework("jax")
    python_fe.add_extension(ConversionExtension("tanh", tanh_as_relu))
    python_fe.add_extension(ConversionExtension("integer_pow", pow_as_multiply))
    model = convert(python_fe, lambda v: jnp.tanh(v) + v ** 3, x)
    assert calls == ["tanh", 3]
    got = qx.Core().compile_model(model, "CPU")([x])[0]
    np.testing.assert_allclose(got, np.maximum(x, 0) + 3 * x, rtol=1e-6)
    # An operation extension added later wins over the conversion extension.
    python_fe.add_extension(OpExtension("Sigmoid", "tanh"))
    model = convert(python_fe, jnp.tanh, x)
    np.testing.assert_allclose(qx.Core().compile_model(model, "CPU")([x])[0], 1 / (1 + np.exp(-x)), rtol=1e-6)


def test_a_primitive_without_a_translator_names_itself(fe):
    with pytest.raises(OpConversionFailure, match="No translator found for scatter node"):
        convert(fe, lambda x, i: x.at[i].set(0.0), np.ones(4, np.float32), np.array([1, 2], np.int32))
