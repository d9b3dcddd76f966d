"""The PyTorch front end end to end: torch modules converted through TorchModuleDecoder, compiled
for the CPU and compared with torch's own forward, at the example's shape and at another one."""

import threading
import warnings

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import quorvix as qx
from quorvix.frontend import FrontEndManager, OpConversionFailure, ProgressReporterExtension, TelemetryExtension
from quorvix.frontend.pytorch import TorchModuleDecoder, pybridge_torch
from quorvix.frontend.pytorch.capture import flat_outputs

from framework_outputs import assert_outputs_close

torchvision = pytest.importorskip("torchvision")


@pytest.fixture(scope="module")
def fe():
    return FrontEndManager().load_by_framework("pytorch")


def convert(fe, module, example, **options):
    return fe.convert(fe.load(TorchModuleDecoder(module, example_input=example, **options)))


def every_size(example):
    """input_shapes leaving every size of every tensor input open (by default only the batch and
    token sequences are)."""
    tensors = example.values() if isinstance(example, dict) else example if isinstance(example, tuple) else (example,)
    return [[-1] * t.dim() for t in tensors]


def convert_open(fe, module, example):
    return convert(fe, module, example, input_shapes=every_size(example))


def torch_outputs(module, inputs):
    """The tensors of the module's output in the converted model's order: torch's flattening
    order, objects torch cannot flatten (key/value caches) read through their attributes."""
    with torch.no_grad():
        result = module(**inputs) if isinstance(inputs, dict) else module(*inputs)
    return [t.numpy() for t in flat_outputs(result)[1]]


def assert_like_torch(model, module, *input_sets, rtol=1e-4):
    compiled = qx.Core().compile_model(model, "CPU")
    for inputs in input_sets:
        arrays = [t.numpy() for t in (inputs.values() if isinstance(inputs, dict) else inputs)]
        assert_outputs_close(compiled(arrays), torch_outputs(module, inputs), rtol)


def images(batch, size):
    return (torch.randn(batch, 3, size, size),)


@pytest.mark.parametrize("name", [
    "resnet18", "resnet50", "mobilenet_v2", "mobilenet_v3_small", "mobilenet_v3_large", "efficientnet_b0",
    "densenet121", "shufflenet_v2_x0_5", "squeezenet1_1", "regnet_y_400mf",
])
def test_torchvision_classifiers_equal_torch_at_two_batch_sizes(fe, name):
    torch.manual_seed(0)
    module = getattr(torchvision.models, name)().eval()
    model = convert_open(fe, module, images(2, 64))
    assert_like_torch(model, module, images(2, 64), images(3, 96))


def test_a_small_vision_transformer_equals_torch(fe):
    from torchvision.models.vision_transformer import VisionTransformer

    torch.manual_seed(0)
    module = VisionTransformer(image_size=32, patch_size=8, num_layers=2, num_heads=2, hidden_dim=32,
                               mlp_dim=64).eval()
    torch.nn.init.normal_(module.heads.head.weight)  # torchvision starts the head at zero
    model = convert(fe, module, images(2, 32))
    assert_like_torch(model, module, images(2, 32), images(3, 32))


class Lambda(torch.nn.Module):
    def __init__(self, fn, *parameters):
        super().__init__()
        self.fn = fn
        self.params = torch.nn.ParameterList([torch.nn.Parameter(p) for p in parameters])

    def forward(self, *args):
        return self.fn(*args, *self.params)


def x4(*shape, dtype=torch.float32):
    return lambda b: (torch.randn(b, *shape).to(dtype),)


def put_columns(x):
    y = torch.zeros_like(x)
    y[:, :, torch.tensor([3, 0])] = torch.tensor([1.0, 2.0])
    return y


def put_advanced(x):
    y = x.clone()
    y[:, torch.tensor([[1], [3]]), torch.tensor([0, 4])] = torch.arange(4.0).reshape(2, 2)
    y[torch.tensor([0, -1]), :, torch.tensor([2, 3])] = torch.tensor([[5.0], [6.0]])
    y[:, x[0, :, 0] > 0] = x[:, x[0, :, 0] > 0] * 3
    return y


