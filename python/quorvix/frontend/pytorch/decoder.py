"""TorchModuleDecoder: a PyTorch module described to the PyTorch front end.

The module is captured with torch.export (see docs/pytorch-frontend.md). An in-place operation
becomes its plain form whose result later readers of the written tensor read; a graph where an
in-place operation writes through a view (or into an input) is functionalized first. The graph decoder reports the
user inputs, visits one decoder per operation and reports the flattened outputs. Every value of
the graph has an integer id: each graph node gets one id per tensor it produces, and every
literal argument (number, list of numbers, dtype) becomes a constant node of its own, visited
before the operation that reads it. A list whose elements are graph values (the tensors of `cat`,
the sizes of `view` that depend on the input's shape) becomes a `prim::ListConstruct` node.
torch.cond and torch.while_loop become `prim::If` and `prim::Loop` nodes whose sub-graph decoders
describe the branches and the body (see `_add_cond`, `_add_while_loop`); ids are shared by every
graph, so a body reads values of the enclosing graph by their ids.

Operation decoders give their inputs in the order of the operation's schema, keyword arguments
included, so a translator reads argument k at input k. `None` (and arguments that do not matter
for inference: devices, layouts, memory formats) are reported through `input_is_none`.
"""

import itertools
import operator

import numpy as np
import torch

from quorvix import _pyquorvix
from quorvix.frontend.pytorch.capture import _Capture, written
from quorvix.frontend.pytorch.pybridge_torch import _FrontEndPytorchDecoder
from quorvix.op import Constant

_Type = _pyquorvix.Type
_QXAny = _pyquorvix.QXAny

# torch's own scalar type numbering: translators read dtype arguments as these codes.
_DTYPE_CODES = {
    torch.uint8: 0, torch.int8: 1, torch.int16: 2, torch.int32: 3, torch.int64: 4, torch.float16: 5,
    torch.float32: 6, torch.float64: 7, torch.bool: 11, torch.bfloat16: 15,
}
_ELEMENT_TYPES = {
    torch.uint8: _Type.u8, torch.int8: _Type.i8, torch.int16: _Type.i16, torch.int32: _Type.i32,
    torch.int64: _Type.i64, torch.float16: _Type.f16, torch.float32: _Type.f32, torch.float64: _Type.f64,
    torch.bool: _Type.boolean, torch.bfloat16: _Type.bf16,
}
# Python operators on sizes that the exported graph calls directly.
_OPERATOR_NAMES = {
    operator.add: "aten::add", operator.sub: "aten::sub", operator.mul: "aten::mul",
    operator.floordiv: "aten::floordiv", operator.truediv: "aten::div", operator.neg: "aten::neg",
    operator.mod: "aten::remainder", operator.eq: "aten::eq", operator.ne: "aten::ne", operator.lt: "aten::lt",
    operator.le: "aten::le", operator.gt: "aten::gt", operator.ge: "aten::ge",
}
_IGNORED_ARGUMENTS = (torch.device, torch.layout, torch.memory_format)
# Checks torch.export adds about the captured shapes; they compute nothing.
_CAPTURE_CHECKS = {
    "aten::_assert_tensor_metadata", "aten::_assert_scalar", "aten::_assert_async", "aten::sym_constrain_range",
    "aten::sym_constrain_range_for_size",
}


def _op_type(node):
    """The operation's name; an in-place operation ("aten::relu_") is named like its plain form."""
    if node.target in _OPERATOR_NAMES:
        return _OPERATOR_NAMES[node.target]
    schema = getattr(node.target, "_schema", None)
    if schema is None:
        return str(node.target)
    name = schema.name
    if written(node) is not None and name.endswith("_") and not name.endswith("__"):
        name = name[:-1]
    return name


def _arguments(node):
    """The node's arguments in schema order, keyword arguments included."""
    schema = getattr(node.target, "_schema", None)
    if schema is None:
        return list(node.args)
    values = []
    for i, arg in enumerate(schema.arguments):
        if i < len(node.args):
            values.append(node.args[i])
        elif arg.name in node.kwargs:
            values.append(node.kwargs[arg.name])
        else:
            values.append(arg.default_value if arg.has_default_value() else None)
    return values


def _constant_output(value):
    if isinstance(value, torch.Tensor):
        tensor = value.detach().cpu()
        if tensor.dtype == torch.bfloat16:
            tensor = tensor.float()
        array = np.ascontiguousarray(tensor.numpy())
    elif isinstance(value, bool) or (isinstance(value, (list, tuple)) and value and
                                     all(isinstance(v, bool) for v in value)):
        array = np.array(value, dtype=np.bool_)
    elif isinstance(value, int) or (isinstance(value, (list, tuple)) and
                                    all(isinstance(v, int) for v in value)):
        array = np.array(value, dtype=np.int64)
    else:
        array = np.array(value, dtype=np.float64)
    return Constant(array).output(0)


