// Translators of tensor lists (TensorArray), as recurrent layers use them inside While loops.
// A list is one tensor whose first axis indexes the elements. A reserved list starts as zeros
// with every unknown element size 1; the first write broadcasts it to the written element's
// sizes, so a list of batch-sized elements needs no batch size at conversion.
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
    auto dims = ctx.const_ints(0);
    const auto count = ctx.const_ints(1);
    FRONT_END_OP_CONVERSION_CHECK(count.size() == 1 && count[0] >= 0, ctx.where(),
                                  ": the number of elements must be known");
    FRONT_END_OP_CONVERSION_CHECK(ctx.input(0).get_partial_shape().rank().get_length() == 1, ctx.where(),
                                  ": the element rank must be known");
    Shape shape{static_cast<size_t>(count[0])};
    for (int64_t d : dims)
        shape.push_back(d < 0 ? 1 : static_cast<size_t>(d));
    const auto type = ctx.get_attribute<element::Type>("element_dtype");
    return {op::v0::Constant::create(type, shape, std::vector<double>{0.0})};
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
