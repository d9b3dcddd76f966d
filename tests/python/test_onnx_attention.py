"""Attention and RotaryEmbedding through the ONNX front end, beyond the onnx package's node cases:
sizes that split the work over threads, lengths known only at run time, a small decoder with a
key/value cache run step by step, and masks, caches and position ids that do not fit."""

import numpy as np
import onnx
import pytest
import torch
from onnx import TensorProto, helper

import onnx_runner as ox
import quorvix as qx

RNG = np.random.default_rng(23)
ATTENTION_INPUTS = ["Q", "K", "V", "attn_mask", "past_key", "past_value", "nonpad_kv_seqlen"]


def randn(*shape, dtype=np.float32):
    return RNG.standard_normal(shape).astype(dtype)


def attention_model(feeds, outputs=1, opset=23, dynamic=False, **attrs):
    """One Attention node named the_node over the graph inputs in `feeds` (by input name)."""
    names = [name if name in feeds else "" for name in ATTENTION_INPUTS]
    while not names[-1]:
        names.pop()
    inputs = [ox.value_of(name, feeds[name], dynamic) for name in names if name]
    node = helper.make_node("Attention", names, [f"y{i}" for i in range(outputs)], name="the_node", **attrs)
    return ox.model([node], inputs, [onnx.ValueInfoProto(name=f"y{i}") for i in range(outputs)], opset=opset)


def causal_keep(queries, keys, offset=0):
    return np.arange(keys)[None, :] <= np.arange(queries)[:, None] + offset


@pytest.mark.parametrize("feeds, outputs, opset, attrs", [
    # Large enough for the rows to spread over threads; grouped heads, causal.
    ({"Q": randn(2, 8, 64, 32), "K": randn(2, 2, 64, 32), "V": randn(2, 2, 64, 16)}, 1, 23, {"is_causal": 1}),
    # One decoding step over a cache: causal from the cache's end, present key/value, probabilities.
    ({"Q": randn(2, 4, 1, 16), "K": randn(2, 4, 1, 16), "V": randn(2, 4, 1, 16), "past_key": randn(2, 4, 9, 16),
      "past_value": randn(2, 4, 9, 16)}, 4, 23, {"is_causal": 1, "qk_matmul_output_mode": 3}),
    # A decoding step of seven query heads per key/value head (rows by four, two and one), head
    # sizes off whole vectors.
    ({"Q": randn(1, 14, 1, 40), "K": randn(1, 2, 1, 40), "V": randn(1, 2, 1, 72), "past_key": randn(1, 2, 37, 40),
      "past_value": randn(1, 2, 37, 72)}, 3, 23, {"is_causal": 1}),
    # 3-D inputs, a boolean mask, soft cap, the capped scores.
    ({"Q": randn(1, 5, 24), "K": randn(1, 7, 12), "V": randn(1, 7, 12),
      "attn_mask": RNG.random((5, 7)) < 0.7}, 4, 23,
     {"q_num_heads": 4, "kv_num_heads": 2, "softcap": 3.0, "scale": 0.3, "qk_matmul_output_mode": 1}),
    # An additive mask per batch and head, the scores with it.
    ({"Q": randn(2, 3, 4, 8), "K": randn(2, 3, 6, 8), "V": randn(2, 3, 6, 8), "attn_mask": randn(2, 3, 4, 6)}, 4, 23,
     {"qk_matmul_output_mode": 2}),
    # An outside cache with padding per batch (one row fully masked), causal.
    ({"Q": randn(2, 2, 3, 8), "K": randn(2, 2, 8, 8), "V": randn(2, 2, 8, 8),
      "nonpad_kv_seqlen": np.array([8, 2], np.int64)}, 1, 24, {"is_causal": 1}),
    # A sliding window over a cache.
    ({"Q": randn(1, 2, 4, 8), "K": randn(1, 2, 2, 8), "V": randn(1, 2, 2, 8), "past_key": randn(1, 2, 6, 8),
      "past_value": randn(1, 2, 6, 8)}, 3, 25, {"is_causal": 1, "left_window_size": 3}),
    # Masks that hide the last keys of each row (a causal pattern, padding) at
    # sizes past a decoding step's few rows: the products stop at the last key any row can see.
    ({"Q": randn(1, 8, 37, 16), "K": randn(1, 2, 37, 16), "V": randn(1, 2, 37, 16),
      "attn_mask": (causal_keep(37, 37) & ((RNG.random((37, 37)) < 0.8) | np.eye(37, dtype=bool))
                    & (np.arange(37) < 20))[None, None]}, 1, 23, {}),
    ({"Q": randn(2, 4, 19, 8), "K": randn(2, 4, 23, 8), "V": randn(2, 4, 23, 8),
      "attn_mask": np.where(causal_keep(19, 23, np.array([[4], [0]])[:, :, None])[:, None], randn(2, 1, 19, 23),
                            -np.inf).astype(np.float32)}, 1, 23, {}),
    # Blocks of more rows than one band takes (the products then split them), head size and key
    # count off whole vectors, the last keys hidden by the mask.
    ({"Q": randn(4, 6, 130, 10), "K": randn(4, 6, 130, 10), "V": randn(4, 6, 130, 12),
      "attn_mask": np.where(np.arange(130) < 121, randn(4, 1, 130, 130), -np.inf).astype(np.float32)}, 1, 23, {}),
    # 3-D inputs past a decoding step's few rows: the keys read as strided heads, causal.
    ({"Q": randn(2, 40, 4 * 10), "K": randn(2, 40, 2 * 10), "V": randn(2, 40, 2 * 12)}, 1, 23,
     {"q_num_heads": 4, "kv_num_heads": 2, "is_causal": 1}),
    # Scores far apart: most exponentials of a row underflow, the largest stand alone.
    ({"Q": randn(1, 2, 20, 16), "K": randn(1, 2, 24, 16), "V": randn(1, 2, 24, 16)}, 1, 23, {"scale": 25.0}),
    # f16 in and out.
    ({"Q": randn(1, 2, 5, 8, dtype=np.float16), "K": randn(1, 2, 5, 8, dtype=np.float16),
      "V": randn(1, 2, 5, 8, dtype=np.float16)}, 1, 23, {"is_causal": 1}),
])
@pytest.mark.parametrize("dynamic", [False, True])
def test_attention_matches_onnxruntime(feeds, outputs, opset, attrs, dynamic):
    model = attention_model(feeds, outputs, opset, dynamic, **attrs)
    ox.check_against_onnxruntime(model, feeds, rtol=1e-4, atol=1e-3 if feeds["Q"].dtype == np.float16 else 1e-4)


