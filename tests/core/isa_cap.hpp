#pragma once
// Running the kernels under each instruction set this processor has, so that every form of a
// kernel is checked on one machine.

#include <vector>

#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/gemm_int8.hpp"

namespace qx::test {

// The kernels capped at an instruction set while it lives.
class IsaCap {
public:
    explicit IsaCap(kernels::Isa isa) : m_before(kernels::detail::cap_isa(isa)) {}
    ~IsaCap() { kernels::detail::cap_isa(m_before); }
    IsaCap(const IsaCap&) = delete;
    IsaCap& operator=(const IsaCap&) = delete;

private:
    kernels::Isa m_before;
};

// The int8 product capped at a path while it lives (where the processor has a wider one).
class Int8PathCap {
public:
    explicit Int8PathCap(kernels::int8::Path path) : m_before(kernels::int8::detail::cap_path(path)) {}
    ~Int8PathCap() { kernels::int8::detail::cap_path(m_before); }
    Int8PathCap(const Int8PathCap&) = delete;
    Int8PathCap& operator=(const Int8PathCap&) = delete;

private:
    kernels::int8::Path m_before;
};

// The vector instruction sets this processor has (else the one it runs).
inline std::vector<kernels::Isa> vector_isas() {
    std::vector<kernels::Isa> list;
    for (const auto isa : {kernels::Isa::avx2, kernels::Isa::avx512}) {
        const IsaCap cap(isa);
        if (kernels::cpu_isa() == isa)
            list.push_back(isa);
    }
    if (list.empty())
        list.push_back(kernels::cpu_isa());
    return list;
}

}  // namespace qx::test
