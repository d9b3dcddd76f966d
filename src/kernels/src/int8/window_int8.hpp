#pragma once
// The output positions of a row whose window offset reads inside the data, for the int8 loops
// that add or compare one offset over a run of positions at a time.

#include <cstddef>
#include <cstdint>

#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::int8 {

// [begin, end) of the output positions along `axis` (of `count`) whose offset `k` reads data: one
// run, since the position read grows with the output position; `first` the one read at begin.
inline bool inside_run(const reference::ConvGeometry& g, size_t axis, size_t k, size_t count, size_t& begin,
                       size_t& end, int64_t& first) {
    begin = 0;
    end = count;
    int64_t i;
    while (begin < end && !g.source(axis, begin, k, i))
        ++begin;
    while (end > begin && !g.source(axis, end - 1, k, i))
        --end;
    return begin < end && g.source(axis, begin, k, first);
}

}  // namespace qx::kernels::int8
