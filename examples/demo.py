"""A short tour: value types, then a small model built, evaluated and saved as IR files."""

import pathlib
import tempfile

import numpy as np

import quorvix as qx


def value_types() -> None:
    print("partial shape:", qx.PartialShape([1, "?", (1, 10)]))
    print("element type of float16 arrays:", qx.Type(np.float16))
    print("C in NCHW is axis", qx.Layout("NCHW").get_index_by_name("C"))
    print("reversed shape:", qx.Shape([2, 3, 4])[::-1])


def small_mlp(w1: np.ndarray, b1: np.ndarray, w2: np.ndarray) -> qx.Model:
    """relu(x @ w1 + b1) @ w2 for a batch of 4."""
    factory = qx.NodeFactory("opset13")
    x = qx.op.Parameter(qx.Type.f32, qx.PartialShape([4, w1.shape[0]]))
    hidden = factory.create("MatMul", [x.output(0), qx.op.Constant(w1).output(0)], {})
    hidden = factory.create("Add", [hidden.output(0), qx.op.Constant(b1).output(0)], {})
    hidden = factory.create("Relu", [hidden.output(0)], {})
    logits = factory.create("MatMul", [hidden.output(0), qx.op.Constant(w2).output(0)], {})
    return qx.Model([qx.op.Result(logits.output(0))], [x], "small_mlp")


def main() -> None:
    value_types()
    rng = np.random.default_rng(0)
    w1, b1, w2 = (rng.standard_normal(shape).astype(np.float32) for shape in [(8, 16), (16,), (16, 3)])
    model = small_mlp(w1, b1, w2)
    print("model:", model)

    x = rng.standard_normal((4, 8)).astype(np.float32)
    outputs = qx.TensorVector([qx.Tensor(np.zeros((4, 3), np.float32))])
    model.evaluate(outputs, qx.TensorVector([qx.Tensor(x)]))
    expected = np.maximum(x @ w1 + b1, 0) @ w2
    print("logits:\n", outputs[0].data)
    print("equal to numpy:", np.allclose(outputs[0].data, expected, rtol=1e-5, atol=1e-5))

    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "small_mlp.xml"
        qx.save_model(model, path)
        weights = path.with_suffix(".bin").stat().st_size
        print(f"saved {path.name} and {path.with_suffix('.bin').name} ({weights} bytes, weights in f16)")


if __name__ == "__main__":
    main()