class _NodeDecoder(_FrontEndPytorchDecoder):
    """One operation, or one constant, of the exported graph."""

    def __init__(self, op_type, inputs, outputs, none_inputs=(), attributes=None, constant=None, name="",
                 subgraphs=()):
        super().__init__()
        self._subgraphs = list(subgraphs)
        self._op_type = op_type
        self._inputs = list(inputs)
        self._outputs = list(outputs)
        self._none = set(none_inputs)
        self._attributes = attributes or {}
        self._constant = constant
        self._name = name

    def get_op_type(self):
        return self._op_type

    def get_schema(self):
        return ""

    def inputs(self):
        return self._inputs

    def input_is_none(self, index):
        return index in self._none

    def outputs(self):
        return self._outputs

    def num_of_outputs(self):
        return len(self._outputs)

    def output(self, index):
        return self._outputs[index]

    def get_output_debug_name(self, index):
        return self._name

    def as_constant(self):
        return [_constant_output(self._constant)]

    def get_attribute(self, name):
        return _QXAny(self._attributes.get(name))

    def mark_node(self, node):
        return node

    def may_produce_alias(self, in_index, out_index):
        return False

    def has_converter(self):
        return False

    def get_subgraph_size(self):
        return len(self._subgraphs)

    def get_subgraph_decoder(self, index):
        return self._subgraphs[index]

    def decoder_type_name(self):
        return "fx"


class _GraphDecoder(_FrontEndPytorchDecoder):
    """A graph: the ids of its inputs and outputs and the decoders of its nodes in order."""

    def __init__(self, inputs=(), nodes=(), outputs=()):
        super().__init__()
        self._inputs = list(inputs)
        self._nodes = list(nodes)
        self._outputs = list(outputs)

    def get_op_type(self):
        return "graph"

    def inputs(self):
        return self._inputs

    def outputs(self):
        return self._outputs

    def visit_subgraph(self, visitor):
        for decoder in self._nodes:
            visitor(decoder)

    def get_subgraph_size(self):
        return len(self._nodes)

    def decoder_type_name(self):
        return "fx"


