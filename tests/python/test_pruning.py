"""Channel pruning (apply_pruning_transformation): torch models whose whole output channels were
zeroed by torch.nn.utils.prune shrink to exactly the kept channels and still compute torch's
outputs on the CPU device; models with nothing to prune stay as they are."""

import warnings

import numpy as np
import pytest
import torch
from torch.nn.utils import prune

import quorvix as qx
from quorvix import _pyquorvix, _testing

import onnx_runner as ox
import runtime_models as rm
from runtime_models import const, op, parameter

offline = _pyquorvix._offline_transformations
CONV = dict(strides=[1, 1], pads_begin=[1, 1], pads_end=[1, 1], dilations=[1, 1], auto_pad="explicit")


def axis_one():
    return qx.op.Constant(qx.Type.i64, qx.Shape([]), [1])


def run(model, feeds):
    return ox.infer(qx.Core().compile_model(model, "CPU"), feeds)


def zeroed(layer, amount, seed, zero_bias=True):
    """Whole output channels of the layer's weight zeroed by ln_structured (and their biases)."""
    torch.manual_seed(seed)
    with torch.no_grad():
        layer.weight.normal_()
        layer.bias.normal_()
    prune.ln_structured(layer, "weight", amount=amount, n=1, dim=0)
    prune.remove(layer, "weight")
    dead = [i for i in range(layer.weight.shape[0]) if not layer.weight[i].any()]
    if zero_bias:
        with torch.no_grad():
            layer.bias[dead] = 0
    return layer, dead


