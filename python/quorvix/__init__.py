"""Quorvix: read, build, inspect, transform and run neural-network models."""

from quorvix._pyquorvix import (
    AxisSet,
    AxisVector,
    Coordinate,
    CoordinateDiff,
    Dimension,
    DiscreteTypeInfo,
    Layout,
    PartialShape,
    QXAny,
    Shape,
    Strides,
    Symbol,
    Tensor,
    Type,
)
from quorvix._pyquorvix import AttributeVisitor, NodeFactory, get_batch, set_batch
from quorvix import _pyquorvix
from quorvix.model import Model
from quorvix import properties

__version__ = "2026.1.0"