class TorchModuleDecoder(_GraphDecoder):
    """The graph of `module` called with `example_input` (a tensor, a tuple of tensors or a dict of
    keyword tensors). By default the first dimension of every tensor input, the second of integer
    and boolean inputs (token sequences) and every dimension of size 1 are left open;
    `input_shapes` (one shape per tensor input, in order) chooses instead: -1 leaves a size open,
    any other value must be the example's. An input says a size is open only where the captured
    graph computes the module's result at another size too (see docs/pytorch-frontend.md)."""

    def __init__(self, module, example_input=None, input_shapes=None):
        super().__init__()
        if example_input is None:
            raise ValueError("TorchModuleDecoder needs an example_input to capture the module's graph")
        capture = _Capture(module, example_input, input_shapes)
        self._program = capture.program
        self._output_names = capture.output_names
        self._ids = itertools.count()
        self._values = {}  # graph node -> its id, or the list of ids of its tensors
        self._module = self._program.graph_module  # the graph module being walked
        self._input_meta = []
        self._build(capture.input_shapes)

    def _new_value(self, value, users_name=""):
        """The id of an argument value, adding constant or list nodes for literals."""
        if isinstance(value, torch.fx.Node):
            return self._values[value]
        if isinstance(value, (list, tuple)) and any(isinstance(v, torch.fx.Node) for v in value):
            elements = [0 if v is None else self._new_value(v) for v in value]
            none = [i for i, v in enumerate(value) if v is None]
            out = next(self._ids)
            self._nodes.append(_NodeDecoder("prim::ListConstruct", elements, [out], none))
            return out
        if isinstance(value, torch.dtype):
            value = _DTYPE_CODES.get(value, -1)  # -1: a type the front end names as unsupported
        out = next(self._ids)
        self._nodes.append(_NodeDecoder("prim::Constant", [], [out], constant=value, name=users_name))
        return out

    def _build(self, input_shapes):
        program = self._program
        kinds = {spec.arg.name: spec for spec in program.graph_signature.input_specs}
        shapes = iter(input_shapes)
        for node in program.graph.nodes:
            if node.op == "placeholder":
                spec = kinds[node.name]
                if spec.kind == torch.export.graph_signature.InputKind.USER_INPUT:
                    value = next(self._ids)
                    self._values[node] = value
                    self._inputs.append(value)
                    self._input_meta.append((node.name, _ELEMENT_TYPES[node.meta["val"].dtype], next(shapes)))
                else:
                    self._values[node] = self._new_value(self._lifted(spec), node.name)
            elif node.op == "call_function":
                self._add_operation(node)
            elif node.op == "output":
                self._outputs = self._output_ids(node)

    def _output_ids(self, node):
        return [self._values[v] for v in torch.utils._pytree.tree_leaves(node.args[0]) if isinstance(v, torch.fx.Node)]

    def _walk(self, module, inputs, nodes):
        """Adds the operations of a sub-graph module to `nodes`, its placeholders reading the ids
        `inputs`; returns the ids of its outputs. Nested sub-graphs are attributes of `module`."""
        saved = self._module, self._nodes
        self._module, self._nodes = module, nodes
        try:
            placeholders = [n for n in module.graph.nodes if n.op == "placeholder"]
            self._values.update(zip(placeholders, inputs))
            for node in module.graph.nodes:
                if node.op == "call_function":
                    self._add_operation(node)
                elif node.op == "output":
                    return self._output_ids(node)
        finally:
            self._module, self._nodes = saved
        return []

    def _add_cond(self, node):
        """torch.cond: a prim::If whose branches read the operands from the enclosing graph."""
        predicate, true_graph, false_graph, operands = node.args[:4]
        operands = [self._new_value(v) for v in operands]
        branches = []
        for graph in (true_graph, false_graph):
            nodes = []
            outputs = self._walk(getattr(self._module, graph.target), operands, nodes)
            branches.append(_GraphDecoder([], nodes, outputs))
        self._add_control(node, "prim::If", [self._new_value(predicate)], [], branches)

    def _add_while_loop(self, node):
        """torch.while_loop: a prim::Loop without a trip count whose first condition is computed
        before it and whose body ends by computing the next one."""
        cond_graph, body_graph, carried, additional = node.args[:4]
        cond_graph, body_graph = getattr(self._module, cond_graph.target), getattr(self._module, body_graph.target)
        carried = [self._new_value(v) for v in carried]
        additional = [self._new_value(v) for v in additional]
        first = self._walk(cond_graph, carried + additional, self._nodes)
        body_inputs = [next(self._ids) for _ in range(len(carried) + 1)]  # the iteration, then the carried
        nodes = []
        updated = self._walk(body_graph, body_inputs[1:] + additional, nodes)
        condition = self._walk(cond_graph, updated + additional, nodes)
        body = _GraphDecoder(body_inputs, nodes, condition + updated)
        self._add_control(node, "prim::Loop", [0] + first + carried, [0], [body])

    def _add_control(self, node, op_type, inputs, none, subgraphs):
        outputs = [next(self._ids) for _ in node.meta["val"]]
        self._values[node] = outputs
        self._nodes.append(_NodeDecoder(op_type, inputs, outputs, none, name=node.name, subgraphs=subgraphs))

    def _lifted(self, spec):
        program = self._program
        if spec.target in program.state_dict:
            return program.state_dict[spec.target]
        return program.constants[spec.target]

    def _add_operation(self, node):
        if _op_type(node) in _CAPTURE_CHECKS:
            return
        if node.target in _CONTROL_FLOW:
            _CONTROL_FLOW[node.target](self, node)
            return
        if node.target is operator.getitem and isinstance(self._values.get(node.args[0]), list):
            self._values[node] = self._values[node.args[0]][node.args[1]]
            return
        inputs, none = [], []
        attributes = {}
        schema = getattr(node.target, "_schema", None)
        names = [a.name for a in schema.arguments] if schema is not None else []
        for i, value in enumerate(_arguments(node)):
            if i < len(names) and isinstance(value, (bool, int, float, str, torch.dtype)):
                attributes[names[i]] = _DTYPE_CODES.get(value, -1) if isinstance(value, torch.dtype) else value
            if value is None or isinstance(value, _IGNORED_ARGUMENTS) or isinstance(value, str):
                inputs.append(0)
                none.append(i)
            else:
                inputs.append(self._new_value(value, node.name))
        produced = node.meta.get("val")
        if isinstance(produced, (list, tuple)):
            outputs = [next(self._ids) for _ in produced]
            self._values[node] = outputs
        else:
            outputs = [next(self._ids)]
            self._values[node] = outputs[0]
        self._nodes.append(_NodeDecoder(_op_type(node), inputs, outputs, none, attributes, name=node.name))
        target = written(node)
        if target is not None:
            # Later readers of the written tensor see its new value.
            self._values[target] = outputs[0]

    # The graph's inputs.
    def get_input_debug_name(self, index):
        return self._input_meta[index][0]

    def get_input_type(self, index):
        return _QXAny(self._input_meta[index][1])

    def get_input_shape(self, index):
        return self._input_meta[index][2]

    def get_output_debug_name(self, index):
        return self._output_names[index]


_CONTROL_FLOW = {
    torch.ops.higher_order.cond: TorchModuleDecoder._add_cond,
    torch.ops.higher_order.while_loop: TorchModuleDecoder._add_while_loop,
}

