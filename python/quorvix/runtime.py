"""The runtime as the package offers it: the bound Core, CompiledModel, InferRequest and
AsyncInferQueue, taking the package's Model and numpy data and returning Models and QXDict
results."""

from quorvix import _pyquorvix
from quorvix.data_helpers import QXDict
from quorvix.model import Model


def _unwrap(model):
    return model._Model__model if isinstance(model, Model) else model


class InferRequest(_pyquorvix.InferRequest):
    """An inference request of a compiled model.

    Inputs are a dict keyed by input index, tensor name or port; a list or tuple with one value
    per input; or one value for the only input; None sets nothing. A value is a Tensor, a numpy
    array, a list or a scalar; data of another dtype than the input's is converted to it."""

    @_pyquorvix.InferRequest._plain_calls_in_binding
    def infer(self, inputs=None, share_inputs=False, share_outputs=False, *, decode_strings=True):
        """Runs the model on `inputs` and returns its results as a QXDict. `share_inputs` wraps
        suitable arrays (C-contiguous, writeable, native byte order, of the input's dtype) without
        a copy; `share_outputs` returns views of the output tensors, which the next run
        overwrites."""
        return self._infer(inputs, share_inputs, share_outputs, decode_strings)  # a QXDict

    def start_async(self, inputs=None, userdata=None, share_inputs=False):
        """Starts the model on `inputs` and returns at once; `userdata` goes to the callback."""
        self._start_async(inputs, userdata, share_inputs)

    def get_compiled_model(self):
        return CompiledModel(super().get_compiled_model())

    @property
    def results(self):
        """The outputs of the last run, copied, as a QXDict."""
        return QXDict._take(super().results)


class CompiledModel(_pyquorvix.CompiledModel):
    """A model compiled for a device. Calling it runs inference on a request it keeps; calls
    from several threads at once each take a request of their own from a small pool."""

    def __init__(self, other):
        super().__init__(other)
        self._idle_requests = []  # list.pop and list.append are atomic under the GIL

    def create_infer_request(self):
        return InferRequest(super().create_infer_request())

    def get_runtime_model(self):
        return Model(super().get_runtime_model())

    def infer_new_request(self, inputs=None):
        """Runs `inputs` on a new request and returns its results."""
        return self.create_infer_request().infer(inputs)

    def __call__(self, inputs=None, share_inputs=False, share_outputs=False, *, decode_strings=True):
        # The last request given back is taken first, so one thread keeps using one request.
        try:
            request = self._idle_requests.pop()
        except IndexError:
            request = self.create_infer_request()
        try:
            return request.infer(
                inputs, share_inputs=share_inputs, share_outputs=share_outputs, decode_strings=decode_strings
            )
        finally:
            self._idle_requests.append(request)


class AsyncInferQueue(_pyquorvix.AsyncInferQueue):
    """A pool of requests of one compiled model, run asynchronously. Inputs may be numpy arrays,
    lists or scalars; the requests it hands out (indexing, iteration, the callback's first
    argument) are the package's InferRequest."""

    @_pyquorvix.AsyncInferQueue._plain_calls_in_binding
    def start_async(self, inputs=None, userdata=None, share_inputs=False):
        """Starts `inputs` (as `InferRequest.infer` takes them) on the next idle request, waiting
        for one with the GIL released; `userdata` goes to the callback."""
        self._start_async(inputs, userdata, share_inputs)

    def set_callback(self, callback):
        """Calls `callback(request, userdata)` after every successful run of the pool."""
        if callable(callback):
            super()._set_callback(callback, InferRequest)
        else:
            super().set_callback(callback)  # refused by the binding, with its own TypeError

    def __getitem__(self, i):
        return InferRequest(super().__getitem__(i))

    def __iter__(self):
        return (InferRequest(request) for request in super().__iter__())


class Core(_pyquorvix.Core):
    """The runtime: reads models, compiles them for devices and imports exported ones."""

    def read_model(self, *args, **kwargs):
        return Model(super().read_model(*args, **kwargs))

    def compile_model(self, model, device_name=None, config=None, *, weights=None):
        """Compiles a Model (or a model file path) for `device_name` (None: chosen by AUTO).

        With `weights` (bytes, or None for none), `model` is the IR text in memory.
        """
        config = {} if config is None else config
        if weights is not None:
            compiled = super().compile_model(model, weights, device_name or "AUTO", config)
        elif device_name is None:
            compiled = super().compile_model(_unwrap(model), config)
        else:
            compiled = super().compile_model(_unwrap(model), device_name, config)
        return CompiledModel(compiled)

    def query_model(self, model, device_name, config=None):
        return super().query_model(_unwrap(model), device_name, {} if config is None else config)

    def import_model(self, model_stream, device_name, config=None):
        return CompiledModel(super().import_model(model_stream, device_name, {} if config is None else config))


def compile_model(model, device_name="AUTO", config=None):
    """Compiles a Model or a model file on a new Core."""
    return Core().compile_model(model, device_name, config)
