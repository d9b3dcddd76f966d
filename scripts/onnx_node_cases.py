"""Runs the onnx package's node test cases through read_model + CPU and writes the pass table
of docs/onnx-operators.md.

Run with the project's Python after `make install`: `.venv/bin/python scripts/onnx_node_cases.py`.
The cases and their expected outputs are generated offline by the installed onnx package. The
test suite (tests/python/test_onnx_node_cases.py) runs the cases of the claimed operators: those
the installed front end's translator table lists, and EXPANDED.
"""

import collections
import dataclasses
import pathlib
import re
import warnings

import numpy as np

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "onnx-operators.md"

# Claimed besides the translated operators: one that its function body converts, so that the
# expansion of the schemas' bodies stays under test.
EXPANDED = {"SwiGLU"}

# Translated operators of which the onnx package has no node cases, with where they are tested.
WITHOUT_CASES = {"GlobalLpPool": "tests/python/test_onnx_norm_pool.py",
                 **{op: "tests/python/test_onnx_sequences.py"
                    for op in ("ConcatFromSequence", "Optional", "SequenceAt", "SequenceConstruct", "SequenceEmpty",
                               "SequenceErase", "SequenceLength")},
                 **{op: "tests/python/test_onnx_strings_ml.py"
                    for op in ("TreeEnsembleClassifier", "TreeEnsembleRegressor")}}


def translator_entries():
    """The translator table of the installed ONNX front end, which the library lists:
    (domain, operator type, since-version) entries, the default domain as ""."""
    import ctypes

    import quorvix

    library = ctypes.CDLL(str(pathlib.Path(quorvix.__file__).parent / "libquorvix_onnx_frontend.so"))
    library.list_translators.restype = ctypes.c_char_p
    lines = library.list_translators().decode().splitlines()
    return [(domain, op, int(since)) for domain, op, since in (line.split("\t") for line in lines)]


def translated():
    """The operators of the default and the ai.onnx.ml domain that the front end has translators of."""
    return {op for domain, op, _ in translator_entries() if domain in ("", "ai.onnx.ml")}


def claimed():
    """The operators whose node cases the test suite runs."""
    return translated() | EXPANDED


# Cases of claimed operators that are known not to pass, by case name, with the reason.
KNOWN_GAPS = [
    (r"training_dropout(?!_zero_ratio)", "training mode draws a random mask: the expected values are one generator's draws"),
    (r"maxunpool_export_with_output_shape",
     "indices are taken in the given output shape, not moved over from the default one (onnxruntime neither)"),
    (r"resize_downsample_scales_(linear|cubic)_align_corners",
     "the expected values divide by the unrounded output length (scale times length); onnxruntime, like us, "
     "divides by the output length"),
    (r"test_(loop13_seq|loop16_seq_none)$",
     "the loop's sequence output holds elements of different lengths, which cannot be stacked into one tensor"),
    (r"sequence_map_(identity_2_sequences|identity_1_sequence_1_tensor|add_2_sequences|extract_shapes)(_expanded)?$",
     "the input sequence's elements differ in length; a sequence input is fed as one stacked tensor"),
    (r"test_split_to_sequence_2$", "the parts differ in length, so the sequence output cannot be stacked into one tensor"),
    (r"test_sequence_insert_at_(back|front)$",
     "the input sequence's elements differ in length; a sequence input is fed as one stacked tensor"),
    (r"test_optional_has_element_empty_optional_input$",
     "an optional model input is always present: requests take tensors, not absent values"),
    (r"(?i)fnuz|(?<!u)int2", "the FNUZ 8-bit floats and the signed 2-bit integers have no element type here"),
    (r"attention_.*bf16", "the expected values round every step to bf16; we round once, from f32 (onnxruntime fails "
     "them too)"),
    (r"attention_4d_causal_fp16_expanded", "the expansion's f16 products differ from the expected values by one f16 step "
     "in two elements"),
    (r"test_gradient_of_add", "the training domain's Gradient operator has no translator (onnxruntime neither)"),
    (r"test_(dft|dft_axis|dft_inverse|dft_rfft|dft_irfft|stft|stft_with_window)$",
     "the axis, frame step or frame length is a model input: the transform matrix and the frames are built at "
     "conversion, from constants"),
]


