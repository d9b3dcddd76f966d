// SpaceToBatchND and BatchToSpaceND (TensorFlow's form of dilated convolution), as reshapes and
// transposes over the runtime shape: x is [batch, spatial_1..spatial_m, rest...] with m the
// length of the constant block shape.
#include <limits>

#include "quorvix/op/concat.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/subtract.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

Output<Node> dim(const Output<Node>& shape, int64_t index) {
    return std::make_shared<op::v8::Gather>(shape, i64_const({index}), i64_const({0}));
}

Output<Node> dims_from(const Output<Node>& shape, int64_t first) {
    return std::make_shared<op::v8::Slice>(shape, i64_const({first}), i64_const({std::numeric_limits<int64_t>::max()}),
                                           i64_const({1}));
}

Output<Node> reshaped(const Output<Node>& x, const OutputVector& pieces) {
    return std::make_shared<op::v1::Reshape>(x, std::make_shared<op::v0::Concat>(pieces, 0), false);
}

// The pairs of a constant [m, 2] input as begin and end entries for every axis of x (zero
// outside the spatial axes 1..m).
std::pair<std::vector<int64_t>, std::vector<int64_t>> pairs(const Context& ctx, size_t index, int64_t rank) {
    const auto values = ctx.const_ints(index);
    std::vector<int64_t> begin(static_cast<size_t>(rank), 0), end(static_cast<size_t>(rank), 0);
    for (size_t i = 0; 2 * i + 1 < values.size(); ++i) {
        begin[i + 1] = values[2 * i];
        end[i + 1] = values[2 * i + 1];
    }
    return {begin, end};
}

OutputVector space_to_batch(const Context& ctx) {
    const auto block = ctx.const_ints(1);
    const auto m = static_cast<int64_t>(block.size());
    const int64_t rank = known_rank(ctx, ctx.input(0));
    const auto [pad_begin, pad_end] = pairs(ctx, 2, rank);
    const auto padded = std::make_shared<op::v12::Pad>(ctx.input(0), i64_const(pad_begin), i64_const(pad_end),
                                                       op::PadMode::CONSTANT);
    const auto shape = std::make_shared<op::v3::ShapeOf>(padded, element::i64);
    // [batch, s_1 / b_1, b_1, ..., s_m / b_m, b_m, rest...]
    OutputVector split{dim(shape, 0)};
    for (int64_t i = 0; i < m; ++i) {
        split.push_back(std::make_shared<op::v1::Divide>(dim(shape, i + 1), i64_const({block[i]})));
        split.push_back(i64_const({block[i]}));
    }
    split.push_back(dims_from(shape, m + 1));
    // Blocks first, then the batch, the reduced spatial axes and the rest.
    std::vector<int64_t> order;
    for (int64_t i = 0; i < m; ++i)
        order.push_back(2 * i + 2);
    order.push_back(0);
    for (int64_t i = 0; i < m; ++i)
        order.push_back(2 * i + 1);
    for (int64_t i = 2 * m + 1; i < rank + m; ++i)
        order.push_back(i);
    const auto moved = transposed(reshaped(padded, split), order);
    int64_t blocks = 1;
    for (int64_t b : block)
        blocks *= b;
    OutputVector joined{std::make_shared<op::v1::Multiply>(dim(shape, 0), i64_const({blocks}))};
    for (int64_t i = 0; i < m; ++i)
        joined.push_back(split[static_cast<size_t>(2 * i + 1)]);
    joined.push_back(dims_from(shape, m + 1));
    return {reshaped(moved, joined)};
}

OutputVector batch_to_space(const Context& ctx) {
    const auto block = ctx.const_ints(1);
    const auto m = static_cast<int64_t>(block.size());
    const auto x = ctx.input(0);
    const int64_t rank = known_rank(ctx, x);
    const auto shape = std::make_shared<op::v3::ShapeOf>(x, element::i64);
    int64_t blocks = 1;
    for (int64_t b : block)
        blocks *= b;
    // [b_1..b_m, batch / blocks, s_1..s_m, rest...]
    OutputVector split;
    for (int64_t b : block)
        split.push_back(i64_const({b}));
    const auto batch = std::make_shared<op::v1::Divide>(dim(shape, 0), i64_const({blocks}));
    split.push_back(batch);
    split.push_back(dims_from(shape, 1));
    // The batch, then each spatial axis followed by its block, then the rest.
    std::vector<int64_t> order{m};
    for (int64_t i = 0; i < m; ++i) {
        order.push_back(m + 1 + i);
        order.push_back(i);
    }
    for (int64_t i = 2 * m + 1; i < rank + m; ++i)
        order.push_back(i);
    const auto moved = transposed(reshaped(x, split), order);
    OutputVector joined{batch};
    for (int64_t i = 0; i < m; ++i)
        joined.push_back(std::make_shared<op::v1::Multiply>(dim(shape, i + 1), i64_const({block[i]})));
    joined.push_back(dims_from(shape, m + 1));
    const auto whole = reshaped(moved, joined);
    const auto [crop_begin, crop_end] = pairs(ctx, 2, rank);
    const auto stop = std::make_shared<op::v1::Subtract>(std::make_shared<op::v3::ShapeOf>(whole, element::i64),
                                                         i64_const(crop_end));
    return {std::make_shared<op::v8::Slice>(whole, i64_const(crop_begin), stop,
                                            i64_const(std::vector<int64_t>(static_cast<size_t>(rank), 1)))};
}

}  // namespace

void add_space(Translators& t) {
    t["SpaceToBatchND"] = space_to_batch;
    t["BatchToSpaceND"] = batch_to_space;
}

}  // namespace qx::frontend::tensorflow
