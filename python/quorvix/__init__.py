"""Quorvix: read, build, inspect, transform and run neural-network models."""

import sys as _sys

from quorvix import _blas_kernels

_blas_kernels.choose()  # before the native library loads the BLAS

from quorvix._pyquorvix import (
    AxisSet,
    AxisVector,
    ConstOutput,
    Coordinate,
    CoordinateDiff,
    DescriptorTensor,
    Dimension,
    DiscreteTypeInfo,
    Extension,
    Input,
    Layout,
    Node,
    Op,
    OpExtension,
    Output,
    PartialShape,
    ProfilingInfo,
    QXAny,
    RemoteContext,
    RemoteTensor,
    RTMap,
    Shape,
    Strides,
    Symbol,
    Tensor,
    TensorVector,
    Type,
    VAContext,
    VariableState,
    VASurfaceTensor,
    Version,
    get_version,
    save_model,
    serialize,
    shutdown,
)
from quorvix._pyquorvix import AttributeVisitor, NodeFactory, get_batch, set_batch
from quorvix import _pyquorvix
from quorvix._pyquorvix import _offline_transformations

# The offline passes are a submodule of the native module; registering it under the package lets
# `import quorvix._offline_transformations` find the same module object.
_sys.modules[f"{__name__}._offline_transformations"] = _offline_transformations
from quorvix._pyquorvix import experimental
from quorvix import layout_helpers
from quorvix import op
from quorvix import preprocess
from quorvix.model import Model
from quorvix import properties
from quorvix.data_helpers import QXDict
from quorvix.runtime import AsyncInferQueue, CompiledModel, Core, InferRequest, compile_model
from quorvix import utils

__version__ = "2026.1.0"
