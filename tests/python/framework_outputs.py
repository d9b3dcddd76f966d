"""The comparison every framework front-end test makes: our outputs against the framework's own.

    assert_outputs_close(compiled(arrays), framework_outputs, rtol=1e-4)

Random weights give outputs of any scale, so each output is compared within `rtol` of the largest
value the framework gives for it (absolute) as well as relatively; the element types must match.
"""

import numpy as np


def assert_outputs_close(got, expected, rtol, check_dtype=True):
    """Each of `got` close to the same-placed one of `expected` (array-likes), as many of each."""
    assert len(got) == len(expected)
    for i, want in enumerate(expected):
        ours, want = got[i], np.asarray(want)  # got may be a request's results, indexed by position
        scale = max(float(np.abs(want).max()), 1e-30) if want.size and want.dtype != np.bool_ else 1.0
        np.testing.assert_allclose(ours, want, rtol=rtol, atol=rtol * scale)
        if check_dtype:
            assert ours.dtype == want.dtype