w = torch.randn
OPERATIONS = {
    # name: (function of the inputs and parameters, inputs for a batch size, parameters)
    "activations": (lambda x: torch.cat([F.elu(x, 0.7), F.leaky_relu(x, 0.2), F.hardswish(x), F.hardsigmoid(x),
                                         F.silu(x), F.softplus(x, 2.0, 1.0), F.gelu(x, approximate="tanh"),
                                         F.gelu(x), F.relu6(x * 4), torch.tanh(x), torch.sigmoid(x),
                                         F.hardtanh(x, -0.5, 0.5)], 1), x4(6), ()),
    "arithmetic": (lambda x: torch.stack([x + 2 * x, x - 1, 3 - x, x / 3, torch.pow(x, 2), torch.sqrt(x.abs()),
                                          torch.rsqrt(x.abs() + 1), torch.exp(x), torch.log(x.abs() + 1),
                                          torch.clamp(x, -0.3, 0.4), torch.clamp(x, min=0.1)], -1), x4(5), ()),
    "integers": (lambda x: torch.cat([(x * 10).int() // 3, torch.div((x * 10).int(), 3, rounding_mode="trunc"),
                                      torch.remainder((x * 10).long(), 4).int(), (x > 0).int()], 1), x4(5), ()),
    "integer division is true division": (lambda x: (x * 10).long() / 4, x4(5), ()),
    "comparisons and selection": (lambda x: torch.where((x > 0.2) & (x < 0.9) | (x == 0), x, -x).masked_fill(
        x < -1, 7.0), x4(4, 3), ()),
    "reductions": (lambda x: torch.cat([x.mean((1, 2), keepdim=True).flatten(1), x.sum(-1).flatten(1),
                                        x.amax(1).flatten(1), x.cumsum(2).flatten(1)], 1), x4(3, 4), ()),
    "views": (lambda x: torch.cat([x.permute(0, 2, 1).reshape(x.shape[0], -1), x.transpose(1, 2).flatten(1),
                                   x.view(-1, 12), x.unsqueeze(1).squeeze(1).flatten(1),
                                   x.unflatten(2, (2, -1)).flatten(1)], 1), x4(3, 4), ()),
    "splits and slices": (lambda x: torch.cat([t.flatten(1) for t in [*torch.split(x, 3, 1), *x.chunk(2, 2),
                                                                         *x.unbind(1), x[:, 1:3, ::2], x[:, -1, 1:]]],
                                              1), x4(4, 4), ()),
    "indexing": (lambda x: torch.cat([x[:, torch.tensor([2, 0, -1])], x.index_select(1, torch.tensor([1, 1])),
                                      x.gather(1, torch.tensor([[0, 2]]).expand(x.shape[0], 2))], 1), x4(3),
                 ()),
    "factories": (lambda x: x + torch.arange(x.shape[1]) + torch.ones_like(x) * torch.full((1,), 2.0) +
                  torch.zeros(x.shape[1]) + torch.arange(1, 2 * x.shape[1], 2).float(), x4(5), ()),
    "expand and repeat": (lambda x: torch.cat([x[:, :1].expand(-1, 4), x.repeat(1, 2)], 1), x4(2), ()),
    "conv1d, group norm": (lambda x, w1: F.group_norm(F.conv1d(x, w1, padding=1, stride=2), 2), x4(4, 9),
                           (w(6, 4, 3),)),
    "conv3d": (lambda x, w3, b3: F.conv3d(x, w3, b3, padding="same"), x4(2, 4, 5, 5), (w(3, 2, 3, 3, 3), w(3))),
    "transposed conv, pooling": (lambda x, wt: F.avg_pool2d(F.max_pool2d(F.conv_transpose2d(
        x, wt, stride=2, padding=1, output_padding=1), 3, 2, 1, ceil_mode=True), 2, count_include_pad=False),
                                 x4(3, 7, 7), (w(3, 4, 3, 3),)),
    "grouped conv, adaptive pooling": (lambda x, wg: F.adaptive_avg_pool2d(F.conv2d(x, wg, groups=2), 1),
                                       lambda b: (torch.randn(b, 4, 10, 10),), (w(6, 2, 3, 3),)),
    "layer norm, softmax": (lambda x, g, h: torch.cat([F.layer_norm(x, (6,), g, h), F.log_softmax(x, -1),
                                                       torch.softmax(x, 1)], 1), x4(3, 6), (w(6), w(6))),
    "products": (lambda x, m: torch.cat([torch.addmm(m[0], x, m, beta=0.5, alpha=2), x @ m, torch.mm(x, m),
                                         torch.bmm(x.unsqueeze(0), m.unsqueeze(0))[0]], 1), x4(4),
                 (w(4, 4),)),
    "attention": (lambda q: torch.cat([F.scaled_dot_product_attention(q, q * 2, q + 1),
                                       F.scaled_dot_product_attention(q, q, q, is_causal=True, scale=0.3),
                                       F.scaled_dot_product_attention(q, q, q, attn_mask=q[..., :1] > 0),
                                       F.scaled_dot_product_attention(q, q[:, :1], q[:, :1] * 3, attn_mask=q[..., :1] * 2,
                                                                      enable_gqa=True)], -1),
                  lambda b: (torch.randn(b, 2, 5, 4),), ()),
    "embedding": (lambda i, e: F.embedding(i, e).sum(1), lambda b: (torch.randint(0, 10, (b, 3)),), (w(10, 4),)),
    # Spatial sizes change with the batch size: windows and resampling are built at run time.
    "adaptive pooling": (lambda x: torch.cat([
        F.adaptive_avg_pool2d(x, (3, 2)).flatten(1), F.adaptive_max_pool2d(x, (3, 2)).flatten(1),
        F.adaptive_max_pool2d(x, 2, return_indices=True)[1].flatten(1).float(),
        F.adaptive_avg_pool1d(x.flatten(2), 4).flatten(1), F.adaptive_max_pool1d(x.flatten(2), 5).flatten(1),
        F.adaptive_avg_pool3d(x.unsqueeze(1), (2, 1, 3)).flatten(1), F.adaptive_avg_pool2d(x, 1).flatten(1)], 1),
                         lambda b: (torch.randn(b, 3, 5 + b, 7 + 2 * b),), ()),
    "interpolate": (lambda x: torch.cat([t.flatten(1) for t in [
        F.interpolate(x, scale_factor=2), F.interpolate(x, size=(3, 7)), F.interpolate(x, scale_factor=1.7),
        F.interpolate(x, size=(7, 4), mode="nearest-exact"),
        F.interpolate(x, scale_factor=2, mode="bilinear"), F.interpolate(x, size=(3, 8), mode="bilinear"),
        F.interpolate(x, size=(6, 9), mode="bilinear", align_corners=True),
        F.interpolate(x, scale_factor=1.5, mode="bicubic"), F.interpolate(x, size=(5, 3), mode="bicubic"),
        F.interpolate(x, scale_factor=2, mode="bicubic", align_corners=True),
        F.interpolate(x.flatten(2), scale_factor=3, mode="linear"),
        F.interpolate(x.unsqueeze(2), size=(2, 3, 4), mode="trilinear"),
        F.interpolate(x, size=(2, 3), mode="bilinear", antialias=True),
        F.interpolate(x, scale_factor=0.6, mode="bicubic", antialias=True),
        F.interpolate(x, size=(7, 9), mode="bilinear", antialias=True)]], 1),
                    lambda b: (torch.randn(b, 2, 3 + b, 5),), ()),
    "padding": (lambda x: torch.cat([t.flatten(1) for t in [
        F.pad(x, (1, 2, 0, 1)), F.pad(x, (1, 0, 2, 1), value=-3.5), F.pad(x, (-1, 1)), F.pad(x, (1, 2, 2, 1), "reflect"),
        F.pad(x, (1, 2, 0, 3), "replicate"), F.pad(x, (1, 2, 2, 1), "circular"),
        F.pad(x.flatten(2), (2, 1), "circular")]], 1), lambda b: (torch.randn(b, 2, 3 + b, 4),), ()),
    "roll, topk, sort": (lambda x: torch.cat([t.flatten(1).float() for t in [
        torch.roll(x, 1, 2), torch.roll(x, (-1, 5), (1, -1)), torch.roll(x, 3), *x.topk(2, -1),
        *torch.topk(x, 3, 1, largest=False), *x.sort(-1), *x.sort(1, descending=True), x.argsort(-1),
        x.argsort(dim=1, descending=True, stable=True)]], 1), x4(4, 5), ()),
    "diff": (lambda x: [torch.diff(x), torch.diff(x, n=2, dim=1), torch.diff(x, dim=0, prepend=x[:1] * 2),
                        torch.diff(x, append=x[:, :, :2], dim=-1), torch.diff(x > 0, dim=2),
                        torch.cumsum(x > 0, 1), torch.cumsum((x * 4).int(), -1)], x4(4, 5), ()),
    "var and std": (lambda x: torch.cat([t.reshape(x.shape[0], -1) for t in [
        x.var(-1), x.var(1, unbiased=False, keepdim=True), x.std((1, 2), correction=0), x.std(-1, correction=2),
        x.var().expand(x.shape[0], 1), x.std(1, keepdim=True)]], 1), x4(4, 5), ()),
    "einsum, instance norm": (lambda x, g, h: torch.cat([t.flatten(1) for t in [
        torch.einsum("bij,bkj->bik", x, x), torch.einsum("bii->bi", x[:, :, :4]), torch.einsum("...j,j->...", x, h),
        F.instance_norm(x.unsqueeze(1).expand(-1, 5, -1, -1).contiguous(), weight=h, bias=g, eps=1e-3),
        F.instance_norm(x, eps=1e-5)]], 1), x4(4, 5), (w(5), w(5))),
    "index_put": (lambda x: [x.clone().index_put_((torch.tensor([0, -1]),), torch.tensor(7.0)),
                             x.clone().index_put_((torch.tensor([1, 1, 0]), torch.tensor([2, 0, 2])), x[0, :3],
                                                  accumulate=True),
                             x.clone().index_put_((torch.tensor([-1, 1]), torch.tensor([1, 3])), torch.tensor(-1.0)),
                             x.clone().masked_fill(x > 0.5, 2.0).index_put_((x < -0.5,), torch.tensor(9.0)),
                             put_columns(x), put_advanced(x)], x4(4, 5), ()),
    # Index tensors broadcast together; adjacent ones keep their place, separated ones go first;
    # boolean masks select a count of elements known only at run time.
    "advanced indexing": (lambda x: [x[:, torch.tensor([[1, 0], [2, 2]]), torch.tensor([3, -1])],
                                     x[torch.tensor([0, -1]), :, torch.tensor([[1], [2]])], x[:, :, torch.tensor([0, 2])],
                                     x[x > 0.3], x[:, x[0, :, 0] > 0], x[:, x[0] > 0], x[x[:, 0, 0] > -9, 1:]],
                          x4(3, 4), ()),
    # torch's promotion: float literals make integer tensors float32, integer literals make
    # booleans int64, a tensor of a higher kind wins over a wider one of a lower kind.
    "type promotion": (lambda x, i: [(x > 0) + 1, (x * 10).int() * 0.5, i + x, (x > 0) * x, (x * 3).short() + i,
                                     torch.cat([i.float(), x], 1), torch.cat([(x > 0), (x * 3).int()], 1),
                                     torch.where(x > 0, i.int(), 0.5)],
                       lambda b: (torch.randn(b, 4), torch.randint(-5, 5, (b, 4), dtype=torch.int32)), ()),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_operations_equal_torch(fe, name):
    fn, inputs, parameters = OPERATIONS[name]
    torch.manual_seed(1)
    module = Lambda(fn, *parameters).eval()
    model = convert_open(fe, module, inputs(2))
    assert_like_torch(model, module, inputs(2), inputs(3))


class InPlace(torch.nn.Module):
    def forward(self, x):
        y = x * 2
        y.add_(1)
        z = torch.relu_(y)  # later readers of y see the written values
        v = x.clone()
        v[:, 0] = 5.0  # writes through views
        v[:, :, 1:3] *= 2
        return y + z, v


def test_in_place_operations_equal_torch(fe):
    x = torch.randn(2, 3, 4, 5)
    assert_like_torch(convert_open(fe, InPlace(), x), InPlace(), (x,), (torch.randn(3, 4, 6, 2),))


def mlp():
    return torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ELU(0.5), torch.nn.Dropout(0.3),
                               torch.nn.Linear(16, 4)).eval()


