// Layer normalization rows in four lanes of any x86-64.
#define QX_NORM_ISA baseline
#define QX_NORM_LANE_BYTES 16
#include "normalization_lanes.inl"
