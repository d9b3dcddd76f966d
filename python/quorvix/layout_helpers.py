"""Layout queries, and the layout of a model's output ports."""

from quorvix._pyquorvix import layout_helpers as _native

batch_idx = _native.batch_idx
channels_idx = _native.channels_idx
depth_idx = _native.depth_idx
get_layout = _native.get_layout
has_batch = _native.has_batch
has_channels = _native.has_channels
has_depth = _native.has_depth
has_height = _native.has_height
has_width = _native.has_width
height_idx = _native.height_idx
set_layout = _native.set_layout
width_idx = _native.width_idx
