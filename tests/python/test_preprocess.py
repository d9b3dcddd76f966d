"""PrePostProcessor: the Python surface, errors, and the built graphs against numpy, Pillow and OpenCV."""

import gc
import json
import pathlib
import weakref

import cv2
import numpy as np
import pytest
from PIL import Image

import quorvix as qx
import runtime_models as rm
from quorvix.preprocess import (
    ColorFormat,
    PaddingMode,
    PostProcessSteps,
    PrePostProcessor,
    PreProcessSteps,
    ResizeAlgorithm,
)

RNG = np.random.default_rng(5)
ROOT = pathlib.Path(__file__).resolve().parents[2]


def identity_model(shape, element_type=qx.Type.f32, layout=None, name="data"):
    """Parameter -> Relu -> Result: the model leaves the data unchanged for non-negative inputs."""
    param = rm.parameter(shape, element_type, name)
    if layout:
        param.set_layout(qx.Layout(layout))
    return rm.model([rm.named(rm.op("Relu", [param]), name + "_out")], [param], name="identity")


def two_input_model():
    a, b = rm.parameter([1, 3], name="a"), rm.parameter([1, 3], name="b")
    return rm.model([rm.op("Add", [a, b])], [a, b], name="two")


def infer(model, *inputs):
    compiled = qx.Core().compile_model(model, "CPU")
    return compiled(list(inputs))[0]


def signature(model):
    """What a failed build must leave as it was."""
    ports = list(model.inputs) + list(model.outputs)
    return [(str(p.get_partial_shape()), p.get_element_type().get_type_name(), sorted(p.get_names()))
            for p in ports]


# --- the Python surface -----------------------------------------------------------------------

def test_parts_are_the_same_objects_and_setters_return_self():
    ppp = PrePostProcessor(identity_model([1, 3, 4, 4]))
    info = ppp.input()
    assert info.tensor() is info.tensor()
    assert ppp.input(0) is info and ppp.input("data") is info
    tensor, steps, model = info.tensor(), info.preprocess(), info.model()
    out = ppp.output()
    calls = [
        (tensor, "set_element_type", (qx.Type.u8,)), (tensor, "set_layout", ("NHWC",)),
        (tensor, "set_layout", (qx.Layout("NHWC"),)), (tensor, "set_spatial_dynamic_shape", ()),
        (tensor, "set_spatial_static_shape", (4, 4)), (tensor, "set_shape", ([1, 4, 4, 3],)),
        (tensor, "set_color_format", (ColorFormat.RGB,)), (tensor, "set_memory_type", ("host",)),
        (tensor, "set_from", (np.zeros((1, 4, 4, 3), np.uint8),)),
        (model, "set_layout", ("NCHW",)), (steps, "mean", (0.5,)), (steps, "scale", ([1.0, 2.0, 3.0],)),
        (steps, "convert_element_type", ()), (steps, "custom", (lambda x: x,)),
        (steps, "convert_color", (ColorFormat.BGR,)), (steps, "resize", (ResizeAlgorithm.RESIZE_LINEAR,)),
        (steps, "resize", (ResizeAlgorithm.RESIZE_LINEAR, 2, 3)), (steps, "crop", ([0] * 4, [1] * 4)),
        (steps, "convert_layout", ("NCHW",)), (steps, "convert_layout", ([0, 3, 1, 2],)),
        (steps, "reverse_channels", ()), (steps, "pad", ([0] * 4, [0] * 4, 0.0, PaddingMode.CONSTANT)),
        (out.tensor(), "set_element_type", (qx.Type.f16,)), (out.tensor(), "set_layout", ("NCHW",)),
        (out.model(), "set_layout", ("NCHW",)), (out.postprocess(), "convert_element_type", (qx.Type.f32,)),
        (out.postprocess(), "convert_layout", ([0, 1, 2, 3],)), (out.postprocess(), "custom", (lambda x: x,)),
    ]
    for obj, name, args in calls:
        assert getattr(obj, name)(*args) is obj, name


class WeakPrePostProcessor(PrePostProcessor):
    """A Python subclass, so that a weak reference can watch the object's life."""


@pytest.mark.parametrize("hand_out", [lambda p: p.input().preprocess(), lambda p: p.input(0).tensor(),
                                      lambda p: p.output("data_out").postprocess(), lambda p: p.output().model()])