def token_inputs(batch, length, pad):
    mask = torch.ones(batch, length, dtype=torch.int64)
    mask[0, length - pad:] = 0
    return {"input_ids": torch.randint(0, 100, (batch, length)), "attention_mask": mask}


SMALL_VOCABULARY = dict(vocab_size=100, bos_token_id=0, eos_token_id=0, pad_token_id=0)


def bert():
    import transformers
    return transformers.BertModel(transformers.BertConfig(
        hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64, max_position_embeddings=64,
        **SMALL_VOCABULARY))


def gpt2():
    import transformers
    return transformers.GPT2Model(transformers.GPT2Config(n_embd=32, n_layer=2, n_head=4, n_positions=64,
                                                          use_cache=False, **SMALL_VOCABULARY))


def test_transformer_encoders_and_decoders_equal_torch(fe):
    pytest.importorskip("transformers")
    torch.manual_seed(2)
    models = [bert(), gpt2()]
    for module in models:
        module.eval()
        model = convert(fe, module, token_inputs(2, 7, 0))
        assert_like_torch(model, module, token_inputs(2, 7, 3), token_inputs(3, 11, 4))
    # Without a mask GPT-2 derives positions from the ids (torch.diff).
    module = models[1]
    model = convert(fe, module, {"input_ids": torch.randint(0, 100, (2, 7))})
    assert_like_torch(model, module, {"input_ids": torch.randint(0, 100, (2, 7))},
                      {"input_ids": torch.randint(0, 100, (3, 11))})


