"""Inference data for the package's runtime classes: Python and numpy values turned into the
tensors a request takes, and `QXDict`, the mapping of results a request returns."""

from collections.abc import Mapping

from quorvix._pyquorvix import ConstOutput, Tensor

# numpy is imported on first use: importing the package loads no Python module it does not need.

# Element types whose numpy dtype holds the same values, so data of another dtype is converted.
_VALUE_TYPES = {"boolean", "f16", "f32", "f64", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"}


def _target_dtype(port):
    if port is None:
        return None
    element_type = port.get_element_type()
    return element_type.to_dtype() if element_type.to_string() in _VALUE_TYPES else None


def to_tensor(value, port=None, share_inputs=False):
    """A Tensor of the value (a Tensor, numpy array, list or scalar), in the port's element type.

    With `share_inputs`, a C-contiguous writeable array already of that type is wrapped without a
    copy; everything else is copied.
    """
    if isinstance(value, Tensor):
        return value
    import numpy as np

    array = value if isinstance(value, np.ndarray) else np.array(value)
    dtype = _target_dtype(port)
    if dtype is not None and array.dtype != dtype:
        array = array.astype(dtype)
    shareable = array.flags.c_contiguous and array.flags.writeable and array.dtype.kind not in "SU"
    if share_inputs and shareable:
        return Tensor(array, shared_memory=True)
    return Tensor(array)


def _input_port(inputs, key):
    """The request's input port that `key` (index, tensor name or port) names, if any."""
    if isinstance(key, ConstOutput):
        return key
    if isinstance(key, int) and 0 <= key < len(inputs):
        return inputs[key]
    if isinstance(key, str):
        return next((port for port in inputs if key in port.get_names()), None)
    return None


def prepare_inputs(request, inputs, share_inputs=False):
    """The inputs as the bound request takes them: a dict of Tensors, or one Tensor for the only
    input. A dict keeps its keys; a list or tuple gives one value per input, by index; any other
    value (Tensor, array, scalar) is the single input; None sets nothing."""
    if inputs is None:
        return {}
    ports = request.model_inputs
    if isinstance(inputs, dict):
        return {key: to_tensor(value, _input_port(ports, key), share_inputs) for key, value in inputs.items()}
    if isinstance(inputs, (list, tuple)):
        return {index: to_tensor(value, _input_port(ports, index), share_inputs) for index, value in enumerate(inputs)}
    return to_tensor(inputs, ports[0] if len(ports) == 1 else None, share_inputs)


class QXDict(Mapping):
    """Results of an inference: numpy arrays keyed by output port (`ConstOutput`), in output order.

    Besides its ports, a result is found by its output index (``results[0]``) and by any of its
    tensor names (``results["prob"]``); another port with such a name (an output of the source
    model) finds it too.
    """

    def __init__(self, results):
        self._dict = dict(results)
        self._ports = list(self._dict)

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
