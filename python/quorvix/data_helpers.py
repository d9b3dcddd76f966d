"""`QXDict`, the mapping of results that the package's inference calls return. Inputs are turned
into tensors by the bound module itself (numpy arrays, lists, scalars and Tensors alike)."""

from collections.abc import Mapping


class QXDict(Mapping):
    """Results of an inference: numpy arrays keyed by output port (`ConstOutput`), in output order.

    Besides its ports, a result is found by its output index (``results[0]``) and by any of its
    tensor names (``results["prob"]``); another port with such a name (an output of the source
    model) finds it too.
    """

    def __init__(self, results):
        self._dict = dict(results)

    @classmethod
    def _take(cls, results):
        """A QXDict over `results`, a new dict nobody else holds (no copy is made)."""
        self = cls.__new__(cls)
        self._dict = results
        return self

    def __getattr__(self, name):
        # The ports in order, listed when first needed: most results are read by index or name
        # a few times, or not at all.
        if name == "_ports" and "_dict" in self.__dict__:
            self._ports = list(self._dict)
            return self._ports
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def _port_named(self, name):
        for port in self._ports:
            if name in port.get_names():
                return port
        raise KeyError(name)

    def _port_of(self, key):
        if hasattr(type(key), "__index__") and not isinstance(key, bool):  # int, numpy integers
            return self._ports[key]
        if isinstance(key, str):
            return self._port_named(key)
        if key in self._dict:
            return key
        names = key.get_names() if hasattr(key, "get_names") else ()
        for port in self._ports:
            if names & port.get_names():
                return port
        raise KeyError(key)

    def __getitem__(self, key):
        return self._dict[self._port_of(key)]

    def __contains__(self, key):
        try:
            self._port_of(key)
        except (KeyError, IndexError):
            return False
        return True

    def __iter__(self):
        return iter(self._ports)

    def __len__(self):
        return len(self._ports)

    def __repr__(self):
        return f"<{type(self).__name__}: {self._dict!r}>"

    def names(self):
        """The tensor names of each output, in output order."""
        return tuple(port.get_names() for port in self._ports)

    def to_dict(self):
        """A plain dict of the results keyed by port."""
        return dict(self._dict)

    def to_tuple(self):
        """The result arrays in output order."""
        return tuple(self._dict.values())
