"""Trains the demo's digit classifier and writes it as IR files under models/digits/.

The data are the 8x8 handwritten digits that scikit-learn ships (no download). The network is
trained with torch, then rebuilt with NodeFactory from the trained weights, so the IR model and
the torch model compute the same function. metrics.json records the held-out accuracy that the
demo must reproduce. Run once; the results are kept in the repository:

    .venv/bin/python scripts/train_digits.py
"""

import json
import pathlib

import numpy as np
import torch
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import quorvix as qx

OUT_DIR = pathlib.Path(__file__).resolve().parent.parent / "models" / "digits"
SEED = 0
TEST_SIZE = 0.25


def digits_split():
    """The demo's split: images as float32 [N, 1, 8, 8] in [0, 1], labels as int64."""
    digits = load_digits()
    images = (digits.images / 16.0).astype(np.float32)[:, None, :, :]
    return train_test_split(images, digits.target, test_size=TEST_SIZE, random_state=SEED, stratify=digits.target)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(1, 16, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(16, 32, 3, padding=1)
        self.fc = torch.nn.Linear(32 * 2 * 2, 10)

    def forward(self, x):
        x = torch.max_pool2d(torch.relu(self.conv1(x)), 2)
        x = torch.max_pool2d(torch.relu(self.conv2(x)), 2)
        return self.fc(x.flatten(1))


def train(x_train, y_train) -> Net:
    torch.manual_seed(SEED)
    net = Net()
    optimizer = torch.optim.Adam(net.parameters(), lr=3e-3)
    x, y = torch.from_numpy(x_train), torch.from_numpy(y_train)
    for _ in range(40):
        order = torch.randperm(len(x))
        for start in range(0, len(x), 64):
            batch = order[start:start + 64]
            optimizer.zero_grad()
            loss = torch.nn.functional.cross_entropy(net(x[batch]), y[batch])
            loss.backward()
            optimizer.step()
    return net.eval()


def to_ir_model(net: Net) -> qx.Model:
    """The same network as a Quorvix model with a dynamic batch."""
    factory = qx.NodeFactory("opset13")

    def const(tensor: torch.Tensor) -> qx.Output:
        return qx.op.Constant(tensor.detach().numpy().astype(np.float32)).output(0)

    def conv_relu_pool(x: qx.Output, conv: torch.nn.Conv2d) -> qx.Output:
        y = factory.create("Convolution", [x, const(conv.weight)],
                           {"strides": [1, 1], "pads_begin": [1, 1], "pads_end": [1, 1], "dilations": [1, 1],
                            "auto_pad": "explicit"}).output(0)
        y = factory.create("Add", [y, const(conv.bias.reshape(1, -1, 1, 1))], {}).output(0)
        y = factory.create("Relu", [y], {}).output(0)
        return factory.create("MaxPool", [y], {"strides": [2, 2], "pads_begin": [0, 0], "pads_end": [0, 0],
                                               "kernel": [2, 2], "rounding_type": "floor",
                                               "auto_pad": "explicit"}).output(0)

    image = qx.op.Parameter(qx.Type.f32, qx.PartialShape([-1, 1, 8, 8]))
    image.set_friendly_name("image")
    image.output(0).get_tensor().set_names({"image"})
    x = conv_relu_pool(image.output(0), net.conv1)
    x = conv_relu_pool(x, net.conv2)
    flat_shape = qx.op.Constant(np.array([0, -1], dtype=np.int64)).output(0)
    x = factory.create("Reshape", [x, flat_shape], {"special_zero": True}).output(0)
    x = factory.create("MatMul", [x, const(net.fc.weight)], {"transpose_a": False, "transpose_b": True}).output(0)
    logits = factory.create("Add", [x, const(net.fc.bias)], {})
    logits.output(0).get_tensor().set_names({"logits"})
    return qx.Model([qx.op.Result(logits.output(0))], [image], "digits")


def main() -> None:
    x_train, x_test, y_train, y_test = digits_split()
    net = train(x_train, y_train)
    with torch.no_grad():
        predicted = net(torch.from_numpy(x_test)).argmax(1).numpy()
    accuracy = float((predicted == y_test).mean())

    OUT_DIR.mkdir(parents=True, exist_ok=True)
    qx.save_model(to_ir_model(net), OUT_DIR / "digits.xml", compress_to_fp16=False)
    metrics = {"held_out_images": int(len(y_test)), "accuracy": accuracy, "seed": SEED, "test_size": TEST_SIZE}
    (OUT_DIR / "metrics.json").write_text(json.dumps(metrics, indent=2) + "\n")
    print(f"held-out accuracy {accuracy:.4f} on {len(y_test)} images; model written to {OUT_DIR}")


if __name__ == "__main__":
    main()
