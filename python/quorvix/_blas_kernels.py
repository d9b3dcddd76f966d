"""The system BLAS's choice of kernels, made before the native library loads it.

The BLAS picks its kernels from the processor's model number and, on models it does not know
(as virtual machines often report them), falls back to its generic SSE3 kernels: products four
to five times slower than on the same processor named right. We name the instruction set from the
processor's feature flags instead, unless the user set OPENBLAS_CORETYPE, and keep to the cap
QUORVIX_CPU_ISA puts on our own kernels."""

import os

# Feature flags each kernel family needs, widest first.
_FAMILIES = [
    ("avx512", "SkylakeX", {"avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512cd", "fma"}),
    ("avx2", "Haswell", {"avx2", "fma"}),
]


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def choose(environ=os.environ, flags=None):
    """Sets OPENBLAS_CORETYPE in environ for the widest family the processor has under the cap."""
    if "OPENBLAS_CORETYPE" in environ:
        return
    cap = environ.get("QUORVIX_CPU_ISA")
    if cap == "baseline":
        return
    flags = _cpu_flags() if flags is None else flags
    for isa, core, needs in _FAMILIES:
        if (cap == "avx2" and isa == "avx512") or not needs <= flags:
            continue
        environ["OPENBLAS_CORETYPE"] = core
        return
