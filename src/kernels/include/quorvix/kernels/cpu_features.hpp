#pragma once
// Instruction sets found at run time. The library is built for any x86-64 processor; the few
// kernels written for wider vectors are compiled for them function by function and chosen here.

namespace qx::kernels {

// AVX2 with FMA, usable by this process (the processor has it and the system saves its state).
bool has_avx2_fma();

}  // namespace qx::kernels
