"""The package's Model: a thin wrapper over the bound model that other calls unwrap."""

from quorvix import _pyquorvix


class Model:
    """A graph of operations with its parameters, results, sinks, variables and runtime info.

    Takes the arguments of ``_pyquorvix.Model``; another ``Model`` (of the package or bound)
    gives a second wrapper over the same model. Every other member is the bound model's.
    """

    def __init__(self, *args, **kwargs):
        if len(args) == 1 and not kwargs and isinstance(args[0], Model):
            args = (args[0]._Model__model,)
        if len(args) == 1 and not kwargs and isinstance(args[0], _pyquorvix.Model):
            self.__model = args[0]
        else:
            self.__model = _pyquorvix.Model(*args, **kwargs)

    def __getattr__(self, name):
        # Reached only for names the wrapper lacks; `__model` itself is set in __init__.
        if name == "_Model__model":
            raise AttributeError(name)
        return getattr(self.__model, name)

    def __setattr__(self, name, value):
        if name == "_Model__model":
            object.__setattr__(self, name, value)
        else:
            setattr(self.__model, name, value)

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(dir(self.__model)))

    def __repr__(self):
        return repr(self.__model)

    def clone(self):
        return Model(self.__model.clone())

    def __copy__(self):
        return Model(self.__model)

    def __deepcopy__(self, memo):
        return self.clone()