class TwoInputs(torch.nn.Module):
    def forward(self, a, b):
        return {"sum": a + b, "both": (a * b, torch.relu(a))}


def test_inputs_follow_forward_and_outputs_flatten(fe):
    a, b = torch.randn(2, 3), torch.randn(2, 3)
    model = convert_open(fe, TwoInputs(), {"b": b, "a": a})
    assert [p.get_friendly_name() for p in model.get_parameters()] == ["a", "b"]
    assert len(model.outputs) == 3
    assert_like_torch(model, TwoInputs(), (a, b), (torch.randn(4, 1), torch.randn(4, 5)))


def test_input_shapes_fix_the_parameters(fe):
    model = convert(fe, mlp(), torch.randn(2, 8), input_shapes=[[2, 8]])
    assert str(model.get_parameters()[0].get_partial_shape()) == "[2,8]"
    dynamic = convert(fe, mlp(), torch.randn(2, 8))
    assert str(dynamic.get_parameters()[0].get_partial_shape()) == "[?,8]"


def test_elu_extensions_replace_the_built_in_translation(fe):
    module, x = mlp(), torch.randn(3, 8)
    calls = []

    def as_relu(ctx):
        calls.append(ctx.get_op_type("unused"))
        return [qx.NodeFactory("opset13").create("Relu", [ctx.get_input(0)], {}).output(0)]

    def relu_mlp(x):
        with torch.no_grad():
            return torch.nn.Sequential(module[0], torch.nn.ReLU(), module[3])(x)

    manager = FrontEndManager()
    python_fe = manager.load_by_framework("pytorch")
    python_fe.add_extension(pybridge_torch.ConversionExtensionPytorch("aten::elu", as_relu))
    model = convert(python_fe, module, x)
    assert calls == ["aten::elu"]
    np.testing.assert_allclose(qx.Core().compile_model(model, "CPU")([x.numpy()])[0], relu_mlp(x).numpy(),
                               rtol=1e-5, atol=1e-6)
    # Added later, the operation extension wins and reads alpha from input 1.
    python_fe.add_extension(pybridge_torch.OpExtensionPytorch("Elu", "aten::elu", {"alpha": 1}))
    model = convert(python_fe, module, x)
    assert calls == ["aten::elu"]
    assert_like_torch(model, module, (x,))


