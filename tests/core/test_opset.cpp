/*
 * Checks the opset registry: exactly opset1 through opset16, and an opset that builds a new
 * operation per create call, returns null for an unknown name and looks up type names
 * case-sensitively.
 */
#include <gtest/gtest.h>

#include "quorvix/core/node.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/parameter.hpp"

TEST(Opset, EveryOpsetByName) {
    const auto& opsets = qx::get_available_opsets();
    ASSERT_EQ(opsets.size(), 16u);
    for (int n = 1; n <= 16; ++n) {
        const auto name = "opset" + std::to_string(n);
        ASSERT_TRUE(opsets.count(name)) << name;
        // Each entry is a factory, and the set it builds must report the name it is stored under.
        EXPECT_EQ(opsets.at(name)().get_name(), name);
    }
    EXPECT_FALSE(opsets.count("opset0"));
    EXPECT_FALSE(opsets.count("opset17"));
}

TEST(Opset, CreatesFreshOperationsByName) {
    const auto& opset = qx::get_opset13();
    auto first = opset.create("Parameter");
    auto second = opset.create("Parameter");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(qx::is_type<qx::op::v0::Parameter>(first));
    EXPECT_EQ(opset.create("NoSuchOperation"), nullptr);
    EXPECT_TRUE(opset.contains_type("Result"));
    EXPECT_TRUE(opset.contains_type(qx::op::v0::Parameter::get_type_info_static()));
    EXPECT_FALSE(opset.contains_type("parameter"));
}
