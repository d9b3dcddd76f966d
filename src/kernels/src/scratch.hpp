#pragma once
// The kernels' scratch memory is public (the core's evaluate leases it too).
#include "quorvix/kernels/scratch.hpp"
