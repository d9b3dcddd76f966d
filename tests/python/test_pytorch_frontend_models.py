"""More model families through the PyTorch front end, against torch's forward with random
weights, at the example's shape and at another batch size, image size or sequence length."""

import pytest
import torch
import torch.nn.functional as F

from test_pytorch_frontend import assert_like_torch, convert, convert_open, fe, images  # noqa: F401 (fixture)

torchvision = pytest.importorskip("torchvision")


def video(batch, frames, size):
    return (torch.randn(batch, 3, frames, size, size),)


def googlenet():
    # torchvision's own initialisation (weights of deviation 0.01) shrinks the features to about
    # 1e-12, leaving the classifier's bias as the output whatever the input: torch's default one,
    # and no bias, keep the comparison about the network.
    module = torchvision.models.googlenet(aux_logits=False, init_weights=False)
    torch.nn.init.zeros_(module.fc.bias)
    return module


def vit():
    # Three heads over nine patches and a tanh pre-logits layer; torchvision starts the head at
    # zero, which would hide the network behind the head's bias.
    module = torchvision.models.VisionTransformer(image_size=48, patch_size=16, num_layers=3, num_heads=3,
                                                  hidden_dim=48, mlp_dim=96, representation_size=24,
                                                  num_classes=10)
    torch.nn.init.normal_(module.heads.head.weight)
    return module


VISION = {
    # name: (model, example, another input)
    "convnext_tiny": (lambda: torchvision.models.convnext_tiny(), images(2, 32), images(3, 64)),
    "googlenet": (googlenet, images(2, 64), images(3, 96)),
    "fcn_resnet50": (lambda: torchvision.models.segmentation.fcn_resnet50(weights=None, weights_backbone=None,
                                                                          num_classes=3), images(2, 32), images(3, 40)),
    "r3d_18": (lambda: torchvision.models.video.r3d_18(), video(2, 4, 16), video(3, 6, 24)),
    # The position embedding fixes the image size: the batch varies.
    "vit (small config)": (vit, images(2, 48), images(3, 48)),
}


@pytest.mark.parametrize("name", VISION)
def test_vision_families_equal_torch(fe, name):
    make, example, other = VISION[name]
    torch.manual_seed(0)
    module = make().eval()
    assert_like_torch(convert_open(fe, module, example), module, example, other)


# Windowed attention with every size symbolic makes torch.export take minutes: only the batch is
# left dynamic, the image size fixed by input_shapes.
WINDOWED = {
    "swin (small config)": (lambda: torchvision.models.swin_transformer.SwinTransformer(
        patch_size=[4, 4], embed_dim=24, depths=[2, 2], num_heads=[2, 4], window_size=[4, 4]),
        images(2, 64), images(3, 64)),
    "maxvit (small config)": (lambda: torchvision.models.maxvit.MaxVit(
        input_size=(64, 64), stem_channels=16, partition_size=2, block_channels=[16, 32], block_layers=[1, 1],
        head_dim=8, stochastic_depth_prob=0.0, num_classes=10), images(2, 64), images(3, 64)),
}


def batch_open(example):
    """input_shapes leaving only the batch of each input dynamic."""
    return [[-1, *t.shape[1:]] for t in example]


@pytest.mark.parametrize("name", WINDOWED)
def test_windowed_attention_models_equal_torch_at_two_batch_sizes(fe, name):
    make, example, other = WINDOWED[name]
    torch.manual_seed(0)
    module = make().eval()
    assert_like_torch(convert(fe, module, example, input_shapes=batch_open(example)), module, example, other)


def tokens(batch, length, pad=0):
    mask = torch.ones(batch, length, dtype=torch.int64)
    mask[0, length - pad:] = 0
    return {"input_ids": torch.randint(0, 100, (batch, length)), "attention_mask": mask}


def llama():
    import transformers
    return transformers.LlamaModel(transformers.LlamaConfig(
        hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
        max_position_embeddings=64, use_cache=False, vocab_size=100, bos_token_id=0, eos_token_id=0, pad_token_id=0))


def t5_encoder():
    import transformers
    return transformers.T5EncoderModel(transformers.T5Config(
        d_model=32, d_kv=8, d_ff=64, num_layers=2, num_heads=4, vocab_size=100, pad_token_id=0, eos_token_id=1,
        decoder_start_token_id=0))


