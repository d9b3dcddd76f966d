// Translators of tensor lists (TensorArray), as recurrent layers use them inside While loops.
// A list is one tensor whose first axis indexes the elements. A reserved list starts as zeros
// (of a count known when the model runs) with every unknown element size 1; the first write
// broadcasts it to the written element's sizes, so a list of batch-sized elements needs no batch
// size at conversion.
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

OutputVector reserve(const Context& ctx) {
    const auto dims = ctx.const_ints(0);
    FRONT_END_OP_CONVERSION_CHECK(ctx.input(0).get_partial_shape().rank().get_length() == 1, ctx.where(),
                                  ": the element rank must be known");
    std::vector<int64_t> element;
    for (int64_t d : dims)
        element.push_back(d < 0 ? 1 : d);
    // The count may be known only when the model runs (a sequence of open length).
    const auto count = std::make_shared<op::v1::Reshape>(as_type(ctx.input(1), element::i64), i64_const({1}), false);
    const auto shape = std::make_shared<op::v0::Concat>(OutputVector{count, i64_const(element)}, 0);
    const auto zero = op::v0::Constant::create(ctx.get_attribute<element::Type>("element_dtype"), Shape{}, {0});
    return {std::make_shared<op::v3::Broadcast>(zero, shape)};
}

OutputVector whole_list(const Context& ctx) { return {ctx.input(0)}; }

OutputVector get_item(const Context& ctx) {
    return {std::make_shared<op::v8::Gather>(ctx.input(0), ctx.input(1), i64_const({0}))};
}

// The list with element `index` replaced: a select between the list and the new element along
// the first axis, broadcasting either to the other's element sizes.
OutputVector set_item(const Context& ctx) {
    const auto list = ctx.input(0), item = ctx.input(2);
    const int64_t rank = known_rank(ctx, item);
    const auto dims = std::make_shared<op::v3::ShapeOf>(list, element::i64);
    const auto scalar = [](int64_t value) { return op::v0::Constant::create(element::i64, Shape{}, {value}); };
    const auto count = std::make_shared<op::v8::Gather>(dims, scalar(0), scalar(0));
    const auto positions = std::make_shared<op::v4::Range>(scalar(0), count, scalar(1), element::i64);
    std::vector<int64_t> column(static_cast<size_t>(rank + 1), 1);
    column[0] = -1;
    const auto at = std::make_shared<op::v1::Equal>(
        std::make_shared<op::v1::Reshape>(positions, i64_const(column), false), as_type(ctx.input(1), element::i64));
    return {std::make_shared<op::v1::Select>(at, std::make_shared<op::v0::Unsqueeze>(item, i64_const({0})), list)};
}

}  // namespace

void add_list(Translators& t) {
    t["TensorListReserve"] = reserve;
    t["TensorListFromTensor"] = whole_list;
    t["TensorListStack"] = whole_list;
    t["TensorListGetItem"] = get_item;
    t["TensorListSetItem"] = set_item;
}

}  // namespace qx::frontend::tensorflow
