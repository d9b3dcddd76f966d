"""JaxprDecoder: a JAX function described to the JAX front end.

The function is traced with `jax.make_jaxpr` at the example arguments (arrays, or
`jax.ShapeDtypeStruct`s; any pytree of them). A graph decoder reports the jaxpr's inputs (the
flattened leaves of the arguments, in order), visits one decoder per equation and reports the
flattened outputs. Every value has an integer id. Closed-over arrays and literal operands become
"constant" equations of their own, visited before the first equation that reads them.

An equation decoder gives its primitive's name, its operands and its parameters. A parameter
crosses as a list of constants: a number or a flat tuple of numbers is one constant, a nested
tuple one constant per innermost tuple (dot_general's dimension numbers are four), a dtype or a
string one string constant (a dtype by its numpy name). Sub-jaxprs (the body of a scan, the
branches of a cond, the callee of a nested jit) are graph decoders of their own, visited by the
equation's `visit_subgraph`; each answers `get_op_type` with the name of the parameter holding it.
"""

import inspect
import itertools

import jax
import numpy as np
from jax.extend import core as jax_core

from quorvix import _pyquorvix
from quorvix.frontend.jax.pybridge_jax import _FrontEndJaxDecoder
from quorvix.op import Constant

_Type = _pyquorvix.Type
_QXAny = _pyquorvix.QXAny
_JAXPR_TYPES = (jax_core.Jaxpr, jax_core.ClosedJaxpr)


def _element_type(dtype):
    return _Type(np.dtype(dtype).name)


def _array_constant(value, dtype=None):
    # np.ascontiguousarray would turn a scalar into a 1-D array.
    return Constant(np.array(value, dtype=dtype, order="C")).output(0)


def _string_constant(text):
    return Constant(np.array(text)).output(0)


def _is_number(value):
    return isinstance(value, (bool, int, float, np.number, np.bool_))


def _is_dtype(value):
    if isinstance(value, np.dtype):
        return True
    try:
        return isinstance(value, type) and np.dtype(value) is not None
    except TypeError:
        return False


def _leaf_tuples(value):
    """A nested tuple as its innermost tuples of numbers, in order."""
    if all(_is_number(v) for v in value):
        return [tuple(value)]
    leaves = []
    for element in value:
        if isinstance(element, (tuple, list)):
            leaves.extend(_leaf_tuples(element))
        elif element is None:
            leaves.append(())
        else:
            raise TypeError(f"unsupported element {element!r}")
    return leaves


def _numbers_constant(values):
    """A number as a scalar constant, a tuple of numbers as a 1-D one: booleans as booleans,
    integers as int64, any other number as float64."""
    items = values if isinstance(values, (tuple, list)) else [values]
    if items and all(isinstance(v, (bool, np.bool_)) for v in items):
        return _array_constant(values, np.bool_)
    if all(isinstance(v, (bool, int, np.integer, np.bool_)) for v in items):
        return _array_constant(values, np.int64)
    return _array_constant(values, np.float64)


def _param_constants(value):
    """A parameter as a list of constants; [] for None and for what does not cross (functions,
    jaxprs, shardings)."""
    if value is None or isinstance(value, _JAXPR_TYPES):
        return []
    if _is_dtype(value):
        return [_string_constant(np.dtype(value).name)]
    if isinstance(value, str):
        return [_string_constant(value)]
    if _is_number(value):
        return [_numbers_constant(value)]
    if isinstance(value, (tuple, list)):
        if any(isinstance(v, _JAXPR_TYPES) for v in value):
            return []
        try:
            return [_numbers_constant(list(leaf)) for leaf in _leaf_tuples(value)]
        except TypeError:
            return []
    return []


def _subgraphs(params):
    """The sub-jaxprs of an equation's parameters: (parameter name, jaxpr) in order."""
    found = []
    for name, value in params.items():
        if isinstance(value, _JAXPR_TYPES):
            found.append((name, value))
        elif isinstance(value, (tuple, list)):
            found.extend((name, v) for v in value if isinstance(v, _JAXPR_TYPES))
    return found


def _shape(aval):
    return _pyquorvix.PartialShape([int(d) for d in aval.shape])


class _Values(_FrontEndJaxDecoder):
    """What every decoder answers from its input and output ids and from the variables (of an
    equation or a jaxpr: `invars`, `outvars`) they stand for."""

    def __init__(self, inputs, outputs, variables=None):
        super().__init__()
        self._inputs = inputs
        self._outputs = outputs
        self._variables = variables

    def inputs(self):
        return self._inputs

    def outputs(self):
        return self._outputs

    def num_inputs(self):
        return len(self._inputs)

    def num_outputs(self):
        return len(self._outputs)

    def output(self, index):
        return self._outputs[index]

    def get_input_shape(self, index):
        return _shape(self._variables.invars[index].aval)

    def get_input_type(self, index):
        return _QXAny(_element_type(self._variables.invars[index].aval.dtype))

    def get_output_shape(self, index):
        return _shape(self._variables.outvars[index].aval)

    def get_output_type(self, index):
        return _QXAny(_element_type(self._variables.outvars[index].aval.dtype))

    def get_param_names(self):
        return []

    def get_input_signature_name(self, index):
        return ""

    def get_output_name(self, index):
        return ""


