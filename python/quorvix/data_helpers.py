"""Inference data for the package's runtime classes: Python and numpy values turned into the
tensors a request takes, and `QXDict`, the mapping of results a request returns."""

from collections.abc import Mapping

from quorvix._pyquorvix import ConstOutput, Tensor

# numpy is imported on first use: importing the package loads no Python module it does not need.
_np = None

# Element types whose numpy dtype holds the same values, so data of another dtype is converted.
_VALUE_TYPES = {"boolean", "f16", "f32", "f64", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"}


def _numpy():
    global _np
    if _np is None:
        import numpy

        _np = numpy
    return _np


def _target_dtype(port):
    if port is None:
        return None
    element_type = port.get_element_type()
    return element_type.to_dtype() if element_type.to_string() in _VALUE_TYPES else None


def _tensor_of(value, dtype, share_inputs):
    """A Tensor of the value, its data converted to `dtype` unless that is None."""
    if isinstance(value, Tensor):
        return value
    np = _numpy()
    array = value if isinstance(value, np.ndarray) else np.array(value)
    if dtype is not None and array.dtype != dtype:
        array = array.astype(dtype)
    if share_inputs and _shareable(array):
        return Tensor(array, shared_memory=True)
    return Tensor(array)


def _shareable(array):
    flags = array.flags
    return flags.c_contiguous and flags.writeable and array.dtype.kind not in "SU" and array.dtype.isnative


def to_tensor(value, port=None, share_inputs=False):
    """A Tensor of the value (a Tensor, numpy array, list or scalar), in the port's element type.

    With `share_inputs`, a C-contiguous writeable array already of that type, in native byte order,
    is wrapped without a copy; everything else is copied.
    """
    return _tensor_of(value, None if isinstance(value, Tensor) else _target_dtype(port), share_inputs)


def _input_port(inputs, key):
    """The request's input port that `key` (index, tensor name or port) names, if any."""
    if isinstance(key, ConstOutput):
        return key
    if isinstance(key, int) and 0 <= key < len(inputs):
        return inputs[key]
    if isinstance(key, str):
        return next((port for port in inputs if key in port.get_names()), None)
    return None


class _Inputs:
    """What a request's inputs are, read once: the ports, the dtype data is converted to for
    each, and the index of each tensor name."""

    __slots__ = ("ports", "dtypes", "names")

    def __init__(self, ports):
        self.ports = ports
        self.dtypes = [_target_dtype(port) for port in ports]
        self.names = {}
        for index, port in enumerate(ports):
            for name in port.get_names():
                self.names.setdefault(name, index)

    def dtype_of(self, key):
        """The dtype for the input that `key` names (None: unknown, or no conversion)."""
        if type(key) is int:
            return self.dtypes[key] if 0 <= key < len(self.dtypes) else None
        if type(key) is str:
            index = self.names.get(key)
            return None if index is None else self.dtypes[index]
        return _target_dtype(_input_port(self.ports, key))


def _inputs_of(request):
    # Ports never change for a request, so they are read on its first run only.
    try:
        return request._qx_inputs
    except AttributeError:
        info = _Inputs(request.model_inputs)
        try:
            request._qx_inputs = info
        except AttributeError:  # an object without attributes of its own: read every time
            pass
        return info


def prepare_inputs(request, inputs, share_inputs=False, single=False):
    """The inputs as the bound request takes them: a dict of Tensors, or one Tensor for the only
    input. A dict keeps its keys; a list or tuple gives one value per input, by index; any other
    value (Tensor, array, scalar) is the single input; None sets nothing.

    With `single`, a dict whose one key is index 0 or a tensor name of the only input also gives
    the Tensor alone, which the bound request sets the same way.
    """
    if inputs is None:
        return {}
    info = _inputs_of(request)
    if isinstance(inputs, dict):
        if single and len(inputs) == 1 and len(info.dtypes) == 1:
            key, value = next(iter(inputs.items()))
            if (type(key) is int and key == 0) or (type(key) is str and info.names.get(key) == 0):
                return _tensor_of(value, info.dtypes[0], share_inputs)
        return {key: _tensor_of(value, info.dtype_of(key), share_inputs) for key, value in inputs.items()}
    if isinstance(inputs, (list, tuple)):
        return {index: _tensor_of(value, info.dtype_of(index), share_inputs) for index, value in enumerate(inputs)}
    return _tensor_of(inputs, info.dtypes[0] if len(info.dtypes) == 1 else None, share_inputs)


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