def test_parts_keep_their_pre_post_processor_alive(hand_out):
    ppp = WeakPrePostProcessor(identity_model([1, 3, 4, 4]))
    watch = weakref.ref(ppp)
    part = hand_out(ppp)
    del ppp
    gc.collect()
    assert watch() is not None
    del part
    gc.collect()
    assert watch() is None


@pytest.mark.parametrize("name", ["InputInfo", "OutputInfo", "InputTensorInfo", "OutputTensorInfo",
                                  "InputModelInfo", "OutputModelInfo", "PreProcessSteps", "PostProcessSteps"])
def test_parts_have_no_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(qx.preprocess, name)()


def test_enums():
    assert [(m.name, int(m)) for m in ColorFormat.__members__.values()] == [
        ("UNDEFINED", 0), ("NV12_SINGLE_PLANE", 1), ("NV12_TWO_PLANES", 2), ("I420_SINGLE_PLANE", 3),
        ("I420_THREE_PLANES", 4), ("RGB", 5), ("BGR", 6), ("GRAY", 7), ("RGBX", 8), ("BGRX", 9)]
    assert [int(m) for m in ResizeAlgorithm.__members__.values()] == [0, 1, 2, 3, 4]
    assert {m.name: int(m) for m in PaddingMode.__members__.values()} == {"CONSTANT": 0, "REFLECT": 2,
                                                                           "SYMMETRIC": 3}
    assert PaddingMode(2) == PaddingMode.REFLECT
    for enum in (ColorFormat, ResizeAlgorithm, PaddingMode):
        for name, member in enum.__members__.items():
            assert getattr(qx._pyquorvix.preprocess, name) is member


def test_docs_and_signatures():
    assert PrePostProcessor.__doc__ == "quorvix.preprocess.PrePostProcessor wraps qx::preprocess::PrePostProcessor"
    assert PostProcessSteps.__doc__ == "quorvix.preprocess.PostprocessSteps wraps qx::preprocess::PostProcessSteps"
    assert "It creates PrePostProcessor." in PrePostProcessor.__init__.__doc__
    assert "quorvix.Type.dynamic" in PreProcessSteps.convert_element_type.__doc__
    assert "Union[str, quorvix.Layout]" in qx.preprocess.InputModelInfo.set_layout.__doc__


def test_constructor_refuses_anything_but_the_package_model():
    model = identity_model([1, 3])
    with pytest.raises(TypeError, match="Incompatible `model` argument"):
        PrePostProcessor(model._Model__model)


def test_layout_text_and_layout_object_record_the_same():
    texts = []
    for layout in ("NHWC", qx.Layout("NHWC")):
        ppp = PrePostProcessor(identity_model([1, 3, 4, 4], layout="NCHW"))
        ppp.input().tensor().set_layout(layout)
        ppp.input().preprocess().convert_layout(layout)
        ppp.output().tensor().set_layout(layout)
        ppp.output().model().set_layout("NCHW")
        texts.append(str(ppp))
        assert str(ppp.build().input().get_partial_shape()) == "[1,4,4,3]"
    assert texts[0] == texts[1]


def test_repr_and_str():
    ppp = PrePostProcessor(identity_model([1, 3, 4, 4]))
    ppp.input().tensor().set_layout("NHWC")
    ppp.input().preprocess().mean(0.5)
    assert repr(ppp) == "<PrePostProcessor: " + str(ppp) + ">"
    assert "mean (0.5)" in str(ppp) and "'data'" in str(ppp)


@pytest.mark.parametrize("call, error, text", [
    (lambda p: p.input(-1), TypeError, "incompatible function arguments"),
    (lambda p: p.input(2), RuntimeError, "input index 2 is out of range"),
    (lambda p: p.input("nope"), RuntimeError, "no input with the tensor name 'nope'"),
    (lambda p: p.output("nope"), RuntimeError, "no output with the tensor name 'nope'"),
    (lambda p: p.input(), RuntimeError, "exactly one input"),
    (lambda p: p.input(0).tensor().set_layout("N?!"), RuntimeError, "invalid character"),
    (lambda p: p.input(0).preprocess().pad([0], [0], 0.0), TypeError, "incompatible function arguments"),
    (lambda p: p.input(0).preprocess().crop([0], ["a"]), TypeError, "incompatible function arguments"),
    (lambda p: p.input(0).preprocess().custom(3), TypeError, "incompatible function arguments"),
])
def test_bad_arguments(call, error, text):
    with pytest.raises(error, match=text):
        call(PrePostProcessor(two_input_model()))


