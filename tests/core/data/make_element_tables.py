#!/usr/bin/env python3
"""Writes element_tables.inc: golden values for the narrow float formats, taken from numpy
(float16) and ml_dtypes (bfloat16, float8_e4m3fn, float8_e5m2, float8_e8m0fnu, float4_e2m1fn).

Run with the project's venv python from this folder:  ../../../.venv/bin/python make_element_tables.py
"""

import pathlib

import ml_dtypes as md
import numpy as np

OUT = pathlib.Path(__file__).with_name("element_tables.inc")

# nf4 levels as float32; nf4 has no outside implementation here, so its encoding is the
# documented rule computed independently: nearest level, the lower code on a tie.
NF4 = np.array([-1.0, -0.6961928009986877, -0.5250730514526367, -0.39491748809814453,
                -0.28444138169288635, -0.18477343022823334, -0.09105003625154495, 0.0,
                0.07958029955625534, 0.16093020141124725, 0.24611230194568634,
                0.33791524171829224, 0.44070982933044434, 0.5626170039176941,
                0.7229568362236023, 1.0], dtype=np.float32)

# Encoders in the column order of the C++ table: (name, dtype, code width in bits).
FORMATS = [
    ("f16", np.float16, 16),
    ("bf16", md.bfloat16, 16),
    ("f8e4m3", md.float8_e4m3fn, 8),
    ("f8e5m2", md.float8_e5m2, 8),
    ("f8e8m0", md.float8_e8m0fnu, 8),
    ("f4e2m1", md.float4_e2m1fn, 8),
]


def codes(values, dtype):
    a = np.asarray(values).astype(dtype)
    return a.view(np.uint16 if a.itemsize == 2 else np.uint8).astype(np.uint32)


def nf4_codes(values):
    out = []
    # Clipping first keeps the distances exact (float32 values within [-1, 1]) and makes values
    # beyond the ends saturate.
    for v in np.clip(np.asarray(values, dtype=np.float64), -1.0, 1.0):
        if np.isnan(v):
            out.append(7)
        else:
            out.append(int(np.argmin(np.abs(NF4.astype(np.float64) - v))))  # first on a tie
    return np.array(out, dtype=np.uint32)


def encode_columns(values):
    cols = []
    with np.errstate(all="ignore"):
        for name, dtype, _ in FORMATS:
            c = codes(values, dtype)
            if name == "f4e2m1":
                # The format has no NaN; the toolkit's rule makes NaN +0.
                c[np.isnan(np.asarray(values, dtype=np.float64))] = 0
            cols.append(c)
    cols.append(nf4_codes(values))
    return np.stack(cols, axis=1)


def float_inputs():
    """float32 inputs: every value of the narrow formats, the midpoints between neighbours
    (ties) and the floats next to them, plus overflow, subnormal and special values."""
    vals = set()
    f32 = np.float32

    def add(x):
        x = f32(x)
        vals.add(x.view(np.uint32).item())
        vals.add((-x).view(np.uint32).item())

    for _, dtype, width in FORMATS[2:]:
        n = 1 << width if dtype is not md.float4_e2m1fn else 16
        raw = np.arange(n, dtype=np.uint8).view(dtype).astype(np.float64)
        pos = np.unique(raw[np.isfinite(raw) & (raw >= 0)])
        # The subnormal and overflow ends in full, every 9th value in between.
        picked = [i for i in range(len(pos)) if i < 10 or i >= len(pos) - 6 or i % 9 == 0]
        for i in picked:
            add(pos[i])
        # The step past the largest finite value, where overflow starts.
        beyond = 2 * pos[-1] if dtype is md.float8_e8m0fnu else 2 * pos[-1] - pos[-2]
        pos = np.append(pos, beyond)
        for i in picked:
            if i + 1 >= len(pos):
                continue
            lo, hi = pos[i], pos[i + 1]
            mid = f32((lo + hi) / 2)
            add(mid)
            add(np.nextafter(mid, f32(np.inf)))
            add(np.nextafter(mid, f32(0)))
    for lo, hi in zip(NF4[:-1], NF4[1:]):
        mid = f32((np.float64(lo) + np.float64(hi)) / 2)
        add(mid)
        add(np.nextafter(mid, f32(np.inf)))
        add(np.nextafter(mid, f32(-np.inf)))
    # float16 and bfloat16: binade edges, subnormals, ties and overflow.
    for x in [1.0, 1 + 2**-11, 1 + 3 * 2**-11, 1 + 2**-8, 1 + 3 * 2**-8, 65504, 65519, 65520,
              2**-14, 2**-24, 2**-25, 1.5 * 2**-25, 2**-26, 3.3895314e38, 3.3961776e38,
              3.3961778e38, f32(np.finfo(f32).max), 2.0**-126, 2.0**-133, 2.0**-134,
              1.5 * 2.0**-134, 1e-45, 0.1, 1 / 3, 3.14159265, 1e10, 2.0**127 * 1.5, 1.4999999,
              0.0, np.inf]:
        add(x)
    vals.add(f32(np.nan).view(np.uint32).item())
    vals.add((-f32(np.nan)).view(np.uint32).item())
    # A few spread over the whole float range.
    rng = np.random.default_rng(7)
    for bits in rng.integers(0, 1 << 32, size=64, dtype=np.uint64):
        x = np.uint32(bits).view(f32)
        if not np.isnan(x):
            add(x)
    return np.array(sorted(vals), dtype=np.uint32).view(f32)


