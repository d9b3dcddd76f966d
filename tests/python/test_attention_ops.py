"""The attention operations: ScaledDotProductAttention (opset13, against torch), and the two that
no opset holds: GroupQueryAttention (built through its extension, read back from IR, run on the
CPU device against a numpy reference) and PagedAttentionExtension (input checks, shapes, and its
numbers against dense attention in numpy; the pass that creates it is tested in
tests/core/test_sdpa_to_paged_attention.cpp)."""

import numpy as np
import pytest
import torch

import quorvix as qx
from op_runner import TOLERANCE, assert_close, create, evaluate, parameter, rounded


def gqa_reference(query, key, value, past_key, past_value, heads, kv_heads, scale):
    batch, length, width = query.shape
    size = width // heads
    past = past_key.shape[2]

    def by_head(x, count):
        return x.reshape(batch, length, count, size).transpose(0, 2, 1, 3)

    keys = np.concatenate([past_key, by_head(key, kv_heads)], axis=2)
    values = np.concatenate([past_value, by_head(value, kv_heads)], axis=2)
    group = heads // kv_heads
    scores = by_head(query, heads) @ np.repeat(keys, group, axis=1).transpose(0, 1, 3, 2)
    scores *= scale if scale else 1 / np.sqrt(size)
    visible = np.arange(past + length)[None, :] <= past + np.arange(length)[:, None]
    scores = np.where(visible, scores, -np.inf)
    weights = np.exp(scores - scores.max(-1, keepdims=True))
    weights /= weights.sum(-1, keepdims=True)
    output = (weights @ np.repeat(values, group, axis=1)).transpose(0, 2, 1, 3).reshape(batch, length, width)
    return output, keys, values


def gqa_model(shapes, heads, kv_heads, scale):
    factory = qx.NodeFactory()
    factory.add_extension(qx.op._GroupQueryAttentionExtension())
    params = [qx.op.Parameter(qx.Type.f32, qx.PartialShape(list(shape))) for shape in shapes]
    node = factory.create("GroupQueryAttention", [p.output(0) for p in params],
                          {"num_heads": heads, "kv_num_heads": kv_heads, "scale": scale})
    return qx.Model(node.outputs(), params, "gqa")


@pytest.mark.parametrize("batch, heads, kv_heads, length, past, size, scale", [
    (1, 4, 4, 3, 0, 8, 0.0),   # plain multi-head attention, no cache
    (2, 4, 2, 3, 2, 4, 0.0),   # two query heads per key/value head
    (1, 8, 2, 1, 5, 4, 0.0),   # one new token against a cache
    (2, 6, 1, 4, 3, 2, 0.5),   # one key/value head for all, explicit scale
    (1, 2, 1, 5, 0, 16, 0.25),
])
def test_group_query_attention_equals_numpy(tmp_path, batch, heads, kv_heads, length, past, size, scale):
    shapes = [(batch, length, heads * size), (batch, length, kv_heads * size), (batch, length, kv_heads * size),
              (batch, kv_heads, past, size), (batch, kv_heads, past, size)]
    rng = np.random.default_rng(heads * 100 + past)
    values = [rng.standard_normal(shape).astype(np.float32) for shape in shapes]
    qx.serialize(gqa_model(shapes, heads, kv_heads, scale), tmp_path / "gqa.xml", tmp_path / "gqa.bin")

    core = qx.Core()
    with pytest.raises(RuntimeError, match="no operation of type 'GroupQueryAttention'"):
        core.read_model(tmp_path / "gqa.xml")
    core.add_extension(qx.op._GroupQueryAttentionExtension())
    results = core.compile_model(core.read_model(tmp_path / "gqa.xml"), "CPU")(values)
    for got, expected in zip(results.values(), gqa_reference(*values, heads, kv_heads, scale)):
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)


def test_group_query_attention_shapes():
    model = gqa_model([(-1, -1, 8), (-1, -1, 4), (-1, -1, 4), (-1, 1, -1, 4), (-1, 1, -1, 4)], 2, 1, 0.0)
    assert [o.get_partial_shape() for o in model.outputs] == [
        qx.PartialShape([-1, -1, 8]), qx.PartialShape([-1, 1, -1, 4]), qx.PartialShape([-1, 1, -1, 4])]
    model = gqa_model([(2, 3, 8), (2, 3, 4), (2, 3, 4), (2, 1, 5, 4), (2, 1, 5, 4)], 2, 1, 0.0)
    assert model.outputs[1].get_partial_shape() == qx.PartialShape([2, 1, 8, 4])