@pytest.mark.parametrize("fn, message", [
    (lambda x: torch.atan2(x, x + 1), "aten::atan2"),
    # An element type the toolkit has no counterpart for.
    (lambda x: torch.zeros(3, dtype=torch.complex64).real + x, r"aten::zeros \(.*\): torch scalar type"),
])
def test_an_operation_that_cannot_be_translated_names_it(fe, fn, message):
    with pytest.raises(OpConversionFailure, match=message):
        convert(fe, Lambda(fn), torch.randn(3))


def test_operations_without_translator_are_all_named_or_kept_as_framework_nodes():
    module = Lambda(lambda x: torch.special.i1e(torch.atan2(x, x + 1)) * 2)
    x = torch.randn(2, 3)
    fe = FrontEndManager().load_by_framework("pytorch")
    progress, errors = [], []
    fe.add_extension([ProgressReporterExtension(lambda *report: progress.append(report)),
                      TelemetryExtension("torch", None, lambda category, message: errors.append(message), None)])
    with pytest.raises(OpConversionFailure, match=r"(?s)aten::atan2 with a message.*aten::special_i1e with a message"):
        convert(fe, module, x)
    steps = len(progress)
    assert progress[-1] == (1.0, steps, steps) and [completed for _, _, completed in progress] == list(range(1, steps + 1))
    assert len(errors) == 1 and "aten::special_i1e" in errors[0]
    input_model = fe.load(TorchModuleDecoder(module, example_input=x))
    partial = [op.get_type_name() for op in fe.convert_partially(input_model).get_ordered_ops()]
    assert partial.count("FrameworkNode") == 2 and {"Add", "Multiply"} <= set(partial)
    decoded = {op.get_type_name() for op in fe.decode(input_model).get_ordered_ops()}
    assert decoded == {"Parameter", "Constant", "FrameworkNode", "Result"}