def whisper_encoder():
    import transformers
    config = transformers.WhisperConfig(
        d_model=32, encoder_layers=2, encoder_attention_heads=4, encoder_ffn_dim=64, decoder_layers=1,
        decoder_attention_heads=4, decoder_ffn_dim=64, num_mel_bins=8, max_source_positions=16, vocab_size=100,
        pad_token_id=0, bos_token_id=0, eos_token_id=0, decoder_start_token_id=0)
    return transformers.WhisperModel(config).get_encoder()


TEXT = {
    # Rotary embeddings, grouped-query attention and RMSNorm; padded masks at the second length.
    "llama": (llama, tokens(2, 7), tokens(3, 11, 4)),
    "t5 encoder": (t5_encoder, tokens(2, 7), tokens(3, 11, 4)),
    # The encoder's positions fix the frames (twice max_source_positions): the batch varies.
    "whisper encoder": (whisper_encoder, (torch.randn(2, 8, 32),), (torch.randn(3, 8, 32),)),
}


@pytest.mark.parametrize("name", TEXT)
def test_transformer_families_equal_torch(fe, name):
    pytest.importorskip("transformers")
    make, example, other = TEXT[name]
    torch.manual_seed(2)
    module = make().eval()
    assert_like_torch(convert(fe, module, example), module, example, other)


class Recurrent(torch.nn.Module):
    """A recurrent layer given its initial states, returning its sequence and final states."""

    def __init__(self, layer, states):
        super().__init__()
        self.layer, self.states = layer, states

    def forward(self, x):
        batch = x.shape[0] if self.layer.batch_first else x.shape[1]
        size = (self.layer.num_layers * (2 if self.layer.bidirectional else 1), batch, self.layer.hidden_size)
        if self.states == 0:
            return self.layer(x)
        h = ((torch.arange(size[0] * size[1] * size[2]) % 7 - 3) / 4).reshape(size)
        return self.layer(x, (h, h.flip(0)) if isinstance(self.layer, torch.nn.LSTM) else h)


RECURRENT = {
    "lstm, 2 layers, bidirectional, batch first": lambda: Recurrent(
        torch.nn.LSTM(6, 8, num_layers=2, bidirectional=True, batch_first=True), 0),
    "lstm with states, no biases": lambda: Recurrent(torch.nn.LSTM(6, 5, num_layers=3, bias=False), 1),
    "gru, 2 layers, bidirectional": lambda: Recurrent(torch.nn.GRU(6, 8, num_layers=2, bidirectional=True), 1),
    "gru, batch first": lambda: Recurrent(torch.nn.GRU(6, 4, batch_first=True), 0),
    "rnn relu, bidirectional": lambda: Recurrent(torch.nn.RNN(6, 4, nonlinearity="relu", bidirectional=True), 1),
}


@pytest.mark.parametrize("name", RECURRENT)
def test_recurrent_layers_equal_torch(fe, name):
    torch.manual_seed(4)
    module = RECURRENT[name]().eval()
    first = module.layer.batch_first
    seq = (lambda b, t: (torch.randn(b, t, 6),)) if first else (lambda b, t: (torch.randn(t, b, 6),))
    assert_like_torch(convert_open(fe, module, seq(2, 5)), module, seq(2, 5), seq(3, 9))


class UNet(torch.nn.Module):
    """Two levels down and up: skips joined by cat, upsampling by interpolate."""

    def __init__(self):
        super().__init__()
        conv = lambda i, o: torch.nn.Sequential(torch.nn.Conv2d(i, o, 3, padding=1), torch.nn.BatchNorm2d(o),
                                                torch.nn.ReLU())
        self.down1, self.down2, self.bottom = conv(3, 8), conv(8, 16), conv(16, 16)
        self.up2, self.up1, self.head = conv(32, 8), conv(16, 8), torch.nn.Conv2d(8, 2, 1)

    def forward(self, x):
        d1 = self.down1(x)
        d2 = self.down2(F.max_pool2d(d1, 2))
        b = self.bottom(F.max_pool2d(d2, 2))
        u2 = self.up2(torch.cat([F.interpolate(b, size=d2.shape[-2:], mode="bilinear"), d2], 1))
        u1 = self.up1(torch.cat([F.interpolate(u2, scale_factor=2, mode="nearest"), d1], 1))
        return self.head(u1)


def test_a_small_unet_equals_torch(fe):
    torch.manual_seed(5)
    module = UNet().eval()
    assert_like_torch(convert_open(fe, module, images(2, 32)), module, images(2, 32), images(3, 48))
