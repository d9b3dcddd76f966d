// The traits every registered operation declares: exactly the operations the table names, and
// none for the others (Round, the comparisons, the data movement ...).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "quorvix/core/node.hpp"
#include "quorvix/core/opset.hpp"

using namespace qx;

namespace {

// Every version of an operation, by its type record's text ("opset1::Add").
std::map<std::string, std::shared_ptr<Node>> every_operation() {
    // Walks opsets 1 to 16 and creates one node per distinct type record. The first opset that
    // lists a version creates it, and later duplicates are skipped. Versions sharing a name, such
    // as opset1::ShapeOf and opset3::ShapeOf, get separate keys.
    std::map<std::string, std::shared_ptr<Node>> ops;
    for (int n = 1; n <= 16; ++n)
        for (const DiscreteTypeInfo* type : get_opset(n).get_type_info_set())
            if (!ops.count(std::string(*type)))
                ops.emplace(std::string(*type), get_opset(n).create(type->name));
    return ops;
}

// The element-wise operations, in every version, write in place.
const std::set<std::string> in_place = {
    "Abs",  "Ceiling", "Clamp",   "Cos",      "Elu",      "Erf",      "Exp",      "Floor",
    "Gelu", "HSwish",  "Log",     "Mish",     "Negative", "Relu",     "Sigmoid",  "Sin",
    "SoftPlus", "Sqrt", "Tanh",   "Tan",      "Asin",     "Acos",     "Atan",     "Sinh",
    "Cosh", "Asinh",   "Acosh",   "Atanh",    "Sign",     "Add",      "Subtract", "Multiply",
    "Divide", "Maximum", "Minimum", "Power",  "SquaredDifference", "FloorMod", "Mod"};

// Traits that hold only for particular versions, keyed by type record text rather than by name.
const std::map<std::string, OpTraits> by_version = {
    {"opset1::Reshape", OpTrait::view},       {"opset1::Squeeze", OpTrait::view},
    {"opset15::Squeeze", OpTrait::view},      {"opset1::Unsqueeze", OpTrait::view},
    {"opset1::ShapeOf", OpTrait::shape_only}, {"opset3::ShapeOf", OpTrait::shape_only},
};

// A name in in_place expects exactly in_place, whatever its version. Otherwise the exact version
// is looked up, and a version not listed expects no traits.
OpTraits expected_traits(const Node& node) {
    if (in_place.count(node.get_type_name()))
        return OpTrait::in_place;
    const auto found = by_version.find(std::string(node.get_type_info()));
    return found == by_version.end() ? OpTraits() : found->second;
}

}  // namespace

// Each created operation must declare each of the four traits exactly when its expected set has
// it.
TEST(OpTraits, EachOperationDeclaresItsOwn) {
    const std::map<OpTrait, const char*> traits = {{OpTrait::in_place, "in_place"},
                                                   {OpTrait::view, "view"},
                                                   {OpTrait::shape_only, "shape_only"},
                                                   {OpTrait::nondeterministic, "nondeterministic"}};
    const auto ops = every_operation();
    std::set<std::string> seen;
    for (const auto& [type, node] : ops) {
        ASSERT_TRUE(node) << type;
        const OpTraits expected = expected_traits(*node);
        for (const auto& [trait, name] : traits)
            EXPECT_EQ(node->has_trait(trait), expected.contains(trait)) << type << " " << name;
        if (expected.contains(OpTrait::in_place))
            seen.insert(node->get_type_name());
    }
    // Collecting the names that were expected in place and comparing them with the table makes a
    // misspelt or absent entry fail. The loop below does the same for by_version keys.
    EXPECT_EQ(seen, in_place);  // every name of the table is an operation
    for (const auto& [type, declared] : by_version)
        EXPECT_TRUE(ops.count(type)) << type;
}