@pytest.mark.parametrize("shapes, heads, kv_heads, message", [
    ([(1, 2, 8), (1, 2, 4), (1, 2, 4), (1, 1, 0, 4), (1, 1, 0, 4)], 3, 2, "must be a positive multiple"),
    ([(1, 2, 7), (1, 2, 4), (1, 2, 4), (1, 1, 0, 4), (1, 1, 0, 4)], 2, 1, "must be a multiple of num_heads"),
    ([(1, 2, 8), (1, 2, 8), (1, 2, 4), (1, 1, 0, 4), (1, 1, 0, 4)], 2, 1, "key width"),
    ([(1, 2, 8), (1, 2, 4), (1, 2, 4), (1, 2, 0, 4), (1, 1, 0, 4)], 2, 1, "kv_num_heads"),
    ([(1, 2, 8), (1, 2, 4), (1, 2, 4), (1, 1, 0, 4)], 2, 1, "expects 5 inputs"),
])
def test_group_query_attention_refuses_bad_inputs(shapes, heads, kv_heads, message):
    with pytest.raises(RuntimeError, match=message):
        gqa_model(shapes, heads, kv_heads, 0.0)


def test_group_query_attention_extension():
    extension = qx.op._GroupQueryAttentionExtension()
    assert isinstance(extension, qx.Extension)
    assert "IR deserialization" in qx.op._GroupQueryAttentionExtension.__doc__


def paged_inputs(query_type=qx.Type.f32, count=13):
    f32, i32 = query_type, qx.Type.i32
    specs = [(f32, [5, 16]), (f32, [5, 8]), (f32, [5, 8]), (f32, [4, 2, 16, 4]), (f32, [4, 2, 16, 4]),
             (i32, [2]), (i32, [3]), (i32, [4]), (i32, [3]), (f32, []), (i32, []), (f32, [0]), (i32, [])]
    return [qx.op.Parameter(t, qx.PartialShape(s)) for t, s in specs[:count]]


def test_paged_attention_node():
    params = paged_inputs()
    node = qx.op._PagedAttentionExtension([p.output(0) for p in params])
    assert isinstance(node, qx.Node)
    assert node.get_write_kv_cache() is True
    assert node.get_output_partial_shape(0) == qx.PartialShape([5, 16])
    assert node.get_output_element_type(1) == qx.Type.f32
    compiled = qx.Core().compile_model(qx.Model([node.output(0)], params, "paged"), "CPU")
    with pytest.raises(RuntimeError, match="subsequence_begins must run from 0 to the token count 5"):
        compiled([np.zeros(list(p.get_output_shape(0)), np.int32 if p.get_element_type() == qx.Type.i32
                           else np.float32) for p in params])


@pytest.mark.parametrize("params, error, message", [
    (paged_inputs(count=12), RuntimeError, "expects 13 inputs"),
    (paged_inputs(query_type=qx.Type.i32), RuntimeError, "floating point"),
])
def test_paged_attention_refuses_bad_inputs(params, error, message):
    with pytest.raises(error, match=message):
        qx.op._PagedAttentionExtension([p.output(0) for p in params])
    with pytest.raises(TypeError):
        qx.op._PagedAttentionExtension([1, 2])


