"""The JAX front end's Python classes (the native module pybridge_jax) and the decoder that
describes a JAX function to it. JaxprDecoder is imported on first use, so the native module
loads without jax installed."""

from quorvix.frontend.jax import pybridge_jax  # noqa: F401

__all__ = ["JaxprDecoder"]


def __getattr__(name):
    if name == "JaxprDecoder":
        from quorvix.frontend.jax.decoder import JaxprDecoder

        return JaxprDecoder
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