def double_inputs():
    """float64 inputs that a detour through float32 would round twice."""
    vals = [1 + 2**-11 + 2**-40, 1 + 2**-8 + 2**-40, 1 + 2**-4 + 2**-40, 1 + 2**-3 + 2**-40,
            1 + 2**-2 + 2**-40, 1.5 - 2**-40, 65520 - 2**-30, 1e300, -1e300, 1e-300,
            2**-127 * 1.5 - 2**-160, 0.1, -0.1]
    return np.array(vals, dtype=np.float64)


def decode_codes():
    """(name, width, codes): every 8-bit and 4-bit code; a sample of the 16-bit ones."""
    f16 = sorted({s | (e << 10) | m for s in (0, 0x8000) for e in range(32)
                  for m in (0, 1, 2, 0x155, 0x200, 0x3fe, 0x3ff)})
    bf16 = sorted({s | (e << 7) | m for s in (0, 0x8000) for e in range(256)
                   for m in (0, 1, 0x7f)})
    return [("f16", np.float16, np.array(f16, np.uint16)),
            ("bf16", md.bfloat16, np.array(bf16, np.uint16)),
            ("f8e4m3", md.float8_e4m3fn, np.arange(256, dtype=np.uint8)),
            ("f8e5m2", md.float8_e5m2, np.arange(256, dtype=np.uint8)),
            ("f8e8m0", md.float8_e8m0fnu, np.arange(256, dtype=np.uint8)),
            ("f4e2m1", md.float4_e2m1fn, np.arange(16, dtype=np.uint8))]


def packed_cases():
    """Element values and their packed bytes: LSB-first bit stream (numpy's 'little' order)."""
    rng = np.random.default_rng(11)
    cases = []
    for width in (1, 2, 3, 4, 6):
        values = rng.integers(0, 1 << width, size=13, dtype=np.uint8)
        bits = ((values[:, None] >> np.arange(width)) & 1).astype(np.uint8).ravel()
        cases.append((width, values, np.packbits(bits, bitorder="little")))
    return cases


def hexes(a, fmt):
    return ", ".join(fmt.format(int(x)) for x in a)


def main():
    lines = ["// Generated by make_element_tables.py from numpy and ml_dtypes; do not edit.",
             f"// numpy {np.__version__}, ml_dtypes {md.__version__}", ""]

    lines.append("// Column order of every encode row: "
                 + ", ".join(name for name, _, _ in FORMATS) + ", nf4.")
    lines.append("struct EncodeRow { uint32_t input; uint32_t codes[7]; };")
    fin = float_inputs()
    enc = encode_columns(fin)
    lines.append("static const EncodeRow kEncodeFloat[] = {")
    for x, row in zip(fin.view(np.uint32), enc):
        lines.append(f"    {{0x{int(x):08x}u, {{{hexes(row, '0x{:x}')}}}}},")
    lines += ["};", ""]

    lines.append("struct EncodeRow64 { uint64_t input; uint32_t codes[7]; };")
    din = double_inputs()
    enc = encode_columns(din)
    lines.append("static const EncodeRow64 kEncodeDouble[] = {")
    for x, row in zip(din.view(np.uint64), enc):
        lines.append(f"    {{0x{int(x):016x}ull, {{{hexes(row, '0x{:x}')}}}}},")
    lines += ["};", ""]

    lines.append("// Decoded values as float32 bits, one table per format: {code, float bits}.")
    lines.append("struct DecodeRow { uint32_t code; uint32_t value; };")
    for name, dtype, raw in decode_codes():
        vals = raw.view(dtype).astype(np.float32).view(np.uint32)
        lines.append(f"static const DecodeRow kDecode_{name}[] = {{")
        for c, v in zip(raw, vals):
            lines.append(f"    {{0x{int(c):x}, 0x{int(v):08x}u}},")
        lines += ["};", ""]

    lines.append("// Packed layout: {bit width, 13 element values, their packed bytes}.")
    lines.append("struct PackedCase { size_t width; uint8_t values[13]; uint8_t bytes[10]; };")
    lines.append("static const PackedCase kPacked[] = {")
    for width, values, packed in packed_cases():
        lines.append(f"    {{{width}, {{{hexes(values, '{}')}}}, {{{hexes(packed, '0x{:02x}')}}}}},")
    lines += ["};", ""]

    OUT.write_text("\n".join(lines))
    print(f"wrote {OUT} ({len(fin)} float inputs)")


if __name__ == "__main__":
    main()