# (query, key, value shapes), mask (element type, shape) or None, scale, causal
SDPA_CASES = [
    (((2, 4, 3, 8), (2, 4, 5, 8), (2, 4, 5, 6)), None, None, False),
    (((2, 4, 5, 8), (2, 4, 5, 8), (2, 4, 5, 8)), None, None, True),
    (((2, 4, 3, 8), (2, 4, 5, 8), (2, 4, 5, 8)), ("boolean", (3, 5)), None, False),
    (((2, 4, 3, 8), (2, 4, 5, 8), (2, 4, 5, 8)), ("real", (2, 1, 3, 5)), 0.3, False),
    (((2, 4, 4, 8), (2, 4, 6, 8), (2, 4, 6, 8)), ("boolean", (2, 4, 4, 6)), None, True),  # mask and causal
    (((1, 8, 4, 16), (1, 2, 4, 16), (1, 2, 4, 16)), None, None, True),                   # grouped heads
    (((2, 1, 3, 8), (1, 4, 5, 8), (1, 4, 5, 8)), ("real", (5,)), 1.0, False),            # broadcast leading axes
    (((3, 8), (5, 8), (5, 4)), ("real", (3, 1)), None, False),
    (((1, 2, 70, 8), (1, 2, 75, 8), (1, 2, 75, 8)), ("boolean", (70, 75)), None, True),  # rows in several blocks
    # Five axes: keys broadcast over the second and grouped on the heads, a mask broadcast over keys.
    (((2, 3, 8, 4, 16), (2, 1, 2, 6, 16), (2, 1, 2, 6, 8)), ("real", (3, 1, 4, 1)), None, False),
    # Enough rows and keys to spread over threads and fill blocks of queries.
    (((2, 8, 96, 32), (2, 2, 80, 32), (2, 2, 80, 16)), ("boolean", (96, 80)), None, False),
    # Causal over grouped heads at an odd length: bands of rows that see different keys, blocks of
    # queries of uneven cost.
    (((1, 4, 129, 16), (1, 2, 129, 16), (1, 2, 129, 16)), ("real", (1, 1, 129, 129)), None, True),
    # One query over a long cache (a decoding step), the last keys masked out; three query heads
    # per key/value head, values wider than the keys.
    (((1, 6, 1, 16), (1, 2, 129, 16), (1, 2, 129, 24)), ("boolean", (1, 129)), None, False),
]


def torch_attention(query, key, value, mask, scale, causal):
    """torch's attention in float64; a causal mask combined with a given one by hand, since torch
    takes one or the other."""
    q, k, v = (torch.from_numpy(np.asarray(x, np.float64)) for x in (query, key, value))
    m = None if mask is None else torch.from_numpy(np.asarray(mask if mask.dtype == bool else mask.astype(np.float64)))
    if causal and m is not None:
        lower = torch.ones(q.shape[-2], k.shape[-2], dtype=torch.bool).tril()
        m = m & lower if m.dtype == torch.bool else m.masked_fill(~lower, -torch.inf)
        causal = False
    grouped = q.dim() >= 3 and 1 < k.shape[-3] < q.shape[-3]
    return torch.nn.functional.scaled_dot_product_attention(q, k, v, m, is_causal=causal, scale=scale,
                                                            enable_gqa=grouped).numpy()


