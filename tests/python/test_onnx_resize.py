"""Resize modes of the ONNX front end against onnxruntime on images large enough for the CPU
device's resize kernel, channel-last views included."""

import numpy as np
import pytest

import onnx_runner as ox

RNG = np.random.default_rng(5)


CASES = {
    "antialias linear": dict(scales=[1, 1, 0.37, 0.6], mode="linear", antialias=1),
    "antialias cubic sizes": dict(sizes=[1, 3, 13, 20], mode="cubic", antialias=1),
    "antialias cubic excluded": dict(sizes=[1, 3, 13, 20], mode="cubic", antialias=1, exclude_outside=1),
    "cubic excluded up": dict(scales=[1, 1, 1.7, 2.2], mode="cubic", exclude_outside=1, cubic_coeff_a=-0.5),
    "cubic excluded down": dict(scales=[1, 1, 0.6, 0.45], mode="cubic", exclude_outside=1),
    "not_larger": dict(sizes=[60, 90], axes=[2, 3], mode="linear", keep_aspect_ratio_policy="not_larger"),
    "not_smaller": dict(sizes=[60, 90], axes=[2, 3], mode="nearest", keep_aspect_ratio_policy="not_smaller"),
    "half_pixel_symmetric": dict(scales=[1, 1, 1.37, 0.71], mode="linear",
                                 coordinate_transformation_mode="half_pixel_symmetric"),
    "crop and resize": dict(roi=[0, 0, 0.1, 0.25, 1, 1, 0.8, 0.9], sizes=[1, 3, 50, 20], mode="linear",
                            coordinate_transformation_mode="tf_crop_and_resize"),
    "crop past the edge": dict(roi=[-0.2, 0.3, 1.3, 0.6], axes=[3, 2], sizes=[17, 25], mode="cubic",
                               coordinate_transformation_mode="tf_crop_and_resize", extrapolation_value=-3.5),
}


@pytest.mark.parametrize("case", CASES)
def test_resize_matches_onnxruntime(case):
    x = RNG.standard_normal((1, 3, 31, 43)).astype(np.float32)
    ox.check_against_onnxruntime(ox.resize_model(x.shape, **CASES[case]), [x], rtol=1e-4, atol=1e-4)
