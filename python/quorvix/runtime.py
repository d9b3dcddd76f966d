"""The runtime as the package offers it: the bound Core, CompiledModel, InferRequest and
AsyncInferQueue, taking the package's Model and numpy data and returning Models and QXDict
results."""

from types import SimpleNamespace

from quorvix import _pyquorvix
from quorvix.data_helpers import QXDict, prepare_inputs
from quorvix.model import Model


def _unwrap(model):
    return model._Model__model if isinstance(model, Model) else model


class InferRequest(_pyquorvix.InferRequest):
    """An inference request of a compiled model; inputs may be numpy arrays, lists or scalars."""

    def infer(self, inputs=None, share_inputs=False, share_outputs=False, *, decode_strings=True):
        """Runs the model on `inputs` (see `quorvix.data_helpers.prepare_inputs`) and returns its
        results as a QXDict. `share_inputs` wraps suitable arrays without a copy; `share_outputs`
        returns views of the output tensors, which the next run overwrites."""
        # One array for the only input goes over in one call; anything else is converted here.
        results = self._infer_single(inputs, share_inputs, share_outputs, decode_strings)
        if results is None:
            data = prepare_inputs(self, inputs, share_inputs, single=True)
            results = super().infer(data, share_outputs, decode_strings)
        return QXDict._take(results)

    def start_async(self, inputs=None, userdata=None, share_inputs=False):
        """Starts the model on `inputs` and returns at once; `userdata` goes to the callback."""
        super().start_async(prepare_inputs(self, inputs, share_inputs), userdata)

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

    def __init__(self, model, jobs=0):
        super().__init__(model, jobs)
        self._ports = SimpleNamespace(model_inputs=model.inputs)

    def start_async(self, inputs=None, userdata=None, share_inputs=False):
        """Starts `inputs` (see `quorvix.data_helpers.prepare_inputs`) on the next idle request,
        waiting for one with the GIL released; `userdata` goes to the callback."""
        super().start_async(prepare_inputs(self._ports, inputs, share_inputs, single=True), userdata)

    def set_callback(self, callback):
        """Calls `callback(request, userdata)` after every successful run of the pool."""
        if callable(callback):
            super().set_callback(lambda request, userdata: callback(InferRequest(request), userdata))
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