@pytest.mark.parametrize("etype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("shapes, mask, scale, causal", SDPA_CASES)
def test_scaled_dot_product_attention_equals_torch(etype, shapes, mask, scale, causal):
    rng = np.random.default_rng(len(shapes[0]) * 10 + shapes[1][-2])
    arrays = [rounded(rng.standard_normal(shape), etype) for shape in shapes]
    types = [etype] * 3
    if mask is not None:
        mask_type, mask_shape = mask
        arrays.append(rng.random(mask_shape) > 0.3 if mask_type == "boolean"
                      else rounded(rng.standard_normal(mask_shape), etype))
        types.append("boolean" if mask_type == "boolean" else etype)
    if scale is not None:
        arrays.append(rounded(np.array(scale), etype))
        types.append(etype)
    node = create("ScaledDotProductAttention", [parameter(a.shape, t) for a, t in zip(arrays, types)],
                  {"causal": causal})
    [got] = evaluate(node, arrays, types)
    expected = torch_attention(*arrays[:3], arrays[3] if mask is not None else None,
                               None if scale is None else float(arrays[-1]), causal)
    assert got.shape == expected.shape
    assert_close(got, expected, etype)


def test_scaled_dot_product_attention_runs_on_cpu_and_keeps_masked_rows_finite():
    """A query row whose keys are all masked gives zeros (not NaN); the other rows match torch."""
    rng = np.random.default_rng(3)
    query, key, value = (rng.standard_normal(s).astype(np.float32) for s in [(1, 2, 3, 4), (1, 2, 5, 4), (1, 2, 5, 4)])
    mask = np.ones((3, 5), bool)
    mask[1] = False
    params = [qx.op.Parameter(t, qx.PartialShape(list(a.shape)))
              for t, a in [(qx.Type.f32, query), (qx.Type.f32, key), (qx.Type.f32, value), (qx.Type.boolean, mask)]]
    node = create("ScaledDotProductAttention", params, {"causal": False})
    assert node.get_attributes() == {"causal": False}
    compiled = qx.Core().compile_model(qx.Model([node.output(0)], params, "sdpa"), "CPU")
    got = next(iter(compiled([query, key, value, mask]).values()))
    expected = torch_attention(query, key, value, mask, None, False)
    np.testing.assert_array_equal(got[:, :, 1], 0.0)
    np.testing.assert_allclose(got[:, :, [0, 2]], expected[:, :, [0, 2]], rtol=1e-5, atol=1e-6)


def paged_reference(query, key, value, key_cache, value_cache, past_lens, begins, blocks, block_begins, scale,
                    window, slopes):
    """Each sequence's cached tokens gathered from its blocks, followed by its new ones, attended
    densely with numpy in float64. Returns the output and the weights summed per position."""
    heads, kv_heads, size = query.shape[1] // key_cache.shape[3], key_cache.shape[1], key_cache.shape[3]
    out, totals = np.zeros(query.shape), []
    for b, past in enumerate(past_lens):
        new = slice(begins[b], begins[b + 1])
        own = blocks[block_begins[b]:block_begins[b + 1]]

        def dense(cache, fresh):
            cached = np.concatenate([cache[i] for i in own], axis=1)[:, :past]      # [kv_heads, past, size]
            return np.concatenate([cached, fresh[new].reshape(-1, kv_heads, size).transpose(1, 0, 2)], axis=1)

        keys, values = dense(key_cache, key), dense(value_cache, value)
        q = query[new].reshape(-1, heads, size).transpose(1, 0, 2)                  # [heads, n, size]
        group = heads // kv_heads
        logits = q @ np.repeat(keys, group, axis=0).transpose(0, 2, 1) * scale
        position = past + np.arange(q.shape[1])[:, None]
        j = np.arange(keys.shape[1])[None, :]
        if slopes is not None:
            logits = logits + slopes[:, None, None] * (j - position)
        visible = (j <= position) & ((j > position - window) if window > 0 else True)
        logits = np.where(visible, logits, -np.inf)
        weights = np.exp(logits - logits.max(-1, keepdims=True))
        weights /= weights.sum(-1, keepdims=True)
        out[new] = (weights @ np.repeat(values, group, axis=0)).transpose(1, 0, 2).reshape(q.shape[1], -1)
        totals.append(weights.sum(axis=(0, 1)))
    return out, np.concatenate(totals)


@pytest.mark.parametrize("etype", ["f32", "f16"])
@pytest.mark.parametrize("window, alibi", [(0, False), (2, False), (0, True)])
def test_paged_attention_equals_dense_attention(etype, window, alibi):
    rng = np.random.default_rng(window + 2 * alibi)
    heads, kv_heads, size, block = 4, 2, 4, 2
    past_lens, begins = np.array([2, 1], np.int32), np.array([0, 2, 5], np.int32)
    blocks, block_begins = np.array([3, 1, 0, 2], np.int32), np.array([0, 2, 4], np.int32)
    tokens = begins[-1]
    real = [rounded(rng.standard_normal(shape), etype) for shape in
            [(tokens, heads * size), (tokens, kv_heads * size), (tokens, kv_heads * size),
             (4, kv_heads, block, size), (4, kv_heads, block, size)]]
    scale = rounded(np.array(0.4), etype)
    slopes = rounded(rng.random(heads), etype) if alibi else np.zeros(0)
    arrays = real + [past_lens, begins, blocks, block_begins, scale, np.array(window, np.int32), slopes,
                     np.array(4, np.int32)]
    types = [etype] * 5 + ["i32"] * 4 + [etype, "i32", etype, "i32"]
    node = qx.op._PagedAttentionExtension([parameter(a.shape, t).output(0) for a, t in zip(arrays, types)])
    got, scores = evaluate(node, arrays, types)
    expected, expected_scores = paged_reference(*real, past_lens, begins, blocks, block_begins, float(scale),
                                                window, slopes if alibi else None)
    assert_close(got, expected, etype)
    np.testing.assert_allclose(scores, expected_scores, rtol=TOLERANCE[etype][0], atol=TOLERANCE[etype][1] * 4)
