#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "quorvix/base/type_info.hpp"

using qx::DiscreteTypeInfo;

namespace {
// A chain as operations declare it: static records pointing at their parents.
constexpr DiscreteTypeInfo node_info{"Node", "core"};
constexpr DiscreteTypeInfo binary_info{"BinaryElementwise", "util", &node_info};
constexpr DiscreteTypeInfo add_info{"Add", "opset1", &binary_info};
constexpr DiscreteTypeInfo sub_info{"Subtract", "opset1", &binary_info};
}  // namespace

TEST(DiscreteTypeInfo, CastableAlongTheParentChainOnly) {
    EXPECT_TRUE(add_info.is_castable(add_info));
    EXPECT_TRUE(add_info.is_castable(binary_info));
    EXPECT_TRUE(add_info.is_castable(node_info));
    EXPECT_FALSE(binary_info.is_castable(add_info));
    EXPECT_FALSE(add_info.is_castable(sub_info));
    // Records from another library carry their own copies of the texts.
    const std::string name = "BinaryElementwise", version = "util";
    const DiscreteTypeInfo elsewhere{name.c_str(), version.c_str()};
    EXPECT_TRUE(add_info.is_castable(elsewhere));
    EXPECT_FALSE(add_info.is_castable(DiscreteTypeInfo{"BinaryElementwise", "opset1"}));
}

TEST(DiscreteTypeInfo, EqualityHashAndOrderFollowTheTexts) {
    const std::string name = "Add", version = "opset1";
    const DiscreteTypeInfo copy{name.c_str(), version.c_str(), nullptr};
    EXPECT_EQ(copy, add_info);  // the parent plays no part
    EXPECT_EQ(copy.hash(), add_info.hash());
    EXPECT_NE(add_info, (DiscreteTypeInfo{"Add", "opset2"}));
    EXPECT_NE(add_info.hash(), (DiscreteTypeInfo{"Add", "opset2"}).hash());
    // The separator keeps ("ab", "c") apart from ("a", "bc").
    EXPECT_NE((DiscreteTypeInfo{"ab", "c"}), (DiscreteTypeInfo{"a", "bc"}));
    EXPECT_NE((DiscreteTypeInfo{"ab", "c"}).hash(), (DiscreteTypeInfo{"a", "bc"}).hash());

    // Name first, then version text; a strict weak order consistent with ==.
    const DiscreteTypeInfo a1{"A", "1"}, a2{"A", "2"}, b1{"B", "1"};
    EXPECT_TRUE(a1 < a2 && a2 < b1 && a1 < b1);
    EXPECT_TRUE(b1 > a2 && a2 >= a1 && a1 <= a1 && a1 >= a1);
    EXPECT_FALSE(a1 < a1 || a1 > a1);
    EXPECT_EQ((std::set<DiscreteTypeInfo>{b1, a2, a1, DiscreteTypeInfo{"A", "1"}}.size()), 3u);
}

TEST(DiscreteTypeInfo, RuntimeRecordsComputeTheirHash) {
    // A record filled in after construction (as a record owning its texts is) starts at 0.
    const std::string name = "Add", version = "opset1";
    DiscreteTypeInfo filled;
    filled.name = name.c_str();
    filled.version_id = version.c_str();
    EXPECT_EQ(filled.hash_value, 0u);
    EXPECT_EQ(std::as_const(filled).hash(), add_info.hash());
    EXPECT_EQ(filled.hash_value, 0u);  // the const form leaves the record alone
    EXPECT_EQ(filled.hash(), add_info.hash());
    EXPECT_EQ(filled.hash_value, add_info.hash());
}

TEST(DiscreteTypeInfo, NullTextsAreEmpty) {
    const DiscreteTypeInfo blank;
    EXPECT_EQ(blank, (DiscreteTypeInfo{"", ""}));
    EXPECT_EQ(blank.hash(), (DiscreteTypeInfo{"", ""}).hash());
    EXPECT_EQ(blank.get_version(), "");
    EXPECT_EQ(static_cast<std::string>(blank), "");
    EXPECT_TRUE(blank < add_info);
}

TEST(DiscreteTypeInfo, TextForm) {
    std::ostringstream s;
    s << add_info;
    EXPECT_EQ(s.str(), "opset1::Add");
    EXPECT_EQ(static_cast<std::string>(DiscreteTypeInfo{"Add", ""}), "Add");
    EXPECT_EQ(add_info.get_version(), "opset1");
}
