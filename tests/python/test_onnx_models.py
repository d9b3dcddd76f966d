"""Whole architectures, as users bring them: torchvision and transformers models with random
weights exported by torch.onnx.export, read from the file and run on the CPU, give onnxruntime's
numbers on the same file."""

import warnings

import numpy as np
import pytest

import onnx_runner as ox

torch = pytest.importorskip("torch")
torchvision = pytest.importorskip("torchvision")


def vision(name, **kwargs):
    def build():
        return getattr(torchvision.models, name)(weights=None, **kwargs), (1, 3, 224, 224)
    return build


def bert_encoder():
    import transformers

    config = transformers.BertConfig(hidden_size=128, num_hidden_layers=2, num_attention_heads=4,
                                     intermediate_size=256, vocab_size=1000)
    model = transformers.BertModel(config, add_pooling_layer=False)

    class LastHidden(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.bert = model

        def forward(self, ids):
            return self.bert(input_ids=ids).last_hidden_state

    return LastHidden(), (2, 16)


def gpt2_decoder():
    import transformers

    config = transformers.GPT2Config(n_embd=64, n_layer=2, n_head=4, vocab_size=1000, n_positions=64)
    model = transformers.GPT2LMHeadModel(config)

    class Logits(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.gpt2 = model

        def forward(self, ids):
            # With the key/value cache, as decoders run; without it the exporter meets an
            # operation it cannot write.
            return self.gpt2(input_ids=ids, use_cache=True).logits

    return Logits(), (2, 16)


MODELS = {
    "resnet18": vision("resnet18"),
    "resnet50": vision("resnet50"),
    "mobilenet_v3_small": vision("mobilenet_v3_small"),
    "efficientnet_b0": vision("efficientnet_b0"),
    "vit_b_16": vision("vit_b_16"),
    "bert": bert_encoder,
    "gpt2": gpt2_decoder,
}


def example_input(shape, rng):
    if len(shape) == 2:  # token ids
        return rng.integers(0, 1000, shape).astype(np.int64)
    return rng.standard_normal(shape).astype(np.float32)


# Every model through the TorchScript exporter; two through the newer one, which writes newer opsets.
CASES = [(name, False) for name in MODELS] + [("resnet18", True), ("bert", True)]


@pytest.mark.parametrize("name, dynamo", CASES, ids=[f"{n}-{'dynamo' if d else 'torchscript'}" for n, d in CASES])
def test_exported_model_matches_onnxruntime(tmp_path, name, dynamo):
    torch.manual_seed(0)
    module, shape = MODELS[name]()
    module.eval()
    x = example_input(shape, np.random.default_rng(0))
    path = tmp_path / f"{name}.onnx"
    # Tracing warns about Python values taken as constants; the export is what it is meant to be.
    # The fused attention kernel of eval mode has no ONNX form; the exporter wants the plain one.
    fastpath = torch.backends.mha.get_fastpath_enabled()
    torch.backends.mha.set_fastpath_enabled(False)
    try:
        with torch.no_grad(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.onnx.export(module, (torch.from_numpy(x),), str(path), input_names=["x"], output_names=["y"],
                              dynamo=dynamo)
    finally:
        torch.backends.mha.set_fastpath_enabled(fastpath)
    expected = ox.run_onnxruntime(path, {"x": x})[0]
    got = ox.run(path, {0: x})[0]
    # Deep stacks of float products: compare relative to the outputs' spread.
    scale = float(np.abs(expected).max())
    np.testing.assert_allclose(got, expected, rtol=1e-3, atol=1e-4 * max(scale, 1.0))
