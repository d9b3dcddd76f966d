"""Quorvix: read, build, inspect, transform and run neural-network models."""

from quorvix._pyquorvix import (
    AxisSet,
    AxisVector,
    ConstOutput,
    Coordinate,
    CoordinateDiff,
    DescriptorTensor,
    Dimension,
    DiscreteTypeInfo,
    Input,
    Layout,
    Node,
    Output,
    PartialShape,
    QXAny,
    RTMap,
    Shape,
    Strides,
    Symbol,
    Tensor,
    TensorVector,
    Type,
    get_version,
    save_model,
    serialize,
    shutdown,
)
from quorvix._pyquorvix import AttributeVisitor, NodeFactory, get_batch, set_batch
from quorvix import _pyquorvix
from quorvix import layout_helpers
from quorvix.model import Model
from quorvix import properties
from quorvix import utils

__version__ = "2026.1.0"
