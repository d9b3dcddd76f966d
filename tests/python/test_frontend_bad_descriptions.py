"""Graph descriptions written in Python that no front end can convert: decoders and graph iterators
that hand over nothing, describe bodies without an end, or answer inconsistently. Each is a clear
error of the front end's own kind naming what is wrong, never a crash."""

import numpy as np
import pytest

from quorvix import PartialShape, QXAny, Type
from quorvix.frontend import FrontEndManager, GeneralFailure, OpConversionFailure
from quorvix.frontend.jax.pybridge_jax import _FrontEndJaxDecoder
from quorvix.frontend.pytorch.pybridge_torch import OpExtensionPytorch, _FrontEndPytorchDecoder
from quorvix.frontend.tensorflow.pybridge_tf import _FrontEndDecoderBase, _FrontEndPyGraphIterator
from quorvix.op import Constant

# ---- PyTorch and JAX: values are ids; a graph decoder visits one decoder per node.


class Described:
    """A node or graph decoder's answers, the same for both frameworks: its operation type, the ids
    of the values it reads and gives, its constant and its sub-graphs (a graph: its nodes)."""

    def __init__(self, op_type, inputs=(), outputs=(), constant=(), subgraphs=()):
        super().__init__()
        self.op_type, self.ids_in, self.ids_out = op_type, list(inputs), list(outputs)
        self.constant, self.subgraphs = list(constant), list(subgraphs)

    def get_op_type(self):
        return self.op_type

    def inputs(self):
        return self.ids_in

    def outputs(self):
        return self.ids_out

    def as_constant(self):
        return self.constant

    def visit_subgraph(self, visitor):
        for graph in self.subgraphs:
            visitor(graph)

    def name(self):
        return f"v{self.ids_out[0]}" if self.ids_out else ""


class TorchNode(Described, _FrontEndPytorchDecoder):
    def input_is_none(self, index):
        return False

    def get_output_debug_name(self, index):
        return self.name()

    def mark_node(self, node):
        return node

    def get_subgraph_size(self):
        return len(self.subgraphs)

    def get_subgraph_decoder(self, index):
        return self.subgraphs[index]


class TorchGraph(TorchNode):
    """A graph of the nodes given; its inputs are boolean scalars."""

    def __init__(self, nodes, inputs=(), outputs=()):
        super().__init__("graph", inputs, outputs, subgraphs=nodes)

    def get_input_type(self, index):
        return QXAny(Type.boolean)

    def get_input_shape(self, index):
        return PartialShape([])

    def get_input_debug_name(self, index):
        return f"x{index}"


def torch_if(output, depth=1):
    """prim::If on value 0 whose branches give value 0; the then-branch through `depth` - 1 nested Ifs."""
    then_branch = TorchGraph([torch_if(output + 1000, depth - 1)], outputs=[output + 1000]) if depth > 1 else None
    else_branch = TorchGraph([], outputs=[0])
    return TorchNode("prim::If", [0], [output], subgraphs=[then_branch or else_branch, else_branch])


def torch_if_in_its_own_branch():
    node = TorchNode("prim::If", [0], [1])
    branch = TorchGraph([node], outputs=[1])
    node.subgraphs = [branch, branch]
    return TorchGraph([node], inputs=[0], outputs=[1])


def torch_node(op_type, **kwargs):
    """A graph of one node of `op_type` over four inputs, giving value 4."""
    return TorchGraph([TorchNode(op_type, outputs=[4], **kwargs)], inputs=[0, 1, 2, 3], outputs=[4])


class JaxEquation(Described, _FrontEndJaxDecoder):
    """A sub-jaxpr among its subgraphs answers get_op_type with the name of the parameter holding it."""

    def num_outputs(self):
        return len(self.ids_out)

    def get_output_name(self, index):
        return self.name()