def conv_node(x, conv, groups=1):
    w = conv.weight.detach().numpy()
    if groups > 1:
        w = w.reshape(groups, w.shape[0] // groups, *w.shape[1:])
        node = op("GroupConvolution", [x, const(w)], **CONV)
    else:
        node = op("Convolution", [x, const(w)], **CONV)
    bias = conv.bias.detach().numpy().reshape(1, -1, 1, 1)
    return op("Add", [node, const(bias)], auto_broadcast="numpy")


def linear_node(x, linear, bias_shape=(1, -1)):
    node = op("MatMul", [x, const(linear.weight.detach().numpy())], transpose_a=False, transpose_b=True)
    return op("Add", [node, const(linear.bias.detach().numpy().reshape(bias_shape))], auto_broadcast="numpy")


def relu(x):
    return op("Relu", [x])


def conv_relu_conv():
    c1, dead = zeroed(torch.nn.Conv2d(3, 8, 3, padding=1), 0.5, 0)
    c2, _ = zeroed(torch.nn.Conv2d(8, 4, 3, padding=1), 0.0, 1)
    x = parameter([2, 3, 6, 6])
    y = conv_node(relu(conv_node(x, c1)), c2)
    module = torch.nn.Sequential(c1, torch.nn.ReLU(), c2)
    return rm.model([y], [x]), module, [2, 3, 6, 6], {(8, 3, 3, 3): (8 - len(dead), 3, 3, 3),
                                                     (4, 8, 3, 3): (4, 8 - len(dead), 3, 3)}


def mlp(bias_shape=(1, -1)):
    l1, dead = zeroed(torch.nn.Linear(6, 10), 0.4, 2)
    l2, _ = zeroed(torch.nn.Linear(10, 3), 0.0, 3)
    x = parameter([4, 6])
    y = linear_node(relu(linear_node(x, l1, bias_shape)), l2, bias_shape)
    module = torch.nn.Sequential(l1, torch.nn.ReLU(), l2)
    return rm.model([y], [x]), module, [4, 6], {(10, 6): (10 - len(dead), 6), (3, 10): (3, 10 - len(dead))}


def depthwise():
    c1, dead = zeroed(torch.nn.Conv2d(3, 6, 3, padding=1), 0.5, 4)
    dw, _ = zeroed(torch.nn.Conv2d(6, 6, 3, padding=1, groups=6), 0.0, 5)
    with torch.no_grad():  # a dead channel stays zero through the depthwise layer only without bias
        dw.bias[dead] = 0
    c2, _ = zeroed(torch.nn.Conv2d(6, 2, 3, padding=1), 0.0, 6)
    x = parameter([1, 3, 5, 5])
    y = conv_node(relu(conv_node(relu(conv_node(x, c1)), dw, groups=6)), c2)
    module = torch.nn.Sequential(c1, torch.nn.ReLU(), dw, torch.nn.ReLU(), c2)
    kept = 6 - len(dead)
    return rm.model([y], [x]), module, [1, 3, 5, 5], {(6, 3, 3, 3): (kept, 3, 3, 3),
                                                     (6, 1, 1, 3, 3): (kept, 1, 1, 3, 3),
                                                     (2, 6, 3, 3): (2, kept, 3, 3)}


class Residual(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.dead = zeroed(torch.nn.Conv2d(4, 6, 3, padding=1), 0.5, 7)
        self.b, _ = zeroed(torch.nn.Conv2d(6, 6, 3, padding=1), 0.0, 8)
        with torch.no_grad():  # the skip path must be zero where the branch is, for the channel to go
            self.b.weight[self.dead] = 0
            self.b.bias[self.dead] = 0
        self.c, _ = zeroed(torch.nn.Conv2d(6, 2, 3, padding=1), 0.0, 9)

    def forward(self, x):
        h = torch.relu(self.a(x))
        return self.c(torch.relu(h + self.b(h)))


def residual():
    module = Residual()
    x = parameter([1, 4, 5, 5])
    h = relu(conv_node(x, module.a))
    y = conv_node(relu(op("Add", [h, conv_node(h, module.b)], auto_broadcast="numpy")), module.c)
    kept = 6 - len(module.dead)
    return rm.model([y], [x]), module, [1, 4, 5, 5], {(6, 4, 3, 3): (kept, 4, 3, 3), (6, 6, 3, 3): (kept, kept, 3, 3),
                                                     (2, 6, 3, 3): (2, kept, 3, 3)}


class Joined(torch.nn.Module):
    """Two zeroed branches concatenated on channels, averaged over space keeping dims, then a conv."""

    def __init__(self):
        super().__init__()
        self.a, self.dead_a = zeroed(torch.nn.Conv2d(3, 4, 3, padding=1), 0.5, 10)
        self.b, self.dead_b = zeroed(torch.nn.Conv2d(3, 6, 3, padding=1), 0.34, 11)
        self.c, _ = zeroed(torch.nn.Conv2d(10, 2, 1, padding=0), 0.0, 12)

    def forward(self, x):
        h = torch.cat([torch.relu(self.a(x)), torch.relu(self.b(x))], 1)
        return self.c(h.mean((2, 3), keepdim=True))


def concat_reduce():
    module = Joined()
    x = parameter([1, 3, 4, 4])
    h = op("Concat", [relu(conv_node(x, module.a)), relu(conv_node(x, module.b))], axis=1)
    mean = op("ReduceMean", [h, const(np.array([2, 3], np.int64))], keep_dims=True)
    w = module.c.weight.detach().numpy()
    y = op("Add", [op("Convolution", [mean, const(w)], strides=[1, 1], pads_begin=[0, 0], pads_end=[0, 0],
                      dilations=[1, 1], auto_pad="explicit"),
                   const(module.c.bias.detach().numpy().reshape(1, -1, 1, 1))], auto_broadcast="numpy")
    ka, kb = 4 - len(module.dead_a), 6 - len(module.dead_b)
    return rm.model([y], [x]), module, [1, 3, 4, 4], {(4, 3, 3, 3): (ka, 3, 3, 3), (6, 3, 3, 3): (kb, 3, 3, 3),
                                                     (2, 10, 1, 1): (2, ka + kb, 1, 1)}


def flatten_head(target):
    """conv -> relu -> flatten (a Reshape to `target`) -> linear: each zeroed channel takes its
    16 flattened columns of the linear weights with it."""
    c1, dead = zeroed(torch.nn.Conv2d(3, 8, 3, padding=1), 0.5, 20)
    fc, _ = zeroed(torch.nn.Linear(8 * 4 * 4, 5), 0.0, 21)
    x = parameter([2, 3, 4, 4])
    flat = op("Reshape", [relu(conv_node(x, c1)), const(np.array(target, np.int64))], special_zero=0 in target)
    module = torch.nn.Sequential(c1, torch.nn.ReLU(), torch.nn.Flatten(), fc)
    kept = 8 - len(dead)
    return rm.model([linear_node(flat, fc)], [x]), module, [2, 3, 4, 4], {(8, 3, 3, 3): (kept, 3, 3, 3),
                                                                         (5, 128): (5, 16 * kept)}


class Halves(torch.nn.Module):
    """A zeroed conv split in two halves on channels, each half read by its own conv, summed."""

    def __init__(self):
        super().__init__()
        self.a, _ = zeroed(torch.nn.Conv2d(3, 8, 3, padding=1), 0.0, 13)
        with torch.no_grad():  # one channel of the first half, two of the second
            self.dead = [1, 4, 6]
            self.a.weight[self.dead] = 0
            self.a.bias[self.dead] = 0
        self.b, _ = zeroed(torch.nn.Conv2d(4, 2, 3, padding=1), 0.0, 14)
        self.c, _ = zeroed(torch.nn.Conv2d(4, 2, 3, padding=1), 0.0, 15)

    def forward(self, x):
        first, second = torch.relu(self.a(x)).split(4, 1)
        return self.b(first) + self.c(second)


@pytest.mark.parametrize("variadic", [False, True])
def test_split_outputs_shrink_to_their_kept_channels(variadic):
    module = Halves()
    x = parameter([1, 3, 4, 4])
    h = relu(conv_node(x, module.a))
    if variadic:
        parts = op("VariadicSplit", [h, axis_one(), const(np.array([4, -1], np.int64))])
    else:
        parts = op("Split", [h, axis_one()], num_splits=2)
    y = op("Add", [conv_node(parts.output(0), module.b), conv_node(parts.output(1), module.c)],
           auto_broadcast="numpy")
    model = rm.model([y], [x])
    offline.apply_pruning_transformation(model)
    feed = np.random.default_rng(2).standard_normal([1, 3, 4, 4]).astype(np.float32)
    expected = module(torch.from_numpy(feed)).detach().numpy()
    np.testing.assert_allclose(run(model, [feed])[0], expected, rtol=1e-4, atol=1e-5)
    assert weight_shapes(model) == sorted([(5, 3, 3, 3), (2, 3, 3, 3), (2, 2, 3, 3)])
    split = [n for n in model.get_ordered_ops() if "Split" in n.get_type_name()]
    assert [n.get_type_name() for n in split] == ["VariadicSplit"]


def weight_shapes(model):
    return sorted(tuple(n.get_output_shape(0)) for n in model.get_ordered_ops()
                  if n.get_type_name() == "Constant" and len(n.get_output_shape(0)) >= 2
                  and np.prod(n.get_output_shape(0)) > 1 and n.get_output_shape(0)[0] > 1)


@pytest.mark.parametrize("build", [conv_relu_conv, mlp, lambda: mlp(bias_shape=(-1,)), depthwise, residual,
                                   concat_reduce, lambda: flatten_head([2, 128]), lambda: flatten_head([0, -1])])
def test_zeroed_channels_are_cut_and_outputs_kept(build):
    model, module, shape, shrinks = build()
    before = weight_shapes(model)
    feed = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    offline.apply_pruning_transformation(model)
    expected = module(torch.from_numpy(feed)).detach().numpy()
    np.testing.assert_allclose(run(model, [feed])[0], expected, rtol=1e-4, atol=1e-5)
    assert weight_shapes(model) == sorted(shrinks.get(s, s) for s in before)
    assert any(shrinks[s] != s for s in shrinks)


def test_nonzero_bias_keeps_the_channel():
    c1, _ = zeroed(torch.nn.Conv2d(3, 8, 3, padding=1), 0.5, 0, zero_bias=False)
    c2, _ = zeroed(torch.nn.Conv2d(8, 4, 3, padding=1), 0.0, 1)
    x = parameter([1, 3, 4, 4])
    model = rm.model([conv_node(relu(conv_node(x, c1)), c2)], [x])
    before = weight_shapes(model)
    offline.apply_pruning_transformation(model)
    assert weight_shapes(model) == before
    feed = np.random.default_rng(1).standard_normal([1, 3, 4, 4]).astype(np.float32)
    expected = torch.nn.Sequential(c1, torch.nn.ReLU(), c2)(torch.from_numpy(feed)).detach().numpy()
    np.testing.assert_allclose(run(model, [feed])[0], expected, rtol=1e-4, atol=1e-5)


def test_nothing_to_prune_leaves_the_model():
    model = rm.cnn().model
    before = [(n.get_type_name(), n.friendly_name, tuple(n.get_output_partial_shape(0).to_shape()))
              for n in model.get_ordered_ops() if n.get_type_name() != "Result"]
    offline.apply_pruning_transformation(model)
    after = [(n.get_type_name(), n.friendly_name, tuple(n.get_output_partial_shape(0).to_shape()))
             for n in model.get_ordered_ops() if n.get_type_name() != "Result"]
    assert after == before


def test_channels_reaching_an_output_stay():
    """A zeroed channel that is a model output (no later weights consume it) is kept."""
    c1, dead = zeroed(torch.nn.Conv2d(3, 8, 3, padding=1), 0.5, 0)
    x = parameter([1, 3, 4, 4])
    model = rm.model([relu(conv_node(x, c1))], [x])
    offline.apply_pruning_transformation(model)
    assert dead and weight_shapes(model) == [(8, 3, 3, 3)]


def test_fake_quantized_channels_follow_the_data():
    """Per-channel ranges ([C, 1, 1], broadcast numpy-style) shrink with the channels they describe;
    the model is torch's per-channel fake quantization between the two convolutions."""
    c1, dead = zeroed(torch.nn.Conv2d(3, 6, 3, padding=1), 0.5, 16)
    c2, _ = zeroed(torch.nn.Conv2d(6, 2, 3, padding=1), 0.0, 17)
    x = parameter([1, 3, 4, 4])
    high = np.linspace(1.0, 3.0, 6, dtype=np.float32)
    ranges = [const(np.zeros((6, 1, 1), np.float32)), const(high.reshape(6, 1, 1))] * 2
    fq = op("FakeQuantize", [relu(conv_node(x, c1))] + ranges, levels=256, auto_broadcast="numpy")
    model = rm.model([conv_node(fq, c2)], [x])
    feed = np.random.default_rng(3).standard_normal([1, 3, 4, 4]).astype(np.float32)
    offline.apply_pruning_transformation(model)
    scale = torch.from_numpy(high / 255)
    with torch.no_grad():
        h = torch.relu(c1(torch.from_numpy(feed)))
        h = torch.fake_quantize_per_channel_affine(h, scale, torch.zeros(6, dtype=torch.int32), 1, 0, 255)
        expected = c2(h).numpy()
    np.testing.assert_allclose(run(model, [feed])[0], expected, rtol=1e-5, atol=1e-5)
    kept = 6 - len(dead)
    assert weight_shapes(model) == sorted([(kept, 3, 3, 3), (2, kept, 3, 3)])
    fq_node = next(n for n in model.get_ordered_ops() if n.get_type_name() == "FakeQuantize")
    assert [tuple(fq_node.get_input_partial_shape(i).to_shape()) for i in range(1, 5)] == [(1, kept, 1, 1)] * 4


@pytest.mark.parametrize("scale_is_parameter", [False, True])
def test_broadcast_scale_first_operand(scale_is_parameter):
    """scale[1, C, 1, 1] * conv(x): a constant scale is cut with the channels, a parameter keeps them."""
    c1, dead = zeroed(torch.nn.Conv2d(3, 6, 3, padding=1), 0.5, 18)
    c2, _ = zeroed(torch.nn.Conv2d(6, 2, 3, padding=1), 0.0, 19)
    scale = np.linspace(0.5, 2.0, 6, dtype=np.float32).reshape(1, 6, 1, 1)
    x = parameter([1, 3, 4, 4])
    s = parameter([1, 6, 1, 1]) if scale_is_parameter else const(scale)
    h = op("Multiply", [s, relu(conv_node(x, c1))], auto_broadcast="numpy")
    model = rm.model([conv_node(h, c2)], [x, s] if scale_is_parameter else [x])
    feed = np.random.default_rng(4).standard_normal([1, 3, 4, 4]).astype(np.float32)
    feeds = [feed, scale] if scale_is_parameter else [feed]
    expected = run(model, feeds)[0]
    offline.apply_pruning_transformation(model)
    np.testing.assert_allclose(run(model, feeds)[0], expected, rtol=1e-5, atol=1e-6)
    kept = 6 if scale_is_parameter else 6 - len(dead)
    assert weight_shapes(model) == sorted([(kept, 3, 3, 3), (2, kept, 3, 3)])


def exported(module, x, tmp_path):
    """The module exported to ONNX and read back, and torch's output for x."""
    path = tmp_path / "model.onnx"
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module, (torch.from_numpy(x),), str(path), input_names=["x"], output_names=["y"],
                          dynamo=False)
        expected = module(torch.from_numpy(x)).numpy()
    return qx.Core().read_model(path), expected


def test_depthwise_exported_to_onnx_cuts_its_groups(tmp_path):
    """The ONNX front end gives depthwise weights their group dimension with a Reshape
    [6, 1, 3, 3] -> [6, 1, 1, 3, 3]: the groups are cut through it, and the target follows."""
    c1, dead = zeroed(torch.nn.Conv2d(3, 6, 3, padding=1), 0.5, 26)
    dw = torch.nn.Conv2d(6, 6, 3, padding=1, groups=6, bias=False)
    c2 = torch.nn.Conv2d(6, 2, 3, padding=1, bias=False)
    c1.bias = None
    module = torch.nn.Sequential(c1, torch.nn.ReLU(), dw, torch.nn.ReLU(), c2).eval()
    x = np.random.default_rng(7).standard_normal((1, 3, 5, 5)).astype(np.float32)
    model, expected = exported(module, x, tmp_path)
    assert "Reshape" in [n.get_type_name() for n in model.get_ordered_ops()]
    offline.apply_pruning_transformation(model)
    np.testing.assert_allclose(run(model, [x])[0], expected, rtol=1e-4, atol=1e-5)
    kept = 6 - len(dead)
    assert weight_shapes(model) == sorted([(kept, 3, 3, 3), (kept, 1, 3, 3), (2, kept, 3, 3)])


def test_depthwise_exported_to_onnx_with_nothing_to_prune_keeps_its_graph(tmp_path):
    """The group dimension's Reshape is linked before anything is known to be cut; with nothing
    cut, its target stays the constant the file gave."""
    torch.manual_seed(0)
    module = torch.nn.Sequential(torch.nn.Conv2d(3, 6, 3, padding=1), torch.nn.ReLU(),
                                 torch.nn.Conv2d(6, 6, 3, padding=1, groups=6), torch.nn.ReLU(),
                                 torch.nn.Conv2d(6, 2, 3, padding=1)).eval()
    x = np.random.default_rng(7).standard_normal((1, 3, 5, 5)).astype(np.float32)
    model, expected = exported(module, x, tmp_path)

    def structure():
        return [(n.get_type_name(), tuple(n.get_output_partial_shape(0).to_shape()))
                for n in model.get_ordered_ops() if n.get_type_name() != "Result"]
    before = structure()
    offline.apply_pruning_transformation(model)
    assert structure() == before
    np.testing.assert_allclose(run(model, [x])[0], expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("folded_first", [False, True])
def test_resnet18_with_zeroed_channels_exported_to_onnx(tmp_path, folded_first):
    """torchvision's ResNet-18 with 30 % of every convolution's output channels zeroed (and their
    batch-norm shifts), exported to ONNX, pruned as read (its biases pass through Unsqueezes) or
    after constant folding: a channel goes where every branch summed into it is zero, and the
    outputs stay torch's."""
    torchvision = pytest.importorskip("torchvision")
    torch.manual_seed(0)
    module = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    layers = dict(module.named_modules())
    dead = {}
    with torch.no_grad():
        for name, conv in module.named_modules():
            if not isinstance(conv, torch.nn.Conv2d):
                continue
            prune.ln_structured(conv, "weight", amount=0.3, n=1, dim=0)
            prune.remove(conv, "weight")
            dead[name] = {i for i in range(conv.out_channels) if not conv.weight[i].any()}
            norm = layers[name.replace("conv", "bn").replace("downsample.0", "downsample.1")]
            norm.running_mean.uniform_(-0.2, 0.2)
            norm.running_var.uniform_(0.5, 1.5)
            norm.bias.uniform_(-0.2, 0.2)
            norm.running_mean[list(dead[name])] = 0
            norm.bias[list(dead[name])] = 0
    x = np.random.default_rng(0).standard_normal((1, 3, 64, 64)).astype(np.float32)
    model, expected = exported(module, x, tmp_path)

    # Each stage is one stream that its blocks add into: a stream channel goes when it is zero in
    # every branch; a block's inner channels go with its first convolution's.
    stream_dead, stream_of = {}, {}
    for stage in range(1, 5):
        joined = [f"layer{stage}.0.conv2", f"layer{stage}.1.conv2",
                  f"layer{stage}.0.downsample.0" if stage > 1 else "conv1"]
        stream_dead[stage] = set.intersection(*(dead[n] for n in joined))
        stream_of.update({n: stage for n in joined})
    def cut(name):  # (output channels, input channels) the convolution loses
        if name == "conv1":
            return len(stream_dead[1]), 0
        stage, block = int(name[5]), int(name[7])
        stream_in = stream_dead[stage - 1 if block == 0 and stage > 1 else stage]
        if name.endswith("conv1"):
            return len(dead[name]), len(stream_in)
        if name.endswith("conv2"):
            return len(stream_dead[stage]), len(dead[name.replace("conv2", "conv1")])
        return len(stream_dead[stage]), len(stream_in)  # downsample

    expected_shapes = []
    for name, conv in module.named_modules():
        if isinstance(conv, torch.nn.Conv2d):
            out_cut, in_cut = cut(name)
            expected_shapes.append((conv.out_channels - out_cut, conv.in_channels - in_cut) + conv.kernel_size)
    expected_shapes.append((10, 512 - len(stream_dead[4])))

    if folded_first:
        offline.apply_moc_transformations(model, True)
    offline.apply_pruning_transformation(model)
    np.testing.assert_allclose(run(model, [x])[0], expected, rtol=1e-4, atol=1e-5)
    weights = [tuple(n.get_output_shape(0)) for n in model.get_ordered_ops()
               if n.get_type_name() == "Constant" and len(n.get_output_shape(0)) in (2, 4)
               and n.get_output_shape(0)[0] > 1]
    assert sorted(weights) == sorted(expected_shapes)


def test_pruned_then_compressed_to_int8():
    """Weights fake-quantized per output channel to 255 symmetric levels: pruning cuts the zeroed
    channels (weights and ranges), weight compression then stores what is left as int8, and the
    model still computes torch's convolutions over the fake-quantized weights."""
    c1, dead = zeroed(torch.nn.Conv2d(3, 8, 3, padding=1), 0.5, 22)
    c2, _ = zeroed(torch.nn.Conv2d(8, 4, 3, padding=1), 0.0, 23)

    def quantized(conv):
        w = conv.weight.detach().numpy()
        bound = np.abs(w).reshape(len(w), -1).max(1)
        bound[bound == 0] = 1  # a zeroed channel's range: 0 still maps to 0
        low, high = const(-bound.reshape(-1, 1, 1, 1)), const(bound.reshape(-1, 1, 1, 1))
        fq = op("FakeQuantize", [const(w), low, high, low, high], levels=255, auto_broadcast="numpy")
        scale = torch.from_numpy(bound / 127)
        return fq, torch.fake_quantize_per_channel_affine(conv.weight, scale, torch.zeros(len(w), dtype=torch.int32),
                                                          0, -127, 127)

    def layer(x, conv):
        fq, _ = quantized(conv)
        node = op("Convolution", [x, fq], **CONV)
        return op("Add", [node, const(conv.bias.detach().numpy().reshape(1, -1, 1, 1))], auto_broadcast="numpy")

    x = parameter([1, 3, 6, 6])
    model = rm.model([layer(relu(layer(x, c1)), c2)], [x])
    offline.apply_pruning_transformation(model)
    offline.compress_quantize_weights_transformation(model)

    feed = np.random.default_rng(5).standard_normal([1, 3, 6, 6]).astype(np.float32)
    with torch.no_grad():
        h = torch.relu(torch.nn.functional.conv2d(torch.from_numpy(feed), quantized(c1)[1], c1.bias, padding=1))
        expected = torch.nn.functional.conv2d(h, quantized(c2)[1], c2.bias, padding=1).numpy()
    np.testing.assert_allclose(run(model, [feed])[0], expected, rtol=1e-4, atol=1e-5)
    kept = 8 - len(dead)
    constants = [n for n in model.get_ordered_ops() if n.get_type_name() == "Constant"]
    int8 = [tuple(n.get_output_shape(0)) for n in constants if n.get_output_element_type(0) == qx.Type.i8]
    assert sorted(int8) == sorted([(kept, 3, 3, 3), (4, kept, 3, 3)])
    # Besides the int8 weights only per-channel values stay in f32 (scales, biases).
    assert all(np.prod(n.get_output_shape(0)) <= 8 for n in constants if n.get_output_element_type(0) == qx.Type.f32)
    assert not any(n.get_type_name() == "FakeQuantize" for n in model.get_ordered_ops())


def int8_weights(conv):
    """The convolution's weights stored as int8 codes with a per-output-channel scale."""
    w = conv.weight.detach().numpy()
    scale = np.abs(w).reshape(len(w), -1).max(1).reshape(-1, 1, 1, 1) / 127
    scale[scale == 0] = 1
    codes = np.round(w / scale).astype(np.int8)
    decompressed = op("Multiply", [op("Convert", [const(codes)], destination_type="f32"),
                                   const(scale.astype(np.float32))], auto_broadcast="numpy")
    return decompressed, torch.from_numpy(codes.astype(np.float32) * scale.astype(np.float32))


def f16_weights(conv):
    w = conv.weight.detach().numpy().astype(np.float16)
    return op("Convert", [const(w)], destination_type="f32"), torch.from_numpy(w.astype(np.float32))


@pytest.mark.parametrize("stored", [int8_weights, f16_weights])
def test_compressed_weights_are_cut_where_they_are_stored(stored):
    """Weights stored narrow and decompressed in the graph (int8 codes times a per-channel scale, or
    f16 converted to f32) lose their zeroed channels in the stored constant: the decompression stays."""
    c1, dead = zeroed(torch.nn.Conv2d(3, 8, 3, padding=1), 0.5, 24)
    c2, _ = zeroed(torch.nn.Conv2d(8, 4, 3, padding=1), 0.0, 25)

    def layer(x, conv):
        weights, reference = stored(conv)
        node = op("Convolution", [x, weights], **CONV)
        return op("Add", [node, const(conv.bias.detach().numpy().reshape(1, -1, 1, 1))], auto_broadcast="numpy"), \
            reference

    x = parameter([1, 3, 6, 6])
    h, w1 = layer(x, c1)
    y, w2 = layer(relu(h), c2)
    model = rm.model([y], [x])
    offline.apply_pruning_transformation(model)

    kept = 8 - len(dead)
    stored_type = qx.Type.i8 if stored is int8_weights else qx.Type.f16
    convs = [n for n in model.get_ordered_ops() if n.get_type_name() == "Convolution"]
    for conv, shape in zip(convs, [(kept, 3, 3, 3), (4, kept, 3, 3)]):
        chain = conv.input_value(1).get_node()
        if stored is int8_weights:
            assert chain.get_type_name() == "Multiply"
            scale = chain.input_value(1).get_node()
            assert (scale.get_type_name(), tuple(scale.get_output_shape(0))) == ("Constant", (shape[0], 1, 1, 1))
            chain = chain.input_value(0).get_node()
        assert chain.get_type_name() == "Convert"
        weights = chain.input_value(0).get_node()
        assert weights.get_type_name() == "Constant"
        assert (weights.get_output_element_type(0), tuple(weights.get_output_shape(0))) == (stored_type, shape)

    feed = np.random.default_rng(6).standard_normal([1, 3, 6, 6]).astype(np.float32)
    with torch.no_grad():
        hidden = torch.relu(torch.nn.functional.conv2d(torch.from_numpy(feed), w1, c1.bias, padding=1))
        expected = torch.nn.functional.conv2d(hidden, w2, c2.bias, padding=1).numpy()
    np.testing.assert_allclose(run(model, [feed])[0], expected, rtol=1e-4, atol=1e-5)


def torch_fake_quantize(h, low, high, levels):
    low, high = torch.as_tensor(low).reshape(1, -1, 1, 1), torch.as_tensor(high).reshape(1, -1, 1, 1)
    codes = torch.round((torch.clamp(h, low, high) - low) / (high - low) * (levels - 1))
    return torch.where(h <= low, low, torch.where(h > high, high, codes / (levels - 1) * (high - low) + low))


def fake_quantize_node(h, low, high, levels):
    ranges = [const(np.asarray(bound, np.float32).reshape(-1, 1, 1)) for bound in (low, high)]
    return op("FakeQuantize", [h] + ranges * 2, levels=levels, auto_broadcast="numpy")


# A zeroed channel may only be cut past an operation that keeps it zero and leaves the other
# channels as they were without it. Each case: our node over h, torch over h, the dead channels
# that may go.
MOVED = {1, 3, 5}  # channels whose FakeQuantize range maps 0 to 1/255 below
AFTER_ZEROS = {
    "sigmoid": (lambda h: op("Sigmoid", [h]), torch.sigmoid, lambda dead: set()),
    "softmax over rows": (lambda h: op("Softmax", [h], axis=2), lambda h: torch.softmax(h, 2), lambda dead: set()),
    "mvn over channels": (lambda h: op("MVN", [h, const(np.array([1, 2, 3], np.int64))], normalize_variance=True,
                                       eps=1e-5, eps_mode="inside_sqrt"),
                          lambda h: torch.nn.functional.layer_norm(h, h.shape[1:], eps=1e-5), lambda dead: set()),
    "mvn over space": (lambda h: op("MVN", [h, const(np.array([2, 3], np.int64))], normalize_variance=True,
                                    eps=1e-5, eps_mode="inside_sqrt"),
                       lambda h: torch.nn.functional.layer_norm(h, h.shape[2:], eps=1e-5), lambda dead: dead),
    "fake quantize moving 0": (lambda h: fake_quantize_node(h, [-1.0], [1.0], 256),
                               lambda h: torch_fake_quantize(h, [-1.0], [1.0], 256), lambda dead: set()),
    "fake quantize moving 0 in some channels": (
        lambda h: fake_quantize_node(h, [-1.0 if c in MOVED else 0.0 for c in range(6)], [1.0] * 6, 256),
        lambda h: torch_fake_quantize(h, [-1.0 if c in MOVED else 0.0 for c in range(6)], [1.0] * 6, 256),
        lambda dead: dead - MOVED),
}


@pytest.mark.parametrize("case", AFTER_ZEROS)
def test_channels_cut_only_where_zeros_stay_zero(case):
    ours, theirs, cut = AFTER_ZEROS[case]
    c1, dead = zeroed(torch.nn.Conv2d(3, 6, 3, padding=1), 0.5, 24)
    c2, _ = zeroed(torch.nn.Conv2d(6, 2, 3, padding=1), 0.0, 25)
    assert set(dead) - MOVED and set(dead) & MOVED
    x = parameter([1, 3, 4, 4])
    model = rm.model([conv_node(ours(conv_node(x, c1)), c2)], [x])
    offline.apply_pruning_transformation(model)
    feed = np.random.default_rng(6).standard_normal([1, 3, 4, 4]).astype(np.float32)
    with torch.no_grad():
        expected = c2(theirs(c1(torch.from_numpy(feed)))).numpy()
    np.testing.assert_allclose(run(model, [feed])[0], expected, rtol=1e-4, atol=1e-5)
    kept = 6 - len(cut(set(dead)))
    assert weight_shapes(model) == sorted([(kept, 3, 3, 3), (2, kept, 3, 3)])


def test_reshape_target_read_by_two_reshapes_keeps_the_channels():
    """One target constant for a flatten before a linear layer and a flatten returned as is: the
    returned one needs every channel, and the shared target cannot be lowered for one of them."""
    c1, dead = zeroed(torch.nn.Conv2d(3, 8, 3, padding=1), 0.5, 20)
    fc, _ = zeroed(torch.nn.Linear(128, 5), 0.0, 21)
    x = parameter([2, 3, 4, 4])
    h = relu(conv_node(x, c1))
    target = const(np.array([2, 128], np.int64))
    model = rm.model([linear_node(op("Reshape", [h, target], special_zero=False), fc),
                      op("Reshape", [h, target], special_zero=False)], [x])
    feed = np.random.default_rng(8).standard_normal([2, 3, 4, 4]).astype(np.float32)
    before = run(model, [feed])
    offline.apply_pruning_transformation(model)
    for got, expected in zip(run(model, [feed]), before):
        np.testing.assert_array_equal(got, expected)
    assert dead and weight_shapes(model) == [(5, 128), (8, 3, 3, 3)]


@pytest.mark.parametrize(("helper", "shape", "arg", "expected"), [
    ("shape_with_unit_dim", [4, 3], 1, [4, 1]),
    ("shape_with_unit_dim", [4, 3], 2, (IndexError, "invalid vector subscript")),
    ("shape_with_unit_dim", [], 0, (IndexError, "invalid vector subscript")),
    ("broadcast_shape_to_rank", [8, 1, 1], 4, [1, 8, 1, 1]),
    ("broadcast_shape_to_rank", [8, 1, 1], 3, [8, 1, 1]),
    ("broadcast_shape_to_rank", [8, 1, 1], 2, (ValueError, "vector too long")),
])
def test_shape_helpers_raise_python_errors_with_their_texts(helper, shape, arg, expected):
    """No valid model drives these helpers out of range; the test module calls them directly to
    check the class and text an error reaches Python with."""
    call = getattr(_testing, helper)
    if isinstance(expected, list):
        assert call(shape, arg) == expected
        return
    error, text = expected
    with pytest.raises(error) as raised:
        call(shape, arg)
    assert str(raised.value) == text