def compiled_on(model, threads):
    return qx.Core().compile_model(ox.read_model(model), "CPU", {"INFERENCE_NUM_THREADS": threads})


# How the step cuts its work depends on the threads: a decoding step's query heads go apart while
# threads would idle, a prompt's blocks of queries halve until each thread has a few, and on
# several threads the last blocks go first.
@pytest.mark.parametrize("feeds, attrs", [
    # A decoding step of eight query heads per key/value head, head size off whole vectors.
    ({"Q": randn(1, 16, 1, 40), "K": randn(1, 2, 1, 40), "V": randn(1, 2, 1, 40), "past_key": randn(1, 2, 57, 40),
      "past_value": randn(1, 2, 57, 40)}, {"is_causal": 1}),
    # A causal prompt of grouped heads in blocks of queries, the last block short.
    ({"Q": randn(1, 8, 130, 24), "K": randn(1, 2, 130, 24), "V": randn(1, 2, 130, 24)}, {"is_causal": 1}),
    # An encoder's padded batch: an additive mask hides each sequence's last keys.
    ({"Q": randn(3, 5, 70, 12), "K": randn(3, 5, 70, 12), "V": randn(3, 5, 70, 12),
      "attn_mask": np.where(np.arange(70) < np.array([70, 61, 33])[:, None, None, None], randn(3, 1, 70, 70),
                            -1e4).astype(np.float32)}, {}),
])
@pytest.mark.parametrize("threads", [1, 2, 3, 4, 5, 8])
def test_attention_on_threads_matches_onnxruntime(feeds, attrs, threads):
    outputs = 3 if "past_key" in feeds else 1
    model = attention_model(feeds, outputs, **attrs)
    ox.assert_close(ox.infer(compiled_on(model, threads), feeds), ox.run_onnxruntime(model, feeds), rtol=1e-4,
                    atol=1e-4)


def test_attention_after_a_run_of_nan_matches_onnxruntime():
    # The step's buffers outlive a run: a run over NaN leaves them full of it, and the next run
    # must not read any of it (keys past a row's reach, columns past the last key, rows of a band).
    feeds = {"Q": randn(2, 6, 70, 20), "K": randn(2, 6, 70, 20), "V": randn(2, 6, 70, 12),
             "attn_mask": np.where(np.arange(70) < 61, randn(2, 1, 70, 70), -np.inf).astype(np.float32)}
    model = attention_model(feeds, is_causal=1)
    compiled = ox.compile_model(model)
    ox.infer(compiled, {name: np.full_like(array, np.nan) for name, array in feeds.items()})
    ox.assert_close(ox.infer(compiled, feeds), ox.run_onnxruntime(model, feeds), rtol=1e-4, atol=1e-4)


def test_attention_rows_with_no_key_give_zeros():
    # Query 0 sees no key: a false mask row. Its output is zeros, not NaN, and so are its probabilities.
    feeds = {"Q": randn(1, 1, 3, 4), "K": randn(1, 1, 3, 4), "V": randn(1, 1, 3, 4),
             "attn_mask": np.array([[False] * 3, [True] * 3, [True, False, True]])}
    y, _, _, probabilities = ox.run(attention_model(feeds, 4, qk_matmul_output_mode=3), feeds)
    assert not np.isnan(y).any()
    np.testing.assert_array_equal(y[0, 0, 0], 0)
    np.testing.assert_array_equal(probabilities[0, 0, 0], 0)
    np.testing.assert_allclose(probabilities[0, 0, 1:].sum(-1), 1, rtol=1e-6)
    assert probabilities[0, 0, 2, 1] == 0


@pytest.mark.parametrize("lengths", [np.iinfo(np.int64).max, np.iinfo(np.int64).min])
def test_attention_key_lengths_at_the_ends_of_int64_attend_nothing(lengths):
    # The cache's offset (lengths - queries) sits far past or before every key: with a window,
    # no key is left, and every row is zeros.
    feeds = {"Q": randn(1, 1, 2, 4), "K": randn(1, 1, 3, 4), "V": randn(1, 1, 3, 4),
             "nonpad_kv_seqlen": np.array([lengths], np.int64)}
    (y,) = ox.run(attention_model(feeds, opset=25, is_causal=1, left_window_size=1), feeds)
    np.testing.assert_array_equal(y, 0)


