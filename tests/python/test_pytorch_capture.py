"""Capturing torch modules from the usual batch-of-one example: which sizes the converted model
leaves open, against torch at other batch sizes and sequence lengths; outputs holding framework
containers; input_shapes checked before capture."""

import numpy as np
import pytest
import torch

import quorvix as qx
from quorvix.frontend.pytorch import TorchModuleDecoder
from test_pytorch_frontend import Lambda, SMALL_VOCABULARY, assert_like_torch, convert, fe, images  # noqa: F401
from test_pytorch_frontend_models import RECURRENT, WINDOWED, UNet, tokens, whisper_encoder

torchvision = pytest.importorskip("torchvision")


def llama():
    import transformers
    return transformers.LlamaModel(transformers.LlamaConfig(
        hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
        max_position_embeddings=64, **SMALL_VOCABULARY))


def gpt2():
    import transformers
    return transformers.GPT2Model(transformers.GPT2Config(n_embd=32, n_layer=2, n_head=4, n_positions=64,
                                                          **SMALL_VOCABULARY))


def bert():
    import transformers
    return transformers.BertModel(transformers.BertConfig(
        hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64, max_position_embeddings=64,
        **SMALL_VOCABULARY))


def batch_first(batch, length=5):
    return (torch.randn(batch, length, 6),)


def time_first(batch, length=5):
    return (torch.randn(length, batch, 6),)


def padded_tokens(batch, length):
    return tokens(batch, length, pad=min(batch - 1, 3))


FAMILIES = {
    # name: (model, inputs of a batch size (and a length), the example's sizes, other sizes)
    "resnet18": (torchvision.models.resnet18, lambda b: images(b, 32), (1,), [(2,)]),
    "swin (small config)": (WINDOWED["swin (small config)"][0], lambda b: images(b, 64), (1,), [(2,)]),
    "maxvit (small config)": (WINDOWED["maxvit (small config)"][0], lambda b: images(b, 64), (1,), [(2,)]),
    "u-net": (UNet, lambda b: images(b, 32), (1,), [(2,)]),
    "whisper encoder": (whisper_encoder, lambda b: (torch.randn(b, 8, 32),), (1,), [(2,)]),
    # The batch is the second dimension here: open as a size of one.
    "gru with states, time first": (RECURRENT["gru, 2 layers, bidirectional"], time_first, (1,), [(2,), (3,)]),
    "lstm, batch first": (RECURRENT["lstm, 2 layers, bidirectional, batch first"], batch_first, (1,), [(2,), (3,)]),
    "bert": (bert, padded_tokens, (1, 7), [(2, 7), (3, 11)]),
    # With their default use_cache: the key/value cache is part of the output.
    "llama": (llama, padded_tokens, (1, 7), [(2, 7), (3, 11)]),
    "gpt-2": (gpt2, padded_tokens, (1, 7), [(2, 7), (3, 11)]),
}


@pytest.mark.parametrize("name", FAMILIES)
def test_families_captured_from_a_batch_of_one_equal_torch_at_other_sizes(fe, name):
    make, inputs, example, others = FAMILIES[name]
    torch.manual_seed(0)
    module = make().eval()
    model = convert(fe, module, inputs(*example))
    assert_like_torch(model, module, inputs(*example), *(inputs(*sizes) for sizes in others))


def test_cache_outputs_are_named_by_their_path(fe):
    torch.manual_seed(0)
    module = llama().eval()
    model = convert(fe, module, tokens(1, 5))
    names = [output.get_any_name() for output in model.outputs]
    assert names == ["last_hidden_state"] + [f"cache.layers.{layer}.{part}" for layer in (0, 1)
                                             for part in ("keys", "values")]


def batch_sized_branch(x):
    # Read at capture time: a graph holds the branch of the batch size it was captured for.
    return x * 2 if x.shape[0] == 1 else x * 3


@pytest.mark.parametrize("fn, input_shapes, shape, open_batch", [
    # Captured for every batch size: (3, 12) at a batch of 3, not (1, 36).
    (lambda x: x.reshape(x.shape[0], -1) * 2, [[-1, 3, 4]], "[?,3,4]", True),
    (lambda x: x.reshape(x.shape[0], -1) * 2, None, "[?,3,4]", True),
    (batch_sized_branch, [[-1, 3, 4]], "[1,3,4]", False),
    (batch_sized_branch, None, "[1,3,4]", False),
])
def test_a_size_is_open_only_where_the_graph_is(fe, fn, input_shapes, shape, open_batch):
    module = Lambda(fn)
    model = convert(fe, module, torch.randn(1, 3, 4), input_shapes=input_shapes)
    assert str(model.inputs[0].get_partial_shape()) == shape
    assert_like_torch(model, module, (torch.randn(1, 3, 4),))
    if open_batch:
        assert_like_torch(model, module, (torch.randn(3, 3, 4),))
    else:
        with pytest.raises(RuntimeError, match="has shape"):
            qx.Core().compile_model(model, "CPU")([np.zeros((3, 3, 4), np.float32)])


def test_every_size_opens_on_request(fe):
    module = Lambda(lambda x: torch.nn.functional.adaptive_avg_pool2d(x, 2).flatten(1))
    model = convert(fe, module, images(1, 8), input_shapes=[[-1, -1, -1, -1]])
    assert str(model.inputs[0].get_partial_shape()) == "[?,?,?,?]"
    assert_like_torch(model, module, images(1, 8), images(2, 12), (torch.randn(3, 5, 6, 10),))
    # By default a batch of one leaves the batch open and the image's sizes as they are.
    assert str(convert(fe, module, images(1, 8)).inputs[0].get_partial_shape()) == "[?,3,8,8]"


class TwoInputs(torch.nn.Module):
    def forward(self, x, ids):
        return x.sum() + ids.sum()


@pytest.mark.parametrize("input_shapes, error, text", [
    ("[4,8]", TypeError, "input_shapes must be a list of shapes"),
    ([[2, 8], "[4,8]"], TypeError, "input 'ids' must be a list of integers"),
    ([[2, 8], [2, 4.0]], TypeError, "input 'ids' must be a list of integers"),
    ([[2, 8]], ValueError, "input_shapes gives 1 shapes for the 2 tensor inputs"),
    ([[-1, 8, 1], [2, 4]], ValueError, "input 'x' has rank 3, its example"),
    ([[3, 8], [2, 4]], ValueError, "input 'x' fixes a size its example"),
    ([[2, 8], [-2, 4]], ValueError, "input 'ids' has a size below -1"),
])
def test_input_shapes_are_checked_before_capture(input_shapes, error, text):
    with pytest.raises(error, match=text):
        TorchModuleDecoder(TwoInputs(), example_input=(torch.randn(2, 8), torch.zeros(2, 4, dtype=torch.int64)),
                           input_shapes=input_shapes)
