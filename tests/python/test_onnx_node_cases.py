"""The onnx package's node test cases of every operator the ONNX front end translates pass, and so
do the whole models of its backend data, except the known gaps that docs/onnx-operators.md gives
with their reasons."""

import pytest

import quorvix as qx

from onnx_runner import node_cases as cases


@pytest.fixture(scope="module")
def claimed():
    return cases.claimed()


@pytest.fixture(scope="module")
def results(claimed):
    return cases.run_all(claimed)


def test_every_claimed_operator_has_cases(claimed, results):
    assert claimed - set(results) == set(cases.WITHOUT_CASES)


def test_claimed_operators_pass_their_cases(results):
    failures = [
        f"{op}/{name}: {reason}"
        for op, runs in results.items()
        for name, reason in runs
        if reason is not None and cases.known_gap(name, reason) is None
    ]
    assert failures == []


def test_known_gaps_still_fail(results):
    # A gap that closed belongs out of the list, so the table tells the truth.
    closed = [name for runs in results.values() for name, reason in runs if reason is None and cases.known_gap(name)]
    assert closed == []


def test_translators_change_form_where_the_operator_schemas_do():
    # A translator from version N > 1 replaces another where the operator's schema has a version N.
    from onnx import defs

    def schema_since(domain, op, version):
        try:
            return defs.get_schema(op, version, domain).since_version
        except defs.SchemaError:
            return None

    later = [entry for entry in cases.translator_entries() if entry[2] > 1]
    assert later
    assert [entry for entry in later if schema_since(*entry) != entry[2]] == []


@pytest.mark.parametrize("folder", cases.MODEL_FOLDERS)
def test_backend_models_give_their_stored_outputs(folder):
    core = qx.Core()
    reasons = [(case.name, cases.run_case(core, case)) for _, case in cases.collect_models([folder])]
    assert reasons
    assert [f"{name}: {reason}" for name, reason in reasons if reason and cases.known_gap(name) is None] == []
    assert [name for name, reason in reasons if reason is None and cases.known_gap(name)] == []
