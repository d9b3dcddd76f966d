// Translators of element-wise operations: activations, arithmetic with numpy broadcasting, scale,
// cast, and the operations that are identities at inference (dropout, assign).
#include "quorvix/op/abs.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/erf.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/hswish.hpp"
#include "quorvix/op/log.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/op/tanh.hpp"
#include "translators.hpp"

namespace qx::frontend::paddle {
namespace {

// Wraps any single-input core op; it reads only the first value of port X.
template <class Op>
NamedOutputs unary(const NodeContext& ctx) {
    return out(std::make_shared<Op>(ctx.get_input("X")));
}

// Takes the first values of X and Y; shape broadcasting is left to the core op.
template <class Op>
NamedOutputs binary(const NodeContext& ctx) {
    return out(std::make_shared<Op>(ctx.get_input("X"), ctx.get_input("Y")));
}

// out = scale * x + bias, or scale * (x + bias) when bias_after_scale is false; the scale from the
// input "ScaleTensor" when given.
NamedOutputs scale(const NodeContext& ctx) {
    const auto x = ctx.get_input("X");
    // ScaleTensor, when given, is converted to x's element type so the Multiply sees matching
    // types; otherwise the scale attribute (default 1) becomes a constant shaped by scalar_like.
    const auto factor = ctx.has_input("ScaleTensor")
                            ? as_type(ctx.get_input("ScaleTensor"), x.get_element_type())
                            : scalar_like(x, ctx.get_attribute<double>("scale", 1.0));
    const double bias = ctx.get_attribute<double>("bias", 0.0);
    Output<Node> y = x;
    // With scale 2 and bias 1, bias after scale gives 2x + 1, and bias before scale gives 2(x + 1)
    // = 2x + 2. A zero bias adds no Add node in either order.
    if (ctx.get_attribute<bool>("bias_after_scale", true)) {
        y = std::make_shared<op::v1::Multiply>(y, factor);
        if (bias != 0.0)
            y = std::make_shared<op::v1::Add>(y, scalar_like(x, bias));
    } else {
        if (bias != 0.0)
            y = std::make_shared<op::v1::Add>(y, scalar_like(x, bias));
        y = std::make_shared<op::v1::Multiply>(y, factor);
    }
    return out(y);
}

// Inference dropout: "upscale_in_train" passes the input; "downgrade_in_infer" scales by 1 - p.
NamedOutputs dropout(const NodeContext& ctx) {
    const auto x = ctx.get_input("X");
    // In this mode X itself is returned and no node is added.
    if (ctx.get_attribute<std::string>("mode", "upscale_in_train") == "upscale_in_train")
        return out(x);
    // The P input wins over the p attribute (default 0.5), so with p = 0.5 the output is x * 0.5.
    const auto p = ctx.has_input("P") ? as_type(ctx.get_input("P"), x.get_element_type())
                                      : scalar_like(x, ctx.get_attribute<double>("p", 0.5));
    return out(std::make_shared<op::v1::Multiply>(x, std::make_shared<op::v1::Subtract>(scalar_like(x, 1.0), p)));
}

NamedOutputs hardsigmoid(const NodeContext& ctx) {
    const auto x = ctx.get_input("X");
    // Slope defaults to 1/6 and offset to 0.5, each turned into a constant of x's type.
    return out(std::make_shared<op::v0::HardSigmoid>(x, scalar_like(x, ctx.get_attribute<double>("slope", 1.0 / 6)),
                                                     scalar_like(x, ctx.get_attribute<double>("offset", 0.5))));
}

NamedOutputs gelu(const NodeContext& ctx) {
    // approximate=true picks the tanh form; the default is the erf form.
    const auto mode = ctx.get_attribute<bool>("approximate", false) ? op::GeluApproximationMode::TANH
                                                                   : op::GeluApproximationMode::ERF;
    return out(std::make_shared<op::v7::Gelu>(ctx.get_input("X"), mode));
}

}  // namespace

void add_elementwise(Translators& t) {
    // Each entry lists the input port names, the output port names and the translator; names with
    // a trailing underscore share the entry of the plain name.
    const std::vector<std::string> x{"X"}, xy{"X", "Y"}, o{"Out"};
    for (const char* name : {"relu", "relu_"})
        t[name] = {x, o, unary<op::v0::Relu>};
    // Clamps to [0, 6] with the bounds passed directly, not as input tensors.
    t["relu6"] = {x, o, [](const NodeContext& ctx) { return out(std::make_shared<op::v0::Clamp>(ctx.get_input("X"), 0.0, 6.0)); }};
    t["sigmoid"] = {x, o, unary<op::v0::Sigmoid>};
    t["tanh"] = {x, o, unary<op::v0::Tanh>};
    t["exp"] = {x, o, unary<op::v0::Exp>};
    t["log"] = {x, o, unary<op::v0::Log>};
    t["sqrt"] = {x, o, unary<op::v0::Sqrt>};
    t["abs"] = {x, o, unary<op::v0::Abs>};
    t["erf"] = {x, o, unary<op::v0::Erf>};
    t["hardswish"] = {x, o, unary<op::v4::HSwish>};
    // The chained assignment gives swish and silu the same entry.
    t["swish"] = t["silu"] = {x, o, unary<op::v4::Swish>};
    t["hardsigmoid"] = {x, o, hardsigmoid};
    t["gelu"] = {x, o, gelu};
    for (const char* name : {"add", "add_"})
        t[name] = {xy, o, binary<op::v1::Add>};
    t["subtract"] = {xy, o, binary<op::v1::Subtract>};
    t["multiply"] = {xy, o, binary<op::v1::Multiply>};
    t["divide"] = {xy, o, binary<op::v1::Divide>};
    t["maximum"] = {xy, o, binary<op::v1::Maximum>};
    t["minimum"] = {xy, o, binary<op::v1::Minimum>};
    t["elementwise_pow"] = {xy, o, binary<op::v1::Power>};
    // ScaleTensor is an optional second port; scale() falls back to the attribute when it is
    // empty.
    t["scale"] = {{"X", "ScaleTensor"}, o, scale};
    t["dropout"] = {{"X", "Seed", "P"}, {"Out", "Mask"}, dropout};
    t["assign"] = {x, o, [](const NodeContext& ctx) { return out(ctx.get_input("X")); }};
    // The dtype attribute is read as an element::Type and is given no default.
    t["cast"] = {x, o, [](const NodeContext& ctx) {
                     return out(std::make_shared<op::v0::Convert>(ctx.get_input("X"),
                                                                  ctx.get_attribute<element::Type>("dtype")));
                 }};
}

}  // namespace qx::frontend::paddle
