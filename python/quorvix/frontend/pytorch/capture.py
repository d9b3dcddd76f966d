"""Capturing a torch module as an exported program whose open input sizes are really open.

The module is exported with the dimensions meant to vary marked dynamic, under torch's
size-oblivious mode, so that an example size of 1 stays symbolic. A size the export turned into
a constant is fixed; a size it kept symbolic is declared open only after the captured graph,
run at a larger size, gives what the module gives there (the export's guards alone are both too
strict, as for recurrent layers, and not strict enough to trust blindly).
"""

import inspect
import numbers
import threading
import types
import warnings
from collections.abc import Sequence

import torch
from torch.fx.experimental import _config as _fx_config
from torch.utils import _pytree

from quorvix import _pyquorvix

# torch.export keeps global state while it traces: one capture at a time.
_CAPTURE_LOCK = threading.Lock()
_USER_INPUT = torch.export.graph_signature.InputKind.USER_INPUT
_USER_OUTPUT = torch.export.graph_signature.OutputKind.USER_OUTPUT
# A checking run is this much larger than the example in each open size.
_PROBE_GROWTH = 2


def written(node):
    """The argument an in-place operation writes into, or None."""
    schema = getattr(node.target, "_schema", None)
    if schema is None or not schema.is_mutable or not schema.arguments:
        return None
    alias = schema.arguments[0].alias_info
    return node.args[0] if alias is not None and alias.is_write and node.args else None


def is_view(node):
    schema = getattr(node.target, "_schema", None)
    return (node.op == "call_function" and schema is not None and bool(schema.returns) and
            schema.returns[0].alias_info is not None and not schema.returns[0].alias_info.is_write)


def _writes_through_aliases(program):
    """Whether an in-place operation writes into a graph input, into a view, or into a tensor that
    a view was taken of."""
    for node in program.graph.nodes:
        target = written(node)
        if target is None:
            continue
        if not isinstance(target, torch.fx.Node) or target.op != "call_function" or is_view(target):
            return True
        if any(is_view(user) for user in target.users):
            return True
    return False


def _script_as_module(module, args):
    """A scripted module as the graph module of its exported program, which torch.export then
    captures like any module (its scripted control flow as torch.cond and loops unrolled)."""
    from torch._export.converter import TS2EPConverter
    return TS2EPConverter(module, args).convert().module()


def _key_name(key):
    for field in ("key", "idx", "name"):
        if hasattr(key, field):
            return str(getattr(key, field))
    return str(key)


def _readable_object(value):
    """An object whose tensors are reached through its attributes (a cache class torch does not
    know): not a module, class, function or builtin value."""
    return (hasattr(value, "__dict__") and not isinstance(value, (type, types.ModuleType, types.FunctionType,
                                                                  torch.nn.Module)))


def flat_outputs(value):
    """The tensors of a module's output in torch's flattening order, and their paths
    ("cache.layers.0.keys"). An object torch cannot flatten is read through its attributes."""
    names, tensors = [], []

    def add(value, path, seen):
        if isinstance(value, torch.Tensor):
            names.append(".".join(path))
            tensors.append(value)
            return
        leaves = _pytree.tree_flatten_with_path(value)[0]
        if len(leaves) == 1 and leaves[0][1] is value:
            if _readable_object(value) and id(value) not in seen:
                for name, attribute in vars(value).items():
                    add(attribute, path + (name,), seen | {id(value)})
            return
        for keys, leaf in leaves:
            add(leaf, path + tuple(_key_name(k) for k in keys), seen)

    add(value, (), frozenset())
    return names, tensors


class _Flattened(torch.nn.Module):
    """`module` returning the tensors of its output as a flat tuple, under forward's signature
    (which names the exported program's inputs). A call puts their paths into the list `names`,
    which the module does not hold: the export restores the module's attributes after tracing."""

    def __init__(self, module, signature, names):
        super().__init__()
        self.module = module

        def forward(*args, **kwargs):
            found, tensors = flat_outputs(module(*args, **kwargs))
            names[:] = found
            return tuple(tensors)

        forward.__signature__ = signature
        self.forward = forward