@pytest.mark.parametrize("feeds, attrs, text", [
    # A mask over more keys than there are: never read past the keys.
    ({"Q": randn(1, 2, 3, 4), "K": randn(1, 2, 5, 4), "V": randn(1, 2, 5, 4), "attn_mask": randn(3, 6)}, {},
     "The mask covers 6 keys, more than the 5 keys"),
    ({"Q": randn(2, 2, 3, 4), "K": randn(2, 2, 5, 4), "V": randn(2, 2, 5, 4), "attn_mask": randn(3, 3, 5)}, {},
     "does not broadcast to the scores"),
    # Caches of another head count or batch than the new keys.
    ({"Q": randn(1, 2, 1, 4), "K": randn(1, 2, 1, 4), "V": randn(1, 2, 1, 4), "past_key": randn(1, 1, 3, 4),
      "past_value": randn(1, 1, 3, 4)}, {}, "except on the concatenation axis"),
    ({"Q": randn(2, 2, 3, 4), "K": randn(2, 2, 5, 4), "V": randn(2, 2, 5, 4),
      "nonpad_kv_seqlen": np.array([5, 5, 5], np.int64)}, {}, "one per batch"),
    ({"Q": randn(1, 3, 3, 4), "K": randn(1, 2, 3, 4), "V": randn(1, 2, 3, 4)}, {}, "must be a multiple of"),
])
def test_attention_refuses_inputs_that_do_not_fit(feeds, attrs, text):
    opset = 24 if "nonpad_kv_seqlen" in feeds else 23
    with pytest.raises(Exception, match="the_node") as error:  # when the shapes are known
        ox.read_model(attention_model(feeds, opset=opset, **attrs))
    assert text in str(error.value)
    with pytest.raises(RuntimeError, match="the_node") as error:  # when they are known only at run time
        ox.run(attention_model(feeds, opset=opset, dynamic=True, **attrs), feeds)
    assert text in str(error.value)


@pytest.mark.parametrize("names, attrs, text", [
    (["Q", "K", "V"], {"q_num_heads": 4}, "3-D inputs need q_num_heads (4) a positive multiple of kv_num_heads (0)"),
    (["Q", "K", "V"], {"q_num_heads": 4, "kv_num_heads": 3}, "a positive multiple of kv_num_heads (3)"),
    (["Q", "K", "V", "", "past_key"], {"q_num_heads": 2, "kv_num_heads": 2}, "past_key and past_value go together"),
    (["Q", "K", "V"], {"q_num_heads": 5, "kv_num_heads": 5}, "the Q width 12 is not a multiple of its 5 heads"),
])
def test_attention_refuses_inconsistent_attributes(names, attrs, text):
    inputs = [ox.value(name, [1, 3, 12]) for name in names if name]
    node = helper.make_node("Attention", names, ["y"], name="the_node", **attrs)
    with pytest.raises(Exception, match="the_node") as error:
        ox.read_model(ox.model([node], inputs, [ox.value("y")], opset=23))
    assert text in str(error.value)


def rotary_model(x, cos, sin, positions=None, dynamic=False, **attrs):
    arrays = {"x": x, "cos": cos, "sin": sin} | ({} if positions is None else {"positions": positions})
    node = helper.make_node("RotaryEmbedding", list(arrays), ["y"], name="the_node", **attrs)
    inputs = [ox.value_of(name, a, dynamic) for name, a in arrays.items()]
    return ox.model([node], inputs, [ox.value("y")], opset=23), list(arrays.values())


@pytest.mark.parametrize("x_shape, half, attrs, with_positions", [
    ((2, 4, 6, 16), 8, {}, True),
    ((2, 4, 6, 16), 8, {"interleaved": 1}, True),
    ((2, 6, 4 * 16), 3, {"num_heads": 4, "rotary_embedding_dim": 6, "interleaved": 1}, True),
    ((2, 6, 4 * 16), 5, {"num_heads": 4, "rotary_embedding_dim": 10}, False),
    # Pairs in whole vectors and past them, features past the rotated ones.
    ((1, 3, 5, 48), 18, {"rotary_embedding_dim": 36}, True),
    # Megabytes of vectors, split over the threads.
    ((2, 7, 301, 64), 32, {}, True),
    ((2, 1031, 4 * 64), 32, {"num_heads": 4}, False),
])
@pytest.mark.parametrize("dynamic", [False, True])
def test_rotary_embedding_matches_onnxruntime(x_shape, half, attrs, with_positions, dynamic):
    batch, length = x_shape[0], x_shape[2] if len(x_shape) == 4 else x_shape[1]
    cache_shape = (max(32, length), half) if with_positions else (batch, length, half)
    positions = RNG.integers(0, 32, (batch, length)) if with_positions else None
    model, feeds = rotary_model(randn(*x_shape), randn(*cache_shape), randn(*cache_shape), positions, dynamic, **attrs)
    ox.check_against_onnxruntime(model, feeds, rtol=1e-5, atol=1e-5)


