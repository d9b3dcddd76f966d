"""The JAX front end's Python classes (the native module pybridge_jax)."""

from quorvix.frontend.jax import pybridge_jax  # noqa: F401
