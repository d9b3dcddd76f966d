"""Writes the fuzz targets' starting inputs into tests/fuzz/corpus/ from the demo model and the
small models of the runtime tests: IR files framed as the IR target reads them (4 bytes of XML
length, the XML, the weights), exported compiled-model blobs, and small ONNX files that use the
reader's main features (typed and raw initializers, attributes of every kind, dynamic and named
dimensions, several opset domains), and small paddle models saved with paddle.jit.save, framed as
the paddle target reads them (4 bytes of program length, the program, the parameters). Inputs
found by fuzzing are added to the same folders by hand and kept."""

import struct
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import quorvix as qx  # noqa: E402
import runtime_models as rm  # noqa: E402


def framed(xml: bytes, weights: bytes) -> bytes:
    return struct.pack("<I", len(xml)) + xml + weights


def ir_of(model, folder: Path):
    qx.save_model(model, str(folder / "m.xml"), compress_to_fp16=False)
    return (folder / "m.xml").read_bytes(), (folder / "m.bin").read_bytes()


def main():
    corpus = ROOT / "tests" / "fuzz" / "corpus"
    core = qx.Core()
    digits = core.read_model(str(ROOT / "models" / "digits" / "digits.xml"))
    models = {"digits": digits, "mlp": rm.mlp().model, "cnn": rm.cnn().model,
              "pair": rm.two_in_two_out().model, "dynamic": rm.dynamic_add()}
    with tempfile.TemporaryDirectory() as tmp:
        for name, model in models.items():
            xml, weights = ir_of(model, Path(tmp))
            (corpus / "ir_reader" / f"{name}.ir").write_bytes(framed(xml, weights))
            blob = core.compile_model(model, "CPU").export_model().getvalue()
            (corpus / "import_blob" / f"{name}.blob").write_bytes(blob)
    (corpus / "ir_reader" / "net_without_layers.ir").write_bytes(
        framed(b'<?xml version="1.0"?><net name="m" version="11"><edges/></net>', b""))
    (corpus / "onnx_reader").mkdir(exist_ok=True)
    for name, data in onnx_seeds().items():
        (corpus / "onnx_reader" / f"{name}.onnx").write_bytes(data)
    (corpus / "paddle_reader").mkdir(exist_ok=True)
    for name, data in paddle_seeds().items():
        (corpus / "paddle_reader" / f"{name}.paddle").write_bytes(data)


def onnx_seeds():
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    def model(nodes, inputs, outputs, initializers=(), opsets=(("", 17),)):
        graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
        return helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets]).SerializeToString()

    f32 = TensorProto.FLOAT
    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.standard_normal((4, 3)).astype(np.float32), "w")
    b = helper.make_tensor("b", f32, [3], [0.5, -1.0, 2.0])  # typed field, not raw data
    mlp = model([helper.make_node("Gemm", ["x", "w", "b"], ["h"], transB=0),
                 helper.make_node("Relu", ["h"], ["y"])],
                [helper.make_tensor_value_info("x", f32, ["batch", 4])],
                [helper.make_tensor_value_info("y", f32, ["batch", 3])], [w, b])
    k = numpy_helper.from_array(rng.standard_normal((2, 1, 3, 3)).astype(np.float16), "k")
    cnn = model([helper.make_node("Cast", ["k"], ["kf"], to=f32),
                 helper.make_node("Conv", ["x", "kf"], ["c"], pads=[1, 1, 1, 1], strides=[1, 1]),
                 helper.make_node("MaxPool", ["c"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
                 helper.make_node("Flatten", ["p"], ["y"], axis=1)],
                [helper.make_tensor_value_info("x", f32, [1, 1, 8, 8])],
                [helper.make_tensor_value_info("y", f32, None)], [k], opsets=(("", 13),))
    shape = numpy_helper.from_array(np.array([2, -1], np.int64), "shape")
    names = helper.make_tensor("names", TensorProto.STRING, [2], [b"a", b"b"])
    reshape = model([helper.make_node("Reshape", ["x", "shape"], ["r"]),
                     helper.make_node("ReduceSum", ["r"], ["y"], keepdims=0, axes=[1]),
                     helper.make_node("Constant", [], ["s"], value=names)],
                    [helper.make_tensor_value_info("x", f32, [2, "n"])],
                    [helper.make_tensor_value_info("y", f32, [2]), helper.make_tensor_value_info("s", TensorProto.STRING, [2])],
                    [shape], opsets=(("", 11), ("com.example", 1)))
    return {"mlp": mlp, "cnn": cnn, "reshape": reshape}


def paddle_seeds():
    import paddle
    from paddle.static import InputSpec

    class Lstm(paddle.nn.Layer):
        def __init__(self):
            super().__init__()
            self.lstm = paddle.nn.LSTM(3, 4, direction="bidirect")

        def forward(self, x):
            y, (h, c) = self.lstm(x)
            return y, h, c

    paddle.seed(0)
    nn = paddle.nn
    layers = {
        "mlp": (nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2), nn.Softmax()), [None, 4]),
        "cnn": (nn.Sequential(nn.Conv2D(2, 4, 3, padding=1), nn.BatchNorm2D(4), nn.ReLU6(),
                              nn.Conv2D(4, 4, 3, groups=4), nn.MaxPool2D(2), nn.AdaptiveAvgPool2D(1),
                              nn.Flatten()), [None, 2, 8, 8]),
        "encoder": (nn.TransformerEncoderLayer(8, 2, 8, dropout=0.0), [None, None, 8]),
        "lstm": (Lstm(), [None, None, 3]),
    }
    seeds = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, (layer, shape) in layers.items():
            layer.eval()
            prefix = str(Path(tmp) / name)
            paddle.jit.save(layer, prefix, input_spec=[InputSpec(shape, "float32", "x")])
            seeds[name] = framed(Path(prefix + ".json").read_bytes(), Path(prefix + ".pdiparams").read_bytes())
    return seeds


if __name__ == "__main__":
    main()
