/*
 * Tests how an op's attributes reach an AttributeVisitor: each attribute type is routed to a typed
 * on_adapter overload or to the untyped one, and typed overloads left unimplemented fall back to
 * the untyped one. Probe declares one attribute of each kind; Recorder logs which overload each
 * reached with its value as text, Untyped collects only names, and Setter writes values from an
 * AnyMap through set_as_any. Mode and Window get adapters here, Mode as a named enum shown as a
 * string and Window as a nested structure whose members appear under "window." names. A last test
 * checks the visitor's node registry.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "graph_test_ops.hpp"
#include "quorvix/core/attribute_visitor.hpp"

using namespace qx;

namespace qx::test {

enum class Mode { fast, exact };

struct Window {
    int64_t size = 3;
    std::vector<int64_t> pads{1, 1};
};

}  // namespace qx::test

namespace qx {

template <>
EnumNames<test::Mode>& EnumNames<test::Mode>::get() {
    // The names here are what the enum adapter shows and accepts; the setter test shows "FAST" is
    // accepted for fast and the unknown "slow" throws.
    static auto names = EnumNames<test::Mode>("Mode", {{"fast", test::Mode::fast}, {"exact", test::Mode::exact}});
    return names;
}

template <>
class AttributeAdapter<test::Mode> : public EnumAttributeAdapterBase<test::Mode> {
public:
    // Through this adapter a Mode attribute reaches the string overload, recorded as
    // "string:exact".
    QX_RTTI("AttributeAdapter<Mode>");
    explicit AttributeAdapter(test::Mode& value) : EnumAttributeAdapterBase<test::Mode>(value) {}
};

template <>
class AttributeAdapter<test::Window> : public VisitorAdapter {
public:
    QX_RTTI("AttributeAdapter<Window>");
    explicit AttributeAdapter(test::Window& value) : m_ref(value) {}
    // The visitor descends into the structure, and each member arrives with its name prefixed by
    // the attribute's, as "window.size" and "window.pads".
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("size", m_ref.size);
        visitor.on_attribute("pads", m_ref.pads);
        return true;
    }

private:
    // A reference to the owner's member, so values set through the visitor change the Probe
    // itself, as window.size becoming 9 shows.
    test::Window& m_ref;
};

}  // namespace qx

namespace {

// One attribute of every kind.
class Probe : public op::Op {
public:
    QX_OP("Probe", "test");
    Probe() { constructor_validate_and_infer_types(); }

    // Visits in this order, so Untyped sees "i8" first and the two Window members last.
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("i8", i8);
        visitor.on_attribute("u16", u16);
        visitor.on_attribute("i32", i32);
        visitor.on_attribute("u64", u64);
        visitor.on_attribute("f", f);
        visitor.on_attribute("d", d);
        visitor.on_attribute("flag", flag);
        visitor.on_attribute("text", text);
        visitor.on_attribute("ints", ints);
        visitor.on_attribute("bytes", bytes);
        visitor.on_attribute("floats", floats);
        visitor.on_attribute("names", names);
        visitor.on_attribute("type", type);
        visitor.on_attribute("types", types);
        visitor.on_attribute("shape", shape);
        visitor.on_attribute("dim", dim);
        visitor.on_attribute("static_shape", static_shape);
        visitor.on_attribute("axes", axes);
        visitor.on_attribute("layout", layout);
        visitor.on_attribute("mode", mode);
        visitor.on_attribute("variable", variable);
        visitor.on_attribute("window", window);
        return true;
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector&) const override {
        return std::make_shared<Probe>();
    }

    int8_t i8 = -5;
    uint16_t u16 = 65535;
    int32_t i32 = -70000;
    uint64_t u64 = std::numeric_limits<uint64_t>::max();
    float f = 1.5f;
    double d = 0.25;
    bool flag = true;
    std::string text = "hello";
    std::vector<int64_t> ints{-1, 2};
    std::vector<uint8_t> bytes{7};
    std::vector<float> floats{0.5f};
    std::vector<std::string> names{"a", "b"};
    element::Type type = element::f32;
    element::TypeVector types{element::i8, element::u4};
    // -1 is a dynamic dimension.
    PartialShape shape{1, -1};
    // A dimension ranging from 2 to 5.
    Dimension dim{2, 5};
    Shape static_shape{1, 2};
    // Recorded in sorted order as "0 2".
    AxisSet axes{2, 0};
    Layout layout{"NCHW"};
    test::Mode mode = test::Mode::exact;
    std::shared_ptr<op::util::Variable> variable =
        std::make_shared<op::util::Variable>(op::util::VariableInfo{{1}, element::f32, "v"});
    test::Window window;
};

// Records which overload each attribute reached, and the value as text.
class Recorder : public AttributeVisitor {
public:
    using AttributeVisitor::on_adapter;
    // Attribute name mapped to "kind:value", the kind naming the overload that was reached.
    std::map<std::string, std::string> seen;

    // An attribute with no typed overload is recorded by its adapter's type name, as for shapes,
    // dimensions and variables.
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override {
        seen[name] = std::string("untyped:") + adapter.get_type_info().name;
    }
// Defines one override per typed accessor, each recording the value through util::value_to_text.
#define QX_RECORD(T, KIND)                                                              \
    void on_adapter(const std::string& name, ValueAccessor<T>& adapter) override {     \
        seen[name] = std::string(KIND ":") + util::value_to_text(adapter.get());        \
    }
    QX_RECORD(std::vector<std::string>, "vector<string>")
    QX_RECORD(std::vector<double>, "vector<double>")
    QX_RECORD(std::vector<float>, "vector<float>")
    QX_RECORD(std::vector<uint64_t>, "vector<u64>")
    QX_RECORD(std::vector<uint32_t>, "vector<u32>")
    QX_RECORD(std::vector<uint16_t>, "vector<u16>")
    QX_RECORD(std::vector<uint8_t>, "vector<u8>")
    QX_RECORD(std::vector<int64_t>, "vector<i64>")
    QX_RECORD(std::vector<int32_t>, "vector<i32>")
    QX_RECORD(std::vector<int16_t>, "vector<i16>")
    QX_RECORD(std::vector<int8_t>, "vector<i8>")
    QX_RECORD(double, "double")
    QX_RECORD(float, "float")
    QX_RECORD(uint64_t, "u64")
    QX_RECORD(uint32_t, "u32")
    QX_RECORD(uint16_t, "u16")
    QX_RECORD(uint8_t, "u8")
    QX_RECORD(int64_t, "i64")
    QX_RECORD(int32_t, "i32")
    QX_RECORD(int16_t, "i16")
    QX_RECORD(int8_t, "i8")
    QX_RECORD(bool, "bool")
    QX_RECORD(std::string, "string")
#undef QX_RECORD
};

// Handles only the untyped accessor: everything typed arrives there by default.
class Untyped : public AttributeVisitor {
public:
    using AttributeVisitor::on_adapter;
    std::vector<std::string> names;
    // Overriding only this overload is enough to receive every attribute, typed ones included.
    void on_adapter(const std::string& name, ValueAccessor<void>&) override { names.push_back(name); }
};

// Sets attributes from held values (as front ends do).
class Setter : public AttributeVisitor {
public:
    using AttributeVisitor::on_adapter;
    explicit Setter(AnyMap values) : m_values(std::move(values)) {}
    // Attributes missing from the map are left as they are; set_as_any converts the held value to
    // the attribute's type or throws.
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override {
        if (auto it = m_values.find(name); it != m_values.end())
            adapter.set_as_any(it->second);
    }

private:
    AnyMap m_values;
};

}  // namespace

TEST(AttributeVisitor, EachKindReachesItsOverload) {
    Probe probe;
    Recorder recorder;
    probe.visit_attributes(recorder);
    // Element types and layouts arrive as strings, type lists as vectors of strings, and Shape and
    // AxisSet as vectors of i64.
    const std::map<std::string, std::string> expected = {
        {"i8", "i8:-5"},
        {"u16", "u16:65535"},
        {"i32", "i32:-70000"},
        {"u64", "u64:18446744073709551615"},
        {"f", "double:1.5"},  // a float is presented as a double
        {"d", "double:0.25"},
        {"flag", "bool:YES"},
        {"text", "string:hello"},
        {"ints", "vector<i64>:-1 2"},
        {"bytes", "vector<u8>:7"},
        {"floats", "vector<float>:0.5"},
        {"names", "vector<string>:a b"},
        {"type", "string:f32"},
        {"types", "vector<string>:i8 u4"},
        {"shape", "untyped:AttributeAdapter<PartialShape>"},
        {"dim", "untyped:AttributeAdapter<Dimension>"},
        {"static_shape", "vector<i64>:1 2"},
        {"axes", "vector<i64>:0 2"},
        {"layout", "string:NCHW"},
        {"mode", "string:exact"},
        {"variable", "untyped:AttributeAdapter<std::shared_ptr<Variable>>"},
        {"window.size", "i64:3"},
        {"window.pads", "vector<i64>:1 1"},
    };
    EXPECT_EQ(recorder.seen, expected);
    EXPECT_EQ(recorder.get_name_with_context(), "");  // every structure was closed
}

TEST(AttributeVisitor, TypedAdaptersForwardToTheUntypedOne) {
    Probe probe;
    Untyped visitor;
    probe.visit_attributes(visitor);
    // 22 attributes, with Window expanding into two members, give 23 names.
    EXPECT_EQ(visitor.names.size(), 23u);
    EXPECT_EQ(visitor.names.front(), "i8");
    EXPECT_EQ(visitor.names.back(), "window.pads");
}

TEST(AttributeVisitor, SetAsAnyConvertsHeldValues) {
    Probe probe;
    // Each value needs a conversion: int64 -7 to int8, int 0 to false, vector<int> to
    // vector<int64_t>, vector<double> to vector<float>, {1, 1} to an AxisSet holding only 1,
    // "bf16" to an element type, and "FAST" to Mode::fast.
    Setter setter({
        {"i8", Any(int64_t{-7})},
        {"u64", Any(3)},
        {"f", Any(2)},
        {"flag", Any(0)},
        {"ints", Any(std::vector<int>{4, 5})},
        {"floats", Any(std::vector<double>{0.25})},
        {"static_shape", Any(std::vector<int64_t>{3})},
        {"axes", Any(std::vector<int64_t>{1, 1})},
        {"type", Any(std::string("bf16"))},
        {"types", Any(std::vector<std::string>{"f16"})},
        {"mode", Any(std::string("FAST"))},
        {"shape", Any(PartialShape{4})},
        {"layout", Any(std::string("NC"))},
        {"window.size", Any(9)},
    });
    probe.visit_attributes(setter);
    EXPECT_EQ(probe.i8, -7);
    EXPECT_EQ(probe.u64, 3u);
    EXPECT_EQ(probe.f, 2.0f);
    EXPECT_FALSE(probe.flag);
    EXPECT_EQ(probe.ints, (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(probe.floats, (std::vector<float>{0.25f}));
    EXPECT_EQ(probe.static_shape, (Shape{3}));
    EXPECT_EQ(probe.axes, (AxisSet{1}));
    EXPECT_EQ(probe.type, element::bf16);
    EXPECT_EQ(probe.types, (element::TypeVector{element::f16}));
    EXPECT_EQ(probe.mode, test::Mode::fast);
    EXPECT_EQ(probe.shape, (PartialShape{4}));
    EXPECT_EQ(probe.layout, Layout("NC"));
    EXPECT_EQ(probe.window.size, 9);

    // Mismatched or empty values are refused, and the attribute keeps its value.
    const std::vector<std::pair<AnyMap, std::string>> refused = {
        {{{"i8", Any(std::vector<std::string>{"x"})}}, "Bad cast from: "},
        {{{"text", Any(5)}}, "Bad cast from: int to: std::"},
        {{{"shape", Any(std::vector<int64_t>{1})}}, "Bad cast from: "},
        {{{"i32", Any()}}, "Data conversion is not possible. Empty data is provided."},
    };
    // Each refusal must throw AssertFailure with the given text; ADD_FAILURE marks a value that
    // was accepted.
    for (const auto& [values, message] : refused) {
        Setter bad(values);
        try {
            probe.visit_attributes(bad);
            ADD_FAILURE() << message;
        } catch (const AssertFailure& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    // Refused values left i8 and text unchanged.
    EXPECT_EQ(probe.i8, -7);
    EXPECT_EQ(probe.text, "hello");
    Setter unknown_member({{"mode", Any(std::string("slow"))}});
    // An unknown enum name throws, and mode keeps fast.
    EXPECT_THROW(probe.visit_attributes(unknown_member), Exception);
    EXPECT_EQ(probe.mode, test::Mode::fast);
}

TEST(AttributeVisitor, ParameterAttributes) {
    auto p = test::parameter({2, 3}, element::u8);
    Recorder recorder;
    p->visit_attributes(recorder);
    // A Parameter shows its shape through the untyped adapter and its element type as a string.
    EXPECT_EQ(recorder.seen, (std::map<std::string, std::string>{
                                 {"shape", "untyped:AttributeAdapter<PartialShape>"},
                                 {"element_type", "string:u8"}}));
    Setter setter({{"element_type", Any(std::string("i64"))}, {"shape", Any(PartialShape{-1})}});
    p->visit_attributes(setter);
    // Setting attributes does not update the outputs; validate_and_infer_types recomputes them
    // from the new element type and shape.
    p->validate_and_infer_types();
    EXPECT_EQ(p->get_output_element_type(0), element::i64);
    EXPECT_EQ(p->get_output_partial_shape(0), (PartialShape{-1}));
}

TEST(AttributeVisitor, NodeRegistry) {
    auto p = test::parameter();
    auto q = test::parameter();
    Untyped visitor;
    // With no id given, the node is registered under its own name, as the next check shows.
    visitor.register_node(p);
    visitor.register_node(q, "second");
    EXPECT_EQ(visitor.get_registered_node(p->get_name()), p);
    EXPECT_EQ(visitor.get_registered_node("second"), q);
    EXPECT_EQ(visitor.get_registered_node_id(q), "second");
    // An unknown id gives nullptr, and an unregistered node gives invalid_node_id.
    EXPECT_EQ(visitor.get_registered_node("none"), nullptr);
    EXPECT_EQ(visitor.get_registered_node_id(test::parameter()), AttributeVisitor::invalid_node_id);
}
