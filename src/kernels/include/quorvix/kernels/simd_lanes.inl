// The helpers of simd_formulas.inl for one vector width: vf, vi and vu, compiler vectors of that
// width of float, int32 and uint32, are declared by the including namespace (math.hpp for four
// lanes, the kernels' isa/simd_vector.inl for each set's). No include guard: one copy each.

inline vf splat(vf, float c) {
    return vf{} + c;
}
inline vf select(vi c, vf a, vf b) {
    return c ? a : b;
}
inline vi to_int(vf v) {
    return __builtin_convertvector(v, vi);
}
// 2^k for k in the exponent range of normal floats.
inline vf pow2(vi k) {
    return reinterpret_cast<vf>(reinterpret_cast<vu>(k + 127) << 23);
}
inline vf abs(vf v) {
    return reinterpret_cast<vf>(reinterpret_cast<vu>(v) & 0x7fffffffu);
}
// |magnitude| with the sign of `sign`.
inline vf copysign(vf magnitude, vf sign) {
    return reinterpret_cast<vf>((reinterpret_cast<vu>(magnitude) & 0x7fffffffu) |
                                (reinterpret_cast<vu>(sign) & 0x80000000u));
}