class _ConstantDecoder(_Values):
    """A closed-over array or a literal operand."""

    def __init__(self, value, dtype, output):
        super().__init__([], [output])
        self._value = value
        self._dtype = dtype

    def get_op_type(self):
        return "constant"

    def as_constant(self):
        return [_array_constant(self._value, self._dtype)]


class _EquationDecoder(_Values):
    """One equation of a jaxpr."""

    def __init__(self, equation, inputs, outputs):
        super().__init__(inputs, outputs, equation)
        self._equation = equation
        self._subgraphs = None

    def get_op_type(self):
        return self._equation.primitive.name



    def get_param_names(self):
        return list(self._equation.params)

    def get_named_param(self, name):
        value = self._equation.params[name]
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < 0:
            raise TypeError(f"parameter {name} of {self.get_op_type()} is not a non-negative integer: {value!r}")
        return int(value)

    def get_named_param_as_constant(self, name):
        return _param_constants(self._equation.params.get(name))

    def visit_subgraph(self, visitor):
        if self._subgraphs is None:
            self._subgraphs = [_GraphDecoder(jaxpr, role) for role, jaxpr in _subgraphs(self._equation.params)]
        for graph in self._subgraphs:
            visitor(graph)


class _GraphDecoder(_Values):
    """A jaxpr (open or closed) as a graph: its inputs, its equations and its outputs."""

    def __init__(self, jaxpr, role="jaxpr", input_names=None):
        consts = list(jaxpr.consts) if isinstance(jaxpr, jax_core.ClosedJaxpr) else []
        jaxpr = jaxpr.jaxpr if isinstance(jaxpr, jax_core.ClosedJaxpr) else jaxpr
        super().__init__([], [], jaxpr)
        if len(consts) != len(jaxpr.constvars):
            raise ValueError("a jaxpr with constant variables needs their values (a closed jaxpr)")
        self._role = role
        self._ids = itertools.count()
        self._values = {}  # Var -> id
        self._nodes = []
        self._input_names = input_names
        self._inputs = [self._new_id(v) for v in jaxpr.invars]
        for var, value in zip(jaxpr.constvars, consts):
            self._nodes.append(_ConstantDecoder(value, var.aval.dtype, self._new_id(var)))
        for equation in jaxpr.eqns:
            inputs = [self._read(v) for v in equation.invars]
            outputs = [self._new_id(v) for v in equation.outvars]
            self._nodes.append(_EquationDecoder(equation, inputs, outputs))
        self._outputs = [self._read(v) for v in jaxpr.outvars]

    def _new_id(self, var):
        value = next(self._ids)
        if not isinstance(var, jax_core.DropVar):
            self._values[var] = value
        return value

    def _read(self, var):
        """The id of an operand; a literal becomes a constant node first."""
        if isinstance(var, jax_core.Literal):
            value = next(self._ids)
            self._nodes.append(_ConstantDecoder(var.val, var.aval.dtype, value))
            return value
        return self._values[var]

    def get_op_type(self):
        return self._role

    def get_input_signature_name(self, index):
        return self._input_names[index] if self._input_names else ""

    def visit_subgraph(self, visitor):
        for node in self._nodes:
            visitor(node)


def _input_names(fn, example_args):
    """One name per flattened argument leaf: the parameter's name, then the leaf's path in it."""
    try:
        parameters = list(inspect.signature(fn).parameters)
    except (TypeError, ValueError):
        parameters = []
    names = []
    for i, arg in enumerate(example_args):
        base = parameters[i] if i < len(parameters) else f"arg{i}"
        for path, _ in jax.tree_util.tree_flatten_with_path(arg)[0]:
            names.append(base + jax.tree_util.keystr(path))
    return names


class JaxprDecoder(_GraphDecoder):
    """The jaxpr of `fn` traced at `example_args` (a tuple of arrays, `jax.ShapeDtypeStruct`s or
    pytrees of them). The converted model takes the flattened leaves in order, named after fn's
    parameters, with the example's shapes and dtypes."""

    def __init__(self, fn, example_args=()):
        if not isinstance(example_args, (tuple, list)):
            example_args = (example_args,)
        closed = jax.make_jaxpr(fn)(*example_args)
        super().__init__(closed, "jaxpr", _input_names(fn, example_args))
        self.jaxpr = closed
