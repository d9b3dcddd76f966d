import pytest

import quorvix as qx
from quorvix import layout_helpers

from graphs import as_const, parameter


@pytest.mark.parametrize(
    "text, indices",
    [
        ("NCDHW", {"batch": 0, "channels": 1, "depth": 2, "height": 3, "width": 4}),
        ("NHWC", {"batch": 0, "channels": 3, "height": 1, "width": 2}),
        ("...C", {"channels": -1}),
    ],
)
def test_axis_queries(text, indices):
    layout = qx.Layout(text)
    for axis in ("batch", "channels", "depth", "height", "width"):
        has = getattr(layout_helpers, f"has_{axis}")(layout)
        assert has is (axis in indices)
        if has:
            assert getattr(layout_helpers, f"{axis}_idx")(layout=layout) == indices[axis]
        else:
            with pytest.raises(RuntimeError):
                getattr(layout_helpers, f"{axis}_idx")(layout)


def test_port_layout():
    port = parameter(shape=(1, 3, 8, 8)).output(0)
    assert layout_helpers.get_layout(port) == qx.Layout()
    layout_helpers.set_layout(port, qx.Layout("NCHW"))
    assert layout_helpers.get_layout(port=port) == "NCHW"
    assert layout_helpers.get_layout(as_const(port)) == "NCHW"
    with pytest.raises(TypeError):
        layout_helpers.set_layout(as_const(port), qx.Layout("NCHW"))
    layout_helpers.set_layout(port, layout=qx.Layout())
    assert "layout" not in port.rt_info


def test_submodule():
    assert qx._pyquorvix.layout_helpers.__doc__ == "quorvix.layout_helpers"
    assert layout_helpers.get_layout is qx._pyquorvix.layout_helpers.get_layout
