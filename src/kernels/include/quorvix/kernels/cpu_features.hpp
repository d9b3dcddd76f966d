#pragma once
// Instruction sets found at run time. The library is built for any x86-64 processor; the few
// kernels written for wider vectors are compiled for them function by function and chosen here.
//
// QUORVIX_CPU_ISA=baseline|avx2|avx512 in the environment caps the set the kernels use (a cap
// above what the processor has changes nothing), so that every path can run on one machine.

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

namespace detail {

// Caps the kernels at `isa` from now on (tests run each path with it); returns the previous cap.
Isa cap_isa(Isa isa);

}  // namespace detail

}  // namespace qx::kernels
