"""The paddle front end end to end: layers saved with paddle.jit.save, loaded by path prefix,
converted, compiled for the CPU and compared with paddle's own output at two input shapes; files
that are cut short, of another format or inconsistent; extensions in place of built-ins."""

import shutil
from pathlib import Path

import numpy as np
import pytest

import quorvix as qx
from quorvix.frontend import FrontEndManager, GeneralFailure, OpConversionFailure

paddle = pytest.importorskip("paddle")
from paddle.static import InputSpec  # noqa: E402

from quorvix.frontend.paddle.pybridge_paddle import ConversionExtensionPaddle, OpExtensionPaddle  # noqa: E402

from framework_outputs import assert_outputs_close  # noqa: E402


@pytest.fixture(scope="module")
def fe():
    return FrontEndManager().load_by_framework("paddle")


def save(layer, folder, *specs):
    """The layer in evaluation mode saved under folder/model; the prefix."""
    layer.eval()
    prefix = str(folder / "model")
    paddle.jit.save(layer, prefix, input_spec=list(specs))
    return prefix


def assert_like_paddle(model, layer, *input_sets, rtol=1e-4):
    compiled = qx.Core().compile_model(model, "CPU")
    for arrays in input_sets:
        got = compiled(list(arrays))
        with paddle.no_grad():
            result = layer(*[paddle.to_tensor(a) for a in arrays])
        assert_outputs_close(got, [t.numpy() for t in paddle.utils.flatten(result)], rtol)


def randn(*shape):
    return np.random.default_rng(sum(shape)).standard_normal(shape).astype(np.float32)


class Recurrent(paddle.nn.Layer):
    """A recurrent layer whose outputs are the sequence and the final states."""

    def __init__(self, kind, **options):
        super().__init__()
        self.rnn = kind(8, 16, **options)

    def forward(self, x):
        y, state = self.rnn(x)
        return y, state


def resnet18():
    return paddle.vision.models.resnet18()


def mobilenet_v2():
    return paddle.vision.models.mobilenet_v2(scale=0.5)


def encoder_layer():
    return paddle.nn.TransformerEncoderLayer(32, 4, 64, dropout=0.0)


# layer, input spec, two input shapes (the second changes the dimensions the spec leaves open)
MODELS = {
    "resnet18": (resnet18, [None, 3, None, None], [(2, 3, 64, 64), (1, 3, 96, 80)]),
    "mobilenet_v2": (mobilenet_v2, [None, 3, None, None], [(2, 3, 64, 64), (3, 3, 96, 96)]),
    # channel shuffles: split into a list of values, reshape and transpose
    "shufflenet_v2": (lambda: paddle.vision.models.shufflenet_v2_x0_25(), [None, 3, 64, 64],
                      [(2, 3, 64, 64), (3, 3, 64, 64)]),
    "transformer_encoder_layer": (encoder_layer, [None, None, 32], [(2, 5, 32), (3, 9, 32)]),
    "lstm": (lambda: Recurrent(paddle.nn.LSTM, num_layers=2), [None, None, 8], [(2, 5, 8), (3, 7, 8)]),
    "bidirectional_lstm": (lambda: Recurrent(paddle.nn.LSTM, direction="bidirect"), [None, None, 8],
                           [(2, 5, 8), (1, 3, 8)]),
    "gru": (lambda: Recurrent(paddle.nn.GRU, num_layers=2, direction="bidirect"), [None, None, 8],
            [(2, 5, 8), (3, 4, 8)]),
}


@pytest.mark.parametrize("name", MODELS)
def test_saved_models_equal_paddle_at_two_shapes(fe, tmp_path, name):
    make, spec, shapes = MODELS[name]
    paddle.seed(0)
    layer = make()
    open_dims = [s is None for s in spec]  # before InputSpec rewrites None in place
    prefix = save(layer, tmp_path, InputSpec(spec, "float32", "x"))
    model = fe.convert(fe.load(prefix))
    assert [d.is_dynamic for d in model.input(0).get_partial_shape()] == open_dims
    assert_like_paddle(model, layer, *[(randn(*s),) for s in shapes])


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """A two-layer perceptron saved once: its prefix and the layer."""
    paddle.seed(0)
    layer = paddle.nn.Sequential(paddle.nn.Linear(4, 8), paddle.nn.ReLU(), paddle.nn.Linear(8, 3))
    return save(layer, tmp_path_factory.mktemp("small"), InputSpec([None, 4], "float32", "x")), layer


@pytest.mark.parametrize("suffix", ["", ".json", ".pdiparams"])
def test_the_manager_finds_the_front_end_by_prefix_or_either_file(small, suffix):
    prefix, layer = small
    fe = FrontEndManager().load_by_model(prefix + suffix)
    assert fe is not None and fe.get_name() == "paddle"
    model = fe.convert(fe.load(prefix + suffix))
    assert model.input(0).get_any_name() == "x"
    assert_like_paddle(model, layer, (randn(5, 4),))
    if suffix:  # Core.read_model takes a file, not a prefix
        assert_like_paddle(qx.Core().read_model(prefix + suffix), layer, (randn(2, 4),))


