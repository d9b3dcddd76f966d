/*
 * Tests the arithmetic, comparison and logical binary elementwise operations and Select. Coverage
 * spans shape and type inference under numpy, none and pdpd broadcasting, attribute visiting,
 * opset registration and cloning, evaluation against hand-worked results, bound propagation and
 * whole-model evaluation. The helpers at the top build Parameters from shape text, fill Tensors by
 * a raw byte copy, run a node's evaluate and capture NodeValidationFailure messages.
 * AttributeProbe reads and sets attributes as strings. Each test builds its own nodes, and the
 * only shared state is the constant broadcast specs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/floor_mod.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/greater_eq.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/less_eq.hpp"
#include "quorvix/op/logical_and.hpp"
#include "quorvix/op/logical_not.hpp"
#include "quorvix/op/logical_or.hpp"
#include "quorvix/op/logical_xor.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/mod.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/not_equal.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/squared_difference.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/base/tensor.hpp"

using namespace qx;
using op::AutoBroadcastSpec;
using op::AutoBroadcastType;

namespace {

// Takes the shape as PartialShape text, so dynamic forms such as "[?,3]", "[1..5,3]" and "[...]"
// can be written directly.
std::shared_ptr<op::v0::Parameter> param(element::Type type, const std::string& shape) {
    return std::make_shared<op::v0::Parameter>(type, PartialShape(shape));
}

template <class T>
Tensor tensor(element::Type type, const Shape& shape, const std::vector<T>& values) {
    // Values are copied as raw bytes, so T must have the element type's layout: char for boolean,
    // float16 for f16, bfloat16 for bf16.
    Tensor t(type, shape);
    EXPECT_EQ(values.size(), t.get_size());
    if (!values.empty())  // an empty vector may have no memory at all
        std::memcpy(t.data(), values.data(), values.size() * sizeof(T));
    return t;
}

template <class T>
std::vector<T> values(const Tensor& t) {
    // Reinterprets the tensor's buffer as T and copies get_size() elements; the caller picks T to
    // match the element type.
    const auto* p = static_cast<const T*>(t.data());
    return std::vector<T>(p, p + t.get_size());
}

// Evaluates `node` (whose inputs are Parameters of the tensors' types) on the tensors.
Tensor run(const Node& node, const TensorVector& inputs) {
    // One empty output slot; evaluate gives it the broadcast shape and the element type.
    TensorVector outputs(1);
    EXPECT_TRUE(node.evaluate(outputs, inputs)) << node.get_type_name();
    return outputs[0];
}

// Only NodeValidationFailure is caught, so any other exception still fails the test. "no failure"
// contains none of the searched phrases, so a construction that should have been refused fails the
// EXPECT_NE checks.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const NodeValidationFailure& e) {
        return e.what();
    }
    return "no failure";
}

using Maker = std::function<std::shared_ptr<Node>(const Output<Node>&, const Output<Node>&, const AutoBroadcastSpec&)>;

template <class Op>
Maker maker() {
    // Gives Add, Less, LogicalOr, FloorMod and the rest one (a, b, spec) constructor form, so a
    // single case table can drive several operation classes.
    return [](const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& spec) {
        return std::make_shared<Op>(a, b, spec);
    };
}

const AutoBroadcastSpec numpy = AutoBroadcastType::NUMPY;
const AutoBroadcastSpec none = AutoBroadcastType::NONE;
// The axis places b's first dimension within a; -1 aligns b with a's trailing dimensions.
AutoBroadcastSpec pdpd(int64_t axis) {
    return {AutoBroadcastType::PDPD, axis};
}

}  // namespace

// --- shape and type inference ------------------------------------------------------------------

TEST(BinaryElementwise, BroadcastShapeInference) {
    struct Case {
        const char* a;
        const char* b;
        AutoBroadcastSpec spec;
        // Entries containing "do not" are refusals and are searched for in the message; all others
        // are exact output shapes.
        const char* expected;  // a shape, or the message's tail for a refusal
    };
    // Numpy right-aligns: [2,1,4] with [3,1] reads as [1,3,1] and gives [2,3,4]. Ranges intersect:
    // [2..5] with [3..8] gives [3..5]. [0..2] may be 1, so it takes 5. [2..3] can be neither 1 nor
    // 5, so it is refused. Under pdpd, b may not have a higher rank than a, and axis 0 puts [3]
    // against a's 2.
    const std::vector<Case> cases = {
        {"[2,3]", "[3]", numpy, "[2,3]"},
        {"[2,1,4]", "[3,1]", numpy, "[2,3,4]"},
        {"[]", "[2,3]", numpy, "[2,3]"},
        {"[0,3]", "[1,3]", numpy, "[0,3]"},
        {"[?,3]", "[2,1]", numpy, "[2,3]"},
        {"[?]", "[?]", numpy, "[?]"},
        {"[1..5,3]", "[4,1]", numpy, "[4,3]"},
        {"[2..5]", "[3..8]", numpy, "[3..5]"},
        {"[0..2]", "[5]", numpy, "[5]"},
        {"[...]", "[2]", numpy, "[...]"},
        {"[2,3]", "[4]", numpy, "[2,3] and [4] do not broadcast with auto_broadcast \"numpy\"."},
        {"[2..3]", "[5]", numpy, "[2..3] and [5] do not broadcast with auto_broadcast \"numpy\"."},
        {"[2,3]", "[2,3]", none, "[2,3]"},
        {"[?,3]", "[2,?]", none, "[2,3]"},
        {"[2,3]", "[3]", none, "[2,3] and [3] do not broadcast with auto_broadcast \"none\"."},
        {"[2,3,4,5]", "[3,4]", pdpd(1), "[2,3,4,5]"},
        {"[2,3,4,5]", "[5]", pdpd(-1), "[2,3,4,5]"},
        {"[2,3,4,5]", "[3,1,1]", pdpd(1), "[2,3,4,5]"},
        {"[2,?,4]", "[3,1]", pdpd(1), "[2,3,4]"},
        {"[2,3,4]", "[...]", pdpd(1), "[2,3,4]"},
        {"[2,3]", "[4]", pdpd(-1), "[2,3] and [4] do not broadcast with auto_broadcast \"pdpd\" (axis -1)."},
        {"[2,3]", "[2,3,4]", pdpd(-1), "do not broadcast"},
        {"[2,3]", "[3]", pdpd(0), "do not broadcast"},
    };
    // The three bases share the inference.
    const std::vector<std::pair<Maker, element::Type>> families = {
        {maker<op::v1::Add>(), element::f32},
        {maker<op::v1::Less>(), element::i32},
        {maker<op::v1::LogicalOr>(), element::boolean}};
    for (const auto& c : cases) {
        // Each case runs once per family, with an element type that each family accepts, so
        // arithmetic, comparison and logical operations are all held to the same shapes and
        // messages.
        for (const auto& [make, type] : families) {
            SCOPED_TRACE(std::string(c.a) + " " + c.b + " " + as_string(c.spec.m_type));
            const std::string expected = c.expected;
            if (expected.find("do not") == std::string::npos) {
                auto node = make(param(type, c.a), param(type, c.b), c.spec);
                EXPECT_EQ(node->get_output_partial_shape(0).to_string(), expected);
            } else {
                const std::string message = failure_of([&] { make(param(type, c.a), param(type, c.b), c.spec); });
                // Every refusal must carry this fixed prefix before the shapes.
                EXPECT_NE(message.find("Argument shapes are inconsistent: "), std::string::npos) << message;
                EXPECT_NE(message.find(expected), std::string::npos) << message;
            }
        }
    }
}

TEST(BinaryElementwise, ElementTypes) {
    struct Case {
        std::function<std::shared_ptr<Node>()> make;
        // Entries without a space are type names such as "i8"; entries with spaces are messages.
        const char* expected;  // the output type, or the message of a refusal
    };
    // A dynamic element type yields to the other side (dynamic with i8 gives i8). Comparisons
    // always output boolean, even when an input is dynamic. Logical operations and Select's
    // condition require boolean, and Multiply refuses boolean.
    const std::vector<Case> cases = {
        {[] { return std::make_shared<op::v1::Add>(param(element::f32, "[2]"), param(element::i32, "[2]")); },
         "Arguments do not have the same element type (arg0 element type: f32, arg1 element type: i32)."},
        {[] { return std::make_shared<op::v1::Add>(param(element::dynamic, "[2]"), param(element::i8, "[2]")); },
         "i8"},
        {[] { return std::make_shared<op::v1::Multiply>(param(element::boolean, "[2]"), param(element::boolean, "[2]")); },
         "Arguments cannot have boolean element type (argument element type: boolean)."},
        {[] { return std::make_shared<op::v1::Equal>(param(element::u16, "[2]"), param(element::u16, "[2]")); },
         "boolean"},
        {[] { return std::make_shared<op::v1::Equal>(param(element::boolean, "[2]"), param(element::dynamic, "[2]")); },
         "boolean"},
        {[] { return std::make_shared<op::v1::LogicalAnd>(param(element::f32, "[2]"), param(element::f32, "[2]")); },
         "Operands for logical operators must have boolean element type but have element type f32."},
        {[] { return std::make_shared<op::v1::LogicalXor>(param(element::dynamic, "[2]"), param(element::dynamic, "[2]")); },
         "boolean"},
        {[] { return std::make_shared<op::v1::LogicalNot>(param(element::i32, "[2]")); },
         "The input of LogicalNot must have boolean element type but has element type i32."},
        {[] {
             return std::make_shared<op::v1::Select>(param(element::f32, "[2]"), param(element::f32, "[2]"),
                                                     param(element::f32, "[2]"));
         },
         "Argument 0 must have boolean element type (element type: f32)."},
        {[] {
             return std::make_shared<op::v1::Select>(param(element::boolean, "[2]"), param(element::f32, "[2]"),
                                                     param(element::i32, "[2]"));
         },
         "Arguments do not have the same element type (arg1 element type: f32, arg2 element type: i32)."},
        {[] {
             return std::make_shared<op::v1::Select>(param(element::boolean, "[2]"), param(element::i64, "[2]"),
                                                     param(element::dynamic, "[2]"));
         },
         "i64"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.expected;
        // Type names contain no space, and every expected message does.
        if (expected.find(' ') == std::string::npos) {
            EXPECT_EQ(c.make()->get_output_element_type(0).to_string(), expected);
        } else {
            const std::string message = failure_of([&] { c.make(); });
            EXPECT_NE(message.find(expected), std::string::npos) << message;
        }
    }
}

TEST(BinaryElementwise, SelectBroadcastsThreeInputs) {
    auto cond = param(element::boolean, "[2,1]");
    auto then_value = param(element::f32, "[?,1,3]");
    auto else_value = param(element::f32, "[]");
    auto numpy_select = std::make_shared<op::v1::Select>(cond, then_value, else_value);
    // Then [?,1,3] with else [] stays [?,1,3]; cond [2,1] right-aligned as [1,2,1] then makes it
    // [?,2,3].
    EXPECT_EQ(numpy_select->get_output_partial_shape(0), PartialShape("[?,2,3]"));

    // PDPD: else onto then, then cond onto that result.
    auto pdpd_select = std::make_shared<op::v1::Select>(param(element::boolean, "[3]"), param(element::f32, "[2,3]"),
                                                        param(element::f32, "[2,1]"), pdpd(-1));
    // Else [2,1] on then [2,3] at the trailing axis matches 2 with 2 and 1 with 3; cond [3] then
    // matches the last axis, giving [2,3].
    EXPECT_EQ(pdpd_select->get_output_partial_shape(0), PartialShape("[2,3]"));

    const std::string message = failure_of([&] {
        std::make_shared<op::v1::Select>(param(element::boolean, "[4]"), then_value, else_value);
    });
    // The message names cond's shape first; cond [4] cannot meet then's 3.
    EXPECT_NE(message.find("Argument shapes are inconsistent: [4] and [?,1,3]"), std::string::npos) << message;
}

// --- attributes, registration, cloning ---------------------------------------------------------

namespace {

// Records the attributes as text and sets those given.
class AttributeProbe : public AttributeVisitor {
public:
    using AttributeVisitor::on_adapter;
    // Every visited attribute name mapped to its value as text, read after any set.
    std::map<std::string, std::string> seen;
    // Attribute names to assign, with values as text; unlisted attributes are only read.
    std::map<std::string, std::string> to_set;

    // Adapters without a typed overload are recorded by name only, as "untyped".
    void on_adapter(const std::string& name, ValueAccessor<void>&) override { seen[name] = "untyped"; }
    // The value is set before it is read back, so seen holds the stored form: "PDPD" is recorded
    // as "pdpd".
    void on_adapter(const std::string& name, ValueAccessor<std::string>& adapter) override {
        if (auto it = to_set.find(name); it != to_set.end())
            adapter.set(it->second);
        seen[name] = adapter.get();
    }
    void on_adapter(const std::string& name, ValueAccessor<int64_t>& adapter) override {
        if (auto it = to_set.find(name); it != to_set.end())
            adapter.set(std::stoll(it->second));
        seen[name] = std::to_string(adapter.get());
    }
    void on_adapter(const std::string& name, ValueAccessor<bool>& adapter) override {
        if (auto it = to_set.find(name); it != to_set.end())
            adapter.set(it->second == "true");
        seen[name] = adapter.get() ? "true" : "false";
    }
};

}  // namespace

TEST(BinaryElementwise, AttributesByName) {
    auto a = param(element::f32, "[2,3,4]");
    auto b = param(element::f32, "[3]");

    AttributeProbe add_probe;
    std::make_shared<op::v1::Add>(a, param(element::f32, "[4]"))->visit_attributes(add_probe);
    // With numpy broadcasting only auto_broadcast is visited; the Divide case below shows that
    // auto_broadcast_axis appears under pdpd.
    EXPECT_EQ(add_probe.seen, (std::map<std::string, std::string>{{"auto_broadcast", "numpy"}}));

    // Set as NodeFactory does: on a default-constructed operation, then validated.
    auto divide = std::make_shared<op::v1::Divide>();
    AttributeProbe setter;
    setter.to_set = {{"auto_broadcast", "PDPD"}, {"auto_broadcast_axis", "1"}, {"pythondivision", "false"}};
    divide->visit_attributes(setter);
    EXPECT_EQ(setter.seen, (std::map<std::string, std::string>{
                               {"auto_broadcast", "pdpd"}, {"auto_broadcast_axis", "1"}, {"pythondivision", "false"}}));
    EXPECT_EQ(divide->get_autob(), pdpd(1));
    EXPECT_FALSE(divide->is_pythondiv());
    divide->set_arguments(OutputVector{a, b});
    divide->validate_and_infer_types();
    // b [3] placed at axis 1 of [2,3,4] gives [2,3,4].
    EXPECT_EQ(divide->get_output_partial_shape(0), PartialShape("[2,3,4]"));

    // The words: "explicit" is read too; an unknown word is refused.
    EXPECT_EQ(as_enum<AutoBroadcastType>("explicit"), AutoBroadcastType::EXPLICIT);
    EXPECT_EQ(as_string(AutoBroadcastType::NONE), "none");
    // "bidirectional" is not one of the words, so as_enum throws.
    EXPECT_THROW(as_enum<AutoBroadcastType>("bidirectional"), Exception);

    AttributeProbe select_probe;
    std::make_shared<op::v1::Select>(param(element::boolean, "[3]"), b, b, none)->visit_attributes(select_probe);
    // Select visits only auto_broadcast when the spec is none.
    EXPECT_EQ(select_probe.seen, (std::map<std::string, std::string>{{"auto_broadcast", "none"}}));
}

TEST(BinaryElementwise, RegisteredAndCloned) {
    // All 21 operations are checked; each must exist in opset1 and, when created from opset16,
    // still report version opset1.
    const std::vector<std::string> names = {
        "Add", "Subtract", "Multiply", "Divide", "Power", "Maximum", "Minimum", "SquaredDifference",
        "FloorMod", "Mod", "Equal", "NotEqual", "Less", "LessEqual", "Greater", "GreaterEqual",
        "LogicalAnd", "LogicalOr", "LogicalXor", "LogicalNot", "Select"};
    auto cond = param(element::boolean, "[2,3]");
    auto x = param(element::boolean, "[3]");
    auto y = param(element::i32, "[2,3]");
    auto z = param(element::i32, "[1]");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(get_opset(1).contains_type(name));
        auto node = get_opset(16).create(name);
        ASSERT_TRUE(node);
        EXPECT_STREQ(node->get_type_info().version_id, "opset1");
        // An rfind at position 0 is a prefix test for "Logical".
        const bool logical = name.rfind("Logical", 0) == 0;
        // Inputs match each operation's arity and types: Select takes a boolean [2,3] cond with
        // i32 [2,3] and [1]; LogicalNot takes one boolean; the other logical operations take
        // booleans [2,3] and [3]; the rest take i32 [2,3] and [1].
        OutputVector inputs = name == "Select" ? OutputVector{cond, y, z}
                              : name == "LogicalNot" ? OutputVector{x}
                              : logical ? OutputVector{cond, x}
                                        : OutputVector{y, z};
        // Clones keep the attributes.
        node->set_arguments(inputs);
        AttributeProbe setter;
        // The created node is default-constructed, so numpy is set explicitly to make the inputs
        // broadcast before validation.
        setter.to_set = {{"auto_broadcast", "numpy"}};
        node->visit_attributes(setter);
        node->validate_and_infer_types();
        auto clone = node->clone_with_new_inputs(inputs);
        EXPECT_EQ(clone->get_type_info(), node->get_type_info());
        EXPECT_EQ(clone->get_output_partial_shape(0), node->get_output_partial_shape(0));
        AttributeProbe a, b;
        node->visit_attributes(a);
        clone->visit_attributes(b);
        EXPECT_EQ(a.seen, b.seen);
        // A wrong number of inputs is refused.
        inputs.push_back(y);
        // One input too many is refused: four for Select, two for LogicalNot, three for the
        // others.
        EXPECT_THROW(node->clone_with_new_inputs(inputs), NodeValidationFailure);
    }
}

// --- evaluation --------------------------------------------------------------------------------

// The broadcasting walk against a naive index computation, over shapes that exercise the merging
// of axes (equal shapes, scalars, size-1 axes on either side, empty outputs).
TEST(BinaryElementwise, BroadcastWalkMatchesNaiveIndexing) {
    const std::vector<std::pair<Shape, Shape>> cases = {
        {{2, 3}, {3}},       {{2, 1, 4}, {3, 1}},       {{1}, {5}},          {{}, {2, 2}},
        {{3, 1, 2, 1}, {1, 4, 1, 5}}, {{2, 3, 4}, {2, 3, 4}}, {{0, 3}, {1, 3}}, {{4, 1}, {1}},
        {{1, 1}, {1, 1}},    {{5, 1, 3}, {1, 2, 1}},     {{2, 1, 1, 3}, {2, 4, 5, 3}}, {{}, {}},
    };
    for (const auto& [sa, sb] : cases) {
        SCOPED_TRACE(PartialShape(sa).to_string() + " " + PartialShape(sb).to_string());
        const size_t rank = std::max(sa.size(), sb.size());
        // The shorter shape is padded with leading 1s; each output dimension takes the other
        // side's size wherever one side is 1, so {0,3} with {1,3} gives {0,3}.
        Shape pa(rank - sa.size(), 1), pb(rank - sb.size(), 1), out(rank);
        pa.insert(pa.end(), sa.begin(), sa.end());
        pb.insert(pb.end(), sb.begin(), sb.end());
        for (size_t k = 0; k < rank; ++k)
            out[k] = pa[k] == 1 ? pb[k] : pa[k];
        std::vector<int32_t> va(shape_size(sa)), vb(shape_size(sb));
        // a's values are scaled by 1000 and b's by 1, so each sum names both source indices: 2003
        // means a[2] + b[3].
        for (size_t i = 0; i < va.size(); ++i)
            va[i] = static_cast<int32_t>(i * 1000);
        for (size_t i = 0; i < vb.size(); ++i)
            vb[i] = static_cast<int32_t>(i);

        std::vector<int32_t> expected(shape_size(out));
        // An empty output skips this loop, so out[k] is never 0 in the modulo below.
        for (size_t flat = 0; flat < expected.size(); ++flat) {
            size_t rest = flat, ia = 0, ib = 0, step_a = 1, step_b = 1;
            // Peels coordinates from the last axis and adds each side's stride. A size-1 axis adds
            // 0, which repeats its element. For out [2,3], pa [2,3], pb [1,3] and flat 4: ia = 1 +
            // 1*3 = 4, ib = 1 + 0 = 1, expected 4001.
            for (size_t k = rank; k-- > 0;) {
                const size_t c = rest % out[k];
                rest /= out[k];
                ia += (pa[k] == 1 ? 0 : c) * step_a;
                ib += (pb[k] == 1 ? 0 : c) * step_b;
                step_a *= pa[k];
                step_b *= pb[k];
            }
            expected[flat] = va[ia] + vb[ib];
        }
        // The static shapes go through PartialShape text because param takes a string.
        auto add = std::make_shared<op::v1::Add>(param(element::i32, PartialShape(sa).to_string()),
                                                 param(element::i32, PartialShape(sb).to_string()));
        Tensor result = run(*add, {tensor(element::i32, sa, va), tensor(element::i32, sb, vb)});
        EXPECT_EQ(result.get_shape(), out);
        EXPECT_EQ(values<int32_t>(result), expected);
    }
}

TEST(BinaryElementwise, IntegerArithmetic) {
    constexpr int32_t lo = std::numeric_limits<int32_t>::min();
    constexpr int32_t hi = std::numeric_limits<int32_t>::max();
    struct Case {
        Maker make;
        std::vector<int32_t> a, b, expected;
    };
    const std::vector<int32_t> a = {7, -7, 7, -7, 5, lo};
    // The pairs cover every sign combination, a zero divisor, and the lowest value over -1.
    const std::vector<int32_t> b = {2, 2, -2, -2, 0, -1};
    auto divide = [](bool python) -> Maker {
        return [python](const Output<Node>& x, const Output<Node>& y, const AutoBroadcastSpec& spec) {
            return std::make_shared<op::v1::Divide>(x, y, python, spec);
        };
    };
    const std::vector<Case> cases = {
        // Floor division like numpy's //; division by zero gives 0; lowest / -1 wraps.
        {divide(true), a, b, {3, -4, -4, 3, 0, lo}},
        {divide(false), a, b, {3, -3, -3, 3, 0, lo}},
        {maker<op::v1::FloorMod>(), a, b, {1, 1, -1, -1, 0, 0}},
        {maker<op::v1::Mod>(), a, b, {1, -1, 1, -1, 0, 0}},
        {maker<op::v1::Add>(), {hi, lo, 1}, {1, -1, 2}, {lo, hi, 3}},
        {maker<op::v1::Subtract>(), {lo, 5}, {1, 7}, {hi, -2}},
        {maker<op::v1::Multiply>(), {65536, -3}, {65536, 4}, {0, -12}},
        {maker<op::v0::SquaredDifference>(), {1, -3}, {4, 2}, {9, 25}},
        {maker<op::v1::Maximum>(), {1, -5}, {2, -6}, {2, -5}},
        {maker<op::v1::Minimum>(), {1, -5}, {2, -6}, {1, -6}},
        // Negative exponents give the integer part of the true power.
        {maker<op::v1::Power>(), {2, 3, -2, 1, -1, -1, 2, 0, 3}, {10, 0, 3, -5, -3, -2, -1, 0, 21},
         {1024, 1, -8, 1, -1, 1, 0, 1, static_cast<int32_t>(10460353203LL & 0xffffffff)}},
    };
    for (const auto& c : cases) {
        // A one-dimensional shape of the case's length; its text, such as "[6]", also types the
        // Parameters.
        const Shape shape{c.a.size()};
        const std::string text = PartialShape(shape).to_string();
        auto node = c.make(param(element::i32, text), param(element::i32, text), numpy);
        SCOPED_TRACE(node->get_type_name());
        EXPECT_TRUE(node->has_evaluate());
        EXPECT_EQ(values<int32_t>(run(*node, {tensor(element::i32, shape, c.a), tensor(element::i32, shape, c.b)})),
                  c.expected);
    }
}

TEST(BinaryElementwise, NarrowAndUnsignedIntegersWrap) {
    auto add = std::make_shared<op::v1::Add>(param(element::u8, "[2]"), param(element::u8, "[]"));
    // 250 + 10 = 260 wraps to 4 in u8, and the scalar broadcasts over both elements.
    EXPECT_EQ(values<uint8_t>(run(*add, {tensor<uint8_t>(element::u8, {2}, {250, 3}),
                                          tensor<uint8_t>(element::u8, {}, {10})})),
              (std::vector<uint8_t>{4, 13}));
    auto mul = std::make_shared<op::v1::Multiply>(param(element::i16, "[1]"), param(element::i16, "[1]"));
    // 300 * 300 = 90000 wraps to 90000 - 65536 = 24464 in i16.
    EXPECT_EQ(values<int16_t>(run(*mul, {tensor<int16_t>(element::i16, {1}, {300}),
                                          tensor<int16_t>(element::i16, {1}, {300})})),
              (std::vector<int16_t>{static_cast<int16_t>(90000 - 65536)}));
    auto sub = std::make_shared<op::v1::Subtract>(param(element::u64, "[1]"), param(element::u64, "[1]"));
    // 3 - 5 wraps to the largest u64 minus 1.
    EXPECT_EQ(values<uint64_t>(run(*sub, {tensor<uint64_t>(element::u64, {1}, {3}),
                                           tensor<uint64_t>(element::u64, {1}, {5})})),
              (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max() - 1}));
}

TEST(BinaryElementwise, RealArithmetic) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto a = param(element::f32, "[4]");
    auto b = param(element::f32, "[4]");
    auto eval = [&](const Node& node, std::vector<float> x, std::vector<float> y) {
        return values<float>(run(node, {tensor(element::f32, {4}, x), tensor(element::f32, {4}, y)}));
    };
    // numpy.maximum/minimum: NaN wins.
    auto max = eval(op::v1::Maximum(a, b), {1, nan, 3, -1}, {2, 2, nan, -2});
    // A NaN on either side propagates, unlike std::max.
    EXPECT_EQ(max[0], 2);
    EXPECT_TRUE(std::isnan(max[1]) && std::isnan(max[2]));
    EXPECT_EQ(max[3], -1);
    auto min = eval(op::v1::Minimum(a, b), {1, nan, 3, -1}, {2, 2, nan, -2});
    EXPECT_TRUE(std::isnan(min[1]) && std::isnan(min[2]));
    EXPECT_EQ(min[3], -2);
    // FloorMod follows the divisor's sign, Mod the dividend's.
    EXPECT_EQ(eval(op::v1::FloorMod(a, b), {7, -7, 7, -7.5f}, {2, 2, -2, -2}), (std::vector<float>{1, 1, -1, -1.5f}));
    EXPECT_EQ(eval(op::v1::Mod(a, b), {7, -7, 7, -7.5f}, {2, 2, -2, -2}), (std::vector<float>{1, -1, 1, -1.5f}));
    // Reals divide exactly whatever pythondivision says.
    auto div = eval(op::v1::Divide(a, b, true), {7, -7, 1, 0}, {2, 2, 0, 0});
    EXPECT_EQ(div[0], 3.5f);
    EXPECT_EQ(div[1], -3.5f);
    EXPECT_TRUE(std::isinf(div[2]) && std::isnan(div[3]));
    EXPECT_EQ(eval(op::v1::Power(a, b), {2, 4, 9, 2}, {3, 0.5f, -1, -2}), (std::vector<float>{8, 2, 1 / 9.f, 0.25f}));
}

TEST(BinaryElementwise, HalfPrecisionComputesInFloat) {
    // 2049 is not an f16 value: the sum rounds once, to even (2048).
    auto add = std::make_shared<op::v1::Add>(param(element::f16, "[2]"), param(element::f16, "[2]"));
    Tensor result = run(*add, {tensor(element::f16, {2}, std::vector<float16>{float16(2048.f), float16(1.5f)}),
                               tensor(element::f16, {2}, std::vector<float16>{float16(1.f), float16(0.25f)})});
    auto out = values<float16>(result);
    EXPECT_EQ(float(out[0]), 2048.f);
    // 1.5 + 0.25 = 1.75 is exact in f16.
    EXPECT_EQ(float(out[1]), 1.75f);
    auto less = std::make_shared<op::v1::Less>(param(element::bf16, "[2]"), param(element::bf16, "[]"));
    result = run(*less, {tensor(element::bf16, {2}, std::vector<bfloat16>{bfloat16(1.f), bfloat16(3.f)}),
                         tensor(element::bf16, {}, std::vector<bfloat16>{bfloat16(2.f)})});
    EXPECT_EQ(result.get_element_type(), element::boolean);
    // The boolean output is read as bytes: 1 < 2 is true and 3 < 2 is false, against the broadcast
    // scalar.
    EXPECT_EQ(values<char>(result), (std::vector<char>{1, 0}));
}

TEST(BinaryElementwise, ComparisonsAndLogic) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x = {1, 2, 3, nan};
    const std::vector<float> y = {2, 2, 2, nan};
    auto a = param(element::f32, "[4]");
    auto b = param(element::f32, "[4]");
    // Any comparison with NaN is false, except NotEqual, which is true.
    const std::vector<std::pair<std::shared_ptr<Node>, std::vector<char>>> comparisons = {
        {std::make_shared<op::v1::Equal>(a, b), {0, 1, 0, 0}},
        {std::make_shared<op::v1::NotEqual>(a, b), {1, 0, 1, 1}},
        {std::make_shared<op::v1::Less>(a, b), {1, 0, 0, 0}},
        {std::make_shared<op::v1::LessEqual>(a, b), {1, 1, 0, 0}},
        {std::make_shared<op::v1::Greater>(a, b), {0, 0, 1, 0}},
        {std::make_shared<op::v1::GreaterEqual>(a, b), {0, 1, 1, 0}},
    };
    for (const auto& [node, expected] : comparisons)
        EXPECT_EQ(values<char>(run(*node, {tensor(element::f32, {4}, x), tensor(element::f32, {4}, y)})), expected)
            << node->get_type_name();

    // Boolean bytes other than 0 and 1 count as true.
    auto p = param(element::boolean, "[4]");
    auto q = param(element::boolean, "[4]");
    // Byte 2 counts as true: And(2,0) = 0, Or(2,0) = 1, Xor(2,0) = 1, Not(2) = 0. Equal compares
    // these bytes as values.
    const Tensor tp = tensor<char>(element::boolean, {4}, {0, 0, 2, 1});
    const Tensor tq = tensor<char>(element::boolean, {4}, {0, 1, 0, 1});
    EXPECT_EQ(values<char>(run(op::v1::LogicalAnd(p, q), {tp, tq})), (std::vector<char>{0, 0, 0, 1}));
    EXPECT_EQ(values<char>(run(op::v1::LogicalOr(p, q), {tp, tq})), (std::vector<char>{0, 1, 1, 1}));
    EXPECT_EQ(values<char>(run(op::v1::LogicalXor(p, q), {tp, tq})), (std::vector<char>{0, 1, 1, 0}));
    EXPECT_EQ(values<char>(run(op::v1::LogicalNot(p), {tp})), (std::vector<char>{1, 1, 0, 0}));
    EXPECT_EQ(values<char>(run(op::v1::Equal(p, q), {tp, tq})), (std::vector<char>{1, 0, 0, 1}));
}

TEST(BinaryElementwise, SelectEvaluates) {
    op::v1::Select select(param(element::boolean, "[2,1]"), param(element::i64, "[3]"), param(element::i64, "[]"));
    Tensor result = run(select, {tensor<char>(element::boolean, {2, 1}, {1, 0}),
                                 tensor<int64_t>(element::i64, {3}, {1, 2, 3}), tensor<int64_t>(element::i64, {}, {9})});
    EXPECT_EQ(result.get_shape(), (Shape{2, 3}));
    // Row 0 has cond 1 and takes then {1,2,3}; row 1 has cond 0 and takes the scalar else, 9,
    // three times.
    EXPECT_EQ(values<int64_t>(result), (std::vector<int64_t>{1, 2, 3, 9, 9, 9}));

    // PDPD: else [2,1] onto then [2,3]; cond [3] onto the result.
    op::v1::Select pdpd_select(param(element::boolean, "[3]"), param(element::f32, "[2,3]"),
                               param(element::f32, "[2,1]"), pdpd(-1));
    result = run(pdpd_select, {tensor<char>(element::boolean, {3}, {1, 0, 1}),
                               tensor<float>(element::f32, {2, 3}, {1, 2, 3, 4, 5, 6}),
                               tensor<float>(element::f32, {2, 1}, {-1, -2})});
    // Else [2,1] spreads to rows {-1,-1,-1} and {-2,-2,-2}. Cond {1,0,1} then picks by column:
    // then, else, then on each row.
    EXPECT_EQ(values<float>(result), (std::vector<float>{1, -1, 3, 4, -2, 6}));
}

TEST(BinaryElementwise, PdpdEvaluation) {
    op::v1::Subtract sub(param(element::i32, "[2,3,2]"), param(element::i32, "[3,1]"), pdpd(1));
    Tensor result = run(sub, {tensor<int32_t>(element::i32, {2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                              tensor<int32_t>(element::i32, {3, 1}, {0, 10, 20})});
    EXPECT_EQ(result.get_shape(), (Shape{2, 3, 2}));
    // b[j] is subtracted from every a[i,j,k]: a[0,1,0] = 2 gives 2 - 10 = -8, and a[1,2,1] = 11
    // gives 11 - 20 = -9.
    EXPECT_EQ(values<int32_t>(result), (std::vector<int32_t>{0, 1, -8, -7, -16, -15, 6, 7, -2, -1, -10, -9}));
}

TEST(BinaryElementwise, EvaluateRefusesWhatItCannotCompute) {
    op::v1::Add add(param(element::f32, "[?]"), param(element::f32, "[?]"));
    TensorVector outputs(1);
    // Shapes that do not broadcast, mixed types, types without a kernel.
    EXPECT_FALSE(add.evaluate(outputs, {Tensor(element::f32, {2}), Tensor(element::f32, {3})}));
    EXPECT_FALSE(add.evaluate(outputs, {Tensor(element::f32, {2}), Tensor(element::i32, {2})}));
    EXPECT_FALSE(add.evaluate(outputs, {Tensor(element::u4, {2}), Tensor(element::u4, {2})}));
    // has_evaluate reports the missing u4 kernel before any call.
    EXPECT_FALSE(op::v1::Add(param(element::u4, "[2]"), param(element::u4, "[2]")).has_evaluate());
    // A dynamic output gets the shape of the inputs' broadcast; no output tensor, a new one.
    TensorVector fresh;
    // [2] + [1] = {1+3, 2+3}, and the empty vector receives one new tensor.
    EXPECT_TRUE(add.evaluate(fresh, {tensor<float>(element::f32, {2}, {1, 2}), tensor<float>(element::f32, {1}, {3})}));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(values<float>(fresh[0]), (std::vector<float>{4, 5}));
}

// --- bounds ------------------------------------------------------------------------------------

namespace {

// Marks an unbounded upper value in these bound tests.
constexpr int64_t inf = std::numeric_limits<int64_t>::max();

std::shared_ptr<op::v0::Parameter> bounded(const std::vector<int64_t>& lower, const std::vector<int64_t>& upper) {
    const Shape shape{lower.size()};
    auto p = std::make_shared<op::v0::Parameter>(element::i64, shape);
    // The bounds are stored on the Parameter's output tensor, where bound evaluation of its
    // consumers reads them.
    p->get_output_tensor(0).set_lower_value(tensor(element::i64, shape, lower));
    p->get_output_tensor(0).set_upper_value(tensor(element::i64, shape, upper));
    return p;
}

// (lower, upper) of the node's output, or empty vectors when unknown.
std::pair<std::vector<int64_t>, std::vector<int64_t>> bounds_of(const Node& node) {
    TensorVector lower, upper;
    // Lower and upper bounds are evaluated independently; either may fail while the other
    // succeeds.
    const bool has_lower = node.evaluate_lower(lower);
    const bool has_upper = node.evaluate_upper(upper);
    return {has_lower ? values<int64_t>(lower[0]) : std::vector<int64_t>{},
            has_upper ? values<int64_t>(upper[0]) : std::vector<int64_t>{}};
}

}  // namespace

TEST(BinaryElementwise, BoundsOfShapeArithmetic) {
    // x in [1, 3] and [2, unbounded]; y in [10, 20] and [1, 1].
    auto x = bounded({1, 2}, {3, inf});
    auto y = bounded({10, 1}, {20, 1});
    using V = std::vector<int64_t>;
    using Bounds = std::pair<V, V>;
    // Add sums bound to bound: 1+10 = 11, 3+20 = 23, and an unbounded side stays unbounded.
    EXPECT_EQ(bounds_of(op::v1::Add(x, y)), Bounds({11, 3}, {23, inf}));
    // Lower is x.lower - y.upper (1-20 = -19) and upper is x.upper - y.lower (3-10 = -7).
    EXPECT_EQ(bounds_of(op::v1::Subtract(x, y)), Bounds({-19, 1}, {-7, inf}));
    EXPECT_EQ(bounds_of(op::v1::Multiply(x, y)), Bounds({10, 2}, {60, inf}));
    // 1/20 and 3/10 both truncate to 0; the second element, divided by exactly 1, keeps [2,
    // unbounded].
    EXPECT_EQ(bounds_of(op::v1::Divide(x, y)), Bounds({0, 2}, {0, inf}));
    EXPECT_EQ(bounds_of(op::v1::Maximum(x, y)), Bounds({10, 2}, {20, inf}));
    EXPECT_EQ(bounds_of(op::v1::Minimum(x, y)), Bounds({1, 1}, {3, 1}));
    // A broadcast scalar; an unbounded subtrahend leaves only the type's lowest value.
    auto s = bounded({4}, {inf});
    // s broadcasts to both elements: 1+4 = 5 and 2+4 = 6, with unbounded uppers.
    EXPECT_EQ(bounds_of(op::v1::Add(x, s)), Bounds({5, 6}, {inf, inf}));
    // Upper is x.upper - s.lower: 3-4 = -1, and the unbounded element stays unbounded.
    EXPECT_EQ(bounds_of(op::v1::Subtract(x, s)), Bounds(V(2, std::numeric_limits<int64_t>::min()), {-1, inf}));

    // Unknown: an input without bounds, negative factors, a divisor that may be 0, overflow.
    auto unknown = std::make_shared<op::v0::Parameter>(element::i64, Shape{2});
    // One input without bounds leaves both results empty.
    EXPECT_EQ(bounds_of(op::v1::Add(x, unknown)), Bounds());
    auto negative = bounded({-1, 0}, {1, 1});
    // negative spans -1..1 and 0..1: the negative factor makes the product unknown, and the 0
    // makes the division unknown.
    EXPECT_EQ(bounds_of(op::v1::Multiply(x, negative)), Bounds());
    EXPECT_EQ(bounds_of(op::v1::Divide(x, negative)), Bounds());
    auto huge = bounded({inf - 1, 0}, {inf - 1, 0});
    // Adding 10 to max-1 overflows, which is not the unbounded marker, so the lower bound is
    // unknown; only .first is checked.
    EXPECT_EQ(bounds_of(op::v1::Add(huge, y)).first, V());
    // Power has no bound rule.
    EXPECT_EQ(bounds_of(op::v1::Power(x, y)), Bounds());
}

TEST(BinaryElementwise, UnsignedBoundsNeverWrap) {
    auto bounded_u32 = [](uint32_t lower, uint32_t upper) {
        auto p = std::make_shared<op::v0::Parameter>(element::u32, Shape{1});
        p->get_output_tensor(0).set_lower_value(tensor<uint32_t>(element::u32, {1}, {lower}));
        p->get_output_tensor(0).set_upper_value(tensor<uint32_t>(element::u32, {1}, {upper}));
        return p;
    };
    TensorVector lower, upper;
    op::v1::Subtract safe(bounded_u32(10, 12), bounded_u32(2, 3));
    ASSERT_TRUE(safe.evaluate_lower(lower) && safe.evaluate_upper(upper));
    EXPECT_EQ(values<uint32_t>(lower[0]), std::vector<uint32_t>{7});
    // Lower is 10-3 = 7 and upper is 12-2 = 10. In the next case 2-3 would wrap below zero, so
    // both bounds are refused.
    EXPECT_EQ(values<uint32_t>(upper[0]), std::vector<uint32_t>{10});
    op::v1::Subtract may_wrap(bounded_u32(2, 12), bounded_u32(2, 3));
    EXPECT_FALSE(may_wrap.evaluate_lower(lower));
    EXPECT_FALSE(may_wrap.evaluate_upper(upper));
}

// Through the bounds framework: a shape computed from a partly known shape, and folding.
TEST(BinaryElementwise, ShapeSubgraphsFold) {
    auto dims = bounded({1, 4, 0}, {1, 8, inf});
    auto two = op::v0::Constant::create(element::i64, Shape{}, {2});
    auto one = op::v0::Constant::create(element::i64, Shape{1}, {1});
    auto target = std::make_shared<op::v1::Add>(std::make_shared<op::v1::Multiply>(dims, two), one);
    PartialShape shape;
    ASSERT_TRUE(qx::util::evaluate_as_partial_shape(target, shape));
    // dims*2+1: 1 gives 3, 4..8 gives 9..17, and 0..unbounded gives 1.. with no upper limit,
    // written as Dimension(1,-1).
    EXPECT_EQ(shape, PartialShape({Dimension(3), Dimension(9, 17), Dimension(1, -1)}));

    auto folded = qx::util::get_constant_from_source(
        std::make_shared<op::v1::Maximum>(op::v0::Constant::create(element::i32, Shape{2}, {3, -4}),
                                          op::v0::Constant::create(element::i32, Shape{}, {0})));
    ASSERT_TRUE(folded);
    // Maximum of {3,-4} with the scalar 0 folds to {3,0}.
    EXPECT_EQ(folded->cast_vector<int32_t>(), (std::vector<int32_t>{3, 0}));
}

TEST(BinaryElementwise, ModelEvaluation) {
    auto x = param(element::f32, "[?,3]");
    auto y = param(element::f32, "[3]");
    auto sum = std::make_shared<op::v1::Add>(x, y);
    auto positive = std::make_shared<op::v1::Greater>(sum, op::v0::Constant::create(element::f32, Shape{}, {0.f}));
    auto model = std::make_shared<Model>(OutputVector{std::make_shared<op::v1::Select>(positive, sum, y)},
                                         ParameterVector{x, y});
    // Starts empty; evaluate_model supplies one tensor for each model result.
    TensorVector outputs;
    EvaluationContext context;
    ASSERT_TRUE(evaluate_model(*model, outputs,
                               {tensor<float>(element::f32, {2, 3}, {1, -5, 3, -4, 5, -6}),
                                tensor<float>(element::f32, {3}, {1, 2, 3})},
                               context));
    EXPECT_EQ(outputs.at(0).get_shape(), (Shape{2, 3}));
    // The sums are {2,-3,6} and {-3,7,-3}. Positive sums are kept, and the rest take y at that
    // column: -3 becomes 2, then 1, then 3.
    EXPECT_EQ(values<float>(outputs[0]), (std::vector<float>{2, 2, 6, 1, 7, 3}));
}