def known_gap(name, reason=""):
    if "_expanded" in name and "No conversion rule" in (reason or ""):
        return "the expansion uses operators the front end does not translate"
    return next((why for pattern, why in KNOWN_GAPS if re.search(pattern, name)), None)


def collect():
    """(operator, case) pairs; an expanded case counts for the operator it expands."""
    from onnx.backend.test.case.node import collect_testcases

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cases = collect_testcases(None)
    op_of = {}
    for case in cases:
        if len(case.model.graph.node) == 1:
            op_of[case.name] = case.model.graph.node[0].op_type
    pairs = []
    for case in cases:
        base = re.sub(r"_expanded.*$", "", case.name)
        op = op_of.get(case.name) or op_of.get(base) or case.model.graph.node[0].op_type
        pairs.append((op, case))
    return pairs


# The folders of whole models in the onnx package's backend data, run like the node cases.
MODEL_FOLDERS = ("simple", "pytorch-converted", "pytorch-operator", "light")


def read_value(path):
    """A stored input or output: a tensor, or a sequence as the list of its elements."""
    from onnx import SequenceProto, TensorProto, numpy_helper

    data = path.read_bytes()
    tensor = TensorProto.FromString(data)
    if tensor.dims or tensor.data_type:
        return numpy_helper.to_array(tensor)
    return [numpy_helper.to_array(element) for element in SequenceProto.FromString(data).tensor_values]


def light_case(case):
    """A model of the folder light, with the inputs the onnx package's runner makes for it (its
    weights are constants the graph fills in) and the outputs stored next to it."""
    import onnx
    from onnx.backend.test.runner import Runner

    path = pathlib.Path(onnx.__file__).parents[1] / case.url
    model = onnx.load(path)
    weights = {init.name for init in model.graph.initializer}
    inputs = [Runner.generate_dummy_data(x) for x in model.graph.input if x.name not in weights]
    outputs = [read_value(path.with_name(f"{path.stem}_output_{i}.pb")) for i in range(len(model.graph.output))]
    return dataclasses.replace(case, model=model, data_sets=[(inputs, outputs)])


def collect_models(folders=MODEL_FOLDERS):
    """(folder, case) pairs of the backend data's model folders, with their models and data sets."""
    import onnx
    from onnx.backend.test.case.model import collect_testcases
    from onnx.backend.test.loader import load_model_tests

    pairs = []
    for folder in folders:
        if folder == "light":
            pairs += [(folder, light_case(case)) for case in collect_testcases()
                      if case.url and case.url.startswith("onnx/backend/test/data/light/")]
            continue
        for case in sorted(load_model_tests(kind=folder), key=lambda case: case.name):
            folder_path = pathlib.Path(case.model_dir)
            data_sets = [([read_value(p) for p in sorted(data.glob("input_*.pb"))],
                          [read_value(p) for p in sorted(data.glob("output_*.pb"))])
                         for data in sorted(folder_path.glob("test_data_set_*"))]
            pairs.append((folder, dataclasses.replace(case, model=onnx.load(folder_path / "model.onnx"),
                                                            data_sets=data_sets)))
    return pairs


def as_input(array):
    """A C-contiguous array of a dtype the runtime takes (0-d arrays stay 0-d)."""
    if not isinstance(array, np.ndarray) and hasattr(array, "data_type"):
        from onnx import numpy_helper

        array = numpy_helper.to_array(array)
    array = np.asarray(array)
    if array.dtype == object:
        array = array.astype(str)
    return np.require(array, requirements="C")


# The element types numpy has no dtype of: ml_dtypes dtype name -> (element type, bits).
NARROW = {"bfloat16": ("bf16", 16), "float8_e4m3fn": ("f8e4m3", 8), "float8_e5m2": ("f8e5m2", 8),
          "float8_e8m0fnu": ("f8e8m0", 8), "int4": ("i4", 4), "uint4": ("u4", 4), "float4_e2m1fn": ("f4e2m1", 4),
          "uint2": ("u2", 2)}