# The vectors split over one to eight threads: planes of a head each (many heads of few tokens, few
# of many tokens, odd counts) or of a token each (heads last), pairs interleaved or in halves; runs
# of the threads that end inside a plane, and halves of 18 (lanes and a few pairs past them) with
# features past the rotated ones.
@pytest.mark.parametrize("x_shape, attrs", [
    ((3, 40, 5, 64), {}),
    ((2, 7, 301, 64), {"interleaved": 1}),
    ((1, 16, 2, 32), {"rotary_embedding_dim": 16}),
    ((2, 301, 4 * 64), {"num_heads": 4}),
    ((2, 5, 333, 48), {"rotary_embedding_dim": 36}),
])
@pytest.mark.parametrize("threads", [1, 2, 3, 4, 5, 8])
def test_rotary_embedding_on_threads_matches_onnxruntime(x_shape, attrs, threads):
    batch, length = x_shape[0], x_shape[2] if len(x_shape) == 4 else x_shape[1]
    half = attrs.get("rotary_embedding_dim", 64) // 2
    positions = RNG.integers(0, 400, (batch, length))
    model, feeds = rotary_model(randn(*x_shape), randn(400, half), randn(400, half), positions, **attrs)
    ox.assert_close(ox.infer(compiled_on(model, threads), feeds), ox.run_onnxruntime(model, feeds), rtol=1e-5,
                    atol=1e-5)