def test_the_manager_leaves_other_json_files_alone(tmp_path):
    other = tmp_path / "other.json"
    other.write_text('{"format": "something else", "layers": []}')
    assert FrontEndManager().load_by_model(str(other)) is None


def copy_model(prefix, folder):
    target = folder / "copy"
    for ext in (".json", ".pdiparams"):
        shutil.copyfile(prefix + ext, str(target) + ext)
    return str(target)


def truncate(path, keep):
    data = Path(path).read_bytes()
    Path(path).write_bytes(data[:keep(len(data))])


def write(path, data):
    Path(path).write_bytes(data)


# what is done to a copy of the files, and the message that must follow
BAD_FILES = [
    ("program cut short", lambda p: truncate(p + ".json", lambda n: n // 2), "is not valid JSON"),
    ("program of another format", lambda p: write(p + ".json", b"\x08\x01\x12\x00onnx"), "is not valid JSON"),
    ("program without the magic", lambda p: write(p + ".json", b'{"program": {}}'), 'no base_code.magic "pir"'),
    ("nesting too deep", lambda p: write(p + ".json", b"[" * 100000), "nesting too deep"),
    ("program with a trailing comma", lambda p: write(p + ".json", Path(p + ".json").read_bytes()[:-1] + b",}"),
     "an object key that is not a string"),
    ("program with text after it", lambda p: write(p + ".json", Path(p + ".json").read_bytes() + b"{}"),
     "text after the value"),
    ("parameters of another format", lambda p: write(p + ".pdiparams", b"PK\x03\x04" + b"\0" * 64),
     "an unknown tensor version"),
    ("parameters cut short", lambda p: truncate(p + ".pdiparams", lambda n: n - 7),
     "shorter than the parameters the program declares"),
    ("parameters cut in a header", lambda p: truncate(p + ".pdiparams", lambda n: 10),
     "shorter than the parameters the program declares"),
    ("parameters missing", lambda p: Path(p + ".pdiparams").unlink(), "declares parameters but"),
    ("parameters with bytes to spare", lambda p: write(p + ".pdiparams", Path(p + ".pdiparams").read_bytes() + b"\0" * 5),
     "bytes after the last parameter"),
]


@pytest.mark.parametrize("change,message", [c[1:] for c in BAD_FILES], ids=[c[0] for c in BAD_FILES])
def test_bad_files_fail_with_a_clear_error(fe, small, tmp_path, change, message):
    prefix = copy_model(small[0], tmp_path)
    change(prefix)
    with pytest.raises(GeneralFailure, match=message):
        fe.load(prefix)


def test_a_parameter_of_another_shape_than_the_program_says_is_refused(fe, small, tmp_path):
    prefix = copy_model(small[0], tmp_path)
    program = Path(prefix + ".json").read_text()
    # The first layer's weight [4, 8] declared as [8, 4]: the same byte count, another shape.
    assert program.count("[4,8]") == 1
    Path(prefix + ".json").write_text(program.replace("[4,8]", "[8,4]"))
    with pytest.raises(GeneralFailure, match="a shape other than the program's"):
        fe.load(prefix)


def test_conversion_extensions_replace_built_ins(small):
    prefix, layer = small
    x = randn(4, 4)
    plain = layer(paddle.to_tensor(x)).numpy()
    cases = [
        # relu replaced: read through its named port and passed on (None: the identity), or made
        # another operation
        (ConversionExtensionPaddle("relu", lambda ctx: {"Out": [ctx.get_input("X", 0)]}), None),
        (OpExtensionPaddle("Abs", "relu", ["X"], ["Out"]), np.abs),
        (OpExtensionPaddle("Negative", "relu", ["X"], ["Out"]), np.negative),
        # an attribute the paddle operator lacks, from the value map
        (OpExtensionPaddle("Elu", "relu", ["X"], ["Out"], {}, {"alpha": 0.5}),
         lambda v: np.where(v > 0, v, 0.5 * np.expm1(v))),
    ]
    first = layer[0](paddle.to_tensor(x)).numpy()
    second = layer[2]
    for extension, activation in cases:
        fe = FrontEndManager().load_by_framework("paddle")
        fe.add_extension(extension)
        got = qx.Core().compile_model(fe.convert(fe.load(prefix)), "CPU")([x])[0]
        hidden = first if activation is None else activation(first)
        want = second(paddle.to_tensor(hidden)).numpy()
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
        assert not np.allclose(got, plain)


def test_a_conversion_extension_returning_a_list_fails_at_conversion(small):
    fe = FrontEndManager().load_by_framework("paddle")
    fe.add_extension(ConversionExtensionPaddle("relu", lambda ctx: [ctx.get_input("X", 0)]))
    with pytest.raises(RuntimeError, match="Unable to cast"):
        fe.convert(fe.load(small[0]))


def test_a_conversion_extension_giving_a_port_the_operator_lacks_names_both(small):
    fe = FrontEndManager().load_by_framework("paddle")
    fe.add_extension(ConversionExtensionPaddle("relu", lambda ctx: {"Nope": [ctx.get_input("X", 0)]}))
    with pytest.raises(OpConversionFailure, match=r'conversion extension of relu gives the output port "Nope", '
                       r"which relu does not have \(its output ports: Out\)"):
        fe.convert(fe.load(small[0]))