class JaxGraph(JaxEquation):
    """A jaxpr of one f32 [2] input (value 0)."""

    def __init__(self, equations, outputs):
        super().__init__("jaxpr", [0], outputs, subgraphs=equations)

    def num_inputs(self):
        return 1

    def get_input_type(self, index):
        return QXAny(Type.f32)

    def get_input_shape(self, index):
        return PartialShape([2])

    def get_input_signature_name(self, index):
        return "x"


def jax_call_of_itself():
    call = JaxEquation("pjit", [0], [1])
    graph = JaxGraph([call], [1])
    call.subgraphs = [graph]
    return graph


# ---- TensorFlow: named operations; inputs are the outputs 0 of the operations named.


class TfOperation(_FrontEndDecoderBase):
    def __init__(self, name, op_type, inputs=(), **attributes):
        super().__init__()
        self.name, self.op_type, self.producers, self.attributes = name, op_type, list(inputs), attributes

    def get_op_type(self):
        return self.op_type

    def get_op_name(self):
        return self.name

    def get_input_size(self):
        return len(self.producers)

    def get_input_node_name(self, index):
        return self.producers[index]

    def get_input_node_name_output_port_index(self, index):
        return 0

    def get_input_node_name_output_port_name(self, index):
        return ""

    def get_attribute(self, name):
        return QXAny(self.attributes.get(name))


class TfGraph(_FrontEndPyGraphIterator):
    """The graph x (an f32 [2] Placeholder), then the operations given; a body is the iterator itself."""

    def __init__(self, operations, output_names):
        super().__init__()
        self.operations = [TfOperation("x", "Placeholder", dtype=Type.f32, shape=PartialShape([2])), *operations]
        self.output_names, self.at = list(output_names), 0

    def size(self):
        return len(self.operations)

    def reset(self):
        self.at = 0

    def next_impl(self):
        self.at += 1

    def is_end(self):
        return self.at >= len(self.operations)

    def get_decoder(self):
        return self.operations[self.at]

    def get_body_graph_iterator(self, name):
        return self

    def get_input_names(self):
        return ["x"]

    def get_output_names(self):
        return self.output_names

    def get_input_names_map(self):
        return {}

    def get_output_names_map(self):
        return {}


class TfGraphNamingOnce(TfGraph):
    """Names its outputs on the first call only."""

    def get_output_names(self):
        names, self.output_names = self.output_names, []
        return names


def identities(*names):
    return [TfOperation(name, "Identity", ["x"]) for name in names]


def constant_output():
    return Constant(np.array(1.0, np.float32)).output(0)


