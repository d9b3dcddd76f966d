import importlib.util
import pathlib

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "make_opsets_doc.py"


def test_opsets_doc_is_current():
    spec = importlib.util.spec_from_file_location("make_opsets_doc", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    expected = module.render(module.opset_table())
    assert module.DOC.read_text() == expected, "run scripts/make_opsets_doc.py to update docs/opsets.md"
