"""NegativeLogLikelihoodLoss and SoftmaxCrossEntropyLoss through the ONNX front end, beyond the onnx
package's node cases: torch's losses on larger inputs, and targets outside the classes."""

import numpy as np
import pytest
import torch

import onnx_runner as ox

RNG = np.random.default_rng(5)


def loss_model(op_type, inputs, outputs=1, **attrs):
    graph_inputs = [ox.value_of(f"x{i}", a, dynamic=True) for i, a in enumerate(inputs)]
    return ox.node_model(op_type, graph_inputs, outputs, opset=13, name="the_node", **attrs)


@pytest.mark.parametrize("reduction", ["none", "sum", "mean"])
@pytest.mark.parametrize("with_weight", [False, True])
def test_softmax_cross_entropy_matches_torch(reduction, with_weight):
    scores = RNG.standard_normal((8, 5, 3, 4)).astype(np.float32)
    labels = RNG.integers(0, 5, (8, 3, 4))
    labels[0, 0, :2] = -100  # ignored, and no class
    weight = RNG.random(5).astype(np.float32)
    inputs = [scores, labels] + ([weight] if with_weight else [])
    loss, log_probabilities = ox.run(loss_model("SoftmaxCrossEntropyLoss", inputs, outputs=2, reduction=reduction,
                                                ignore_index=-100), inputs)
    want = torch.nn.functional.cross_entropy(torch.from_numpy(scores), torch.from_numpy(labels),
                                             torch.from_numpy(weight) if with_weight else None, ignore_index=-100,
                                             reduction=reduction)
    np.testing.assert_allclose(loss, want.numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(log_probabilities, torch.log_softmax(torch.from_numpy(scores), 1).numpy(), rtol=1e-5,
                               atol=1e-6)


@pytest.mark.parametrize("targets, weight, text", [
    ([0, 4, 1], None, "index 4 is out of range"),
    # A negative target that is not ignore_index does not count from the end.
    ([0, -1, 1], None, "index -1 is out of range"),
    ([0, -1, 1], np.ones(4, np.float32), "index -1 is out of range"),
    # Fewer weights than classes: never read past them.
    ([0, 3, 1], np.ones(3, np.float32), "index 3 is out of range"),
])
@pytest.mark.parametrize("op_type", ["NegativeLogLikelihoodLoss", "SoftmaxCrossEntropyLoss"])
def test_targets_outside_the_classes_are_refused(op_type, targets, weight, text):
    scores = RNG.standard_normal((3, 4)).astype(np.float32)
    inputs = [scores, np.array(targets)] + ([] if weight is None else [weight])
    with pytest.raises(RuntimeError, match=f"the_node[^$]*{text}"):
        ox.run(loss_model(op_type, inputs, ignore_index=-100), inputs)