def test_selects_inputs_by_name_and_index():
    model = two_input_model()
    ppp = PrePostProcessor(model)
    ppp.input("b").tensor().set_element_type(qx.Type.i32)
    ppp.input(0).tensor().set_shape(qx.PartialShape([1, 3]))
    built = ppp.build()
    assert isinstance(built, qx.Model)
    assert [p.get_element_type() for p in built.inputs] == [qx.Type.f32, qx.Type.i32]
    with pytest.raises(RuntimeError, match="runs once"):
        ppp.build()


def test_shape_forms_and_set_from_agree():
    shapes = []
    for apply in (lambda t: t.set_shape([1, 3, 2, 2]), lambda t: t.set_shape(qx.PartialShape([1, 3, 2, 2])),
                  lambda t: t.set_from(np.zeros((1, 3, 2, 2), np.float32)),
                  lambda t: t.set_from(qx.Tensor(np.zeros((1, 3, 2, 2), np.float32)))):
        ppp = PrePostProcessor(identity_model([1, 3, -1, -1]))
        apply(ppp.input().tensor())
        shapes.append(str(ppp.build().input().get_partial_shape()))
    assert shapes == ["[1,3,2,2]"] * 4


# --- errors leave the model unchanged ---------------------------------------------------------

def fail_value_error(_):
    raise ValueError("from the step")


@pytest.mark.parametrize("setup, error, text", [
    (lambda i: i.tensor().set_layout("NHW"), RuntimeError, "(?s)Input 'data'.*does not fit a tensor of rank 4"),
    (lambda i: (i.tensor().set_layout("NHWC").set_color_format(ColorFormat.GRAY),
                i.preprocess().convert_color(ColorFormat.RGB)), RuntimeError, "from GRAY to RGB is not supported"),
    (lambda i: i.preprocess().mean([1.0, 2.0]), RuntimeError, "mean got 2 values for 3 channels"),
    (lambda i: (i.model().set_layout("N..."), i.preprocess().mean([1.0, 2.0, 3.0])), RuntimeError,
     "needs a layout with axis 'C'"),
    (lambda i: (i.tensor().set_element_type(qx.Type.u8), i.preprocess().scale(2.0)), RuntimeError,
     "needs a real element type"),
    (lambda i: i.tensor().set_color_format(ColorFormat.NV12_TWO_PLANES), RuntimeError,
     "needs convert_color to RGB or BGR"),
    (lambda i: i.preprocess().custom(lambda x: None), (RuntimeError, TypeError), None),
    (lambda i: i.preprocess().custom(lambda x: 3), RuntimeError, "Unable to cast Python instance of type "),
    (lambda i: i.preprocess().custom(fail_value_error), ValueError, "from the step"),
    (lambda i: i.tensor().set_shape([1, 3, 5, 5]), RuntimeError, "the model expects"),
    (lambda i: (i.model().set_layout("????"), i.preprocess().convert_layout("NHWC")), RuntimeError,
     "cannot be converted to 'NHWC'"),
])
def test_failed_build_leaves_the_model_unchanged(setup, error, text):
    model = identity_model([1, 3, 4, 4], layout="NCHW")
    before = signature(model)
    ppp = PrePostProcessor(model)
    ppp.output().tensor().set_element_type(qx.Type.f16)
    setup(ppp.input())
    with pytest.raises(error, match=text):
        ppp.build()
    assert signature(model) == before
    data = RNG.random((1, 3, 4, 4), dtype=np.float32)
    np.testing.assert_array_equal(infer(model, data), data)


def test_failed_revalidation_puts_the_model_back():
    # The input accepts any rank, so only the revalidation after the edit finds the mismatch.
    param = rm.parameter("...")
    model = rm.model([rm.op("MatMul", [param, rm.const(np.ones((3, 2), np.float32))])], [param], name="dynamic")
    ppp = PrePostProcessor(model)
    ppp.input().tensor().set_shape([2, 4])
    with pytest.raises(RuntimeError):
        ppp.build()
    assert model.get_parameters()[0] == param
    assert str(model.output().get_partial_shape()) == "[...]"
    np.testing.assert_array_equal(infer(model, np.ones((2, 3), np.float32)), np.full((2, 2), 3, np.float32))


