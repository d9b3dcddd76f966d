"""The BLAS kernel family named from the processor's flags before the native library loads."""

import pytest

from quorvix import _blas_kernels

AVX512 = {"avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512cd", "avx2", "fma", "sse3"}
AVX2 = {"avx2", "fma", "sse3"}


@pytest.mark.parametrize("environ, flags, expected", [
    ({}, AVX512, "SkylakeX"),
    ({}, AVX2, "Haswell"),
    ({}, {"avx2", "sse3"}, None),  # no FMA: the BLAS's own choice stands
    ({}, AVX512 - {"avx512vl"}, "Haswell"),
    ({"QUORVIX_CPU_ISA": "avx2"}, AVX512, "Haswell"),
    ({"QUORVIX_CPU_ISA": "baseline"}, AVX512, None),
    ({"OPENBLAS_CORETYPE": "Zen"}, AVX512, "Zen"),  # the user's choice wins
])
def test_kernel_family_follows_flags_cap_and_user(environ, flags, expected):
    environ = dict(environ)
    _blas_kernels.choose(environ, flags)
    assert environ.get("OPENBLAS_CORETYPE") == expected
