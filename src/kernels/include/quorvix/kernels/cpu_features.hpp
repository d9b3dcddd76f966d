#pragma once
// Instruction sets found at run time. The library is built for any x86-64 processor; the few
// kernels written for wider vectors are compiled for them function by function and chosen here.
//
// QUORVIX_CPU_ISA in the environment caps the set the kernels use (a cap above what the processor
// has changes nothing), so that every path can run on one machine:
//   baseline     x86-64 without vector extensions
//   avx2         AVX2 with FMA (and AVX-VNNI for the int8 product)
//   avx512       AVX-512 (with VNNI for the int8 product), but no AMX tiles
//   avx512_amx   everything, AMX tiles included; the same as leaving it unset

namespace qx::kernels {

// Ordered: each includes the ones before it.
enum class Isa { baseline, avx2, avx512 };

// The widest set usable by this process (the processor has it and the system saves its state),
// within the cap.
Isa cpu_isa();

// AVX2 with FMA usable.
bool has_avx2_fma();

// AVX-512 F, BW, DQ and VL usable.
bool has_avx512();

// Whether the cap lets the int8 product use AMX tiles (where the processor has them): only
// avx512_amx, or no cap, does. A cap lowered below AVX-512 leaves them out too.
bool tiles_allowed();

namespace detail {

struct IsaSetting {
    Isa isa;
    bool tiles;  // AMX tiles allowed
};

// The cap a value of QUORVIX_CPU_ISA sets (nullptr: unset).
IsaSetting read_setting(const char* value);

// Caps the kernels at `isa` from now on (tests run each path with it); returns the previous cap.
Isa cap_isa(Isa isa);

}  // namespace detail

}  // namespace qx::kernels
