"""Writes the fuzz targets' starting inputs into tests/fuzz/corpus/ from the demo model and the
small models of the runtime tests: IR files framed as the IR target reads them (4 bytes of XML
length, the XML, the weights) and exported compiled-model blobs. Inputs found by fuzzing are
added to the same folders by hand and kept."""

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


if __name__ == "__main__":
    main()
