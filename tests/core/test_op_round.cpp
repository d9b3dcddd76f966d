// Round: both modes over the real and integer types, shape inference and the IR round trip.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "error_checks.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/op/round.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using Mode = op::v5::Round::RoundMode;
using test::param;

namespace {

// Infinity is both an input and an expected output: both modes leave it unchanged.
const double inf = std::numeric_limits<double>::infinity();

TEST(OpRound, HalvesFollowTheMode) {
    // 4194304.5 is exactly representable in f32, so the f32 tables check a true half at that size.
    // The narrow types round it when they store it.
    const std::vector<double> x{-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 2.4, -2.6, 4194304.5, inf};
    // -0.5 becomes -0.0 under half-to-even, not +0. EXPECT_EQ cannot tell these apart, so the sign
    // is checked separately below.
    const std::vector<double> even{-2, -2, -0.0, 0, 2, 2, 2, -3, 4194304, inf};
    const std::vector<double> away{-3, -2, -1, 1, 2, 3, 2, -3, 4194305, inf};
    for (const auto type : {element::f32, element::f64, element::f16, element::bf16}) {
        SCOPED_TRACE(type.to_string());
        const auto input = test::tensor(type, {x.size()}, x);
        // The narrow types hold the inputs rounded: compare with the rounded inputs rounded.
        const auto held = test::values(input);
        for (const auto mode : {Mode::HALF_TO_EVEN, Mode::HALF_AWAY_FROM_ZERO}) {
            const op::v5::Round node(param(type, PartialShape{static_cast<int64_t>(x.size())}), mode);
            const auto out = test::run(node, {input});
            ASSERT_EQ(out[0].get_element_type(), type);
            const auto got = test::values(out[0]);
            for (size_t i = 0; i < x.size(); ++i) {
                // std::nearbyint uses the current floating-point rounding mode, which by default
                // is round-to-nearest-even. std::round always moves halves away from zero.
                // Together they give the reference for each mode, for example 2.5 → 2 and 2.5 → 3.
                const double want = mode == Mode::HALF_TO_EVEN ? std::nearbyint(held[i]) : std::round(held[i]);
                EXPECT_EQ(got[i], want) << held[i];
                // The value comparison treats -0.0 and 0.0 as equal, so only this check catches a
                // lost sign on inputs such as -0.5.
                EXPECT_EQ(std::signbit(got[i]), std::signbit(want)) << held[i];
            }
            // Only f32 is compared with the literal tables. In f16 and bf16 the stored inputs (for
            // example 2.4 or 4194304.5) differ from the table's inputs.
            if (type == element::f32) {
                EXPECT_EQ(got, mode == Mode::HALF_TO_EVEN ? even : away);
            }
        }
    }
    // NaN never compares equal to itself, so isnan is the only usable check here.
    const auto nan = test::values(test::run(op::v5::Round(param(element::f32, PartialShape{1}), Mode::HALF_TO_EVEN),
                                            {test::tensor(element::f32, {1}, {NAN})})[0]);
    EXPECT_TRUE(std::isnan(nan[0]));
}

// Integer inputs have no fractional part, so either mode returns them unchanged.
TEST(OpRound, IntegersPassThrough) {
    for (const auto type : {element::i8, element::u8, element::i32, element::i64}) {
        const auto input = test::tensor(type, {3}, {0, 7, 100});
        const auto out = test::run(op::v5::Round(param(type, PartialShape{3}), Mode::HALF_AWAY_FROM_ZERO), {input});
        EXPECT_EQ(test::values(out[0]), (std::vector<double>{0, 7, 100})) << type;
    }
}

// Inference copies the input's element type and its whole partial shape, including intervals and
// an unknown rank. A boolean input is rejected at construction.
TEST(OpRound, ShapeAndTypeInference) {
    const PartialShape dynamic{Dimension(2, 5), Dimension::dynamic(), 3};
    const op::v5::Round node(param(element::f16, dynamic), Mode::HALF_TO_EVEN);
    EXPECT_EQ(node.get_output_element_type(0), element::f16);
    EXPECT_EQ(node.get_output_partial_shape(0), dynamic);
    const op::v5::Round any(param(element::f32, PartialShape::dynamic()), Mode::HALF_TO_EVEN);
    EXPECT_TRUE(any.get_output_partial_shape(0).rank().is_dynamic());
    test::expect_error([] { op::v5::Round(param(element::boolean, PartialShape{2}), Mode::HALF_TO_EVEN); },
                       "boolean");
}

// Round exists from opset 5 on and is absent from opset 4. The adapter maps the lowercase mode
// name onto the enum and rejects unknown names. After the serialize/read round trip, the outputs
// 1, -1, 2, 3 can only come from half-away-from-zero; half-to-even would give 0, -0, 2, 2. The
// weights tensor is empty because the graph has no constants.
TEST(OpRound, ModeAttributeAndIRRoundTrip) {
    EXPECT_TRUE(get_opset(5).contains_type("Round"));
    EXPECT_FALSE(get_opset(4).contains_type("Round"));
    const auto made = get_opset16().create("Round");
    ASSERT_TRUE(is_type<op::v5::Round>(made));

    Mode mode = Mode::HALF_TO_EVEN;
    AttributeAdapter<Mode> adapter(mode);
    adapter.set("half_away_from_zero");
    EXPECT_EQ(mode, Mode::HALF_AWAY_FROM_ZERO);
    test::expect_error([&] { adapter.set("up"); }, "\"up\" is not a member");

    const auto x = param(element::f32, PartialShape{4});
    const auto node = std::make_shared<op::v5::Round>(x, Mode::HALF_AWAY_FROM_ZERO);
    Model model(node->outputs(), {x});
    std::ostringstream xml, bin;
    serialize(model, xml, bin);
    EXPECT_NE(xml.str().find("half_away_from_zero"), std::string::npos);
    const auto restored = read_ir(xml.str(), Tensor(element::u8, Shape{0}));
    TensorVector out;
    restored->evaluate(out, {test::tensor(element::f32, {4}, {0.5, -0.5, 1.5, 2.5})});
    EXPECT_EQ(test::values(out[0]), (std::vector<double>{1, -1, 2, 3}));
}

}  // namespace
