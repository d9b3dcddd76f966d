// The table of built-in translators, and the helpers the translator families share.
#include <numeric>

#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/transpose.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {

const Translators& translators() {
    // Built once, on the first call, from the listed family adders; later calls return the same
    // table.
    static const Translators table =
        table_of<Context>(
        {add_elementwise, add_nn, add_shape, add_control, add_list, add_space, add_indexing, add_quant});
    return table;
}

// Moves the last axis to position 1: rank 4 gives {0, 3, 1, 2}, turning NHWC into NCHW.
std::vector<int64_t> to_channels_first(int64_t rank) {
    std::vector<int64_t> order{0, rank - 1};
    for (int64_t i = 1; i < rank - 1; ++i)
        order.push_back(i);
    return order;
}

// The inverse order: rank 4 gives {0, 2, 3, 1}, turning NCHW back into NHWC.
std::vector<int64_t> to_channels_last(int64_t rank) {
    std::vector<int64_t> order{0};
    for (int64_t i = 2; i < rank; ++i)
        order.push_back(i);
    order.push_back(1);
    return order;
}

}  // namespace qx::frontend::tensorflow