def test_resize_to_an_unknown_model_size_fails():
    model = identity_model([1, 3, -1, -1], layout="NCHW")
    ppp = PrePostProcessor(model)
    ppp.input().tensor().set_spatial_static_shape(8, 8)
    ppp.input().preprocess().resize(ResizeAlgorithm.RESIZE_LINEAR)
    with pytest.raises(RuntimeError, match="(?s)Input 'data'.*height and width, which are not known"):
        ppp.build()
    assert str(model.input().get_partial_shape()) == "[1,3,?,?]"


def test_custom_step_returning_its_argument_changes_nothing():
    model = identity_model([2, 3])
    ppp = PrePostProcessor(model)
    seen = []
    ppp.input().preprocess().custom(lambda x: seen.append(x) or x)
    ppp.output().postprocess().custom(lambda x: x)
    built = ppp.build()
    assert isinstance(seen[0], qx.Output)
    data = RNG.random((2, 3), dtype=np.float32)
    np.testing.assert_array_equal(infer(built, data), data)


# --- the built graphs against outside truth ----------------------------------------------------

def image(shape, dtype=np.uint8):
    return RNG.integers(0, 256, shape).astype(dtype)


@pytest.mark.parametrize("alg, pil", [(ResizeAlgorithm.RESIZE_BILINEAR_PILLOW, Image.BILINEAR),
                                      (ResizeAlgorithm.RESIZE_BICUBIC_PILLOW, Image.BICUBIC)])
@pytest.mark.parametrize("src, dst", [((37, 50), (16, 20)), ((9, 12), (20, 31))])
def test_resize_matches_pillow(alg, pil, src, dst):
    # Pillow's float images ("F"); its 8-bit path rounds and clips between the two passes.
    ppp = PrePostProcessor(identity_model([1, *dst, 1], qx.Type.f32, "NHWC"))
    ppp.input().tensor().set_shape([1, *src, 1])
    ppp.input().preprocess().resize(alg)
    data = RNG.random((1, *src, 1), dtype=np.float32) * 255
    expected = np.asarray(Image.fromarray(data[0, ..., 0], mode="F").resize(dst[::-1], pil))
    np.testing.assert_allclose(infer(ppp.build(), data)[0, ..., 0], np.maximum(expected, 0), rtol=1e-4, atol=1e-3)


def test_bilinear_u8_rgb_matches_pillow():
    ppp = PrePostProcessor(identity_model([1, 3, 16, 20], qx.Type.u8, "NCHW"))
    ppp.input().tensor().set_layout("NHWC").set_shape([1, 37, 50, 3])
    ppp.input().preprocess().resize(ResizeAlgorithm.RESIZE_BILINEAR_PILLOW)
    data = image((1, 37, 50, 3))
    expected = np.asarray(Image.fromarray(data[0]).resize((20, 16), Image.BILINEAR))
    out = infer(ppp.build(), data)[0].transpose(1, 2, 0)
    assert np.abs(out.astype(int) - expected).max() <= 1


@pytest.mark.parametrize("alg, cv", [(ResizeAlgorithm.RESIZE_LINEAR, cv2.INTER_LINEAR),
                                     (ResizeAlgorithm.RESIZE_CUBIC, cv2.INTER_CUBIC),
                                     (ResizeAlgorithm.RESIZE_NEAREST, cv2.INTER_NEAREST)])
@pytest.mark.parametrize("src, dst", [((30, 40), (15, 20)), ((10, 12), (25, 31))])
def test_resize_matches_opencv(alg, cv, src, dst):
    # A smooth image keeps OpenCV's fixed-point rounding within one step of ours.
    yy, xx = np.mgrid[0:src[0], 0:src[1]]
    smooth = 127.5 + 100 * np.sin(yy / 3.0)[..., None] * np.cos(xx[..., None] / 4.0 + np.arange(3))
    data = np.rint(smooth)[None].astype(np.uint8)
    ppp = PrePostProcessor(identity_model([1, 3, *dst], qx.Type.u8, "NCHW"))
    ppp.input().tensor().set_layout("NHWC").set_spatial_static_shape(*src)
    ppp.input().preprocess().resize(alg, *dst)
    expected = cv2.resize(data[0], dst[::-1], interpolation=cv)
    out = infer(ppp.build(), data)[0].transpose(1, 2, 0)
    assert np.abs(out.astype(int) - expected).max() <= 1


