"""Model import: the front-end manager, front ends, input models, places and their failures, the
node context that conversion functions receive and the extensions a front end accepts.

The manager and front ends of this package hand out package `Model` objects; everything else is
the bound classes as they are.
"""

from quorvix import _pyquorvix
from quorvix._pyquorvix import (
    ConversionExtension,
    DecoderTransformationExtension,
    GeneralFailure,
    InitializationFailure,
    InputModel,
    NodeContext,
    NotImplementedFailure,
    OpConversionFailure,
    OpValidationFailure,
    Place,
    ProgressReporterExtension,
    TelemetryExtension,
)
from quorvix._pyquorvix.frontend import OpExtension
from quorvix.model import Model


def _wrapped(model):
    return Model(model) if isinstance(model, _pyquorvix.Model) else model


class FrontEnd(_pyquorvix.FrontEnd):
    """A front end whose conversions return package `Model` objects."""

    def convert(self, model):
        return _wrapped(super().convert(model))

    def convert_partially(self, model):
        return _wrapped(super().convert_partially(model))

    def decode(self, model):
        return _wrapped(super().decode(model))


class FrontEndManager(_pyquorvix.FrontEndManager):
    """A manager whose front ends are this package's `FrontEnd`."""

    def load_by_framework(self, framework):
        front_end = super().load_by_framework(framework)
        return None if front_end is None else FrontEnd(front_end)

    def load_by_model(self, model):
        front_end = super().load_by_model(model)
        return None if front_end is None else FrontEnd(front_end)


__all__ = [
    "ConversionExtension",
    "DecoderTransformationExtension",
    "FrontEnd",
    "FrontEndManager",
    "GeneralFailure",
    "InitializationFailure",
    "InputModel",
    "NodeContext",
    "NotImplementedFailure",
    "OpConversionFailure",
    "OpExtension",
    "OpValidationFailure",
    "Place",
    "ProgressReporterExtension",
    "TelemetryExtension",
]