def as_tensor(value):
    """A Tensor of a case's value; the narrow types travel as their stored bits, packed."""
    import quorvix as qx

    array = as_input(value)
    if array.dtype.name not in NARROW:
        return qx.Tensor(array)
    name, bits = NARROW[array.dtype.name]
    codes = array.reshape(-1).view(np.uint8 if bits <= 8 else np.uint16)
    if bits < 8:
        shifts = np.arange(bits, dtype=np.uint8)
        stream = ((codes[:, None] >> shifts) & 1).astype(np.uint8).reshape(-1)
        codes = np.packbits(stream, bitorder="little")
    return qx.Tensor(np.require(codes, requirements=["C", "W"]), list(array.shape), getattr(qx.Type, name))


def as_values(tensor, like):
    """The values of an output Tensor as an array of the dtype of `like`."""
    if like.dtype.kind in "OUS":
        return tensor.str_data
    if like.dtype.name not in NARROW:
        return tensor.data
    _, bits = NARROW[like.dtype.name]
    stored = np.require(tensor.data, requirements="C").view(np.uint8 if bits <= 8 else np.uint16).reshape(-1)
    shape = tuple(tensor.shape)
    count = int(np.prod(shape))
    if bits < 8:
        stream = np.unpackbits(stored, bitorder="little")[: count * bits].reshape(count, bits)
        stored = (stream << np.arange(bits, dtype=np.uint8)).sum(axis=1).astype(np.uint8)
        if like.dtype.name == "int4":
            return ((stored.astype(np.int8) ^ 8) - 8).astype(like.dtype).reshape(shape)
    return stored[:count].view(like.dtype).reshape(shape)


def mismatch(outputs, expected, case):
    """None when the outputs match the expected ones, else the reason. A sequence given as a list
    (onnxruntime's outputs) is compared element by element."""
    if len(outputs) < len(expected):
        return "fewer outputs than expected"
    for got, want in zip(outputs, expected):
        if isinstance(got, list) and isinstance(want, list):
            if len(got) != len(want):
                return f"{len(got)} sequence elements instead of {len(want)}"
            if reason := mismatch(got, want, case):
                return reason
            continue
        got, want = np.asarray(got), as_input(want)
        if got.shape != want.shape:
            return f"shape {got.shape} instead of {want.shape}"
        if want.dtype.kind in "OUS":
            if not np.array_equal(got.astype(want.dtype), want):
                return "different values"
        elif not np.allclose(got.astype(np.float64), want.astype(np.float64), rtol=max(case.rtol, 1e-4),
                             atol=max(case.atol, 1e-5), equal_nan=True):
            return "different values"
    return None


def error_text(error):
    return f"{type(error).__name__}: {str(error).strip().splitlines()[-1][:120]}"


def run_case(core, case):
    """None when every data set matches, else the reason."""
    try:
        model = core.read_model(case.model.SerializeToString())
        compiled = core.compile_model(model, "CPU")
    except Exception as error:  # noqa: BLE001 - the reason is the result
        return error_text(error)
    for inputs, expected in case.data_sets:
        try:
            request = compiled.create_infer_request()
            request.infer({i: as_tensor(a) for i, a in enumerate(inputs)})
            tensors = [request.get_output_tensor(i) for i in range(len(compiled.outputs))]
        except Exception as error:  # noqa: BLE001
            return error_text(error)
        outputs = [as_values(tensor, as_input(want)) for tensor, want in zip(tensors, expected)]
        if reason := mismatch(outputs, expected, case):
            return reason
    return None


def run_case_onnxruntime(case):
    """Whether onnxruntime computes the expected outputs of the case (for the table only)."""
    import onnxruntime as ort

    try:
        options = ort.SessionOptions()
        options.log_severity_level = 4  # its failures are the result, not news
        session = ort.InferenceSession(case.model.SerializeToString(), options, providers=["CPUExecutionProvider"])
        names = [i.name for i in session.get_inputs()]
        for inputs, expected in case.data_sets:
            feeds = {name: [as_input(x) for x in a] if isinstance(a, list) else as_input(a)
                     for name, a in zip(names, inputs)}
            outputs = session.run(None, feeds)
            if mismatch(outputs, expected, case):
                return False
    except Exception:  # noqa: BLE001 - a case onnxruntime cannot run is a case it fails
        return False
    return True