CASES = [
    # case, framework, description, extensions, error, message
    ("visit gives None", "pytorch", lambda: TorchGraph([None]), [], GeneralFailure,
     r"The visit of the graph gave no decoder \(None\) for node 0"),
    ("visit gives None", "jax", lambda: JaxGraph([None], []), [], GeneralFailure,
     r"The visit of the jaxpr gave no decoder \(None\) for node 0"),
    ("sub-jaxpr visit gives None", "jax", lambda: JaxGraph([JaxEquation("pjit", [0], [1], subgraphs=[None])], [1]), [], GeneralFailure,
     r"The visit of pjit \(v1\) gave no decoder \(None\) for node 0"),
    ("If without branches", "pytorch", lambda: TorchGraph([TorchNode("prim::If", [0], [1], subgraphs=[None, None])], [0], [1]), [],
     OpConversionFailure, r"prim::If \(v1\): the decoder gave no sub-graph decoder \(None\) for body 0"),
    ("Loop without body", "pytorch", lambda: TorchGraph([TorchNode("prim::Loop", [0, 0], [1], subgraphs=[None])], [0], [1]), [],
     OpConversionFailure, r"prim::Loop \(v1\): the decoder gave no sub-graph decoder \(None\) for body 0"),
    ("branch holds its If", "pytorch", torch_if_in_its_own_branch, [], GeneralFailure,
     r"The body prim::If \(v1\) body 0 nests deeper than 64 levels"),
    ("call of itself", "jax", jax_call_of_itself, [], GeneralFailure, "The body a sub-jaxpr of pjit nests deeper than 64 levels"),
    ("iterator is its own body", "tf", lambda: TfGraph([TfOperation("call", "PartitionedCall", ["x"], f="step")], ["call"]), [],
     GeneralFailure, "The body step nests deeper than 64 levels"),
    ("constant without value", "pytorch", lambda: TorchGraph([TorchNode("prim::Constant", outputs=[0])], outputs=[0]), [], OpConversionFailure,
     r"prim::Constant \(v0\): a constant needs a value from as_constant and an output id, the decoder gave "
     "0 values and 1 ids"),
    ("constant without output", "pytorch", lambda: TorchGraph([TorchNode("prim::Constant", constant=[constant_output()])], outputs=[0]), [],
     OpConversionFailure, "gave 1 values and 0 ids"),
    ("constant without value", "jax", lambda: JaxGraph([JaxEquation("constant", outputs=[1])], [1]), [], OpConversionFailure,
     r"constant \(v1\): a constant needs a value from as_constant and an output id, the decoder gave 0 values"),
    ("output names change", "tf", lambda: TfGraphNamingOnce(identities("a", "b"), ["a", "b"]), [], GeneralFailure,
     "The graph iterator named 2 outputs, then 0"),
    ("attribute from a missing input", "pytorch", lambda: torch_node("my::cat", inputs=[0, 1, 2, 3]),
     [OpExtensionPytorch("Concat", "my::cat", {"axis": 9})],
     OpConversionFailure, 'my::cat: the attribute "axis" is read from input 9, but the node has 4 inputs'),
    ("attribute from a variable input", "pytorch", lambda: torch_node("my::cat", inputs=[0, 1, 2, 3]),
     [OpExtensionPytorch("Concat", "my::cat", {"axis": 2})],
     OpConversionFailure, 'my::cat: the attribute "axis" is read from input 2, which has no constant value'),
] + [
    (f"output {name}", "tf", lambda name=name: TfGraph(identities("Identity"), [name]), [], GeneralFailure,
     f'The tensor name "{name}" has no port number after its colon')
    for name in ["Identity:zero", "Identity:", "Identity:-1", "Identity:1x", "Identity:99999999999999999999999"]
]


@pytest.mark.parametrize("framework, describe, extensions, error, message",
                         [pytest.param(*case[1:], id=f"{case[1]}: {case[0]}") for case in CASES])
def test_a_description_no_front_end_can_convert_is_a_clear_error(framework, describe, extensions, error, message):
    front_end = FrontEndManager().load_by_framework(framework)
    for extension in extensions:
        front_end.add_extension(extension)
    model = front_end.load(describe())
    with pytest.raises(error, match=message):
        front_end.convert(model)


def test_bodies_side_by_side_or_nested_a_few_deep_convert():
    # The nesting count is of bodies inside one another: 70 Ifs in a row, one of them 20 deep.
    nodes = [torch_if(1, depth=20)] + [torch_if(k) for k in range(2, 71)]
    front_end = FrontEndManager().load_by_framework("pytorch")
    model = front_end.convert(front_end.load(TorchGraph(nodes, inputs=[0], outputs=list(range(1, 71)))))
    assert [op.get_type_name() for op in model.get_ordered_ops()].count("If") == 70


@pytest.mark.parametrize("name", ["Identity", "Identity:0", "Pair:1"])
def test_tensor_names_with_a_port_number_convert(name):
    graph = TfGraph([TfOperation("Identity", "Identity", ["x"]), TfOperation("Pair", "IdentityN", ["x", "x"])], [name])
    front_end = FrontEndManager().load_by_framework("tf")
    (result,) = front_end.convert(front_end.load(graph)).outputs
    assert name in result.get_names()