def _checked_input_shapes(input_shapes, tensors):
    """`input_shapes` as lists of integers, one per tensor input, each fitting its example."""
    if input_shapes is None:
        return None
    if isinstance(input_shapes, (str, bytes)) or not isinstance(input_shapes, Sequence):
        raise TypeError(f"input_shapes must be a list of shapes, one per tensor input, not a "
                        f"{type(input_shapes).__name__}")
    if len(input_shapes) != len(tensors):
        raise ValueError(f"input_shapes gives {len(input_shapes)} shapes for the {len(tensors)} tensor inputs "
                         f"({', '.join(repr(name) for name, _ in tensors)})")
    checked = []
    for shape, (name, tensor) in zip(input_shapes, tensors):
        if (isinstance(shape, (str, bytes)) or not isinstance(shape, Sequence) or
                not all(isinstance(d, numbers.Integral) and not isinstance(d, bool) for d in shape)):
            raise TypeError(f"input_shapes: the shape of input '{name}' must be a list of integers, not {shape!r}")
        shape, example = [int(d) for d in shape], list(tensor.shape)
        if len(shape) != len(example):
            raise ValueError(f"input_shapes: the shape {shape} of input '{name}' has rank {len(shape)}, "
                             f"its example {example} rank {len(example)}")
        for size, size_of_example in zip(shape, example):
            if size < -1:
                raise ValueError(f"input_shapes: the shape {shape} of input '{name}' has a size below -1 "
                                 f"(-1 leaves a size open)")
            if size >= 0 and size != size_of_example:
                raise ValueError(f"input_shapes: the shape {shape} of input '{name}' fixes a size its example "
                                 f"{example} does not have")
        checked.append(shape)
    return checked


def _default_open(tensor, unit_sizes):
    """The dimensions open by default: the batch (the first), a token sequence (the second of an
    integer or boolean input) and, with `unit_sizes`, every size of 1 (a batch of one in any place)."""
    opened = {0} if tensor.dim() else set()
    if tensor.dim() >= 2 and not tensor.is_floating_point() and not tensor.is_complex():
        opened.add(1)
    if unit_sizes:
        opened |= {d for d, size in enumerate(tensor.shape) if size == 1}
    return opened


def _resized(tensor, sizes):
    """`tensor` with its dimension d made sizes[d] long: cut, or grown by copies of its entries,
    floating ones scaled so that the new entries differ from the old."""
    for dim, size in sizes.items():
        count = tensor.shape[dim]
        if size <= count:
            tensor = tensor.narrow(dim, 0, size)
            continue
        if count == 0:
            shape = list(tensor.shape)
            shape[dim] = size
            tensor = torch.zeros(shape, dtype=tensor.dtype)
            continue
        tensor = tensor.index_select(dim, torch.arange(size) % count)
        if tensor.is_floating_point():
            factor = torch.ones(size, dtype=tensor.dtype)
            factor[count:] = 0.5 ** torch.arange(1, size - count + 1, dtype=tensor.dtype)
            tensor = tensor * factor.view([-1 if d == dim else 1 for d in range(tensor.dim())])
    return tensor


def _alike(got, want):
    if got.shape != want.shape or got.dtype != want.dtype:
        return False
    if not want.is_floating_point():
        return torch.equal(got, want)
    finite = want[torch.isfinite(want)]
    scale = float(finite.abs().max()) if finite.numel() else 1.0
    return torch.allclose(got, want, rtol=1e-3, atol=1e-3 * scale, equal_nan=True)


