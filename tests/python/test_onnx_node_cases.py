"""The onnx package's node test cases of every operator the ONNX front end translates pass,
except the known gaps that docs/onnx-operators.md gives with their reasons."""

import pytest

from onnx_runner import node_cases as cases


@pytest.fixture(scope="module")
def results():
    return cases.run_all(cases.CLAIMED)


def test_every_claimed_operator_has_cases(results):
    assert cases.CLAIMED - set(results) == set()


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
