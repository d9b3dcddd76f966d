"""Copies the public names of a native properties submodule into a package module."""

from types import ModuleType


def reexport(native, namespace):
    """Puts every public name of `native` except its nested submodules into `namespace`.

    Returns the names, for `__all__`. Nested submodules are left to the package's own modules,
    so that `import quorvix.properties.hint` and `quorvix.properties.hint` give one module.
    """
    names = [
        name
        for name, value in vars(native).items()
        if not name.startswith("_") and not isinstance(value, ModuleType)
    ]
    namespace.update((name, getattr(native, name)) for name in names)
    return names
