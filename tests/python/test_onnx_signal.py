"""DFT and STFT through the ONNX front end, beyond the onnx package's node cases: numpy.fft as the truth
for real and complex signals, one-sided spectra, inverses, transform lengths that truncate or pad,
other axes; and the nodes that cannot be converted, refused by name."""

import numpy as np
import pytest
from onnx import helper, numpy_helper

import onnx_runner as ox

RNG = np.random.default_rng(5)


def parts(z):
    """A complex array as [..., 2] of real and imaginary parts."""
    return np.stack([z.real, z.imag], -1)


def dft_model(x, opset, length=None, axis=None, name="the_dft", **attrs):
    """A DFT of input x with constant dft_length and axis (as an input from operator set 20 on)."""
    constants = []
    if length is not None or (axis is not None and opset >= 20):  # an empty length: the default
        constants.append(numpy_helper.from_array(np.array(length if length is not None else [], np.int64), "length"))
    if axis is not None and opset >= 20:
        constants.append(numpy_helper.from_array(np.array(axis, np.int64), "axis"))
    elif axis is not None:
        attrs["axis"] = axis
    return ox.node_model("DFT", [ox.value_of("x", x)], 1, constants, opset=opset, name=name, **attrs)


# (signal [..., N, 1 or 2], opset, dft_length, axis, inverse, onesided, numpy's truth along that axis)
DFT_CASES = [
    ((2, 8, 1), 17, None, 1, 0, 0, lambda z, n, a: np.fft.fft(z, n, a)),
    ((2, 7, 2), 20, None, -2, 0, 0, lambda z, n, a: np.fft.fft(z, n, a)),
    ((3, 9, 1), 20, None, 1, 0, 1, lambda z, n, a: np.fft.rfft(z.real, n, a)),
    ((2, 6, 2), 17, None, 1, 1, 0, lambda z, n, a: np.fft.ifft(z, n, a)),
    ((2, 5, 2), 20, 8, 1, 1, 1, lambda z, n, a: np.fft.irfft(z, n, a)),
    ((2, 10, 2), 17, 6, 1, 0, 0, lambda z, n, a: np.fft.fft(z, n, a)),    # shorter: truncates
    ((2, 5, 1), 20, 12, -2, 0, 1, lambda z, n, a: np.fft.rfft(z.real, n, a)),  # longer: pads
    ((4, 6, 3, 2), 20, None, 1, 0, 0, lambda z, n, a: np.fft.fft(z, n, a)),  # axis not last
    ((5, 3, 4, 1), 17, 7, 0, 1, 0, lambda z, n, a: np.fft.ifft(z, n, a)),
]


@pytest.mark.parametrize("shape, opset, length, axis, inverse, onesided, truth", DFT_CASES)
def test_dft_matches_numpy(shape, opset, length, axis, inverse, onesided, truth):
    x = RNG.standard_normal(shape).astype(np.float32)
    z = x[..., 0] + 1j * x[..., 1] if shape[-1] == 2 else x[..., 0].astype(complex)
    (y,) = ox.run(dft_model(x, opset, length, axis, inverse=inverse, onesided=onesided), [x])
    want = truth(z, length, axis + len(shape) if axis < 0 else axis)
    want = want[..., None] if np.isrealobj(want) else parts(want)
    np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("frame_length, window, onesided, step", [
    (16, None, 1, 4),
    (None, np.hanning(10), 0, 3),
    (8, np.hamming(8), 1, 8),
])
def test_stft_matches_numpy(frame_length, window, onesided, step):
    x = RNG.standard_normal((2, 40, 1)).astype(np.float32)
    inputs, constants = [ox.value_of("x", x)], [numpy_helper.from_array(np.array(step, np.int64), "step")]
    feeds = [x]
    if window is not None:
        window = window.astype(np.float32)
        inputs.append(ox.value_of("window", window))
        feeds.append(window)
    node_inputs = ["x", "step", "window" if window is not None else ""]
    if frame_length is not None:
        constants.append(numpy_helper.from_array(np.array(frame_length, np.int64), "frame_length"))
        node_inputs.append("frame_length")
    frame = frame_length or len(window)
    node = helper.make_node("STFT", node_inputs, ["y"], name="the_stft", onesided=onesided)
    (y,) = ox.run(ox.model([node], inputs, [ox.value("y")], constants), feeds)
    starts = range(0, 40 - frame + 1, step)
    frames = np.stack([x[:, s:s + frame, 0] for s in starts], 1) * (1 if window is None else window)
    want = np.fft.rfft(frames, axis=-1) if onesided else np.fft.fft(frames, axis=-1)
    np.testing.assert_allclose(y, parts(want), rtol=1e-4, atol=1e-4)


def test_dft_and_stft_refusals():
    x = np.zeros((2, 8, 1), np.float32)
    dynamic = ox.node_model("DFT", [ox.value_of("x", x, dynamic=True)], 1, opset=20, name="the_dft")
    length_input = ox.node_model("DFT", [ox.value_of("x", x), ox.value("length", [], 7)], 1, opset=20, name="the_dft")
    axis_input = ox.model([helper.make_node("DFT", ["x", "", "axis"], ["y"], name="the_dft")],
                          [ox.value_of("x", x), ox.value("axis", [], 7)], [ox.value("y")], opset=20)
    last_axis = dft_model(x, 17, axis=2)
    window = np.ones(6, np.float32)
    stft = ox.model([helper.make_node("STFT", ["x", "step", "window", "frame_length"], ["y"], name="the_stft")],
                    [ox.value_of("x", x), ox.value_of("window", window)], [ox.value("y")],
                    [numpy_helper.from_array(np.array(2, np.int64), "step"),
                     numpy_helper.from_array(np.array(4, np.int64), "frame_length")])
    for proto, name, text in [
        (dynamic, "the_dft", "signal length along the axis must be known"),
        (length_input, "the_dft", "dft_length must be a constant"),
        (axis_input, "the_dft", "axis must be a constant"),
        (last_axis, "the_dft", "not the last one"),
        (stft, "the_stft", "the window holds 6 values for frames of 4"),
    ]:
        with pytest.raises(Exception, match=name) as error:
            ox.read_model(proto)
        assert text in str(error.value)