@pytest.mark.parametrize("example, kind, error", [
    ((torch.randn(2, 8), torch.randn(2, 8)), TypeError, "does not fit"),
    ({"y": torch.randn(2, 8)}, TypeError, "does not fit"),
    (None, ValueError, "example_input"),
    # Binds to forward, but the first layer cannot take it.
    (torch.randn(2, 5), RuntimeError, "could not capture the module"),
])
def test_examples_that_do_not_fit_forward_are_refused(example, kind, error):
    with pytest.raises(kind, match=error):
        TorchModuleDecoder(mlp(), example_input=example)


@pytest.mark.parametrize("method", ["get_input_shape", "visit_subgraph", "outputs"])
def test_a_decoder_method_that_raises_reaches_the_caller(fe, method):
    def fail(self, *args):
        raise LookupError(f"{method} failed")

    failing = type("Failing", (TorchModuleDecoder,), {method: fail})
    with pytest.raises(LookupError, match=f"{method} failed"):
        fe.convert(fe.load(failing(mlp(), example_input=torch.randn(2, 8))))
    # The front end converts the next model as usual.
    module = mlp()
    assert_like_torch(convert(fe, module, torch.randn(2, 8)), module, (torch.randn(3, 8),))


class DataDependentBranch(torch.nn.Module):
    def forward(self, x):
        return x * 2 if x.sum() > 0 else x