@pytest.mark.parametrize("attrs", [{}, {"interleaved": 1}, {"rotary_embedding_dim": 6}])
def test_rotary_embedding_of_transposed_heads_matches_onnxruntime(attrs):
    # Heads taken from [B, S, H, D] by a Transpose (read in place) after a step of the graph.
    x, cos, sin = randn(2, 7, 3, 16), randn(32, 8), randn(32, 8)
    positions = RNG.integers(0, 32, (2, 7))
    nodes = [helper.make_node("Add", ["x", "x"], ["doubled"]),
             helper.make_node("Transpose", ["doubled"], ["heads"], perm=[0, 2, 1, 3]),
             helper.make_node("RotaryEmbedding", ["heads", "cos", "sin", "positions"], ["y"], **attrs)]
    feeds = {"x": x, "cos": cos[:, :attrs.get("rotary_embedding_dim", 16) // 2],
             "sin": sin[:, :attrs.get("rotary_embedding_dim", 16) // 2], "positions": positions}
    model = ox.model(nodes, [ox.value_of(name, a) for name, a in feeds.items()], [ox.value("y")], opset=23)
    ox.check_against_onnxruntime(model, feeds, rtol=1e-5, atol=1e-5)


def test_rotary_embedding_refuses_positions_past_the_caches():
    model, feeds = rotary_model(randn(1, 2, 3, 8), randn(4, 4), randn(4, 4), np.array([[0, 1, 4]]), dynamic=True)
    with pytest.raises(RuntimeError, match="out of range"):
        ox.run(model, feeds)


@pytest.mark.parametrize("attrs, cache_half, text", [
    ({"rotary_embedding_dim": 6}, 4, "The cosines [4,4] must be [?,3]"),
    ({"rotary_embedding_dim": 5}, 4, "must be even and at most the head size"),
    ({"rotary_embedding_dim": 10}, 5, "must be even and at most the head size (8)"),
])
def test_rotary_embedding_refuses_inconsistent_attributes(attrs, cache_half, text):
    model, _ = rotary_model(randn(1, 2, 3, 8), randn(4, cache_half), randn(4, cache_half), np.array([[0, 1, 2]]),
                            **attrs)
    with pytest.raises(Exception, match="the_node") as error:
        ox.read_model(model)
    assert text in str(error.value)


def decoder_model(opset, hidden=32, heads=4, kv_heads=2, vocabulary=50, positions=64):
    """A decoder layer over token ids with a key/value cache: embedding, projections, rotary
    embeddings on queries and keys, causal grouped-query Attention, output projection, residual."""
    size = hidden // heads
    angles = np.arange(positions)[:, None] / (10000 ** (np.arange(size // 2) / (size // 2)))
    weights = {
        "embedding": randn(vocabulary, hidden), "wq": randn(hidden, hidden) / 6, "wo": randn(hidden, hidden) / 6,
        "wk": randn(hidden, kv_heads * size) / 6, "wv": randn(hidden, kv_heads * size) / 6,
        "cos": np.cos(angles).astype(np.float32), "sin": np.sin(angles).astype(np.float32),
    }
    nodes = [
        helper.make_node("Gather", ["embedding", "tokens"], ["x"]),
        helper.make_node("MatMul", ["x", "wq"], ["q"]),
        helper.make_node("MatMul", ["x", "wk"], ["k"]),
        helper.make_node("MatMul", ["x", "wv"], ["v"]),
        helper.make_node("RotaryEmbedding", ["q", "cos", "sin", "position_ids"], ["q_rotated"], num_heads=heads),
        helper.make_node("RotaryEmbedding", ["k", "cos", "sin", "position_ids"], ["k_rotated"], num_heads=kv_heads),
        helper.make_node("Attention", ["q_rotated", "k_rotated", "v", "", "past_key", "past_value"],
                         ["attended", "present_key", "present_value"], is_causal=1, q_num_heads=heads,
                         kv_num_heads=kv_heads),
        helper.make_node("MatMul", ["attended", "wo"], ["projected"]),
        helper.make_node("Add", ["x", "projected"], ["y"]),
    ]
    inputs = [ox.value("tokens", ["batch", "length"], TensorProto.INT64),
              ox.value("position_ids", ["batch", "length"], TensorProto.INT64),
              ox.value("past_key", ["batch", kv_heads, "past", size]),
              ox.value("past_value", ["batch", kv_heads, "past", size])]
    outputs = [ox.value("y"), ox.value("present_key"), ox.value("present_value")]
    initializers = [onnx.numpy_helper.from_array(a, name) for name, a in weights.items()]
    return ox.model(nodes, inputs, outputs, initializers, opset=opset), kv_heads, size


@pytest.mark.parametrize("opset", [23, 24])
def test_decoder_with_cache_matches_onnxruntime_step_by_step(opset):
    model, kv_heads, size = decoder_model(opset)
    compiled = ox.compile_model(model)
    batch = 2
    past = np.zeros((batch, kv_heads, 0, size), np.float32)
    cache = {"past_key": past, "past_value": past}
    tokens = RNG.integers(0, 50, (batch, 5))
    start = 0
    for step in (tokens, tokens[:, :1], tokens[:, 1:2]):  # a prompt, then two tokens one at a time
        positions = np.arange(start, start + step.shape[1])[None].repeat(batch, 0)
        feeds = {"tokens": step, "position_ids": positions} | cache
        ours = ox.infer(compiled, feeds)
        ox.assert_close(ours, ox.run_onnxruntime(model, feeds), rtol=1e-4, atol=1e-4)
        cache = {"past_key": ours[1], "past_value": ours[2]}
        start += step.shape[1]
    assert cache["past_key"].shape == (batch, kv_heads, 7, size)



def state_model(op_type, names, arrays, opset=27, **attrs):
    """One `op_type` node named the_node over the inputs `names` ("" for an omitted one), the
    arrays by name giving the graph inputs (every length unknown), with outputs y and state."""
    node = helper.make_node(op_type, names, ["y", "state"], name="the_node", **attrs)
    inputs = [ox.value_of(name, arrays[name], dynamic=True) for name in names if name]
    return ox.model([node], inputs, [ox.value("y"), ox.value("state")], opset=opset)


LINEAR_ATTENTION_INPUTS = ["q", "k", "v", "past", "decay", "beta"]


def linear_attention(arrays, rule, q_heads, kv_heads):
    """The model of LinearAttention over `arrays`, and its feeds."""
    names = [name if name in arrays else "" for name in LINEAR_ATTENTION_INPUTS]
    while not names[-1]:
        names.pop()
    model = state_model("LinearAttention", names, arrays, update_rule=rule, q_num_heads=q_heads, kv_num_heads=kv_heads)
    return model, {name: arrays[name] for name in names if name}


def linear_attention_arrays(steps, q_heads, kv_heads, dk, dv, rule, decay_width=None, batch=2):
    arrays = {"q": randn(batch, steps, q_heads * dk), "k": randn(batch, steps, kv_heads * dk) / 3,
              "v": randn(batch, steps, kv_heads * dv), "past": randn(batch, kv_heads, dk, dv)}
    if "gated" in rule:
        arrays["decay"] = -RNG.random((batch, steps, decay_width or kv_heads)).astype(np.float32)
    if "delta" in rule:
        arrays["beta"] = RNG.random((batch, steps, kv_heads)).astype(np.float32)
    return arrays


@pytest.mark.parametrize("rule, q_heads, kv_heads, decay_width", [
    ("linear", 4, 4, None),
    ("gated", 4, 2, 2 * 16),
    ("delta", 2, 2, None),
    ("gated_delta", 6, 2, None),
])
def test_linear_attention_matches_onnxruntime(rule, q_heads, kv_heads, decay_width):
    arrays = linear_attention_arrays(24, q_heads, kv_heads, 16, 8, rule, decay_width)
    ox.check_against_onnxruntime(*linear_attention(arrays, rule, q_heads, kv_heads), rtol=1e-4, atol=1e-4)


def test_linear_attention_continues_from_its_state():
    # The sequence in two parts, the state of the first carried into the second, gives the whole.
    arrays = linear_attention_arrays(10, 2, 2, 4, 4, "gated_delta")
    del arrays["past"]
    whole = ox.run(*linear_attention(arrays, "gated_delta", 2, 2))
    head = {name: a[:, :6] for name, a in arrays.items()}
    first = ox.run(*linear_attention(head, "gated_delta", 2, 2))
    tail = {name: a[:, 6:] for name, a in arrays.items()} | {"past": first[1]}
    second = ox.run(*linear_attention(tail, "gated_delta", 2, 2))
    np.testing.assert_allclose(np.concatenate([first[0], second[0]], 1), whole[0], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(second[1], whole[1], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("with_state, activation", [(False, "none"), (True, "silu")])
def test_causal_conv_with_state_matches_torch(with_state, activation):
    arrays = {"x": randn(2, 16, 40), "w": randn(16, 1, 4), "b": randn(16)}
    if with_state:
        arrays["past"] = randn(2, 16, 3)
    y, state = ox.run(state_model("CausalConvWithState", list(arrays), arrays, activation=activation), arrays)
    x = torch.from_numpy(arrays["x"])
    padded = torch.cat([torch.from_numpy(arrays["past"]) if with_state else torch.zeros(2, 16, 3), x], -1)
    want = torch.nn.functional.conv1d(padded, torch.from_numpy(arrays["w"]), torch.from_numpy(arrays["b"]), groups=16)
    if activation == "silu":
        want = torch.nn.functional.silu(want)
    np.testing.assert_allclose(y, want.numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(state, padded[..., -3:].numpy())


def test_causal_conv_continues_from_its_state():
    x, w = randn(1, 3, 12), randn(3, 1, 3)
    whole = ox.run(state_model("CausalConvWithState", ["x", "w"], {"x": x, "w": w}), {"x": x, "w": w})
    first = ox.run(state_model("CausalConvWithState", ["x", "w"], {"x": x[..., :5], "w": w}), {"x": x[..., :5], "w": w})
    feeds = {"x": x[..., 5:], "w": w, "past": first[1]}
    second = ox.run(state_model("CausalConvWithState", ["x", "w", "", "past"], feeds), feeds)
    np.testing.assert_allclose(np.concatenate([first[0], second[0]], -1), whole[0], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(second[1], whole[1])


@pytest.mark.parametrize("change, text", [
    ({"past": randn(2, 2, 4, 5)}, "The state [2,2,4,5] does not fit"),
    ({"decay": randn(2, 6, 3)}, "The decay [2,6,3] does not fit"),
    ({"beta": randn(2, 5, 2)}, "The beta [2,5,2] does not fit"),
    ({"k": randn(2, 6, 2 * 5)}, "The key width (10) must be kv_heads times"),
    ({"k": randn(2, 5, 2 * 4)}, "The key [2,5,8] differs from the query in batch or length"),
    ({"v": randn(1, 6, 2 * 4)}, "The value [1,6,8] differs from the query in batch or length"),
])
def test_linear_attention_refuses_inputs_that_do_not_fit(change, text):
    arrays = linear_attention_arrays(6, 4, 2, 4, 4, "gated_delta") | change
    model, feeds = linear_attention(arrays, "gated_delta", 4, 2)
    with pytest.raises(RuntimeError, match="the_node") as error:
        ox.run(model, feeds)
    assert text in str(error.value)


@pytest.mark.parametrize("rule, names, text", [
    ("gated", ["q", "k", "v"], "update_rule 'gated' needs decay and takes no beta"),
    ("linear", ["q", "k", "v", "", "decay"], "update_rule 'linear' takes no decay and takes no beta"),
    ("sideways", ["q", "k", "v"], "update_rule 'sideways' is not linear, gated, delta or gated_delta"),
])
def test_linear_attention_refuses_inconsistent_attributes(rule, names, text):
    arrays = linear_attention_arrays(3, 2, 2, 4, 4, "gated")
    model = state_model("LinearAttention", names, arrays, update_rule=rule, q_num_heads=2, kv_num_heads=2)
    with pytest.raises(Exception, match="the_node") as error:
        ox.read_model(model)
    assert text in str(error.value)


def split_heads_model(feeds, heads, kv_heads, outputs=1, sequence_first=False, **attrs):
    """Attention between the Reshape and Transpose that split [B, S, heads * D] inputs (with
    `sequence_first`, [S, B, ...]) into heads and the pair that merges its output back, the output
    then projected."""
    size, value_size = feeds["q"].shape[2] // heads, feeds["v"].shape[2] // kv_heads
    into, back = ([1, 2, 0, 3], [2, 0, 1, 3]) if sequence_first else ([0, 2, 1, 3], [0, 2, 1, 3])
    constants = {"q_shape": [0, 0, heads, size], "k_shape": [0, 0, kv_heads, size],
                 "v_shape": [0, 0, kv_heads, value_size], "merged_shape": [0, 0, heads * value_size]}
    nodes = [helper.make_node("Constant", [], [name], value=helper.make_tensor(name, TensorProto.INT64, [len(v)], v))
             for name, v in constants.items()]
    for x in "qkv":
        nodes += [helper.make_node("Reshape", [x, f"{x}_shape"], [f"{x}_split"]),
                  helper.make_node("Transpose", [f"{x}_split"], [f"{x}_heads"], perm=into)]
    names = ["q_heads", "k_heads", "v_heads"] + [n if n in feeds else "" for n in ATTENTION_INPUTS[3:]]
    while not names[-1]:
        names.pop()
    results = ["y", "present_key", "present_value", "scores"][:outputs]
    nodes += [helper.make_node("Attention", names, ["y"] + results[1:], **attrs),
              helper.make_node("Transpose", ["y"], ["y_merged"], perm=back),
              helper.make_node("Reshape", ["y_merged", "merged_shape"], ["y_flat"]),
              helper.make_node("MatMul", ["y_flat", "w"], ["projected"])]
    w = onnx.numpy_helper.from_array(randn(heads * value_size, 5), "w")
    inputs = [ox.value_of(name, array, dynamic=True) for name, array in feeds.items()]
    opset = 24 if "nonpad_kv_seqlen" in feeds else 23
    return ox.model(nodes, inputs, [ox.value(n) for n in ["projected"] + results[1:]], [w], opset=opset)


@pytest.mark.parametrize("feeds, heads, kv_heads, outputs, sequence_first, attrs", [
    # Batch 2, an odd length, grouped heads, causal.
    ({"q": randn(2, 5, 32), "k": randn(2, 5, 16), "v": randn(2, 5, 24)}, 4, 2, 1, False, {"is_causal": 1}),
    # A boolean mask over a cache, present keys and values, the probabilities.
    ({"q": randn(3, 3, 24), "k": randn(3, 3, 24), "v": randn(3, 3, 24), "attn_mask": RNG.random((3, 10)) < 0.7,
      "past_key": randn(3, 3, 7, 8), "past_value": randn(3, 3, 7, 8)}, 3, 3, 4, False, {"qk_matmul_output_mode": 3}),
    # An additive mask per batch and head over a query length past a task's rows.
    ({"q": randn(2, 67, 16), "k": randn(2, 67, 16), "v": randn(2, 67, 16), "attn_mask": randn(2, 2, 67, 67)}, 2, 2,
     1, False, {}),
    # Padding per batch entry over more rows than a decoding step's: the second entry sees no key.
    ({"q": randn(2, 12, 16), "k": randn(2, 12, 16), "v": randn(2, 12, 16),
      "nonpad_kv_seqlen": np.array([12, 0], np.int64)}, 2, 2, 1, False, {}),
    # Sequence-first inputs: heads a batch entry apart, the merge another permutation.
    ({"q": randn(6, 2, 32), "k": randn(6, 2, 8), "v": randn(6, 2, 8)}, 4, 1, 1, True, {"is_causal": 1}),
])
def test_attention_between_head_split_and_merge_matches_onnxruntime(feeds, heads, kv_heads, outputs,
                                                                    sequence_first, attrs):
    model = split_heads_model(feeds, heads, kv_heads, outputs, sequence_first, **attrs)
    ox.check_against_onnxruntime(model, feeds, rtol=1e-4, atol=1e-4)


def open_batch_attention_model(heads=3, size=8, merge_axes=(0, 1, 2, 3)):
    """Self-attention as older exporters write BERT's at open batch and length: heads split by a
    Reshape to a shape read from the input's and a Transpose, softmax(q k^T / sqrt(d) + mask) v by
    MatMuls, a Reshape of the result to a shape read from it, the query and the value (entries
    `merge_axes` of [batch, -1, queries, width]), then the heads merged by Transpose and Reshape
    and projected. Queries come from x [B, S, W], keys and values from kv [Bkv, S, W] (Bkv 1
    broadcasts), the additive mask is [Bm, 1, 1, Sm] (Sm 1 broadcasts)."""
    width = heads * size

    def entry(name, source, axis):  # ShapeOf(source)[axis] as a one-element tensor
        return [helper.make_node("Shape", [source], [f"{name}_shape"]),
                helper.make_node("Gather", [f"{name}_shape", f"at{axis}"], [f"{name}_length"]),
                helper.make_node("Unsqueeze", [f"{name}_length", "axis0"], [name])]

    # The heads as -1: their count then known only on each run, as in bert_dynamic.
    constants = {"axis0": [0], "open": [-1], "split_tail": [-1, size], "merged": [0, -1, width]}
    nodes = [helper.make_node("Constant", [], [name], value=helper.make_tensor(name, TensorProto.INT64, [len(v)], v))
             for name, v in constants.items()]
    nodes += [helper.make_node("Constant", [], [f"at{i}"], value=helper.make_tensor(f"at{i}", TensorProto.INT64, [], [i]))
              for i in range(4)]
    for name, source, order in (("q", "x", [0, 2, 1, 3]), ("k", "kv", [0, 2, 3, 1]), ("v", "kv", [0, 2, 1, 3])):
        nodes += entry(f"{name}_batch", source, 0) + entry(f"{name}_length", source, 1)
        nodes += [helper.make_node("Concat", [f"{name}_batch", f"{name}_length", "split_tail"], [f"{name}_split_shape"],
                                   axis=0),
                  helper.make_node("MatMul", [source, f"w_{name}"], [f"{name}_flat"]),
                  helper.make_node("Reshape", [f"{name}_flat", f"{name}_split_shape"], [f"{name}_split"]),
                  helper.make_node("Transpose", [f"{name}_split"], [name], perm=order)]
    merge_entries = ["y_batch", "open", "y_queries", "y_width"]
    nodes += [helper.make_node("MatMul", ["q", "k"], ["logits"]),
              helper.make_node("Div", ["logits", "root"], ["scaled"]),
              helper.make_node("Add", ["scaled", "mask"], ["scores"]),
              helper.make_node("Softmax", ["scores"], ["p"], axis=-1),
              helper.make_node("MatMul", ["p", "v"], ["y"])]
    nodes += entry("y_batch", "y", 0) + entry("y_queries", "q", 2) + entry("y_width", "v", 3)
    nodes += [helper.make_node("Concat", [merge_entries[i] for i in merge_axes], ["y_shape"], axis=0),
              helper.make_node("Reshape", ["y", "y_shape"], ["y_again"]),
              helper.make_node("Transpose", ["y_again"], ["y_merged"], perm=[0, 2, 1, 3]),
              helper.make_node("Reshape", ["y_merged", "merged"], ["y_flat"]),
              helper.make_node("MatMul", ["y_flat", "w_o"], ["out"])]
    weights = [onnx.numpy_helper.from_array(randn(width, width) / 3, f"w_{n}") for n in "qkvo"]
    weights.append(onnx.numpy_helper.from_array(np.array(np.sqrt(size), np.float32), "root"))
    inputs = [ox.value("x", [None, None, width]), ox.value("kv", [None, None, width]),
              ox.value("mask", [None, 1, 1, None])]
    return ox.model(nodes, inputs, [ox.value("out")], weights, opset=14)


@pytest.mark.parametrize("merge_axes, merged_in_place", [
    ((0, 1, 2, 3), True),  # the Reshape before the merge keeps the shape: the step writes [B, S, H, D] itself
    ((0, 2, 1, 3), False),  # [B, S, H, D] read as [B, H, S, D]: a real Reshape, which stays
])
def test_attention_at_open_batch_matches_onnxruntime(merge_axes, merged_in_place):
    # At open batch and length the step checks on each run how batches and masks broadcast, as
    # the unfused chain did.
    model = open_batch_attention_model(merge_axes=merge_axes)
    compiled = ox.compile_model(model)
    steps = [(info["layerType"].astype(str), info["execType"].astype(str))
             for info in (op.get_rt_info() for op in compiled.get_runtime_model().get_ordered_ops())]
    assert all(how.startswith("view") for kind, how in steps if kind == "Transpose") == merged_in_place
    padding = np.float32(-1e4)
    for batch, length, kv_batch, mask_batch, mask_length in [
        (1, 16, 1, 1, 16), (4, 32, 4, 4, 32), (1, 7, 1, 1, 7), (2, 64, 2, 2, 64),  # as bert_dynamic runs
        (3, 5, 1, 3, 5),  # keys and values shared by the batch
        (3, 9, 3, 1, 9),  # one mask for the batch
        (2, 6, 2, 2, 1),  # one mask value per row, for every key
    ]:
        feeds = {"x": randn(batch, length, 24), "kv": randn(kv_batch, length, 24),
                 "mask": np.where(RNG.random((mask_batch, 1, 1, mask_length)) < 0.3, padding, 0).astype(np.float32)}
        expected = ox.run_onnxruntime(model, feeds)
        np.testing.assert_allclose(ox.infer(compiled, feeds)[0], expected[0], rtol=1e-4, atol=1e-4,
                                   err_msg=f"{batch}x{length}, keys' batch {kv_batch}, mask {mask_batch}x{mask_length}")


class CausalBlock(torch.nn.Module):
    """An attention block with grouped-query heads that torch's exporter writes as one Attention."""

    def __init__(self, width=32, heads=4, kv_heads=2):
        super().__init__()
        self.heads, self.kv_heads, self.size = heads, kv_heads, width // heads
        self.q = torch.nn.Linear(width, width)
        self.kv = torch.nn.Linear(width, 2 * kv_heads * self.size)
        self.o = torch.nn.Linear(width, width)

    def forward(self, x):
        b, s, _ = x.shape
        q = self.q(x).view(b, s, self.heads, self.size).transpose(1, 2)
        k, v = self.kv(x).view(b, s, 2 * self.kv_heads, self.size).transpose(1, 2).chunk(2, dim=1)
        y = torch.nn.functional.scaled_dot_product_attention(q, k, v, is_causal=True, enable_gqa=True)
        return self.o(y.transpose(1, 2).reshape(b, s, -1)) + x


def test_torch_exported_attention_block_matches_torch():
    torch.manual_seed(0)
    block = CausalBlock().eval()
    program = torch.onnx.export(block, (torch.randn(2, 7, 32),), dynamo=True, opset_version=23,
                                dynamic_shapes={"x": {1: "length"}})
    assert "Attention" in {node.op_type for node in program.model_proto.graph.node}
    compiled = ox.compile_model(program.model_proto)
    for length in (7, 12):  # the exported length and another
        x = torch.randn(2, length, 32)
        (y,) = ox.infer(compiled, [x.numpy()])
        np.testing.assert_allclose(y, block(x).detach().numpy(), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("change, text", [
    # A state of another width than K - 1 steps would shift every output step.
    ({"past": randn(2, 16, 2)}, "incompatible with input shape [2,16,2]"),
    ({"past": randn(2, 8, 3)}, "except on the concatenation axis"),
    ({"past": randn(1, 16, 3)}, "except on the concatenation axis"),
    ({"w": randn(8, 1, 4)}, "Requested output shape [16,1,1,4] is incompatible with input shape [8,1,4]"),
    ({"w": randn(16, 2, 4)}, "Requested output shape [16,1,1,4] is incompatible with input shape [16,2,4]"),
])
@pytest.mark.parametrize("dynamic", [False, True])
def test_causal_conv_refuses_states_and_weights_that_do_not_fit(change, text, dynamic):
    arrays = {"x": randn(2, 16, 10), "w": randn(16, 1, 4), "b": randn(16), "past": randn(2, 16, 3)} | change
    node = helper.make_node("CausalConvWithState", list(arrays), ["y", "state"], name="the_node")
    model = ox.model([node], [ox.value_of(name, a, dynamic) for name, a in arrays.items()],
                     [ox.value("y"), ox.value("state")], opset=27)
    with pytest.raises(Exception, match="the_node") as error:
        ox.run(model, arrays)
    assert text in str(error.value)


@pytest.mark.parametrize("dynamic", [False, True])
def test_rotary_embedding_refuses_negative_positions(dynamic):
    # A negative position does not count from the caches' end.
    model, feeds = rotary_model(randn(1, 2, 3, 8), randn(4, 4), randn(4, 4), np.array([[0, -1, 2]]), dynamic)
    with pytest.raises(RuntimeError, match="the_node[^$]*[Ii]ndex -1 is out of range"):
        ox.run(model, feeds)


def test_rotary_embedding_refuses_caches_of_two_shapes():
    model, _ = rotary_model(randn(1, 2, 3, 8), randn(4, 4), randn(5, 4), np.array([[0, 1, 2]]))
    with pytest.raises(Exception, match="the_node[^$]*the cosine cache .4,4. and the sine cache .5,4. differ"):
        ox.read_model(model)
