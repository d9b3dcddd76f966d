"""ONNX models built with onnx.helper, read through the ONNX front end and run on the CPU device, and
the same models run by onnxruntime: the plumbing every ONNX test shares.

    proto = model([helper.make_node("Relu", ["x"], ["y"])], [value("x", [2, 3])], [value("y")])
    [y] = run(proto, [x])                              # read_model, compile_model on "CPU", infer
    [y] = run_onnxruntime(proto, {"x": x})
    [y] = check_against_onnxruntime(proto, [x])         # both, compared; ours returned

A model is a ModelProto (read from its bytes), the bytes of one, or the path of a file; `run` and
`compile_model` also take a model already read. Feeds are a list in input order or a dict by input
name (index keys for our side only). Floating outputs compare within the tolerance of their type
(op_runner's table) unless a test gives its own; other outputs compare exactly.
"""

import importlib.util
import os
import pathlib

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

import quorvix as qx

from op_runner import DTYPES, TOLERANCE


def elem_type(dtype):
    """The ONNX element type of a numpy dtype."""
    return helper.np_dtype_to_tensor_dtype(np.dtype(dtype))


def value(name, shape=None, type=TensorProto.FLOAT):
    """A graph input or output; a shape of None is of unknown rank, a None or text length unknown."""
    return helper.make_tensor_value_info(name, type, shape)


def value_of(name, array, dynamic=False):
    """A graph input of the array's element type and shape (every length unknown when `dynamic`)."""
    return value(name, [None] * array.ndim if dynamic else list(array.shape), elem_type(array.dtype))


def model(nodes, inputs, outputs, initializers=(), opset=17, domains=(), name="g", **kwargs):
    """A model of one graph, importing the default operator set `opset` (none when None) and each
    of `domains` at version 1; `kwargs` go to helper.make_model (functions, ir_version)."""
    graph = helper.make_graph(nodes, name, inputs, outputs, list(initializers))
    opsets = [helper.make_opsetid("", opset)] if opset is not None else []
    opsets += [helper.make_opsetid(domain, 1) for domain in domains]
    return helper.make_model(graph, opset_imports=opsets, **kwargs)


def node_model(op, inputs, outputs=1, initializers=(), opset=17, name="node", **attributes):
    """A model of one `op` node named `name` over the graph `inputs`, then the `initializers`;
    `outputs` is the number of outputs y0, y1, ... of no declared type, or the output values."""
    if isinstance(outputs, int):
        outputs = [onnx.ValueInfoProto(name=f"y{i}") for i in range(outputs)]
    node = helper.make_node(op, [v.name for v in inputs] + [t.name for t in initializers], [v.name for v in outputs],
                            name=name, **attributes)
    return model([node], inputs, outputs, initializers, opset)


def resize_model(shape, roi=(), scales=None, sizes=None, opset=19, **attributes):
    """A Resize of an input x of `shape` to y by constant `scales` or, when those are None, `sizes`."""
    initializers = [helper.make_tensor("roi", TensorProto.FLOAT, [len(roi)], list(roi))]
    names = ["x", "roi", "", ""]
    if scales is not None:
        initializers.append(helper.make_tensor("scales", TensorProto.FLOAT, [len(scales)], list(scales)))
        names[2] = "scales"
    else:
        initializers.append(helper.make_tensor("sizes", TensorProto.INT64, [len(sizes)], list(sizes)))
        names[3] = "sizes"
    node = helper.make_node("Resize", names, ["y"], **attributes)
    return model([node], [value("x", list(shape))], [value("y")], initializers, opset, name="resize")


def _source(model):
    """What read_model and onnxruntime take: a ModelProto's bytes, or the bytes or path given."""
    return model.SerializeToString() if isinstance(model, onnx.ModelProto) else model


def read_model(model, **kwargs):
    """The model converted by the ONNX front end; `kwargs` go to Core.read_model (config)."""
    return qx.Core().read_model(_source(model), **kwargs)


def compile_model(model):
    """The model compiled for the CPU device; an ONNX model is read first."""
    if isinstance(model, (onnx.ModelProto, bytes, str, os.PathLike)):
        model = read_model(model)
    return qx.Core().compile_model(model, "CPU")


def infer(compiled, feeds):
    """Every output of one new request of `compiled` on `feeds`, in output order."""
    results = compiled.create_infer_request().infer(feeds)
    return [results[output] for output in compiled.outputs]


def run(model, feeds):
    """Every output of the model compiled for the CPU device, run on `feeds`."""
    return infer(compile_model(model), feeds)


def run_onnxruntime(model, feeds):
    """onnxruntime's outputs of the model on its CPU provider; list feeds go to the inputs in order."""
    session = ort.InferenceSession(_source(model), providers=["CPUExecutionProvider"])
    if not isinstance(feeds, dict):
        feeds = {i.name: a for i, a in zip(session.get_inputs(), feeds)}
    return session.run(None, feeds)


def _onnxruntime_products_exact():
    """Whether onnxruntime's 8-bit products are exact on this processor: without VNNI or AMX its
    fast path adds pairs of u8 x s8 products in 16 bits, which saturate once the weights use all
    eight bits (255 x 127 x 2 > 32767)."""
    try:
        flags = set(pathlib.Path("/proc/cpuinfo").read_text().split())
    except OSError:
        return True
    return bool(flags & {"avx512_vnni", "avx_vnni", "amx_int8"})


# Where this is False, tests that take onnxruntime as the oracle of 8-bit products give it weights
# of seven bits (its quantizer's reduce_range), whose pairs of products cannot saturate.
ONNXRUNTIME_PRODUCTS_EXACT = _onnxruntime_products_exact()


def assert_close(ours, theirs, rtol=None, atol=None, compared=None):
    """The outputs (those numbered in `compared`, default all) alike in number, shape and dtype;
    floating ones within (rtol, atol), by default their type's tolerance, others equal."""
    assert len(ours) == len(theirs)
    for index in compared if compared is not None else range(len(ours)):
        got, want = np.asarray(ours[index]), np.asarray(theirs[index])
        assert got.shape == want.shape and got.dtype == want.dtype
        if not np.issubdtype(want.dtype, np.floating):
            np.testing.assert_array_equal(got, want)
        elif rtol is None and atol is None:
            np.testing.assert_allclose(got, want, *TOLERANCE[_type_name(want.dtype)])
        else:
            np.testing.assert_allclose(got, want, rtol=rtol or 0, atol=atol or 0)


def _type_name(dtype):
    """op_runner's name of a numpy dtype ("f32")."""
    return next(name for name, known in DTYPES.items() if np.dtype(known) == dtype)


def check_against_onnxruntime(model, feeds, rtol=None, atol=None, compared=None):
    """Our outputs of the model on `feeds`, checked against onnxruntime's by assert_close."""
    ours = run(model, feeds)
    assert_close(ours, run_onnxruntime(model, feeds), rtol, atol, compared)
    return ours


def _load_node_cases():
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "onnx_node_cases.py"
    spec = importlib.util.spec_from_file_location("onnx_node_cases", script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The runner of the onnx package's node cases, with its exchange of the narrow types with numpy.
node_cases = _load_node_cases()