def test_control_flow_the_capture_cannot_see_is_a_clear_error():
    with pytest.raises(RuntimeError, match="torch.export could not capture the module"):
        TorchModuleDecoder(DataDependentBranch(), example_input=torch.randn(2, 3))


class Branches(torch.nn.Module):
    """torch.cond on the data, a branch reading a parameter and holding a nested cond."""

    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.randn(4))

    def forward(self, x, y):
        def inner_true(x):
            return x.sin()

        def inner_false(x):
            return -x

        def true_branch(x, y):
            return torch.cond(y.mean() > 0, inner_true, inner_false, (x,)) + self.w, y * 2

        def false_branch(x, y):
            return x.cos() - y, y.clone()

        a, b = torch.cond(x.sum() > 0, true_branch, false_branch, (x, y))
        return a + 1, b


class Doubling(torch.nn.Module):
    """torch.while_loop: doubles x until its sum passes a limit given as an input."""

    def forward(self, x, limit):
        from torch._higher_order_ops.while_loop import while_loop

        def condition(i, x):
            return x.abs().sum() < limit

        def body(i, x):
            return i + 1, x * 2 + 0.5

        return while_loop(condition, body, (torch.zeros((), dtype=torch.int64), x))


def test_data_dependent_control_flow_equals_torch(fe):
    torch.manual_seed(0)
    module = Branches()
    x, y = torch.randn(3, 4), torch.randn(3, 4)
    model = convert(fe, module, (x, y))
    assert {"If"} <= {op.get_type_name() for op in model.get_ordered_ops()}
    # Each sign of the sums takes another way through the branches, at two batch sizes.
    assert_like_torch(model, module, (x.abs(), y.abs()), (x.abs(), -y.abs()), (-x.abs(), y),
                      (torch.randn(5, 4).abs(), -torch.randn(5, 4).abs()))
    module = Doubling()
    model = convert(fe, module, (torch.randn(3), torch.tensor(40.0)))
    assert_like_torch(model, module, (torch.randn(3), torch.tensor(40.0)), (torch.randn(6), torch.tensor(1e4)),
                      (torch.full((2,), 50.0), torch.tensor(3.0)))


class ScriptedBranch(torch.nn.Module):
    """Scripted control flow: an if on the data and a loop of fixed count."""

    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(4, 3)

    def forward(self, x):
        y = self.linear(x) if bool(x.sum() > 0) else -self.linear(x)
        for _ in range(3):
            y = y * 2 - 1
        return torch.relu(y)


def test_scripted_modules_convert_with_their_control_flow(fe):
    torch.manual_seed(4)
    module = ScriptedBranch().eval()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch warns that scripting is deprecated
        scripted = torch.jit.script(module)
    model = convert(fe, scripted, torch.randn(2, 4))
    assert "If" in {op.get_type_name() for op in model.get_ordered_ops()}
    assert model.inputs[0].get_partial_shape().is_dynamic
    assert_like_torch(model, module, (torch.rand(2, 4),), (-torch.rand(5, 4),), (torch.randn(1, 4),))


def test_two_threads_convert_different_models_at_once(fe):
    torch.manual_seed(3)
    modules = [mlp(), torchvision.models.resnet18().eval()]
    examples = [(torch.randn(2, 8),), images(2, 32)]
    barrier = threading.Barrier(2, timeout=60)
    models, errors = [None, None], []

    def work(i):
        try:
            decoder = TorchModuleDecoder(modules[i], example_input=examples[i])
            barrier.wait()
            models[i] = fe.convert(fe.load(decoder))
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors
    for model, module, example in zip(models, modules, examples):
        assert_like_torch(model, module, example)