@pytest.mark.parametrize("source", [ColorFormat.RGB, ColorFormat.BGR])
def test_gray_matches_pillow(source):
    data = image((1, 21, 17, 3))
    ppp = PrePostProcessor(identity_model([1, 21, 17, 1], qx.Type.u8, "NHWC"))
    ppp.input().tensor().set_color_format(source)
    ppp.input().preprocess().convert_color(ColorFormat.GRAY)
    rgb = data[0] if source == ColorFormat.RGB else data[0, ..., ::-1]
    expected = np.asarray(Image.fromarray(np.ascontiguousarray(rgb)).convert("L"))
    assert np.abs(infer(ppp.build(), data)[0, ..., 0].astype(int) - expected).max() <= 1


def yuv_inputs(fmt, two, h, w):
    # Limited-range values: OpenCV raises luma below 16 to 16 before converting.
    limited = lambda shape: RNG.integers(16, 236, shape).astype(np.uint8)  # noqa: E731
    y, u, v = limited((1, h, w)), limited((1, h // 2, w // 2)), limited((1, h // 2, w // 2))
    if fmt == "NV12":
        uv = np.stack([u, v], axis=-1)
        single = np.concatenate([y.reshape(1, -1), uv.reshape(1, -1)], axis=1).reshape(1, h * 3 // 2, w, 1)
        return single, ([y[..., None], uv] if two else [single])
    single = np.concatenate([y.reshape(1, -1), u.reshape(1, -1), v.reshape(1, -1)], axis=1)
    single = single.reshape(1, h * 3 // 2, w, 1)
    return single, ([y[..., None], u[..., None], v[..., None]] if two else [single])


@pytest.mark.parametrize("fmt, two, color", [
    ("NV12", False, ColorFormat.NV12_SINGLE_PLANE), ("NV12", True, ColorFormat.NV12_TWO_PLANES),
    ("I420", False, ColorFormat.I420_SINGLE_PLANE), ("I420", True, ColorFormat.I420_THREE_PLANES)])
@pytest.mark.parametrize("dst", ["RGB", "BGR"])
def test_yuv_matches_opencv(fmt, two, color, dst):
    h, w = 6, 10
    ppp = PrePostProcessor(identity_model([1, 3, h, w], qx.Type.f32, "NCHW"))
    ppp.input().tensor().set_element_type(qx.Type.u8).set_color_format(color)
    ppp.input().preprocess().convert_color(getattr(ColorFormat, dst))
    built = ppp.build()
    names = [sorted(p.get_names()) for p in built.inputs]
    if two:
        subs = ["Y", "UV"] if fmt == "NV12" else ["Y", "U", "V"]
        assert names == [["data/" + s] for s in subs]
    single, feeds = yuv_inputs(fmt, two, h, w)
    expected = cv2.cvtColor(single[0, :, :, 0], getattr(cv2, f"COLOR_YUV2{dst}_{fmt}"))
    out = infer(built, *feeds)[0].transpose(1, 2, 0)
    assert np.abs(out - expected).max() <= 1.5


def test_sub_names_name_the_planes():
    ppp = PrePostProcessor(identity_model([1, 4, 4, 3], qx.Type.u8, "NHWC"))
    ppp.input().tensor().set_color_format(ColorFormat.NV12_TWO_PLANES, ["luma", "chroma"])
    ppp.input().preprocess().convert_color(ColorFormat.RGB)
    built = ppp.build()
    assert [sorted(p.get_names()) for p in built.inputs] == [["data/luma"], ["data/chroma"]]
    assert [str(p.get_partial_shape()) for p in built.inputs] == ["[1,4,4,1]", "[1,2,2,2]"]


@pytest.mark.parametrize("mode, np_mode", [(PaddingMode.CONSTANT, "constant"), (PaddingMode.REFLECT, "reflect"),
                                           (PaddingMode.SYMMETRIC, "symmetric")])
def test_pad_matches_numpy(mode, np_mode):
    data = RNG.random((1, 3, 5, 6), dtype=np.float32)
    begin, end = [0, 0, 2, 1], [0, 0, 1, 3]
    out_shape = [1, 3, 8, 10]
    ppp = PrePostProcessor(identity_model(out_shape, layout="NCHW"))
    ppp.input().tensor().set_shape([1, 3, 5, 6])
    ppp.input().preprocess().pad(begin, end, 7.5, mode)
    kwargs = {"constant_values": 7.5} if np_mode == "constant" else {}
    expected = np.pad(data, list(zip(begin, end)), mode=np_mode, **kwargs)
    np.testing.assert_array_equal(infer(ppp.build(), data), expected)


def test_pad_with_one_value_per_channel():
    data = RNG.random((1, 3, 2, 2), dtype=np.float32) + 1
    ppp = PrePostProcessor(identity_model([1, 3, 3, 4], layout="NCHW"))
    ppp.input().tensor().set_shape([1, 3, 2, 2])
    ppp.input().preprocess().pad([0, 0, 1, 1], [0, 0, 0, 1], [1.0, 2.0, 3.0], PaddingMode.CONSTANT)
    expected = np.stack([np.pad(data[0, c], [(1, 0), (1, 1)], constant_values=c + 1.0) for c in range(3)])[None]
    np.testing.assert_array_equal(infer(ppp.build(), data), expected)


def test_bgr_u8_nhwc_pipeline_matches_numpy():
    mean, scale = [123.675, 116.28, 103.53], [58.395, 57.12, 57.375]
    ppp = PrePostProcessor(identity_model([1, 3, 12, 16], layout="NCHW"))
    ppp.input().tensor().set_element_type(qx.Type.u8).set_layout("NHWC").set_color_format(ColorFormat.BGR)
    ppp.input().preprocess().convert_element_type(qx.Type.f32).convert_color(ColorFormat.RGB) \
        .mean(mean).scale(scale)
    built = ppp.build()
    assert str(built.input().get_partial_shape()) == "[1,12,16,3]"
    data = image((1, 12, 16, 3))
    rgb = data[..., ::-1].astype(np.float32)
    expected = ((rgb - np.float32(mean)) / np.float32(scale)).transpose(0, 3, 1, 2)
    out = infer(built, data)
    np.testing.assert_allclose(np.maximum(expected, 0), out, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("steps, reference", [
    (lambda s: s.crop([0, 1, 1, 0], [1, 3, 4, -1]), lambda x: x[:, 1:3, 1:4, :-1]),
    (lambda s: s.convert_layout([0, 3, 1, 2]).convert_layout("NHWC"), lambda x: x),
    (lambda s: s.reverse_channels(), lambda x: x[..., ::-1]),
    (lambda s: s.convert_color(ColorFormat.BGR), lambda x: x[..., 2::-1]),
])
def test_data_movement_steps(steps, reference):
    data = image((1, 4, 5, 4), np.float32)
    expected = reference(data)
    ppp = PrePostProcessor(identity_model(list(expected.shape), layout="NHWC"))
    ppp.input().tensor().set_shape(list(data.shape)).set_color_format(ColorFormat.RGBX)
    steps(ppp.input().preprocess())
    np.testing.assert_array_equal(infer(ppp.build(), data), expected)


def test_postprocessing_converts_type_and_layout():
    model = identity_model([1, 3, 2, 4], layout="NCHW")
    ppp = PrePostProcessor(model)
    ppp.output().model().set_layout("NCHW")
    ppp.output().tensor().set_layout("NHWC").set_element_type(qx.Type.f16)
    ppp.output().postprocess().custom(lambda x: x)
    built = ppp.build()
    assert built.output().get_names() == {"data_out"}
    data = RNG.random((1, 3, 2, 4), dtype=np.float32)
    out = infer(built, data)
    assert out.dtype == np.float16
    np.testing.assert_array_equal(out, data.transpose(0, 2, 3, 1).astype(np.float16))


def test_digits_from_raw_u8_images_match_the_float_path():
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    metrics = json.loads((ROOT / "models" / "digits" / "metrics.json").read_text())
    digits = load_digits()
    _, raw, _, labels = train_test_split(digits.images.astype(np.uint8), digits.target,
                                         test_size=metrics["test_size"], random_state=metrics["seed"],
                                         stratify=digits.target)
    core = qx.Core()
    model = core.read_model(ROOT / "models" / "digits" / "digits.xml")
    ppp = PrePostProcessor(model)
    ppp.input().tensor().set_element_type(qx.Type.u8).set_layout("NHWC").set_shape([-1, 8, 8, 1])
    ppp.input().model().set_layout("NCHW")
    ppp.input().preprocess().convert_element_type(qx.Type.f32).scale(16.0)
    compiled = core.compile_model(ppp.build(), "CPU")
    predictions = compiled([raw[..., None]])[0].argmax(axis=1)
    assert np.mean(predictions == labels) == pytest.approx(metrics["accuracy"])