def run_all(ops=None, with_onnxruntime=False):
    """operator -> [(case name, reason or None)]; with_onnxruntime adds, per failing case, whether
    onnxruntime passes it: operator -> [(case name, reason or None, onnxruntime passes or None)]."""
    import quorvix as qx

    core = qx.Core()
    table = collections.defaultdict(list)
    for op, case in collect():
        if ops is None or op in ops:
            reason = run_case(core, case)
            if with_onnxruntime:
                table[op].append((case.name, reason, run_case_onnxruntime(case) if reason else None))
            else:
                table[op].append((case.name, reason))
    return table


def run_models(folders=MODEL_FOLDERS):
    """folder -> [(model name, reason or None, onnxruntime passes or None)], like run_all."""
    import quorvix as qx

    core = qx.Core()
    table = collections.defaultdict(list)
    for folder, case in collect_models(folders):
        reason = run_case(core, case)
        table[folder].append((case.name, reason, run_case_onnxruntime(case) if reason else None))
    return table


def rows(table, key_name, unit):
    """The table's lines, one per key: how many of its `unit` pass, of how many, how many of the
    failing ones onnxruntime passes, and the first failure."""
    lines = [f"| {key_name} | passed | {unit} | onnxruntime | first failure |", "|---|---|---|---|---|"]
    for key in sorted(table):
        results = table[key]
        passed = sum(reason is None for _, reason, _ in results)
        failed = len(results) - passed
        ort_passed = sum(bool(ort) for _, reason, ort in results if reason)
        ort = f"{ort_passed} of {failed}" if failed else ""
        failure = next((f"{name}: {known_gap(name, reason) or reason}" for name, reason, _ in results if reason), "")
        lines.append(f"| {key} | {passed} | {len(results)} | {ort} | {failure.replace('|', '/')} |")
    return lines


def render(table, models):
    lines = [
        "# ONNX operators",
        "",
        "Generated by `scripts/onnx_node_cases.py`: the node test cases of the installed onnx package,",
        "read with `Core.read_model`, compiled for the CPU and compared with their expected outputs.",
        "An expanded case (the operator written as a function of other operators) counts for the",
        "operator it expands. The first failing reason of each operator is shown; for the",
        "operators the front end translates, every failing case is a known gap whose reason is given.",
        "Operators without a translator that a function body defines (a function of the model, or the",
        "body the onnx package's schema gives, compiled in at build time) are expanded into the body's",
        "operators; bodies that depend on the node's input types are not available this way. If, Loop",
        "and Scan become the core's If, Loop and TensorIterator, their graphs the operations' bodies.",
        "Sequence and optional values are resolved while converting (docs/onnx-sequences.md); a",
        "sequence input or output of a model is one tensor with the elements stacked on its first axis.",
        "The column onnxruntime counts the failing cases that onnxruntime passes (same models, same",
        "expected outputs and tolerances): a failing case it does not pass is a gap of onnxruntime too.",
        "",
        *rows(table, "operator", "cases"),
    ]
    total = sum(len(r) for r in table.values())
    passed = sum(reason is None for r in table.values() for _, reason, _ in r)
    ort_passed = sum(bool(ort) for r in table.values() for _, reason, ort in r if reason)
    lines += ["", f"{passed} of {total} cases pass; onnxruntime passes {ort_passed} of the {total - passed} others.", "",
              "## Whole models", "",
              "The model folders of the onnx package's backend data, run the same way: each model with its",
              "stored inputs and outputs (the folder light with the inputs the onnx package's runner makes for",
              "it). tests/python/test_onnx_node_cases.py runs them.", "",
              *rows(models, "folder", "models"), ""]
    return "\n".join(lines)


if __name__ == "__main__":
    DOC.write_text(render(run_all(with_onnxruntime=True), run_models()))
    print(f"wrote {DOC}")