class _Capture:
    """The exported program of a module with an example, and per user input its shape: the
    example's sizes, -1 where the size is open, a Dimension where it is open from a least size.

    Size-oblivious mode can capture a graph right only at a size of 1 (Swin-T reshapes by sizes
    it derived from the batch of one). A size of 1 the check finds fixed is captured once more,
    in torch.export's plain mode from an example grown to 2 there, and that graph is kept if the
    check opens more sizes in it, run at 1 as well as at a larger size."""

    def __init__(self, module, example_input, input_shapes):
        if isinstance(example_input, dict):
            args, kwargs = (), dict(example_input)
        elif isinstance(example_input, (tuple, list)):
            args, kwargs = tuple(example_input), {}
        else:
            args, kwargs = (example_input,), {}
        if isinstance(module, torch.nn.Module):
            module = module.eval()
        try:
            bound = inspect.signature(module.forward).bind(*args, **kwargs)
        except TypeError as error:
            raise TypeError(f"example_input does not fit the module's forward: {error}") from None
        # Keyword inputs are passed in forward's order, which the model's inputs follow.
        self._module = module
        kwargs = {name: value for name, value in bound.arguments.items() if name in kwargs}
        tensors = [(name, v) for name, value in bound.arguments.items()
                   for v in _pytree.tree_leaves(value) if isinstance(v, torch.Tensor)]
        shapes = _checked_input_shapes(input_shapes, tensors)
        if shapes is not None:
            choices = [[{d for d, size in enumerate(shape) if size == -1} for shape in shapes]]
        else:
            choices = [[_default_open(t, unit) for _, t in tensors] for unit in (True, False)]
            choices.append([set() for _ in tensors])  # the last resort: every size fixed
        if isinstance(module, torch.jit.ScriptModule):
            # The converted module takes forward's arguments by position under names of its own.
            args, kwargs = tuple(bound.arguments.values()), {}
            module = self._scripted(module, args)
            bound = inspect.signature(module.forward).bind(*args)
        # Size-oblivious mode only where a size of 0 or 1 is to stay open: every size open in it
        # costs far more than in plain mode (DenseNet-121 at 64x64: minutes against seconds).
        sizes = [t.shape for _, t in tensors]
        self._oblivious = any(sizes[k][d] <= 1 for choice in choices for k, dims in enumerate(choice) for d in dims)
        self.program, self.output_names, choice = self._export(module, bound, args, kwargs, choices, self._oblivious)
        # Plain mode assumes open sizes are not 1: the check runs the graph at 1 too.
        ones = {} if self._oblivious else {(k, d): 1 for k, dims in enumerate(choice) for d in dims}
        self.input_shapes, fixed = self._checked(self.program, args, kwargs, choice, ones)
        if fixed:
            self._try_plain_mode(module, bound, args, kwargs, choice, fixed)
        # Functionalizing costs a second trace, so only the program kept, and only where an
        # in-place operation writes through a view or into an input, which renaming alone cannot
        # follow (the check runs the graph as captured: torch runs such writes as they are).
        if _writes_through_aliases(self.program):
            with _CAPTURE_LOCK, warnings.catch_warnings(), _fx_config.patch(backed_size_oblivious=self._oblivious):
                warnings.simplefilter("ignore")
                self.program = self.program.run_decompositions({})

    @staticmethod
    def _scripted(module, args):
        try:
            with _CAPTURE_LOCK, warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return _script_as_module(module, args)
        except Exception as failure:
            raise RuntimeError(f"torch.export could not capture the module: {failure}") from failure

    def _export(self, module, bound, args, kwargs, choices, oblivious):
        """The program, its output names and the open dimensions of the first capture that
        succeeds with the open dimensions of `choices`, in order."""
        error = None
        names = []
        flattened = _Flattened(module, inspect.signature(module.forward), names)
        with _CAPTURE_LOCK, warnings.catch_warnings():
            # Capture-time warnings describe torch's tracing, not the user's model: keep them out.
            warnings.simplefilter("ignore")
            with _fx_config.patch(backed_size_oblivious=oblivious):
                for choice in [c for i, c in enumerate(choices) if c not in choices[:i]]:
                    try:
                        program = torch.export.export(flattened, args, kwargs,
                                                      dynamic_shapes=self._dynamic_shapes(bound, choice))
                        break
                    except Exception as failure:
                        error = failure
                else:
                    raise RuntimeError(f"torch.export could not capture the module: {error}") from error
        names = iter(names)
        output_names = [next(names) if spec.kind == _USER_OUTPUT else ""
                        for spec in program.graph_signature.output_specs]
        return program, output_names, choice

    def _try_plain_mode(self, module, bound, args, kwargs, choice, fixed):
        """Captures again from an example grown to 2 in the `fixed` dimensions (pairs of a
        tensor input's index and a dimension of size 1); keeps that capture where it opens more."""
        flat, spec = _pytree.tree_flatten((args, kwargs))
        tensors = [i for i, value in enumerate(flat) if isinstance(value, torch.Tensor)]
        grown = list(flat)
        for k, dim in fixed:
            grown[tensors[k]] = _resized(grown[tensors[k]], {dim: 2})
        grown_args, grown_kwargs = _pytree.tree_unflatten(grown, spec)
        try:
            program, output_names, _ = self._export(module, bound, grown_args, grown_kwargs, [choice], False)
        except RuntimeError:
            return
        shapes, still_fixed = self._checked(program, grown_args, grown_kwargs, choice, dict.fromkeys(fixed, 1), True)
        if len(still_fixed) < len(fixed):
            self.program, self.output_names, self.input_shapes = program, output_names, shapes
            self._oblivious = False

    @staticmethod
    def _dynamic_shapes(bound, choice):
        """torch.export's dynamic_shapes for forward's parameters: the dimensions of `choice`
        (one set per tensor input, in order) marked Dim.AUTO, which lets the export fix those the
        code requires instead of failing."""
        opened = iter(choice)

        def dims(value):
            if isinstance(value, torch.Tensor):
                return {d: torch.export.Dim.AUTO for d in next(opened)} or None
            if isinstance(value, (tuple, list)):
                return type(value)(dims(v) for v in value)
            if isinstance(value, dict):
                return {k: dims(v) for k, v in value.items()}
            return None

        return {name: dims(value) for name, value in bound.arguments.items()}

    def _checked(self, program, args, kwargs, choice, also, grown=False):
        """Per user input of `program` (captured from `args` and `kwargs`) its shape for the model,
        and the dimensions of size 1 that `choice` opened and that end fixed, as pairs of the
        input's index and the dimension. A size the graph keeps symbolic is open where running
        the graph with it grown (and at the sizes of `also`, a map from such pairs to sizes)
        gives the module's result. With `grown`, the sizes of `also` are the user's example's."""
        placeholders = {n.name: n for n in program.graph.nodes if n.op == "placeholder"}
        sizes = [list(placeholders[spec.arg.name].meta["val"].shape)
                 for spec in program.graph_signature.input_specs if spec.kind == _USER_INPUT]
        examples = [t.shape for t in _pytree.tree_leaves((args, kwargs)) if isinstance(t, torch.Tensor)]
        runs = [{}]  # per run, the size of each symbol
        least = {}  # per symbol, the least size it is run at
        for k, (size_list, example) in enumerate(zip(sizes, examples)):
            for dim, (size, size_of_example) in enumerate(zip(size_list, example)):
                if isinstance(size, torch.SymInt):
                    symbol = size.node.expr
                    runs[0][symbol] = size_of_example + _PROBE_GROWTH
                    least[symbol] = min(least.get(symbol, size_of_example), also.get((k, dim), size_of_example))
                    if (k, dim) in also:
                        runs.append({symbol: also[(k, dim)]})
        opened = self._open_symbols(program, args, kwargs, sizes, runs[:1])
        # Symbols right at the sizes of `also` as well; others are open from 2 (where the graph
        # was captured from an example grown to 2, not open at all).
        down_to_also = {s for s in opened if all(self._same_as_module(program, args, kwargs, sizes, run)
                                                 for run in runs[1:] if s in run)}
        if grown:
            opened = down_to_also
        ranges = program.range_constraints
        shapes, fixed = [], []
        for k, (size_list, example) in enumerate(zip(sizes, examples)):
            dims = []
            for dim, (size, size_of_example) in enumerate(zip(size_list, example)):
                symbol = size.node.expr if isinstance(size, torch.SymInt) else None
                if symbol in opened:
                    lower = int(ranges[symbol].lower) if symbol in ranges else 0
                    lower = min(lower, least[symbol]) if symbol in down_to_also else max(lower, 2)
                    dims.append(_pyquorvix.Dimension(lower, -1) if lower > 1 else _pyquorvix.Dimension())
                    continue
                size_of_example = also.get((k, dim), size_of_example) if grown else size_of_example
                dims.append(_pyquorvix.Dimension(size_of_example))
                if size_of_example == 1 and dim in choice[k]:
                    fixed.append((k, dim))
            shapes.append(_pyquorvix.PartialShape(dims))
        return shapes, fixed

    def _open_symbols(self, program, args, kwargs, sizes, runs):
        """The symbols for which every run (a map from symbols to sizes) gives the module's result:
        all of them where the runs pass as they are, else each symbol run on its own."""
        symbols = set(runs[0])
        if not symbols:
            return set()
        if all(self._same_as_module(program, args, kwargs, sizes, run) for run in runs):
            return symbols
        return {s for s in symbols if all(self._same_as_module(program, args, kwargs, sizes, {s: run[s]})
                                          for run in runs if s in run)}

    def _same_as_module(self, program, args, kwargs, sizes, resized):
        """Whether the captured graph, run with the symbols of `resized` at those sizes, gives
        what the module gives for the same inputs."""
        flat, spec = _pytree.tree_flatten((args, kwargs))
        inputs, tensors = [], iter(sizes)
        for value in flat:
            if isinstance(value, torch.Tensor):
                size_list = next(tensors)
                value = _resized(value, {d: resized[s.node.expr] for d, s in enumerate(size_list)
                                         if isinstance(s, torch.SymInt) and s.node.expr in resized})
            inputs.append(value)
        # Copies for each run: the graph and the module may write into their inputs.
        args, kwargs = _pytree.tree_unflatten([v.clone() if isinstance(v, torch.Tensor) else v for v in inputs], spec)
        inputs = [v.clone() if isinstance(v, torch.Tensor) else v for v in inputs]
        lifted = iter([program.state_dict[s.target] if s.target in program.state_dict else program.constants[s.target]
                       for s in program.graph_signature.input_specs if s.kind != _USER_INPUT])
        user = iter(inputs)
        arguments = [next(user) if s.kind == _USER_INPUT else next(lifted) for s in program.graph_signature.input_specs]
        try:
            with torch.no_grad(), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                got = program.graph_module(*arguments)
                want = flat_outputs(self._module(*args, **kwargs))[1]
        except Exception:  # a size the graph or the module cannot take is not open
            return False
        got = [g for g, s in zip(got, program.graph_signature.output_specs) if s.kind == _USER_OUTPUT]
        return len(got) == len(want) and all(_alike(g, w) for g, w in zip(got, want))
